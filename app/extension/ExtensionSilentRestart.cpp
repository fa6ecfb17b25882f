/*
 * Decides what follows once the tunnel has gone down and, where nobody asked for that, brings it
 * back with a limited series of restarts. settleTeardown picks one decision and, for an unexpected
 * drop, spawns askWhyTunnelStopped, which checks whether the extension is still usable before it
 * runs perform. perform loops over startAttempt and waitForStableRunning until the run ends as
 * recovered, cancelled, unavailable or failed. The stretch accounting outlives a recovery, so that
 * a tunnel that keeps dropping runs out of restarts. The manager can be freed during a wait, so
 * its alive token is checked afterwards.
 */
#include "app/extension/ExtensionSilentRestart.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionStartStop.h"
#include "app/extension/IPCClient.h"
#include "app/extension/detail/ManagerSupport.h"
#include "app/extension/detail/PlatformAwait.h"
#include "app/shell/AppLog.h"
#include "app/shell/SecretScrub.h"

#include <cmath>
#include <variant>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using detail::word;

namespace {

// The log, activity and error texts below spell out 3 restarts, 60 s, 20 s and 10 s as plain text,
// so a change to one of these four values has to be carried into them by hand.
constexpr std::int64_t restartsPerStretch = 3;
constexpr double stretchWindow = 60;
constexpr double reachRunningLimit = 20;
constexpr double holdRunning = 10;

// A pause that a cancellation of the task does not cut short.
asio::awaitable<void> pause(Seconds duration) {
    // A cancellation is swallowed here and not lost: perform asks isTaskCancelled before each
    // attempt and ends as cancelled there.
    try {
        co_await platform::runtime::sleepFor(duration, ClockKind::continuous, MainActor::current().clock());
    } catch (const CancellationError&) {
    }
}

// Without a default label a compiler can point out a decision added to the enum but not named
// here.
const char* decisionName(SilentRestartDecision decision) {
    using D = SilentRestartDecision;
    switch (decision) {
    case D::attempt: return "attempt";
    case D::skipSystemTeardown: return "skipSystemTeardown";
    case D::skipIntentionalStop: return "skipIntentionalStop";
    case D::skipRecoveryInFlight: return "skipRecoveryInFlight";
    case D::skipSilentRestartInFlight: return "skipSilentRestartInFlight";
    case D::skipPendingUpgrade: return "skipPendingUpgrade";
    case D::skipPendingAction: return "skipPendingAction";
    case D::notApplicable: return "notApplicable";
    }
    return "";
}

// Rounds to the nearest second, halves away from zero: 7.4 gives 7 and 7.5 gives 8.
long long wholeSecondsOf(double seconds) { return std::llround(seconds); }

// Every timestamp in this class comes from the actor's clock through here, so differences between
// them are wall time, while the sleeps run on the continuous clock.
Date silentRestartNow() { return MainActor::current().clock().wallNow(); }

// The pointer must not be null, because rethrow_exception requires an exception to throw.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Returns a copy, so the result stays usable after the handler has ended. Like isCancellation it
// needs a non-null pointer; an exception of another type gives nullopt.
std::optional<ExtensionError> extensionErrorOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ExtensionError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

// self_ is a shared box around the raw pointer. Spawned tasks keep only a weak reference to it,
// which lets them notice that this object is gone without prolonging its life.
ExtensionSilentRestart::ExtensionSilentRestart(ExtensionManager& manager, TunnelSessionState& session,
                                               PendingExtensionRequest& pending)
    : manager_(manager), session_(session), pending_(pending), self_(std::make_shared<ExtensionSilentRestart*>(this)) {}

ExtensionSilentRestart::~ExtensionSilentRestart() { self_.reset(); }

// Turns one teardown into one decision, then acts on it. A restart or an explanation runs as a
// separate task, so this returns before the system has been asked anything.
void ExtensionSilentRestart::settleTeardown(const ExtensionState& previous) {
    using D = SilentRestartDecision;
    const bool systemTeardown = session_.systemTeardownFromRunning;
    const bool upgradeTeardown = pending_.awaitingUpgradeTeardown;
    // Both flags describe this teardown alone. They are read and cleared together before any
    // decision, since a flag left set would be taken for the cause of the next teardown.
    session_.systemTeardownFromRunning = false;
    pending_.awaitingUpgradeTeardown = false;
    const bool pending = pending_.any() || upgradeTeardown;
    // A missing proxy manager counts as an intentional stop, so nothing is restarted without a
    // configuration. perform and startAttempt differ here: they treat only an existing but
    // disabled one as a cancellation.
    const bool intentional = !manager_.proxyManager() || !manager_.proxyManager()->isEnabled;
    const bool wasRunning = previous == ExtensionState::running;
    D decision = D::attempt;
    // The first match wins, so the order is the priority. For example, a running tunnel taken down
    // by the system while an upgrade is needed gives skipPendingUpgrade, not skipSystemTeardown,
    // and the user is asked to upgrade. A teardown that neither left the running state nor was
    // flagged as the system's concerns nobody here.
    if (!wasRunning && !systemTeardown) decision = D::notApplicable;
    else if (pending) decision = D::skipPendingAction;
    else if (intentional) decision = D::skipIntentionalStop;
    else if (manager_.recoveryInFlight()) decision = D::skipRecoveryInFlight;
    else if (inFlight_) decision = D::skipSilentRestartInFlight;
    else if (manager_.needsUpgrade()) decision = D::skipPendingUpgrade;
    else if (systemTeardown) decision = D::skipSystemTeardown;
    AppLog::extension().info(std::string("Teardown settled as ") + decisionName(decision) + " (previous: " +
                             previous.description() + ", system teardown: " + word(systemTeardown) +
                             ", the upgrade's own: " + word(upgradeTeardown) + ")");
    std::weak_ptr<ExtensionSilentRestart*> weak = self_;
    auto ask = [weak](bool allowSilentRestart) {
        auto task = [weak, allowSilentRestart]() -> asio::awaitable<void> {
            // Not held across the wait, so that the manager's going is seen inside it.
            ExtensionSilentRestart* restart = nullptr;
            // The locked pointer is released at the end of this statement; only the raw pointer
            // goes on. askWhyTunnelStopped takes the manager's alive token before its first wait
            // and relies on that from then on.
            if (auto self = weak.lock()) restart = *self;
            if (!restart) co_return;
            co_await restart->askWhyTunnelStopped(allowSilentRestart);
        };
        platform::runtime::Task<void>::spawn(MainActor::current().executor(), std::move(task));
    };
    switch (decision) {
    case D::attempt:
        // Only this decision sets the time of the drop. A further drop during the series lands in
        // skipSilentRestartInFlight and leaves it alone, so the downtime told later counts from
        // the first one.
        unexpectedDisconnectAt_ = silentRestartNow();
        lostRunningSession_ = true;
        ask(true);
        break;
    case D::skipSystemTeardown:
    case D::skipIntentionalStop:
        // No restart follows, but the system is still asked, because the stop may come from an
        // extension that was switched off or removed, and the user is told of that.
        lostRunningSession_ = true;
        ask(false);
        break;
    case D::skipRecoveryInFlight:
        lostRunningSession_ = true;
        AppLog::extension().info("Disconnect during DataPlane recovery \u2014 silent restart deferred to recovery owner");
        break;
    case D::skipSilentRestartInFlight:
        // perform sees this drop itself through the manager's state and charges it to its budget,
        // so starting anything here would double the work.
        lostRunningSession_ = true;
        AppLog::extension().info("Teardown while the silent restart runs \u2014 its attempt failing, left to the schedule");
        break;
    case D::skipPendingUpgrade:
        AppLog::extension().error(
            "Extension disconnected with pending upgrade \u2014 skipping silent restart, prompting user to upgrade");
        detail::record(manager_.activity(), ActivityLogLevel::warning, "Restart Blocked",
                       "Extension disconnected but an upgrade is pending. Approve the update to resume.");
        // The notice is left out when the app must be reopened; the log and activity entries are
        // written either way.
        if (!manager_.mustBeReopened()) manager_.services().notices->postUpgradeRequired();
        break;
    case D::skipPendingAction:
    case D::notApplicable: break;
    }
}

// Asks the system for its view of the extension before any restart, since restarting a disabled or
// removed one would only burn attempts. Without a report there is no such finding, and a permitted
// restart goes ahead.
asio::awaitable<void> ExtensionSilentRestart::askWhyTunnelStopped(bool allowSilentRestart) {
    // Taken before the wait, because afterwards the manager may no longer exist to be asked for
    // it.
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    const std::optional<ExtensionSystemReport> report = co_await manager_.systemReport();
    if (alive.expired()) co_return;
    // The world may have moved on during the wait: a tunnel that is starting or running again, or
    // a request now pending, makes this drop obsolete. Its time is cleared so that a later
    // recovery does not count downtime from it.
    if (manager_.state() != ExtensionState::installed || pending_.any()) {
        unexpectedDisconnectAt_.reset();
        co_return;
    }
    if (report) {
        if (const auto unavailable = unavailabilityOf(*report)) {
            manager_.applyUnavailability(*unavailable);
            // The flag is cleared before the announcement, so one lost session is announced once,
            // even though perform has the same announcement at its end.
            if (lostRunningSession_) {
                lostRunningSession_ = false;
                unexpectedDisconnectAt_.reset();
                announceTunnelDropped(*unavailable);
            }
            co_return;
        }
    }
    if (allowSilentRestart) {
        co_await perform();
        co_return;
    }
    unexpectedDisconnectAt_.reset();
    lostRunningSession_ = false;
    AppLog::extension().info(
        "The system stopped the tunnel with the extension still enabled \u2014 no silent restart, nothing to tell the user");
}

// A second caller returns at once and does not wait for the run in progress. The flag is set
// before the first wait, so on the main actor no other call can slip in between the check and the
// set.
asio::awaitable<void> ExtensionSilentRestart::perform() {
    if (inFlight_) co_return;
    inFlight_ = true;
    // Checked after each wait: once it has expired, the manager and this restart of its are freed.
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    auto gone = [&alive] { return alive.expired(); };

    const Date entered = silentRestartNow();
    // A successful restart is charged only when the tunnel drops again within 60 s of it.
    // Recovered on the first attempt and dropped 40 s later: restartsUsed goes from 0 to 1 and two
    // restarts are left. At 60 s or more a fresh stretch begins with all three.
    if (stretch_.recoveredAt && entered.timeIntervalSince(*stretch_.recoveredAt) < stretchWindow) {
        stretch_.restartsUsed += 1;
        stretch_.recoveredAt.reset();
    } else {
        stretch_ = SilentRestartStretch{};
    }
    if (stretch_.restartsUsed <= 0) {
        AppLog::extension().error("Unexpected disconnect detected \u2014 scheduling silent restart");
    } else {
        const std::int64_t left = stretch_.restartsUsed < 4 ? restartsPerStretch - stretch_.restartsUsed : 0;
        AppLog::extension().error("Unexpected disconnect soon after a recovery \u2014 the same stretch, " +
                                  std::to_string(left) + " of 3 restarts left");
        detail::record(manager_.activity(), ActivityLogLevel::warning, "Extension Dropped Again",
                       "within 60 s of recovering; " + std::to_string(left) + " of 3 restarts left");
    }
    co_await pause(Seconds(0.5));
    if (gone()) co_return;

    struct Cancelled {};
    struct Recovered {};
    using Ending = std::variant<Recovered, Cancelled, ExtensionUnavailability, std::exception_ptr>;
    // Stays empty while the run goes on. Each way out of the loops sets it once, and the code
    // after them does the telling and the reset for that ending.
    std::optional<Ending> ending;
    while (!ending) {
        if (manager_.proxyManager() && !manager_.proxyManager()->isEnabled) {
            ending = Cancelled{};
            break;
        }
        // Worked out anew for each series, from what the stretch has already used. With
        // restartsUsed at 3 the run ends here without another start.
        const std::int64_t budget = restartsPerStretch - stretch_.restartsUsed;
        if (budget <= 0) {
            ending = std::make_exception_ptr(ExtensionError::startFailed("the tunnel kept stopping soon after each restart"));
            break;
        }
        std::optional<Date> reachedRunningAt;
        bool newSeries = false;
        for (std::int64_t attempt = 1; attempt <= budget && !ending && !newSeries; ++attempt) {
            // Numbers the attempt within the stretch, not within this series. With one restart
            // used the budget is 2, so the first attempt here is 3 - 2 + 1 = 2 and is logged as
            // 2/3.
            const std::int64_t n = restartsPerStretch - budget + attempt;
            const bool cancelled = co_await platform::runtime::isTaskCancelled();
            if (gone()) co_return;
            if (cancelled) {
                ending = Cancelled{};
                break;
            }
            // The answer is only logged: the attempt is made even when the network did not become
            // ready.
            const bool networkReady = co_await manager_.waitForNetworkReady(25);
            if (gone()) co_return;
            AppLog::extension().info("Silent restart attempt " + std::to_string(n) + "/3 networkReady=" + word(networkReady));
            // The exception is carried out of the handler because C++ does not allow co_await
            // inside one, and the back-off below has to wait.
            std::exception_ptr error;
            try {
                co_await startAttempt();
                co_await waitForStableRunning(reachedRunningAt);
            } catch (...) {
                error = std::current_exception();
            }
            // Comes before the error is looked at, since handling it reads the manager and changes
            // members, which may both be freed by now.
            if (gone()) co_return;
            if (error) {
                // A cancellation and an unusable extension end the run at once and use up no
                // restart; every other error is charged to the stretch.
                if (isCancellation(error)) {
                    ending = Cancelled{};
                    break;
                }
                const auto extensionError = extensionErrorOf(error);
                if (extensionError && extensionError->unavailability()) {
                    ending = *extensionError->unavailability();
                    break;
                }
                stretch_.restartsUsed += 1;
                AppLog::extension().error("Silent restart attempt " + std::to_string(n) +
                                          " failed: " + withoutSecrets(detail::describeError(error)));
                if (attempt < budget) {
                    // The pause grows by 5 s with each attempt of the series: 5 s after the first
                    // failure, 10 s after the second. The last failure has no pause and becomes
                    // the ending.
                    co_await pause(Seconds(5.0 * static_cast<double>(attempt)));
                    if (gone()) co_return;
                    continue;
                }
                ending = error;
                break;
            }
            const PreviousStopReason previousStop = co_await fetchPreviousStopReason();
            if (gone()) co_return;
            // The tunnel can drop while the stop reason is fetched, or the hold can have ended in
            // the starting state. settleTeardown leaves drops during a run to this loop, so
            // without this check a dead tunnel would be announced as recovered. It costs one
            // restart and begins a new series with the smaller budget.
            if (manager_.state() != ExtensionState::running) {
                stretch_.restartsUsed += 1;
                AppLog::extension().error("Silent restart attempt " + std::to_string(n) +
                                          " held, then the tunnel dropped before it was told");
                co_await pause(Seconds(5));
                if (gone()) co_return;
                newSeries = true;
                break;
            }
            std::optional<double> downtime;
            if (unexpectedDisconnectAt_) {
                // Downtime ends when the tunnel reached running, not when the hold was over:
                // dropped at 0 s, running at 7 s and confirmed at 17 s is told as 7 s.
                downtime = reachedRunningAt.value_or(silentRestartNow()).timeIntervalSince(*unexpectedDisconnectAt_);
            }
            unexpectedDisconnectAt_.reset();
            // The 60 s window of the stretch starts here, after the hold, and not when running was
            // first reached.
            stretch_.recoveredAt = silentRestartNow();
            // The user gets one recovery notice per stretch, while the log and the activity entry
            // are written for each recovery.
            const bool alreadyTold = stretch_.hasAnnounced;
            stretch_.hasAnnounced = true;
            AppLog::extension().info("Silent restart succeeded after unexpected disconnect (attempt " + std::to_string(n) +
                                     ", held 10 s, previous stop: " + previousStop.written() + ")");
            detail::record(manager_.activity(), ActivityLogLevel::info, "Extension Auto-Recovered", recoveryDetails(downtime, n, previousStop));
            if (alreadyTold) {
                AppLog::extension().info("Recovered again within the same stretch \u2014 already told");
            } else {
                manager_.services().notices->postProxyRecovered();
            }
            ending = Recovered{};
        }
        if (!ending && !newSeries) break; // unreachable: every attempt ends the series one way or another
    }

    // A recovery needs no branch here: it was told inside the loop, and its stretch must stay as
    // it is for the next drop to be measured against. The other endings reset the stretch, so a
    // later drop starts with three restarts again.
    if (ending && std::holds_alternative<Cancelled>(*ending)) {
        stretch_ = SilentRestartStretch{};
        unexpectedDisconnectAt_.reset();
        AppLog::extension().info("Silent restart aborted \u2014 proxy was disabled by user");
        detail::record(manager_.activity(), ActivityLogLevel::info, "Auto-Recovery Cancelled", "Proxy was manually stopped during restart wait.");
    } else if (ending && std::holds_alternative<ExtensionUnavailability>(*ending)) {
        const ExtensionUnavailability u = std::get<ExtensionUnavailability>(*ending);
        stretch_ = SilentRestartStretch{};
        // A core that is expected back is reported differently from an extension that needs the
        // user, since only the first comes back without them.
        if (u == ExtensionUnavailability::notInstalled && manager_.awaitingCoreReturn()) {
            AppLog::extension().info("Silent restart ended: MuveloCore does not answer; waiting for it to come back");
            detail::record(manager_.activity(), ActivityLogLevel::info, "Auto-Recovery Stopped",
                           "MuveloCore does not answer; the proxy starts again once MuveloCore is back");
        } else {
            AppLog::extension().info("Silent restart ended: " + unavailabilityText(u));
            detail::record(manager_.activity(), ActivityLogLevel::info, "Auto-Recovery Stopped",
                           unavailabilityText(u) + "; nothing restarts until the user acts");
        }
        // Only a lost running session is announced, and only if askWhyTunnelStopped has not
        // already done so.
        if (lostRunningSession_) {
            lostRunningSession_ = false;
            unexpectedDisconnectAt_.reset();
            announceTunnelDropped(u);
        }
        unexpectedDisconnectAt_.reset();
    } else if (ending && std::holds_alternative<std::exception_ptr>(*ending)) {
        const std::exception_ptr error = std::get<std::exception_ptr>(*ending);
        const std::string description = detail::describeError(error);
        stretch_ = SilentRestartStretch{};
        unexpectedDisconnectAt_.reset();
        AppLog::extension().error("Silent restart failed after 3 attempts: " + withoutSecrets(description));
        detail::record(manager_.activity(), ActivityLogLevel::error, "Extension Disconnected", "Auto-restart failed after 3 attempts: " + description);
        notifyFailed(error);
    }
    // Cleared last, so a teardown that settles while the run is still going is left to it. The
    // early returns for a freed manager skip this on purpose, as the member is gone with it.
    inFlight_ = false;
}

asio::awaitable<void> ExtensionSilentRestart::startAttempt() {
    // Checked again although perform checks before each series, because the proxy may have been
    // disabled during the network wait or a back-off. perform turns this exception into the
    // cancelled ending.
    if (manager_.proxyManager() && !manager_.proxyManager()->isEnabled) throw CancellationError();
    co_await manager_.services().dataPlane->startProxy();
}

// Throws unless the tunnel reaches running within 20 s and then lasts 10 s. The out parameter is
// written only on success and must live in the caller's frame until this coroutine ends.
asio::awaitable<void> ExtensionSilentRestart::waitForStableRunning(std::optional<Date>& reachedRunningAt) {
    auto& clock = MainActor::current().clock();
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    const Date deadline = silentRestartNow().addingTimeInterval(reachRunningLimit);
    Date reached;
    while (true) {
        // The state is read before the deadline, so a tunnel that came up during the last sleep
        // still counts.
        if (manager_.state() == ExtensionState::running) {
            reached = silentRestartNow();
            break;
        }
        if (!(silentRestartNow() < deadline)) throw ExtensionError::startFailed("tunnel did not reach running within 20 s");
        co_await platform::runtime::sleepFor(Seconds(0.2), ClockKind::continuous, clock);
        detail::leaveIfGone(alive);
    }
    while (true) {
        co_await platform::runtime::sleepFor(Seconds(0.2), ClockKind::continuous, clock);
        detail::leaveIfGone(alive);
        // A fall back to starting is tolerated and does not restart the 10 s; any other state
        // fails the attempt. Reached at 7 s and found stopped at 11.4 s reads "tunnel stopped
        // again 4 s after reaching running".
        if (!(manager_.state() == ExtensionState::starting || manager_.state() == ExtensionState::running)) {
            throw ExtensionError::startFailed("tunnel stopped again " +
                                              std::to_string(wholeSecondsOf(silentRestartNow().timeIntervalSince(reached))) +
                                              " s after reaching running");
        }
        if (silentRestartNow().timeIntervalSince(reached) >= holdRunning) {
            reachedRunningAt = reached;
            co_return;
        }
    }
}

// A failed query gives unknown instead of an error, because a missing reason must not turn a
// working restart into a failed attempt.
asio::awaitable<PreviousStopReason> ExtensionSilentRestart::fetchPreviousStopReason() {
    std::string failure;
    try {
        const std::optional<ExtensionStopRecord> stop = co_await manager_.ipc().getLastStopReason();
        if (stop) co_return PreviousStopReason{PreviousStopReason::reason, stop->reason};
        co_return PreviousStopReason{PreviousStopReason::notRecorded, {}};
    } catch (const std::exception& e) {
        failure = e.what();
    }
    AppLog::extension().error("Could not fetch previous stop reason: " + withoutSecrets(failure));
    co_return PreviousStopReason{PreviousStopReason::unknown, {}};
}

// Lists only what adds something: a first attempt and an unknown stop reason are left out. A
// downtime of 7.4 s, attempt 2 and the reason "x" give "Restarted after unexpected disconnect
// (down 7 s, attempt 2, system stop reason: x)".
std::string ExtensionSilentRestart::recoveryDetails(std::optional<double> downFor, std::int64_t attempt,
                                                    const PreviousStopReason& previousStop) {
    std::vector<std::string> parts;
    if (downFor) parts.push_back("down " + std::to_string(wholeSecondsOf(*downFor)) + " s");
    if (attempt >= 2) parts.push_back("attempt " + std::to_string(attempt));
    if (previousStop.kind == PreviousStopReason::notRecorded) {
        parts.emplace_back("no stop reason recorded \u2014 extension process did not survive");
    } else if (previousStop.kind == PreviousStopReason::reason) {
        parts.push_back("system stop reason: " + previousStop.text);
    }
    if (parts.empty()) return "Restarted after unexpected disconnect";
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : ", ") + part;
    return "Restarted after unexpected disconnect (" + joined + ")";
}

