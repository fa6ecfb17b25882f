/*
 * Connects the auto-start watcher, which decides, to the manager, which knows the state and does
 * the work. attach() subscribes to the manager's signals and the network path, and each real
 * change asks the watcher to evaluate; the watcher's begin() waits until the launch's recovery
 * hold is released. The watcher calls back through the service methods here to read the state,
 * install, start, arm its deadline and report. Tasks that may outlive this object reach it through
 * a weak handle, and finalized() shuts off the inputs once the watcher has its outcome.
 */
#include "app/extension/ExtensionAutoStart.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/detail/ManagerSupport.h"
#include "app/shell/AppLog.h"
#include "app/shell/SecretScrub.h"
#include "app/shell/MainActor.h"
#include "app/store/LaunchRecoveryHold.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::Task;

namespace {

// Until the hold offers its waiters, its release is watched for. The hold outlives the manager, so it
// is read only while the auto-start is there; false when the auto-start went first.
asio::awaitable<bool> waitUntilRecoveryReleased(std::weak_ptr<ExtensionAutoStart*> weak, const LaunchRecoveryHold* hold) {
    while (true) {
        // Asked before each look at the hold, since the auto-start may have gone during the sleep.
        if (weak.expired()) co_return false;
        if (!hold->isHeld()) co_return true;
        // A release is noticed up to about 0.1 s late.
        co_await platform::runtime::sleepFor(Seconds(0.1), ClockKind::continuous, MainActor::current().clock());
    }
}

} // namespace

// The handle shares only a pointer to this object, not its ownership. Tasks and callbacks keep it
// weakly, and a failed lock tells them the object is gone.
ExtensionAutoStart::ExtensionAutoStart(ExtensionManager& manager)
    : manager_(manager), self_(std::make_shared<ExtensionAutoStart*>(this)) {}

ExtensionAutoStart::~ExtensionAutoStart() {
    // Expires the handle before the rest is taken down, so that a task that wakes later finds no
    // object to call.
    self_.reset();
    if (deadlineTimer_) deadlineTimer_->cancel();
    networkMonitor_.reset();
    for (auto& connection : connections_) QObject::disconnect(connection);
}

// Before a successful attach() the answer is false, and the watcher isn't even made for the
// question.
bool ExtensionAutoStart::mayStillStart() { return attached_ && watcher().mayStillStart(); }

AutoStartWatcher& ExtensionAutoStart::watcher() {
    // Made on first use and given this object as its services, so what it asks comes back to the
    // methods below.
    if (!watcher_) watcher_ = std::make_unique<AutoStartWatcher>(static_cast<AutoStartServices&>(*this));
    return *watcher_;
}

ExtensionState ExtensionAutoStart::state() { return manager_.state(); }
bool ExtensionAutoStart::stateKnown() { return manager_.stateKnown(); }
bool ExtensionAutoStart::needsUpgrade() { return manager_.needsUpgrade(); }
bool ExtensionAutoStart::upgradeUnderWay() { return manager_.pendingAction() == ExtensionManager::PendingAction::upgrade; }
void ExtensionAutoStart::install() { manager_.requests().requestInstall(); }
bool ExtensionAutoStart::installUnderWay() { return manager_.isLoading(); }
asio::awaitable<void> ExtensionAutoStart::start() { co_await manager_.services().dataPlane->startProxy(); }
asio::awaitable<void> ExtensionAutoStart::waitForRunning() { co_await manager_.waitForState(ExtensionState::running, 25); }
Date ExtensionAutoStart::now() { return MainActor::current().clock().wallNow(); }

void ExtensionAutoStart::armDeadlineTimer(double seconds) {
    // One deadline at a time: arming a new one ends the wait for the last.
    if (deadlineTimer_) deadlineTimer_->cancel();
    std::weak_ptr<ExtensionAutoStart*> weak = self_;
    deadlineTimer_ = Task<void>::spawn(MainActor::current().executor(), [weak, seconds]() -> asio::awaitable<void> {
        const bool slept = co_await platform::runtime::sleepUnlessCancelled(Seconds(seconds), ClockKind::continuous,
                                                                            MainActor::current().clock());
        auto self = weak.lock();
        // A cancelled sleep gives false, so a deadline that was replaced or dropped never reaches
        // the watcher.
        if (!slept || !self) co_return;
        co_await (*self)->watcher().deadlineReached();
    });
}

