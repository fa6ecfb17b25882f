// Installing, replacing and removing MuveloCore: the requests the app submits, the platform's answers and
// the start of the proxy again after an upgrade.

#include "app/extension/ExtensionRequests.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionStartStop.h"
#include "app/extension/ExtensionStateCheck.h"
#include "app/extension/ExtensionTunnelConfiguration.h"
#include "app/extension/ExtensionTunnelStatus.h"
#include "app/extension/detail/ManagerSupport.h"
#include "app/extension/detail/PlatformAwait.h"
#include "app/shell/AppLog.h"
#include "app/shell/SecretScrub.h"
#include "app/store/LaunchRecoveryHold.h"

namespace muvelo {

namespace pp = platform::provider;
using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using detail::orQuestionMark;
using detail::record;
using detail::word;

namespace {

// Gives one text for a version: short version "2.1" with build "57" becomes "2.1 (57)", while
// equal values, "2.1" and "2.1", stay "2.1". replacementAction() compares these texts as well as
// showing them, so a change of format also reaches the downgrade question.
std::string versionText(const std::string& shortVersion, const std::string& build) {
    return shortVersion == build ? shortVersion : shortVersion + " (" + build + ")";
}

} // namespace

// Hears the platform's answers to the requests (the request holds it weakly).
class ExtensionRequests::Delegate final : public pp::SystemExtensionRequestDelegate {
public:
    // Holds a weak pointer to a shared cell that contains the address of the requests object, not
    // a pointer to the object itself. Each answer locks the cell first, so one that arrives after
    // the requests are destroyed is dropped.
    explicit Delegate(std::weak_ptr<ExtensionRequests*> requests) : requests_(std::move(requests)) {}