// A version mismatch cannot be cured by another start, so it asks for the upgrade instead of
// reporting the proxy as down, and posts nothing if the app must be reopened.
void ExtensionSilentRestart::notifyFailed(const std::exception_ptr& error) {
    const auto extensionError = extensionErrorOf(error);
    if (extensionError && extensionError->errorCase() == ExtensionError::Case::versionMismatch) {
        if (!manager_.mustBeReopened()) manager_.services().notices->postUpgradeRequired();
        return;
    }
    manager_.services().notices->postProxyDown(false);
}

// Does not look at lostRunningSession_ or clear it; the callers in this file do both first, which
// keeps the announcement from being repeated.
void ExtensionSilentRestart::announceTunnelDropped(ExtensionUnavailability unavailability) {
    switch (unavailability) {
    case ExtensionUnavailability::disabled:
        AppLog::extension().error("Tunnel dropped because the system extension was switched off");
        detail::record(manager_.activity(), ActivityLogLevel::warning, "Extension Turned Off",
                       "The system extension was switched off in the desktop's settings while the proxy was running; "
                       "proxied apps connect directly until it is turned back on");
        manager_.services().notices->postExtensionTurnedOff();
        break;
    case ExtensionUnavailability::notInstalled:
        if (manager_.awaitingCoreReturn()) {
            // It said it goes: stopped from outside (its service restarted), not removed.
            AppLog::extension().error("Tunnel dropped because MuveloCore was stopped outside the app");
            detail::record(manager_.activity(), ActivityLogLevel::warning, "MuveloCore Stopped",
                           "MuveloCore was stopped outside the app while the proxy was running; the proxy starts "
                           "again once MuveloCore is back");
            // Told as a proxy that is down, not as a removed extension, since a removal notice
            // would send the user to reinstall something that is still there.
            manager_.services().notices->postProxyDown(false);
            break;
        }
        AppLog::extension().error("Tunnel dropped because the system extension was removed");
        detail::record(manager_.activity(), ActivityLogLevel::warning, "Extension Removed",
                       "The system extension was removed while the proxy was running; proxied apps connect directly "
                       "until it is reinstalled");
        manager_.services().notices->postExtensionRemoved();
        break;
    case ExtensionUnavailability::awaitingApproval:
        AppLog::extension().error("Tunnel dropped; the system extension is waiting for approval");
        detail::record(manager_.activity(), ActivityLogLevel::warning, "User Approval Required",
                       "The system extension is waiting for approval in the desktop's settings");
        manager_.services().notices->postExtensionNeedsApproval();
        break;
    }
}

} // namespace muvelo
