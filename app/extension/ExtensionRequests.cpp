// Installing, replacing and removing MuveloCore: the requests the app submits, the platform's answers,
// the start of the proxy again after an upgrade, and the states the records report.

#include "app/extension/ExtensionManager.h"

#include "app/extension/detail/ManagerSupport.h"
#include "app/extension/detail/PlatformAwait.h"
#include "app/shell/AppLog.h"
#include "app/store/LaunchRecoveryHold.h"

namespace muvelo {

namespace pp = platform::provider;
using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using detail::orQuestionMark;
using detail::record;
using detail::word;

namespace {

std::string versionText(const std::string& shortVersion, const std::string& build) {
    return shortVersion == build ? shortVersion : shortVersion + " (" + build + ")";
}

} // namespace

// Hears the platform's answers to the manager's requests (the request holds it weakly).
class ExtensionManager::RequestDelegate final : public pp::SystemExtensionRequestDelegate {
public:
    explicit RequestDelegate(std::weak_ptr<ExtensionManager*> manager) : manager_(std::move(manager)) {}

    pp::ReplacementAction actionForReplacingExtension(const pp::SystemExtensionRequest&, const pp::ExtensionProperties& existing,
                                                      const pp::ExtensionProperties& replacement) override {
        auto manager = manager_.lock();
        return manager ? (*manager)->replacementAction(existing, replacement) : pp::ReplacementAction::cancel;
    }
    void requestNeedsUserApproval(const pp::SystemExtensionRequest& request) override {
        if (auto manager = manager_.lock()) (*manager)->requestNeedsUserApproval(request);
    }
    void requestDidFinish(const pp::SystemExtensionRequest& request, pp::RequestResult result) override {
        if (auto manager = manager_.lock()) (*manager)->requestFinished(request, static_cast<int>(result));
    }
    void requestDidFail(const pp::SystemExtensionRequest& request, const pp::ProviderError& error) override {
        if (auto manager = manager_.lock()) (*manager)->requestFailed(request, error);
    }

private:
    std::weak_ptr<ExtensionManager*> manager_;
};

void ExtensionManager::submit(std::shared_ptr<pp::SystemExtensionRequest> request) {
    if (!delegate_) delegate_ = std::make_shared<RequestDelegate>(self_);
    request->delegate = delegate_;
    queryGate_.noteSubmitted(request);
    platform_.submitRequest(std::move(request));
}

void ExtensionManager::requestInstall() {
    if (isLoading_) return;
    checkReplacedOnDisk();
    if (replacedOnDisk_) {
        AppLog::extension().warning("Install not requested: this copy of Muvelo was replaced on disk; it must be reopened");
        return;
    }
    setLoading(true);
    spawn([this]() -> asio::awaitable<void> {
        const std::optional<ExtensionSystemReport> report = co_await systemReport();
        const auto current = report ? report->currentRecord() : std::nullopt;
        if (current && (current->isEnabled || !current->isAwaitingUserApproval)) {
            AppLog::extension().info("Extension already activated (" + report->summary() + "), reloading state");
            stateLoadRetryCount_ = 0;
            co_await checkExtensionState();
            setLoading(false);
            co_return;
        }
        setState(ExtensionState::pendingApproval);
        pendingAction_ = PendingAction::install;
        submit(pp::SystemExtensionRequest::activationRequest(extensionBundleIdentifier));
        AppLog::extension().info("Submitted extension activation request");
        record(ActivityLogLevel::info, "Extension Installing");
    });
}

void ExtensionManager::requestUninstall(PendingAction action) {
    if (isLoading_) return;
    setLoading(true);
    pendingAction_ = action;
    std::optional<platform::runtime::Task<void>> stop;
    if (state_ == ExtensionState::running) stop = stopProxy(false);
    spawn([this, stop]() -> asio::awaitable<void> {
        if (stop) {
            co_await stop->value();
            const std::optional<ExtensionState> settled = co_await waitForStopToSettle(10);
            if (!settled) {
                AppLog::extension().error("Tunnel still stopping after 10 s; proceeding with uninstall");
            } else {
                AppLog::extension().info("Tunnel down (" + settled->description() + ") before uninstall");
            }
        }
        if (const std::shared_ptr<TunnelConfiguration> manager = proxyManager_) {
            try {
                co_await detail::removeWithin(Seconds(10), manager);
            } catch (const std::exception& e) {
                AppLog::extension().error(std::string("Failed to remove VPN configuration during uninstall: ") + e.what());
            }
            dropProxyManager();
        }
        try {
            co_await services_->removeFilterConfiguration();
        } catch (const std::exception& e) {
            AppLog::extension().error(
                std::string("Failed to remove the kill switch's filter configuration during uninstall: ") + e.what());
        }
        submit(pp::SystemExtensionRequest::deactivationRequest(extensionBundleIdentifier));
        AppLog::extension().info("Submitted extension deactivation request");
        record(ActivityLogLevel::info, "Extension Uninstalling");
    });
}

void ExtensionManager::requestUpgrade(bool automatic) {
    if (isLoading_ || pendingAction_ != PendingAction::none) return;
    checkReplacedOnDisk();
    if (mustBeReopened()) {
        AppLog::extension().warning(std::string("Upgrade not requested: Muvelo must be reopened (bundle replaced on disk: ") +
                                    word(replacedOnDisk_) + "; active extension " + orQuestionMark(installedVersion_) +
                                    ", this copy " + orQuestionMark(bundledVersion_) + ")");
        return;
    }
    setLoading(true);
    pendingAction_ = PendingAction::upgrade;
    upgradeIsAutomatic_ = automatic;
    resumeProxyAfterUpgrade_ = awaitingUpgradeTeardown_ = state_ == ExtensionState::running;
    submit(pp::SystemExtensionRequest::activationRequest(extensionBundleIdentifier));
    AppLog::extension().info(std::string("Submitted extension upgrade request (") + (automatic ? "automatic" : "requested") +
                             "), the tunnel left " + state_.description());
    if (automatic) {
        record(ActivityLogLevel::info, "Extension Upgrading",
               "Automatic: " + orQuestionMark(installedVersion_) + " \u2192 " + orQuestionMark(bundledVersion_));
    } else {
        record(ActivityLogLevel::info, "Extension Upgrading");
    }
}

bool ExtensionManager::upgradeAutomaticallyIfNeeded() {
    if (!needsUpgrade_ || replacedOnDisk_ || installedIsNewer() || isLoading_ || pendingAction_ != PendingAction::none ||
        autoUpgradeTried_ || !(state_ == ExtensionState::installed || state_ == ExtensionState::running)) {
        return false;
    }
    autoUpgradeTried_ = true;
    AppLog::extension().info("Extension " + orQuestionMark(installedVersion_) + " is not this build's (" +
                             orQuestionMark(bundledVersion_) + "): replacing it automatically");
    requestUpgrade(true);
    return true;
}

pp::ReplacementAction ExtensionManager::replacementAction(const pp::ExtensionProperties& existing,
                                                          const pp::ExtensionProperties& replacement) {
    const std::string existingText = versionText(existing.bundleShortVersion, existing.bundleVersion);
    const std::string replacementText = versionText(replacement.bundleShortVersion, replacement.bundleVersion);
    const std::string existingShort = existing.bundleShortVersion;
    const std::string replacementShort = replacement.bundleShortVersion;
    AppLog::extension().info("Extension upgrade: " + existing.bundleShortVersion + " " + existing.bundleVersion + " -> " +
                             replacement.bundleShortVersion + " " + replacement.bundleVersion);
    setInstalledVersion(existingText);
    setBundledVersion(replacementText);
    assignNeedsUpgradeFromVersions();
    if (needsUpgrade_) {
        record(ActivityLogLevel::warning, "Extension Needs Upgrade", existingShort + " \u2192 " + replacementShort);
    }
    // A newer extension is never replaced by this copy's older one unless the user says so.
    if (compareVersions(existingText, replacementText) == VersionOrder::newer) {
        const bool confirmed = services_->confirmDowngrade(existingText, replacementText);
        if (!confirmed) {
            AppLog::extension().warning("Not replacing extension " + existingText + " by the older " + replacementText +
                                        ": the user did not confirm");
            return pp::ReplacementAction::cancel;
        }
    }
    return pp::ReplacementAction::replace;
}

void ExtensionManager::requestNeedsUserApproval(const pp::SystemExtensionRequest& request) {
    queryGate_.noteAnswered(request);
    AppLog::extension().info("Extension needs user approval");
    setState(ExtensionState::awaitingApproval());
    setLoading(false);
    record(ActivityLogLevel::warning, "User Approval Required", "Please approve Extension in the desktop's settings");
    if (pendingAction_ == PendingAction::upgrade && upgradeIsAutomatic_ && !mustBeReopened()) {
        services_->postUpgradeRequired();
    }
}

void ExtensionManager::requestFinished(const pp::SystemExtensionRequest& request, int result) {
    queryGate_.noteAnswered(request);
    setLoading(false);
    const PendingAction finished = pendingAction_;
    pendingAction_ = PendingAction::none;
    if (result == static_cast<int>(pp::RequestResult::willCompleteAfterReboot)) {
        upgradeIsAutomatic_ = resumeProxyAfterUpgrade_ = awaitingUpgradeTeardown_ = false;
        setState(ExtensionState::needsUserAction(std::string(ExtensionState::restartRequiredText)));
        AppLog::extension().info("Extension will complete after reboot");
        return;
    }
    if (result != static_cast<int>(pp::RequestResult::completed)) {
        setState(ExtensionState::error("Unknown result"));
        return;
    }
    if (!(finished == PendingAction::upgrade && upgradeIsAutomatic_)) platform_.activateApplication();
    switch (finished) {
    case PendingAction::upgrade:
        AppLog::extension().info("Extension upgrade completed");
        upgradeIsAutomatic_ = false;
        setState(ExtensionState::installed);
        setNeedsUpgrade(false);
        setInstalledVersion(bundledVersion_);
        record(ActivityLogLevel::info, "Extension Upgraded", bundledVersion_);
        spawn([this]() -> asio::awaitable<void> {
            co_await checkExtensionState();
            restartProxyAfterUpgrade();
        });
        break;
    case PendingAction::reinstall:
        AppLog::extension().info("Extension uninstallation completed, reinstalling");
        setState(ExtensionState::notInstalled);
        setNeedsUpgrade(false);
        setInstalledVersion(std::nullopt);
        record(ActivityLogLevel::info, "Extension Uninstalled");
        requestInstall();
        break;
    case PendingAction::uninstall:
        AppLog::extension().info("Extension uninstallation completed");
        setState(ExtensionState::notInstalled);
        setNeedsUpgrade(false);
        setInstalledVersion(std::nullopt);
        record(ActivityLogLevel::info, "Extension Uninstalled");
        break;
    case PendingAction::install:
    case PendingAction::none:
        AppLog::extension().info("Extension activation completed");
        setState(ExtensionState::installed);
        spawn([this]() -> asio::awaitable<void> {
            co_await checkExtensionState();
            if (state_ == ExtensionState::disabled) {
                record(ActivityLogLevel::warning, "Extension Turned Off",
                       "Activation completed, but the system extension is switched off in the desktop's settings");
            } else {
                record(ActivityLogLevel::info, "Extension Installed");
            }
        });
        break;
    }
}

void ExtensionManager::requestFailed(const pp::SystemExtensionRequest& request, const ProviderError& error) {
    queryGate_.noteAnswered(request);
    const std::string description = error.description();
    AppLog::extension().error("Extension request failed: " + description);
    checkReplacedOnDisk();
    const bool automaticUpgrade = pendingAction_ == PendingAction::upgrade && upgradeIsAutomatic_;
    setLoading(false);
    pendingAction_ = PendingAction::none;
    upgradeIsAutomatic_ = resumeProxyAfterUpgrade_ = awaitingUpgradeTeardown_ = false;
    const ProviderError failure = error;
    spawn([this, automaticUpgrade, failure, description]() -> asio::awaitable<void> {
        if (automaticUpgrade) {
            record(ActivityLogLevel::error, "Automatic Extension Upgrade Failed", description);
            co_await checkExtensionState();
            if (!mustBeReopened()) services_->postUpgradeRequired();
            co_return;
        }
        platform_.activateApplication();
        using Code = pp::SystemExtensionErrorCode;
        auto is = [&failure](Code code) {
            return failure.is(pp::errorDomain::systemExtension, static_cast<std::int64_t>(code));
        };
        if (failure.domain() != pp::errorDomain::systemExtension) {
            setState(ExtensionState::error(description));
            record(ActivityLogLevel::error, "Extension Operation Failed", description);
        } else if (is(Code::unknown) || is(Code::requestSuperseded)) {
            record(ActivityLogLevel::error, "Extension Operation Failed", description);
            co_await checkExtensionState();
        } else if (is(Code::requestCanceled)) {
            co_await checkExtensionState();
        } else if (is(Code::authorizationRequired)) {
            setState(ExtensionState::needsUserAction(std::string(ExtensionState::authorizationRequiredText)));
            record(ActivityLogLevel::warning, "Authorization Required", "Authorization required");
        } else {
            setState(ExtensionState::error(description));
            record(ActivityLogLevel::error, "Extension Operation Failed", description);
        }
    });
}

void ExtensionManager::restartProxyAfterUpgrade() {
    const bool resume = resumeProxyAfterUpgrade_;
    resumeProxyAfterUpgrade_ = false;
    if (!resume) return;
    if (state_ != ExtensionState::installed || needsUpgrade_) {
        awaitingUpgradeTeardown_ = false;
        AppLog::extension().info("Proxy after the extension upgrade: " + state_.description() + " (needsUpgrade: " +
                                 word(needsUpgrade_) + "); not started again");
        return;
    }
    proxyResumeInFlight_ = true;
    std::weak_ptr<ExtensionManager*> weak = self_;
    spawn([weak]() -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await (*self)->restartAfterUpgradeTask();
    });
}

