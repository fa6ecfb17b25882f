/*
 * Turns each tunnel status into a published manager state and keeps the session flags, heartbeat
 * and activity log in step with it. A report enters through handle, which asks mappedState for the
 * next state and stops early when there is none. Otherwise it updates the session and branches by
 * status: connected finishes a tunnel that came up, while a drop with a start still pending spawns
 * diagnoseRejectedStart. The session's active flag is both an input of the mapping and a result of
 * the last one, so the order of reports matters. Code that waits must check that its owner still
 * exists before touching members again.
 */
#include "app/extension/ExtensionTunnelStatus.h"

#include "app/extension/CoreResponsiveness.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionSilentRestart.h"
#include "app/extension/ExtensionStartStop.h"
#include "app/extension/ExtensionTunnelConfiguration.h"
#include "app/extension/TunnelStatus.h"
#include "app/extension/detail/ManagerSupport.h"
#include "app/shell/AppLog.h"

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;

namespace {

// A value without a name is still logged by number, so a nameless raw 9 reads "unknown(9)".
std::string statusText(VPNStatus status) {
    const int raw = static_cast<int>(status);
    if (const std::optional<std::string_view> name = tunnelStatusName(raw)) return std::string(*name);
    return "unknown(" + std::to_string(raw) + ")";
}

} // namespace

// The shared cell holds only a pointer back to this object. Coroutines keep it weakly and lock it
// to learn whether the object still exists; a lock keeps the cell alive, not the object.
ExtensionTunnelStatus::ExtensionTunnelStatus(ExtensionManager& manager, TunnelSessionState& session,
                                             const PendingExtensionRequest& pending, CoreResponsiveness& responsiveness)
    : manager_(manager), session_(session), pending_(pending), responsiveness_(responsiveness),
      self_(std::make_shared<ExtensionTunnelStatus*>(this)) {}

ExtensionTunnelStatus::~ExtensionTunnelStatus() { self_.reset(); }

// Depends on its three arguments alone. An empty result means "keep the current state". The checks
// run from the special cases to the general switch, so a disabled extension or a stop with an
// inactive session never reaches the later rules.
std::optional<ExtensionState> ExtensionTunnelStatus::mappedState(VPNStatus status, const ExtensionState& current,
                                                                 bool sessionActive) {
    const int raw = static_cast<int>(status);
    const ExtensionState unknown = ExtensionState::error("Unknown connection status");
    // While disabled, only a tunnel that is really up changes the state; connecting or
    // disconnected leaves it disabled.
    if (current == ExtensionState::disabled) {
        if (status == VPNStatus::connected) return ExtensionState(ExtensionState::running);
        return std::nullopt;
    }
    // With the session already inactive, late connecting, connected or reasserting reports (2 to
    // 4) must not pull a stop back to starting or running. With the session still active,
    // connected in stopping falls through to the switch below and gives running.
    if (current == ExtensionState::stopping && !sessionActive) {
        switch (raw) {
        case 0:
        case 1: return ExtensionState(ExtensionState::installed);
        case 2:
        case 3:
        case 4: return std::nullopt;
        case 5: return ExtensionState(ExtensionState::stopping);
        default: return unknown;
        }
    }
    // The switch below has no default, so values outside 0 to 5 are turned into the error state
    // first.
    if (raw > 5 || raw < 0) return unknown;
    switch (status) {
    case VPNStatus::invalid:
        if (current == ExtensionState::stopping) return ExtensionState(ExtensionState::installed);
        return std::nullopt;
    case VPNStatus::disconnected:
        // A start can be told the old disconnected status before the tunnel begins to connect. In
        // starting with an inactive session it is ignored; once connecting has made the session
        // active, the same status is a real drop and gives installed.
        if (current == ExtensionState::starting && !sessionActive) return std::nullopt;
        return ExtensionState(ExtensionState::installed);
    case VPNStatus::connecting:
    case VPNStatus::reasserting: return ExtensionState(ExtensionState::starting);
    case VPNStatus::connected: return ExtensionState(ExtensionState::running);
    case VPNStatus::disconnecting:
        // A late disconnecting report must not reopen a stop that has already settled.
        if (current == ExtensionState::installed) return std::nullopt;
        return ExtensionState(ExtensionState::stopping);
    }
    return unknown;
}

