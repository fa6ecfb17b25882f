// The manager's side of the start at launch: attaching the watcher to the published values and the
// network path, delivering what it reports, and cleaning up when it finishes.

#include "app/extension/ExtensionManager.h"

#include "app/extension/detail/ManagerSupport.h"
#include "app/shell/AppLog.h"
#include "app/store/LaunchRecoveryHold.h"
#include "platform/defaults/UserDefaults.h"

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;

namespace {

// Until the hold offers its waiters, its release is watched for.
asio::awaitable<void> waitUntilRecoveryReleased() {
    // Polled every 0.1 s on the continuous clock, so a release is noticed up to about that much
    // late. With nothing held the loop ends at once, without a sleep.
    while (LaunchRecoveryHold::shared().isHeld()) {
        co_await platform::runtime::sleepFor(Seconds(0.1), ClockKind::continuous, MainActor::current().clock());
    }
}

} // namespace

// Built on first use and kept, so later calls reach the same watcher with its phase and verdict.
// The callbacks read the manager's members when they are called, not as they stood here, and hold
// a plain `this`: the watcher must not be used after the manager.
AutoStartWatcher& ExtensionManager::autoStartWatcher() {
    if (!autoStartWatcher_) {
        AutoStartWatcher::Dependencies d;
        d.state = [this] { return state_; };
        d.stateKnown = [this] { return stateKnown_; };
        d.needsUpgrade = [this] { return needsUpgrade_; };
        // Only a pending upgrade action counts. With needsUpgrade set as well, the watcher then
        // waits instead of reporting that the upgrade blocks it.
        d.upgradeUnderWay = [this] { return pendingAction_ == PendingAction::upgrade; };
        d.start = [this]() -> asio::awaitable<void> {
            co_await services_->startProxy();
        };
        d.waitForRunning = [this] { return waitForState(ExtensionState::running, 25); };
        d.startFailureDetails = [this] { return autoStartFailureDetails(); };
        d.report = [this](const AutoStartWatcher::Report& report) { deliverAutoStartReport(report); };
        d.onFinalize = [this](const std::string& outcome) { finishAutoStart(outcome); };
        d.now = [this] { return now(); };
        autoStartWatcher_ = std::make_unique<AutoStartWatcher>(std::move(d));
    }
    return *autoStartWatcher_;
}

// Connects the inputs first and begins the watch last. Evaluations that run before begin find the
// watcher idle and do nothing, and begin evaluates for itself, so no early change is lost. With
// the preference off the attached flag stays unset, and a later call can still attach.
void ExtensionManager::attachAutoStartWatch() {
    if (autoStartWatchAttached_) return;
    if (!defaults_.boolForKey("autoStartExtension")) {
        AppLog::extension().info("Auto-start disabled, watcher not attached");
        return;
    }
    autoStartWatchAttached_ = true;
    // The 60 s in this text and in the timeout record are literals; a change to the watcher's
    // graceWindow has to be made in them too.
    AppLog::extension().info("Auto-start watcher attached (deadline 60.0s)");
    // Points to a pointer to the manager, hence the double dereference below. Tasks and network
    // callbacks run later and lock it first, ending quietly when it has expired.
    std::weak_ptr<ExtensionManager*> weak = self_;
    auto evaluateLater = [this, weak] {
        spawn([weak]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            co_await (*self)->autoStartWatcher().evaluate();
        });
    };
    // One change can raise several signals. If state_ and needsUpgrade_ are both set before the
    // first signal, that one sees the final values and evaluates, and the second finds them equal
    // and is dropped. A change of pendingAction_ alone does not pass through here.
    auto inputsChanged = [this, evaluateLater] {
        AutoStartInputs inputs{state_, needsUpgrade_, stateKnown_};
        if (lastAutoStartInputs_ == inputs) return;
        lastAutoStartInputs_ = inputs;
        evaluateLater();
    };
    autoStartConnections_.push_back(connect(this, &ExtensionManager::stateChanged, this, inputsChanged));
    autoStartConnections_.push_back(connect(this, &ExtensionManager::needsUpgradeChanged, this, inputsChanged));
    autoStartConnections_.push_back(connect(this, &ExtensionManager::stateKnownChanged, this, inputsChanged));
    // Records the present values, so that a signal which merely repeats them is ignored.
    inputsChanged();
    // networkReady starts as false, so a first report of an unsatisfied path changes nothing. A
    // satisfied one is stored even while the watcher is idle, and begin's evaluation then sees it.
    autoStartNetworkMonitor_ = platform_.monitorNetworkPath([weak](bool satisfied) {
        auto self = weak.lock();
        if (!self) return;
        ExtensionManager& manager = **self;
        if (satisfied == manager.autoStartWatcher().networkReady) return;
        manager.autoStartWatcher().networkReady = satisfied;
        manager.spawn([weak]() -> asio::awaitable<void> {
            auto alive = weak.lock();
            if (!alive) co_return;
            co_await (*alive)->autoStartWatcher().evaluate();
        });
    });
    // The deadline is set in begin, so time spent on the recovery does not use up the grace
    // window: after a hold of 40 s the watch still gets its full 60 s. The manager is locked only
    // after the wait, as it may have gone meanwhile.
    spawn([weak]() -> asio::awaitable<void> {
        if (LaunchRecoveryHold::shared().isHeld()) {
            AppLog::extension().info("Auto-start waits for the configuration recovery to be answered");
        }
        co_await waitUntilRecoveryReleased();
        auto self = weak.lock();
        if (!self) co_return;
        co_await (*self)->autoStartWatcher().begin();
    });
}