asio::awaitable<void> ExtensionManager::restartAfterUpgradeTask() {
    auto& clock = MainActor::current().clock();
    const auto deadline = clock.continuousNow() + std::chrono::seconds(5);
    while (awaitingUpgradeTeardown_) {
        const bool cancelled = co_await platform::runtime::isTaskCancelled();
        if (clock.continuousNow() >= deadline || cancelled) {
            AppLog::extension().warning("The old tunnel's teardown was not reported within 5 s of the upgrade; starting anyway");
            awaitingUpgradeTeardown_ = false;
            break;
        }
        try {
            co_await platform::runtime::sleepFor(Seconds(0.1), ClockKind::continuous, clock);
        } catch (const CancellationError&) {
        }
    }
    if (LaunchRecoveryHold::shared().isHeld()) {
        AppLog::extension().info(
            "Starting the proxy again on the updated extension waits for the configuration recovery to be answered");
    }
    while (LaunchRecoveryHold::shared().isHeld()) {
        co_await platform::runtime::sleepFor(Seconds(0.1), ClockKind::continuous, clock);
    }
    if (state_ == ExtensionState::installed && !needsUpgrade_) {
        AppLog::extension().info("Starting the proxy again on the updated extension");
        std::string failure;
        try {
            co_await services_->startProxy();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            AppLog::extension().error("Proxy did not start again after the extension upgrade: " + failure);
        }
    } else {
        AppLog::extension().info("Proxy after the extension upgrade's teardown: " + state_.description() +
                                 "; not started again");
    }
    proxyResumeInFlight_ = false;
}