void ExtensionTunnelStatus::handle(VPNStatus status) {
    // The host told it: it answers (a drop the client notes when the connection ends has cleared the
    // silence already).
    responsiveness_.noteAnswered();
    if (!pending_.upgrading()) manager_.setLoading(false);
    manager_.setRecommendedSettingsPane(ExtensionManager::SettingsPane::extensionApproval);
    // Copied before any setState, because the branches below and settleTeardown need the state the
    // report found.
    const ExtensionState previous = manager_.state();
    const std::optional<ExtensionState> mapped = mappedState(status, previous, session_.active);
    // Runs before the transient check, so even an ignored report of these three stops the
    // heartbeat.
    if (status == VPNStatus::invalid || status == VPNStatus::disconnected || status == VPNStatus::disconnecting) {
        manager_.services().dataPlane->stopHeartbeat();
    }
    // An ignored report leaves the session flags and the pending start untouched, so a later drop
    // can still be diagnosed.
    if (!mapped) {
        AppLog::extension().info("NEVPNStatus." + statusText(status) + " ignored as transient \u2014 keeping " +
                                 previous.description());
        return;
    }
    // Stopping and error leave the flag alone. Running, then disconnecting, keeps it true until
    // disconnected maps to installed and clears it.
    if (*mapped == ExtensionState::starting || *mapped == ExtensionState::running) session_.active = true;
    if (*mapped == ExtensionState::installed) session_.active = false;
    const int raw = static_cast<int>(status);
    if (raw < 0 || raw > 5 || status == VPNStatus::connecting || status == VPNStatus::reasserting) {
        manager_.setState(*mapped);
    } else if (status == VPNStatus::invalid) {
        manager_.setState(*mapped);
        AppLog::extension().info("NEVPNStatus.invalid received during stop \u2014 advanced to installed");
        manager_.silentRestart().settleTeardown(previous);
    } else if (status == VPNStatus::disconnected) {
        manager_.setState(*mapped);
        // A drop from starting is not recorded as a stop, since the extension never got to
        // running.
        if (previous == ExtensionState::running || previous == ExtensionState::stopping) {
            detail::record(manager_.activity(), ActivityLogLevel::info, "Extension Stopped");
        }
        // connected clears the pending start, so one still set here belongs to a start that the
        // tunnel dropped. The attempt is copied before the clearing, which also keeps a second
        // disconnected from diagnosing it again.
        if (session_.pendingStart) {
            const ExtensionStartAttempt attempt = *session_.pendingStart;
            session_.clearPendingStart();
            std::weak_ptr<ExtensionTunnelStatus*> weak = self_;
            platform::runtime::Task<void>::spawn(MainActor::current().executor(), [weak, attempt]() -> asio::awaitable<void> {
                auto self = weak.lock();
                if (!self) co_return;
                co_await (*self)->diagnoseRejectedStart(attempt);
            });
        }
        // Takes the earlier state as an argument because the manager already reads installed by
        // now.
        manager_.silentRestart().settleTeardown(previous);
    } else if (status == VPNStatus::connected) {
        // Told again while running (a start took the tunnel as it stood before its notice came): the
        // tunnel is the one already taken, not one to adopt.
        if (previous != ExtensionState::running) connected();
    } else if (status == VPNStatus::disconnecting) {
        // Only a teardown that begins in running counts as the system's; one that finds the state
        // already at stopping does not set the flag.
        if (previous == ExtensionState::running) {
            session_.systemTeardownFromRunning = true;
            AppLog::extension().warning("The system is tearing down a running tunnel \u2014 will ask why once it settles");
        }
        manager_.setState(*mapped);
    }
    AppLog::extension().info("Connection status changed to: " + statusText(status));
}