// None without a recorded start failure; the watcher then takes its reason from the exception
// itself.
std::optional<std::string> ExtensionManager::autoStartFailureDetails() const {
    if (!lastStartFailure_) return std::nullopt;
    return lastStartFailure_->diagnosticSummary();
}

void ExtensionManager::deliverAutoStartReport(const AutoStartWatcher::Report& report) {
    using Report = AutoStartWatcher::Report;
    switch (report.kind) {
    case Report::timedOut:
        // The values come from the report, as the watcher saw them when it gave up, and not from
        // the manager's present members.
        detail::record(ActivityLogLevel::warning, "Auto-start Timed Out",
                       "Gave up after 60s waiting for ready conditions (state: " + report.state +
                           ", needsUpgrade: " + detail::word(report.needsUpgrade) +
                           ", network: " + detail::word(report.networkReady) + ")");
        break;
    case Report::blocked: {
        const std::string text = unavailabilityText(report.unavailability);
        AppLog::extension().warning("Auto-start blocked: " + text);
        detail::record(ActivityLogLevel::warning, "Auto-start Blocked", text + "; the proxy was not started");
        // The watcher reports a block once, so at most one of these notices is posted in a watch,
        // even if the reason changes later.
        switch (report.unavailability) {
        case ExtensionUnavailability::disabled:
            services_->postExtensionTurnedOff();
            break;
        case ExtensionUnavailability::notInstalled:
            services_->postExtensionRemoved();
            break;
        case ExtensionUnavailability::awaitingApproval:
            services_->postExtensionNeedsApproval();
            break;
        }
        break;
    }
    case Report::failed: {
        AppLog::extension().error("Auto-start failed: " + report.reason);
        detail::record(ActivityLogLevel::error, "Auto-start Failed", report.reason);
        // The most specific notice wins: an unavailable extension comes before a needed upgrade,
        // and the general notice is left for the rest. needsUpgrade_ is read at delivery, since a
        // failed report does not carry it.
        StartFailureNotice notice = StartFailureNotice::autoStartFailedNotice();
        if (report.failedUnavailability) {
            notice = StartFailureNotice::unavailableWith(*report.failedUnavailability);
        } else if (needsUpgrade_) {
            notice = StartFailureNotice::upgradeRequiredNotice();
        }
        services_->postStartFailure(notice);
        break;
    }
    case Report::starting: AppLog::extension().info("Auto-start: conditions satisfied, starting proxy"); break;
    case Report::succeeded: detail::record(ActivityLogLevel::info, "Auto-start Succeeded"); break;
    // Nothing to tell the user; the watcher finishes right after, and finishAutoStart logs that
    // outcome.
    case Report::alreadyRunning: break;
    case Report::blockedByUpgrade:
        if (!mustBeReopened()) services_->postUpgradeRequired();
        detail::record(ActivityLogLevel::warning, "Auto-start Blocked", "System extension upgrade required. Notified user.");
        AppLog::extension().warning("Auto-start blocked by needsUpgrade; user notified");
        break;
    }
}

// Drops the sources of further evaluations but keeps the watcher itself, because the watcher calls
// this from inside its own evaluate or attempt. The attached flag is not cleared here, so another
// attachAutoStartWatch still returns early.
void ExtensionManager::finishAutoStart(const std::string& outcome) {
    for (auto& connection : autoStartConnections_) QObject::disconnect(connection);
    autoStartConnections_.clear();
    autoStartNetworkMonitor_.reset();
    AppLog::extension().info("Auto-start finalized: " + outcome);
}

} // namespace muvelo