    pp::ReplacementAction actionForReplacingExtension(const pp::SystemExtensionRequest&, const pp::ExtensionProperties& existing,
                                                      const pp::ExtensionProperties& replacement) override {
        auto requests = requests_.lock();
        // This answer must return something even when the requests are gone; cancel leaves the
        // existing extension in place.
        return requests ? (*requests)->replacementAction(existing, replacement) : pp::ReplacementAction::cancel;
    }
    void requestNeedsUserApproval(const pp::SystemExtensionRequest& request) override {
        if (auto requests = requests_.lock()) (*requests)->requestNeedsUserApproval(request);
    }
    void requestDidFinish(const pp::SystemExtensionRequest& request, pp::RequestResult result) override {
        if (auto requests = requests_.lock()) (*requests)->requestFinished(request, result);
    }
    void requestDidFail(const pp::SystemExtensionRequest& request, const pp::ProviderError& error) override {
        if (auto requests = requests_.lock()) (*requests)->requestFailed(request, error);
    }

private:
    std::weak_ptr<ExtensionRequests*> requests_;
};

// self_ is the cell that the delegate and the restart task refer to weakly. It exists before
// submit() can create the delegate, which copies it.
ExtensionRequests::ExtensionRequests(ExtensionManager& manager, PendingExtensionRequest& pending)
    : manager_(manager), pending_(pending), self_(std::make_shared<ExtensionRequests*>(this)) {}

// Empties the cell's owner before the other members go, so a weak copy locked afterwards yields
// nothing.
ExtensionRequests::~ExtensionRequests() { self_.reset(); }

namespace {

// Runs a coroutine body on the main actor, where the manager and the pending state are used. The
// task's handle is not kept, so a caller can neither wait for the body nor cancel it; what must
// hold at once has to be set before the call.
template <class F>
void spawnRequestTask(F body) {
    platform::runtime::Task<void>::spawn(MainActor::current().executor(), std::move(body));
}

} // namespace

// The way out for activation and deactivation requests alike. The delegate is set and the request
// noted at the gate before the platform receives it, so even an immediate answer finds a listener
// and an entry to clear. One delegate serves all requests; the member keeps it alive because the
// request holds it weakly. The request is moved away last, as both earlier steps still need it.
void ExtensionRequests::submit(std::shared_ptr<pp::SystemExtensionRequest> request) {
    if (!delegate_) delegate_ = std::make_shared<Delegate>(self_);
    request->delegate = delegate_;
    manager_.queryGate().noteSubmitted(request);
    manager_.platform().submitRequest(std::move(request));
}

void ExtensionRequests::requestInstall() { install(false); }

void ExtensionRequests::requestInstallAtLaunch() { install(true); }

// Asks the system what is installed, then either reloads the state or submits an activation.
// Loading stays set from here until the reload ends or the platform answers, and a call made
// meanwhile returns without effect.
void ExtensionRequests::install(bool atLaunch) {
    if (manager_.isLoading()) return;
    // Looks at the disk again, so the test below does not rest on an earlier result.
    manager_.checkReplacedOnDisk();
    if (manager_.replacedOnDisk()) {
        AppLog::extension().warning("Install not requested: this copy of Muvelo was replaced on disk; it must be reopened");
        return;
    }
    // Set before the task is spawned: the report is awaited first, and a second call during that
    // wait must already be turned away.
    manager_.setLoading(true);
    spawnRequestTask([this, atLaunch, alive = manager_.aliveToken()]() -> asio::awaitable<void> {
        const std::optional<ExtensionSystemReport> report = co_await manager_.systemReport();
        // The manager may have gone while the report was awaited, so the token is tested before
        // any member is used again.
        if (alive.expired()) co_return;
        // Without a report there is no record either, and the code goes on to submit an
        // activation.
        const auto current = report ? report->currentRecord() : std::nullopt;
        // True only for the launch's own ask. The same silent host met through requestInstall()
        // does not count as away, and unless its record stops it below, the activation request is
        // submitted.
        const bool installedButAway = atLaunch && report && report->downHost() && manager_.platform().hostIsRoots();
        // A record that is enabled, or disabled without awaiting approval, is only reloaded: a new
        // activation is not what it lacks. A record with isEnabled false and
        // isAwaitingUserApproval true falls through and is requested again. Both ways into this
        // branch imply a report, which is why it can be dereferenced for the log.
        if (installedButAway || (current && (current->isEnabled || !current->isAwaitingUserApproval))) {
            AppLog::extension().info((installedButAway ? "The system MuveloCore installed for this user does not answer ("
                                                       : "Extension already activated (") +
                                     report->summary() + "), reloading state");
            manager_.stateCheck().resetStateLoadRetries();
            co_await manager_.stateCheck().checkExtensionState();
            // No request was submitted on this path, so no answer will clear loading; it has to be
            // cleared here.
            manager_.setLoading(false);
            co_return;
        }
        // State and action are in place before submit(), because requestFinished() and
        // requestFailed() choose their course by the action.
        manager_.setState(ExtensionState::pendingApproval);
        pending_.action = Action::install;
        submit(pp::SystemExtensionRequest::activationRequest(extensionBundleIdentifier));
        AppLog::extension().info("Submitted extension activation request");
        record(manager_.activity(), ActivityLogLevel::info, "Extension Installing");
    });
}

void ExtensionRequests::requestSystemHostInstall() {
    // Tested here although requestInstall() tests it too: otherwise the host would be switched
    // even when the install itself is turned away.
    if (manager_.isLoading()) return;
    AppLog::extension().info("Installing the system host for transparent capture");
    manager_.platform().chooseSystemHost();
    requestInstall();
}

// Takes things down in order: the tunnel, the proxy configuration, the filter configuration, and
// the extension last. A step that fails or takes too long is logged and the removal goes on, so a
// stuck tunnel cannot keep MuveloCore installed. Uninstall and reinstall submit the same
// deactivation request; only the pending action tells requestFinished() whether to install again.
void ExtensionRequests::requestUninstall(Action action) {
    if (manager_.isLoading()) return;
    // A replaced copy would remove MuveloCore and then refuse to install it again: the running one stays.
    if (action == Action::reinstall) {
        manager_.checkReplacedOnDisk();
        if (manager_.replacedOnDisk()) {
            AppLog::extension().warning("Reinstall not requested: this copy of Muvelo was replaced on disk; it must be reopened");
            return;
        }
    }
    manager_.setLoading(true);
    pending_.action = action;
    manager_.stateCheck().noteRemovedByApp();
    // The stop begins now, while the state is still running, and the task below waits for it. In
    // any other state this stays empty and the task goes straight to the configurations.
    std::optional<platform::runtime::Task<void>> stop;
    if (manager_.state() == ExtensionState::running) stop = manager_.startStop().stop(false);
    spawnRequestTask([this, stop]() -> asio::awaitable<void> {
        if (stop) {
            co_await stop->value();
            // The stop call returning does not mean the tunnel is down, so its status is awaited
            // for up to 10 seconds more. An empty result means it had not settled by then.
            const std::optional<ExtensionState> settled = co_await manager_.tunnelStatus().waitForStopToSettle(10);
            if (!settled) {
                AppLog::extension().error("Tunnel still stopping after 10 s; proceeding with uninstall");
            } else {
                AppLog::extension().info("Tunnel down (" + settled->description() + ") before uninstall");
            }
        }
        // The local shared pointer keeps the configuration alive across the wait, whatever the
        // manager does with its own meanwhile.
        if (const std::shared_ptr<TunnelConfiguration> manager = manager_.proxyManager()) {
            try {
                co_await detail::removeWithin(Seconds(10), manager);
            } catch (const std::exception& e) {
                AppLog::extension().error(std::string("Failed to remove VPN configuration during uninstall: ") + e.what());
            }
            // Dropped whether or not the removal succeeded, so the manager does not keep using a
            // configuration meant to be gone.
            manager_.tunnelConfiguration().drop();
        }
        try {
            // Attempted even when there was no proxy configuration, since the kill switch's filter
            // is configured separately.
            co_await manager_.services().filter->removeFilterConfiguration();
        } catch (const std::exception& e) {
            AppLog::extension().error(
                std::string("Failed to remove the kill switch's filter configuration during uninstall: ") + e.what());
        }
        submit(pp::SystemExtensionRequest::deactivationRequest(extensionBundleIdentifier));
        AppLog::extension().info("Submitted extension deactivation request");
        record(manager_.activity(), ActivityLogLevel::info, "Extension Uninstalling");
    });
}

// An upgrade is an activation request submitted over the installed extension; the platform then
// calls replacementAction(). The pending action is tested besides loading because
// requestNeedsUserApproval() clears loading while the action stays set: an upgrade waiting for
// approval must not be submitted twice.
void ExtensionRequests::requestUpgrade(bool automatic) {
    if (manager_.isLoading() || pending_.action != Action::none) return;
    manager_.checkReplacedOnDisk();
    if (manager_.mustBeReopened()) {
        AppLog::extension().warning(std::string("Upgrade not requested: Muvelo must be reopened (bundle replaced on disk: ") +
                                    word(manager_.replacedOnDisk()) + "; active extension " + orQuestionMark(manager_.installedVersion()) +
                                    ", this copy " + orQuestionMark(manager_.bundledVersion()) + ")");
        return;
    }
    manager_.setLoading(true);
    pending_.action = Action::upgrade;
    pending_.upgradeIsAutomatic = automatic;
    // Both flags follow from whether the tunnel runs now. Running sets both: the proxy is started
    // again afterwards, once the old teardown is reported. Installed but not running clears both,
    // and nothing is started. The tunnel is not stopped here.
    pending_.resumeProxyAfterUpgrade = pending_.awaitingUpgradeTeardown = manager_.state() == ExtensionState::running;
    submit(pp::SystemExtensionRequest::activationRequest(extensionBundleIdentifier));
    AppLog::extension().info(std::string("Submitted extension upgrade request (") + (automatic ? "automatic" : "requested") +
                             "), the tunnel left " + manager_.state().description());
    if (automatic) {
        record(manager_.activity(), ActivityLogLevel::info, "Extension Upgrading",
               "Automatic: " + orQuestionMark(manager_.installedVersion()) + " \u2192 " + orQuestionMark(manager_.bundledVersion()));
    } else {
        record(manager_.activity(), ActivityLogLevel::info, "Extension Upgrading");
    }
}

// Asks only when the extension differs from this build, is not the newer one, and is installed or
// running with nothing else under way. A copy replaced on disk is excluded, since it must be
// reopened first.
bool ExtensionRequests::upgradeAutomaticallyIfNeeded() {
    if (!manager_.needsUpgrade() || manager_.replacedOnDisk() || manager_.installedIsNewer() || manager_.isLoading() || pending_.action != Action::none ||
        pending_.autoUpgradeTried || !(manager_.state() == ExtensionState::installed || manager_.state() == ExtensionState::running)) {
        return false;
    }
    // Spent before the request goes out, so an attempt that fails is not repeated by the next
    // state check.
    pending_.autoUpgradeTried = true;
    AppLog::extension().info("Extension " + orQuestionMark(manager_.installedVersion()) + " is not this build's (" +
                             orQuestionMark(manager_.bundledVersion()) + "): replacing it automatically");
    requestUpgrade(true);
    return true;
}

// Decides whether the platform may put this copy's extension in place of the existing one. The
// versions it reports are stored in the manager first, and they stay stored even when the answer
// is cancel.
pp::ReplacementAction ExtensionRequests::replacementAction(const pp::ExtensionProperties& existing,
                                                          const pp::ExtensionProperties& replacement) {
    const std::string existingText = versionText(existing.bundleShortVersion, existing.bundleVersion);
    const std::string replacementText = versionText(replacement.bundleShortVersion, replacement.bundleVersion);
    // The short versions are for the activity entry alone; the comparison below uses the full
    // texts with the build.
    const std::string existingShort = existing.bundleShortVersion;
    const std::string replacementShort = replacement.bundleShortVersion;
    AppLog::extension().info("Extension upgrade: " + existing.bundleShortVersion + " " + existing.bundleVersion + " -> " +
                             replacement.bundleShortVersion + " " + replacement.bundleVersion);
    manager_.setInstalledVersion(existingText);
    manager_.setBundledVersion(replacementText);
    manager_.assignNeedsUpgradeFromVersions();
    if (manager_.needsUpgrade()) {
        record(manager_.activity(), ActivityLogLevel::warning, "Extension Needs Upgrade", existingShort + " \u2192 " + replacementShort);
    }
    // A newer extension is never replaced by this copy's older one unless the user says so.
    if (compareVersions(existingText, replacementText) == VersionOrder::newer) {
        // The platform takes the decision from this function's return value, so the user's answer
        // is needed before returning. With "2.1" installed and "2.0" offered the question is
        // asked; with equal versions, or an older one installed, the replacement goes ahead
        // unasked.
        const bool confirmed = manager_.services().downgrade->confirmDowngrade(existingText, replacementText);
        if (!confirmed) {
            AppLog::extension().warning("Not replacing extension " + existingText + " by the older " + replacementText +
                                        ": the user did not confirm");
            return pp::ReplacementAction::cancel;
        }
    }
    return pp::ReplacementAction::replace;
}

// An interim answer: the request is still open, so the pending action is kept for the finish or
// failure that follows. The gate is released and loading cleared because approval can take any
// length of time, and reading the records must not be held back meanwhile.
void ExtensionRequests::requestNeedsUserApproval(const pp::SystemExtensionRequest& request) {
    manager_.queryGate().noteAnswered(request);
    AppLog::extension().info("Extension needs user approval");
    manager_.setState(ExtensionState::awaitingApproval());
    manager_.setLoading(false);
    record(manager_.activity(), ActivityLogLevel::warning, "User Approval Required", "Please approve Extension in the desktop's settings");
    // Only an upgrade the app began by itself posts the notice; one that was asked for shows its
    // state on the page.
    if (pending_.action == Action::upgrade && pending_.upgradeIsAutomatic && !manager_.mustBeReopened()) {
        manager_.services().notices->postUpgradeRequired();
    }
}

// Handles the end of a request according to the action that was pending. Gate, loading and action
// are cleared before anything else, so what the branches start is not turned away as a second
// request.
void ExtensionRequests::requestFinished(const pp::SystemExtensionRequest& request, pp::RequestResult result) {
    manager_.queryGate().noteAnswered(request);
    manager_.setLoading(false);
    const Action finished = pending_.action;
    pending_.action = Action::none;
    if (result == pp::RequestResult::willCompleteAfterReboot) {
        // The new extension will not be in before a reboot, so this process must not start the
        // proxy on it.
        pending_.upgradeIsAutomatic = pending_.resumeProxyAfterUpgrade = pending_.awaitingUpgradeTeardown = false;
        manager_.setState(ExtensionState::needsUserAction(std::string(ExtensionState::restartRequiredText)));
        AppLog::extension().info("Extension will complete after reboot");
        return;
    }
    if (result != pp::RequestResult::completed) {
        manager_.setState(ExtensionState::error("Unknown result"));
        return;
    }
    // Brings the app forward except after an automatic upgrade, which should not interrupt the
    // user. It has to run before the upgrade branch clears upgradeIsAutomatic.
    if (!(finished == Action::upgrade && pending_.upgradeIsAutomatic)) manager_.platform().activateApplication();
    switch (finished) {
    case Action::upgrade:
        AppLog::extension().info("Extension upgrade completed");
        pending_.upgradeIsAutomatic = false;
        manager_.setState(ExtensionState::installed);
        manager_.setNeedsUpgrade(false);
        // The replacement just completed was this copy's extension, so its version is taken over
        // without asking; the check spawned below then reads the system's own view.
        manager_.setInstalledVersion(manager_.bundledVersion());
        record(manager_.activity(), ActivityLogLevel::info, "Extension Upgraded", manager_.bundledVersion());
        spawnRequestTask([this]() -> asio::awaitable<void> {
            // The check comes first because restartProxyAfterUpgrade() decides by the state and
            // needsUpgrade, which should be the system's current ones by then.
            co_await manager_.stateCheck().checkExtensionState();
            restartProxyAfterUpgrade();
        });
        break;
    case Action::reinstall:
        AppLog::extension().info("Extension uninstallation completed, reinstalling");
        manager_.setState(ExtensionState::notInstalled);
        manager_.setNeedsUpgrade(false);
        manager_.setInstalledVersion(std::nullopt);
        record(manager_.activity(), ActivityLogLevel::info, "Extension Uninstalled");
        // The second half of a reinstall. It gets past install()'s loading test only because
        // loading was cleared above, and it records its own install action for the next answer.
        requestInstall();
        break;
    case Action::uninstall:
        AppLog::extension().info("Extension uninstallation completed");
        manager_.setState(ExtensionState::notInstalled);
        manager_.setNeedsUpgrade(false);
        manager_.setInstalledVersion(std::nullopt);
        record(manager_.activity(), ActivityLogLevel::info, "Extension Uninstalled");
        break;
    case Action::install:
    // A completion with no action recorded is treated as an install: the extension is active, and
    // the check below finds its real state.
    case Action::none:
        AppLog::extension().info("Extension activation completed");
        manager_.setState(ExtensionState::installed);
        manager_.stateCheck().activationCompleted();
        spawnRequestTask([this]() -> asio::awaitable<void> {
            co_await manager_.stateCheck().checkExtensionState();
            // A completed activation may still leave the extension switched off, so the activity
            // entry waits for the check and tells the two outcomes apart.
            if (manager_.state() == ExtensionState::disabled) {
                record(manager_.activity(), ActivityLogLevel::warning, "Extension Turned Off",
                       "Activation completed, but the system extension is switched off in the desktop's settings");
            } else {
                record(manager_.activity(), ActivityLogLevel::info, "Extension Installed");
            }
        });
        break;
    }
}

// Clears the pending request at once, then reports the failure in a task, because several cases
// must read the extension's state again. An automatic upgrade is handled quietly; the rest bring
// the app forward and are sorted by error code.
void ExtensionRequests::requestFailed(const pp::SystemExtensionRequest& request, const ProviderError& error) {
    manager_.queryGate().noteAnswered(request);
    const std::string description = error.description();
    AppLog::extension().error("Extension request failed: " + description);
    manager_.checkReplacedOnDisk();
    // MuveloCore's files are gone: there is nothing to come back, only to install.
    if (error.is(pp::errorDomain::systemExtension, static_cast<std::int64_t>(pp::SystemExtensionErrorCode::extensionNotFound))) {
        manager_.stateCheck().endCoreReturnWatch();
    }
    // Read before the resets below, as the task runs later and would find the flags already
    // cleared.
    const bool automaticUpgrade = pending_.action == Action::upgrade && pending_.upgradeIsAutomatic;
    manager_.setLoading(false);
    pending_.action = Action::none;
    pending_.upgradeIsAutomatic = pending_.resumeProxyAfterUpgrade = pending_.awaitingUpgradeTeardown = false;
    // The task outlives this call, so it takes its own copy instead of the reference.
    const ProviderError failure = error;
    spawnRequestTask([this, automaticUpgrade, failure, description]() -> asio::awaitable<void> {
        if (automaticUpgrade) {
            record(manager_.activity(), ActivityLogLevel::error, "Automatic Extension Upgrade Failed", description);
            // The old extension may still be working, so its state is read again instead of
            // showing an error; the notice then tells the user that the upgrade is still needed.
            co_await manager_.stateCheck().checkExtensionState();
            if (!manager_.mustBeReopened()) manager_.services().notices->postUpgradeRequired();
            co_return;
        }
        manager_.platform().activateApplication();
        using Code = pp::SystemExtensionErrorCode;
        // Compares domain and code together, since the same number in another domain means
        // something else.
        auto is = [&failure](Code code) {
            return failure.is(pp::errorDomain::systemExtension, static_cast<std::int64_t>(code));
        };
        // A failure from elsewhere has no code that the cases below could sort, so its own
        // description is shown.
        if (failure.domain() != pp::errorDomain::systemExtension) {
            manager_.setState(ExtensionState::error(description));
            record(manager_.activity(), ActivityLogLevel::error, "Extension Operation Failed", description);
        } else if (is(Code::unknown) || is(Code::requestSuperseded)) {
            record(manager_.activity(), ActivityLogLevel::error, "Extension Operation Failed", description);
            // These two codes do not say what became of the extension, so the state is read from
            // the system.
            co_await manager_.stateCheck().checkExtensionState();
        } else if (is(Code::requestCanceled)) {
            // Cancelling changes nothing that was installed: an existing extension keeps the state
            // this check finds, and only notInstalled turns into the error below.
            co_await manager_.stateCheck().checkExtensionState();
            // A prompt closed before the system host was there: said on the page, with Try Again.
            if (manager_.state().is(ExtensionState::Case::notInstalled)) manager_.setState(ExtensionState::error(description));
        } else if (is(Code::extensionNotFound)) {
            // Its files are gone: installing is what there is to do.
            manager_.setState(ExtensionState::notInstalled);
            record(manager_.activity(), ActivityLogLevel::error, "Extension Operation Failed", description);
        } else if (is(Code::authorizationRequired)) {
            // No settings page gives the authorization here: the page says why in the platform's words,
            // and Try Again asks for the password again.
            manager_.setState(ExtensionState::error(description));
            record(manager_.activity(), ActivityLogLevel::warning, "Authorization Required", "Authorization required");
        } else {
            manager_.setState(ExtensionState::error(description));
            record(manager_.activity(), ActivityLogLevel::error, "Extension Operation Failed", description);
        }
    });
}

// Uses up the resume flag before anything else, so one upgrade leads to at most one restart and a
// second call returns at once. The proxy is started only if the state is installed and no upgrade
// is needed; otherwise the teardown is no longer waited for either.
void ExtensionRequests::restartProxyAfterUpgrade() {
    const bool resume = pending_.resumeProxyAfterUpgrade;
    pending_.resumeProxyAfterUpgrade = false;
    if (!resume) return;
    if (manager_.state() != ExtensionState::installed || manager_.needsUpgrade()) {
        pending_.awaitingUpgradeTeardown = false;
        AppLog::extension().info("Proxy after the extension upgrade: " + manager_.state().description() + " (needsUpgrade: " +
                                 word(manager_.needsUpgrade()) + "); not started again");
        return;
    }
    // Set before the task is spawned, so the restart already counts as under way while the task
    // waits its turn; restartAfterUpgradeTask() clears it at its end.
    pending_.proxyResumeInFlight = true;
    std::weak_ptr<ExtensionRequests*> weak = self_;
    spawnRequestTask([weak]() -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await (*self)->restartAfterUpgradeTask();
    });
}