void ExtensionManager::applyReportedState(ExtensionState state, ExtensionState previous,
                                          const ExtensionSystemReport& report) {
    auto takeInstalledVersion = [this, &report] {
        const auto current = report.currentRecord();
        if (current && (current->isEnabled || !current->isAwaitingUserApproval)) {
            setInstalledVersion(current->versionLabel());
        } else {
            setInstalledVersion(std::nullopt);
        }
        assignNeedsUpgradeFromVersions();
    };
    if (state == ExtensionState::notInstalled) {
        AppLog::extension().warning("System has no record of the extension any more");
        applyUnavailability(ExtensionUnavailability::notInstalled);
        setLoading(false);
        record(ActivityLogLevel::warning, "Extension Removed", "The system extension was removed from this computer");
    } else if (state == ExtensionState::disabled) {
        AppLog::extension().warning("System reports the extension switched off (" + report.summary() + ")");
        takeInstalledVersion();
        setState(ExtensionState::disabled);
        setLoading(false);
        record(ActivityLogLevel::warning, "Extension Turned Off", "The system extension is switched off in the desktop's settings");
    } else if (state == ExtensionState::installed) {
        AppLog::extension().info("System reports the extension enabled (" + report.summary() + "); moving on from " +
                                 previous.description());
        takeInstalledVersion();
        setState(ExtensionState::installed);
        setLoading(false);
        record(ActivityLogLevel::info, previous == ExtensionState::disabled ? "Extension Turned On" : "Extension Installed");
    } else {
        setState(std::move(state));
    }
}

void ExtensionManager::openRecommendedSettingsPane() {
    if (recommendedSettingsPane_ == SettingsPane::network) {
        platform_.openNetworkSettings();
    } else {
        platform_.openExtensionApprovalSettings();
    }
}

} // namespace muvelo
