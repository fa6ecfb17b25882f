// The data-plane heartbeat's auto-recovery: the restart of the extension's tunnel, its bring-up with
// retries, the verification through the tunnel, and the background retries the periodic loop runs.

#include "app/activity/ActivityLogger.h"
#include "app/health/DataPlaneHeartbeat.h"
#include "app/shell/AppLog.h"
#include "platform/foundation/Error.h"

namespace muvelo {

namespace rt = platform::runtime;

namespace {

const PubLog& recoveryLog() { return AppLog::healthcheck(); }

// The extension's unavailability when `error` is the manager's unavailable error.
std::optional<ExtensionUnavailability> unavailabilityIn(const std::exception_ptr& error) {
    // The type of a held exception can only be found by throwing it again. The pointer must not be
    // null, so callers ask only once they have caught something.
    try {
        std::rethrow_exception(error);
    } catch (const ExtensionError& e) {
        if (e.errorCase() == ExtensionError::Case::extensionUnavailable) return e.unavailability();
    } catch (...) {
    }
    // Reached for foreign exceptions and also for an ExtensionError of another case.
    return std::nullopt;
}

} // namespace

// Stops the extension if it runs, brings it up, then verifies through the tunnel, and reports the
// result to the state machine as a recoveryFinished event. The retry flag it leaves behind decides
// whether the periodic loop tries again.
asio::awaitable<void> DataPlaneHeartbeat::performRecovery() {
    recoveryLog().warning("[DataPlane] Starting auto-recovery");
    if (isSystemAsleep_) {
        recoveryLog().warning("[DataPlane] Recovery deferred \u2014 system asleep");
        // Leaves the work to the periodic loop, which retries once the system is awake, as long as
        // the extension is not running by then.
        pendingRecoveryRetry_ = true;
        process(HeartbeatEvent::recoveryFinished({RecoveryOutcome::Case::failed, {}}));
        co_return;
    }
    process(HeartbeatEvent::recoveryStarted());
    extension_.setRecoveryInFlight(true);
    // The extension outlives the heartbeat: it hears the end of the recovery even when the heartbeat
    // went during it.
    struct InFlight {
        // Holds the extension and not the heartbeat, because the destructor also runs while Gone
        // unwinds this coroutine.
        Extension& extension;
        ~InFlight() { extension.setRecoveryInFlight(false); }
    } inFlight{extension_};
    std::exception_ptr failure;
    try {
        if (extension_.state() == ExtensionState::running) co_await stopForRecovery();
        co_await bringUpExtension();
    } catch (...) {
        failure = std::current_exception();
    }
    // Must come before any member is used: after Gone the heartbeat no longer exists.
    rethrowIfGone(failure);
    if (failure) {
        if (const auto unavailable = unavailabilityIn(failure)) {
            const std::string text = unavailabilityText(*unavailable);
            recoveryLog().warning("[DataPlane] Recovery stopped: " + text);
            // An unavailable extension ends the retries and clears their count, whereas any other
            // failure below arms them.
            pendingRecoveryRetry_ = false;
            recoveryRetryCount_ = 0;
            if (extension_.lostRunningSession()) {
                // Clearing the flag with the report keeps a later recovery from reporting the same
                // lost session again.
                extension_.clearLostRunningSession();
                extension_.reportTunnelDrop(*unavailable);
            }
            process(HeartbeatEvent::recoveryFinished(RecoveryOutcome::stopped(text)));
        } else {
            recoveryLog().error("[DataPlane] Recovery failed: " + exceptionText(failure));
            pendingRecoveryRetry_ = true;
            process(HeartbeatEvent::recoveryFinished({RecoveryOutcome::Case::failed, {}}));
        }
        co_return;
    }
    const Verification verification = co_await verifyAfterRecovery();
    // The extension came up, so background retries are disarmed whatever the verification said;
    // failing probes are the state machine's matter from here.
    pendingRecoveryRetry_ = false;
    recoveryRetryCount_ = 0;
    switch (verification) {
    case Verification::verified:
        recoveryLog().info("[DataPlane] Auto-recovery succeeded (probes verified)");
        process(HeartbeatEvent::recoveryFinished({RecoveryOutcome::Case::succeeded, {}}));
        break;
    case Verification::unverified:
        // Never recorded as verified: the machine keeps probing and confirms again if it stays broken.
        process(HeartbeatEvent::recoveryFinished({RecoveryOutcome::Case::unverified, {}}));
        break;
    case Verification::failed: {
        recoveryLog().warning("[DataPlane] Restart completed but probes still failing");
        // Tells a tunnel that still fails from a network that is down: something answering outside
        // gives probesStillFailing, nothing gives networkUnreachable.
        const OutsideTunnelReading outside = co_await probeOutsideTunnel();
        const auto outcome = outside.reachableOutside ? RecoveryOutcome::Case::probesStillFailing
                                                      : RecoveryOutcome::Case::networkUnreachable;
        process(HeartbeatEvent::recoveryFinished({outcome, {}}), outside.text);
        break;
    }
    }
}

// Polls until the target is reached or the deadline passes; a state that already matches returns
// without a pause. The sleep check comes first, so a sleeping system aborts the wait even if the
// target is reached. Callers tell the two errors apart by code: -1 for the timeout, -3 for sleep.
asio::awaitable<void> DataPlaneHeartbeat::waitForExtensionState(ExtensionState target, double timeout) {
    const Date deadline = now().addingTimeInterval(timeout);
    const std::string name = target.description();
    while (now() < deadline) {
        if (isSystemAsleep_) {
            throw DataPlaneHeartbeatError(-3, "Aborted waiting for state " + name + ": system went to sleep");
        }
        if (extension_.state() == target) co_return;
        (void)co_await pause(statePollInterval);
    }
    throw DataPlaneHeartbeatError(-1, "Timeout waiting for state " + name);
}

asio::awaitable<void> DataPlaneHeartbeat::stopForRecovery() {
    // A MuveloCore that answers no message cannot hear a stop either: it is ended instead. One that
    // seemed to answer but lets the stop go unheard is ended too, once the stop's wait is over.
    const bool answers = extension_.messageChannelHealthy();
    if (answers) {
        extension_.stopProxy();
        std::exception_ptr unheard;
        try {
            co_await waitForExtensionState(ExtensionState::installed, stoppedStateWait);
            co_return;
        } catch (const DataPlaneHeartbeatError& e) {
            // Only a timeout means that the stop went unheard. An abort for sleep goes on to the
            // caller, and Gone is of another type and passes this handler by.
            if (e.code() != -1) throw;
            // Kept for later because a coroutine cannot co_await inside a catch handler, and
            // ending the core needs a wait.
            unheard = std::current_exception();
        }
        recoveryLog().warning("[DataPlane] The stop went unheard; ending MuveloCore");
        const bool ended = co_await guarded(extension_.endUnresponsiveCore());
        // With nothing ended there is no new state to wait for, so the timeout of the first wait
        // becomes the failure.
        if (!ended) std::rethrow_exception(unheard);
    } else {
        recoveryLog().warning("[DataPlane] MuveloCore answers no message; ending it");
        const bool ended = co_await guarded(extension_.endUnresponsiveCore());
        // Not the app's to end (a system host): the stop is all that is left to ask for.
        if (!ended) extension_.stopProxy();
    }
    // After an unheard stop this is a second full wait, so the two together can take 10 + 10 = 20
    // seconds besides the ending itself.
    co_await waitForExtensionState(ExtensionState::installed, stoppedStateWait);
}

// Each attempt waits up to 25 s for the network, starts the tunnel and gives it up to 20 s to
// reach running. The pauses grow with the attempt: 5 s after the first, 10 s after the second; the
// third failure is rethrown without one.
asio::awaitable<void> DataPlaneHeartbeat::bringUpExtension() {
    for (int attempt = 1; attempt <= bringUpAttempts; ++attempt) {
        const bool cancelledBefore = co_await rt::isTaskCancelled();
        if (cancelledBefore) throw CancellationError();
        // The answer is only logged: after the timeout the start is tried even without a ready
        // network.
        const bool ready = co_await guarded(extension_.waitForNetworkReady(networkReadyWait));
        recoveryLog().info("[DataPlane] bring-up attempt " + std::to_string(attempt) + "/" +
                           std::to_string(bringUpAttempts) + " networkReady=" + (ready ? "true" : "false"));
        std::exception_ptr failure;
        try {
            co_await guarded(extension_.startTunnel());
            // The return of startTunnel is not taken as success; the attempt counts once the
            // extension's state says running.
            co_await waitForExtensionState(ExtensionState::running, runningStateWait);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        // The order matters: a heartbeat that went comes first, then cancellation and
        // unavailability, which end the loop at once because another attempt is not wanted or
        // would not help. Only what remains is retried.
        rethrowIfGone(failure);
        if (isCancellationError(failure)) throw CancellationError();
        if (unavailabilityIn(failure)) std::rethrow_exception(failure);
        recoveryLog().error("[DataPlane] bring-up attempt " + std::to_string(attempt) +
                            " failed: " + exceptionText(failure));
        if (attempt == bringUpAttempts) std::rethrow_exception(failure);
        (void)co_await pause(attempt * 5.0);
        const bool cancelledDuring = co_await rt::isTaskCancelled();
        if (cancelledDuring) throw CancellationError();
    }
}

asio::awaitable<DataPlaneHeartbeat::Verification> DataPlaneHeartbeat::verifyAfterRecovery() {
    (void)co_await pause(verifyDelay);
    // The first passed burst settles it. With two bursts there is a 3 s pause before each and none
    // after the last.
    for (int attempt = 1; attempt <= verifyBursts; ++attempt) {
        const bool passed = co_await guarded(burst_.run(burstTimeout));
        if (passed) co_return Verification::verified;
        recoveryLog().warning("[DataPlane] Post-recovery verify burst " + std::to_string(attempt) + "/" +
                              std::to_string(verifyBursts) + " failed");
        if (attempt < verifyBursts) (void)co_await pause(verifyDelay);
    }
    // Asked only after both bursts failed: a healthy channel makes the failure definite, a silent
    // one leaves the result open.
    if (extension_.messageChannelHealthy()) co_return Verification::failed;
    recoveryLog().warning("[DataPlane] Post-recovery verify indeterminate (IPC unhealthy) \u2014 not counted as verified");
    co_return Verification::unverified;
}

asio::awaitable<void> DataPlaneHeartbeat::backgroundRetryStep() {
    if (recoveryRetryCount_ < backgroundRetries) {
        // Counted before the attempt, and performRecovery clears the count when the extension
        // comes up or is unavailable. Five failures in a row take it from 0 to 5, and the next
        // step gives up instead of trying a sixth time.
        ++recoveryRetryCount_;
        recoveryLog().warning("[DataPlane] Background recovery retry " + std::to_string(recoveryRetryCount_) + "/" +
                              std::to_string(backgroundRetries));
        co_await performRecovery();
        co_return;
    }
    // Disarmed, the periodic loop goes back to ordinary ticks.
    pendingRecoveryRetry_ = false;
    activity_.record(ActivityLogLevel::error, ActivityLogCategory::extension, "Data plane auto-recovery gave up",
                     "Retried " + std::to_string(backgroundRetries) +
                         " times without success. Please stop/start protection manually, or restart Muvelo.",
                     now());
}

} // namespace muvelo