void ExtensionTunnelStatus::connected() {
    // Must be read before the next line clears the pending start. Without one, the tunnel came up
    // by no start of this session and is announced as adopted at the end.
    const bool adopted = !session_.pendingStart;
    session_.clearPendingStart();
    manager_.setLastStartFailure(std::nullopt);
    manager_.silentRestart().setLostRunningSession(false);
    session_.systemTeardownFromRunning = false;
    // This path returns before running is published or the heartbeat started, so the outdated
    // tunnel is not presented as usable.
    if (manager_.needsUpgrade() && manager_.mustBeReopened()) {
        AppLog::extension().warning(
            "Tunnel reached .connected with an extension of another build while Muvelo must be reopened \u2014 stopping it");
        manager_.services().dataPlane->stopHeartbeat();
        detail::record(manager_.activity(), ActivityLogLevel::warning, "Outdated Extension Stopped",
                       "Installed " + detail::orQuestionMark(manager_.installedVersion()) + " / Bundled " +
                           detail::orQuestionMark(manager_.bundledVersion()) + ". Reopen Muvelo to resume.");
        manager_.startStop().stop(true);
        return;
    }
    // Outdated but allowed to serve: running is published, yet there is no heartbeat, no
    // "Extension Started" entry and no adoption signal.
    if (manager_.needsUpgrade()) {
        AppLog::extension().info("Tunnel up on outdated extension " + detail::orQuestionMark(manager_.installedVersion()) +
                                 " (this build " + detail::orQuestionMark(manager_.bundledVersion()) +
                                 "): left serving until it is replaced");
        manager_.setState(ExtensionState::running);
        return;
    }
    manager_.setState(ExtensionState::running);
    manager_.services().dataPlane->startHeartbeat();
    detail::record(manager_.activity(), ActivityLogLevel::info, "Extension Started");
    manager_.platform().activateApplication();
    // Sent last, so receivers find the state at running and the heartbeat started.
    if (adopted) emit manager_.tunnelAdopted();
}

asio::awaitable<void> ExtensionTunnelStatus::diagnoseRejectedStart(ExtensionStartAttempt attempt) {
    // Measured before the waits, which would inflate it: a drop 2 s after the start followed by a
    // 5 s query would otherwise count as 7 s.
    const double elapsed = MainActor::current().clock().wallNow().timeIntervalSince(attempt.issuedAt);
    // The caller holds this part's self handle across this wait, so the manager's going shows only here.
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    const std::optional<DisconnectError> disconnectError = co_await manager_.tunnelConfiguration().fetchLastDisconnectError();
    if (alive.expired()) co_return;
    const std::optional<ExtensionSystemReport> report = co_await manager_.systemReport();
    if (alive.expired()) co_return;
    // The waits leave time for another start or state change. The diagnosis applies only to the
    // same generation still resting at installed; otherwise it is dropped.
    if (attempt.generation != session_.generation || manager_.state() != ExtensionState::installed) co_return;
    manager_.startStop().applyStartResolution(resolveStartFailure(ExtensionStartFailure::Rejected{}, elapsed, disconnectError,
                                                                  attempt.followsFailedStart, report));
}

// Passes through handle, so a refresh has all the effects of a reported status, and a transient
// one leaves the state as it was.
void ExtensionTunnelStatus::refreshFromTunnel() {
    if (const std::shared_ptr<TunnelConfiguration>& configuration = manager_.tunnelConfiguration().current()) {
        handle(configuration->connection().status());
    } else {
        manager_.setState(ExtensionState::notInstalled);
    }
}

// Polls about every 0.1 s. The state is looked at before the deadline and cancellation, so a
// settled stop is returned even with a timeout of 0.
asio::awaitable<std::optional<ExtensionState>> ExtensionTunnelStatus::waitForStopToSettle(double timeout) {
    auto& clock = MainActor::current().clock();
    const auto deadline = clock.continuousNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(timeout));
    std::weak_ptr<ExtensionTunnelStatus*> weak = self_;
    while (true) {
        // Locked anew on each pass, as the object can go during the sleep; nothing after the state
        // check touches it. A vanished object counts as installed.
        auto self = weak.lock();
        if (!self) co_return ExtensionState(ExtensionState::installed);
        const ExtensionState& state = (*self)->manager_.state();
        if (state != ExtensionState::stopping) co_return state;
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (clock.continuousNow() >= deadline || cancelled) co_return std::nullopt;
        // A cancelled sleep is swallowed so that the next pass reads the state once more before
        // giving up with none.
        try {
            co_await platform::runtime::sleepFor(Seconds(0.1), ClockKind::continuous, clock);
        } catch (const CancellationError&) {
        }
    }
}

} // namespace muvelo