// Waits for the old tunnel's teardown, then for the configuration recovery, and only then starts
// the proxy. Both waits poll every 0.1 seconds; the first is limited to 5 seconds, about 50 looks,
// while the second lasts as long as the hold does.
asio::awaitable<void> ExtensionRequests::restartAfterUpgradeTask() {
    auto& clock = MainActor::current().clock();
    const auto deadline = clock.continuousNow() + std::chrono::seconds(5);
    while (pending_.awaitingUpgradeTeardown) {
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        // Cancellation has to end the loop here because the sleep's CancellationError is swallowed
        // below; without this test the loop would go on until the deadline.
        if (clock.continuousNow() >= deadline || cancelled) {
            AppLog::extension().warning("The old tunnel's teardown was not reported within 5 s of the upgrade; starting anyway");
            pending_.awaitingUpgradeTeardown = false;
            break;
        }
        try {
            co_await platform::runtime::sleepFor(Seconds(0.1), ClockKind::continuous, clock);
        } catch (const CancellationError&) {
        }
    }
    // Kept as a reference so that each isHeld() below reads the hold as it is then.
    const LaunchRecoveryHold& hold = manager_.recoveryHold();
    if (hold.isHeld()) {
        AppLog::extension().info(
            "Starting the proxy again on the updated extension waits for the configuration recovery to be answered");
    }
    while (hold.isHeld()) {
        co_await platform::runtime::sleepFor(Seconds(0.1), ClockKind::continuous, clock);
    }
    // Tested again because the waits above may have lasted long enough for the extension to be
    // removed, switched off or already started.
    if (manager_.state() == ExtensionState::installed && !manager_.needsUpgrade()) {
        AppLog::extension().info("Starting the proxy again on the updated extension");
        std::string failure;
        try {
            co_await manager_.services().dataPlane->startProxy();
        } catch (const std::exception& e) {
            // The message may carry configuration details, so it is only stored here and passed
            // through withoutSecrets() before it is logged.
            failure = e.what();
        }
        if (!failure.empty()) {
            AppLog::extension().error("Proxy did not start again after the extension upgrade: " + withoutSecrets(failure));
        }
    } else {
        AppLog::extension().info("Proxy after the extension upgrade's teardown: " + manager_.state().description() +
                                 "; not started again");
    }
    // Reached after a start, a failed start and a skipped one alike, so the restart no longer
    // counts as under way.
    pending_.proxyResumeInFlight = false;
}

} // namespace muvelo