void ExtensionAutoStart::attach(platform::defaults::UserDefaults& defaults) {
    // A second call would connect the signals twice. With the setting off, attached_ stays false,
    // so a later call reads the setting again.
    if (attached_) return;
    if (!defaults.boolForKey("autoStartExtension")) {
        AppLog::extension().info("Auto-start disabled, watcher not attached");
        return;
    }
    attached_ = true;
    AppLog::extension().info("Auto-start watcher attached (deadline 60.0s)");
    std::weak_ptr<ExtensionAutoStart*> weak = self_;
    // Evaluation is a coroutine and the signal handlers can't await it, so it runs as a task of
    // its own and looks the object up again when it starts.
    auto evaluateLater = [weak] {
        Task<void>::spawn(MainActor::current().executor(), [weak]() -> asio::awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            co_await (*self)->watcher().evaluate();
        });
    };
    auto inputsChanged = [this, evaluateLater] {
        Inputs inputs{manager_.state(), manager_.needsUpgrade(), manager_.stateKnown()};
        // Several signals may tell of one change. If the state and the need for an upgrade have
        // both changed by the first signal, the second finds the same three inputs and asks for no
        // evaluation.
        if (lastInputs_ == inputs) return;
        lastInputs_ = inputs;
        evaluateLater();
    };
    // The manager is the context object, so Qt would cut these connections only when the manager
    // goes. The handler captures this object, which is why the destructor and finalized()
    // disconnect them by hand.
    connections_.push_back(QObject::connect(&manager_, &ExtensionManager::stateChanged, &manager_, inputsChanged));
    connections_.push_back(QObject::connect(&manager_, &ExtensionManager::needsUpgradeChanged, &manager_, inputsChanged));
    connections_.push_back(QObject::connect(&manager_, &ExtensionManager::stateKnownChanged, &manager_, inputsChanged));
    // Takes in what already holds; the signals tell only of later changes.
    inputsChanged();
    networkMonitor_ = manager_.platform().monitorNetworkPath([weak, evaluateLater](bool satisfied) {
        auto self = weak.lock();
        if (!self) return;
        AutoStartWatcher& watcher = (*self)->watcher();
        // Only a change counts: of the reports true, true, false, the second asks for no
        // evaluation.
        if (satisfied == watcher.networkReady) return;
        watcher.networkReady = satisfied;
        evaluateLater();
    });
    const LaunchRecoveryHold* hold = &manager_.recoveryHold();
    // Only begin() waits for the recovery. The signals and the network monitor are live already,
    // so evaluate() may reach the watcher before begin() does.
    Task<void>::spawn(MainActor::current().executor(), [weak, hold]() -> asio::awaitable<void> {
        if (!weak.expired() && hold->isHeld()) {
            AppLog::extension().info("Auto-start waits for the configuration recovery to be answered");
        }
        const bool released = co_await waitUntilRecoveryReleased(weak, hold);
        if (!released) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        co_await (*self)->watcher().begin();
    });
}

std::optional<std::string> ExtensionAutoStart::startFailureDetails() {
    if (!manager_.lastStartFailure()) return std::nullopt;
    return manager_.lastStartFailure()->diagnosticSummary();
}

// Sends each report where it belongs: the app's log, the activity list the user can read, a
// notice, or several of these.
void ExtensionAutoStart::report(const AutoStartWatcher::Report& report) {
    using Report = AutoStartWatcher::Report;
    switch (report.kind) {
    case Report::timedOut:
        detail::record(manager_.activity(), ActivityLogLevel::warning, "Auto-start Timed Out",
                       "Gave up after 60s waiting for ready conditions (state: " + report.state +
                           ", needsUpgrade: " + detail::word(report.needsUpgrade) +
                           ", network: " + detail::word(report.networkReady) + ")");
        break;
    case Report::blocked: {
        const std::string text = unavailabilityText(report.unavailability);
        AppLog::extension().warning("Auto-start blocked: " + text);
        // Approval is the one wait the watch outlasts: the proxy starts once it is given.
        detail::record(manager_.activity(), ActivityLogLevel::warning, "Auto-start Blocked",
                       text + (report.unavailability == ExtensionUnavailability::awaitingApproval
                                   ? "; the proxy starts once it is approved"
                                   : "; the proxy was not started"));
        // The notice follows the reason, as each asks something else of the user: turn the
        // extension on, install it or approve it.
        switch (report.unavailability) {
        case ExtensionUnavailability::disabled:
            manager_.services().notices->postExtensionTurnedOff();
            break;
        case ExtensionUnavailability::notInstalled:
            manager_.services().notices->postExtensionRemoved();
            break;
        case ExtensionUnavailability::awaitingApproval:
            manager_.services().notices->postExtensionNeedsApproval();
            break;
        }
        break;
    }
    case Report::failed: {
        AppLog::extension().error("Auto-start failed: " + withoutSecrets(report.reason));
        detail::record(manager_.activity(), ActivityLogLevel::error, "Auto-start Failed", report.reason);
        // The general notice stands unless something more exact is known. A named unavailability
        // wins over a needed upgrade: if the start failed because the extension is disabled and an
        // upgrade is needed too, the user is told of the former.
        StartFailureNotice notice = StartFailureNotice::autoStartFailedNotice();
        if (report.failedUnavailability) {
            notice = StartFailureNotice::unavailableWith(*report.failedUnavailability);
        } else if (manager_.needsUpgrade()) {
            notice = StartFailureNotice::upgradeRequiredNotice();
        }
        manager_.services().notices->postStartFailure(notice);
        break;
    }
    case Report::starting: AppLog::extension().info("Auto-start: conditions satisfied, starting proxy"); break;
    case Report::succeeded: detail::record(manager_.activity(), ActivityLogLevel::info, "Auto-start Succeeded"); break;
    // The proxy runs as wanted, so there is nothing to tell.
    case Report::alreadyRunning: break;
    case Report::installing: AppLog::extension().info("Auto-start: MuveloCore is not running, starting it"); break;
    case Report::waitingForApproval:
        AppLog::extension().info("Auto-start keeps waiting for the extension's approval past its grace window");
        break;
    case Report::blockedByUpgrade:
        if (!manager_.mustBeReopened()) manager_.services().notices->postUpgradeRequired();
        detail::record(manager_.activity(), ActivityLogLevel::warning, "Auto-start Blocked", "System extension upgrade required. Notified user.");
        AppLog::extension().warning("Auto-start blocked by needsUpgrade; user notified");
        break;
    }
}

void ExtensionAutoStart::finalized(const std::string& outcome) {
    // Cuts off the signals, the network monitor and the deadline, so none of them asks for an
    // evaluation again. attached_ stays true, and a later attach() therefore doesn't start the
    // watch anew.
    for (auto& connection : connections_) QObject::disconnect(connection);
    connections_.clear();
    networkMonitor_.reset();
    if (deadlineTimer_) deadlineTimer_->cancel();
    AppLog::extension().info("Auto-start finalized: " + outcome);
}

} // namespace muvelo
