#pragma once

// The one state object of the first-run wizard: the step on screen with the history Back walks, the
// form fields of the proxy, behaviour and rule steps, what onboarding saved (so a step saved again
// changes it in place), and the saves themselves through the app's own editing services. Every
// failure becomes the one error text; busy flags keep a second save from starting while one runs.
// Every assignment announces `changed`, also of an equal value. Main actor only; no timer, task or lock
// of its own.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/entities/AppRule.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/killswitch/KillSwitchTurnOn.h"
#include "app/onboarding/OnboardingDependencies.h"
#include "app/onboarding/OnboardingStep.h"
#include "app/window/KillSwitchFilterState.h"
#include "platform/runtime/Awaitable.h"
#include "shared/model/AppType.h"
#include "shared/model/ProxyMode.h"
#include "shared/model/ProxyType.h"
#endif

#include <QIcon>
#include <QObject>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class OnboardingViewModel : public QObject {
    Q_OBJECT
public:
    enum class SetupChoice { manual, restore };

    // What the first rule and the global behaviour route through.
    struct RouteTarget {
        UUID id;
        std::string name;
        std::optional<std::string> address; // host:port
        friend bool operator==(const RouteTarget&, const RouteTarget&) = default;
    };

    OnboardingViewModel(OnboardingDependencies& dependencies, OnboardingBackupRestore& restore, QObject* parent = nullptr);

    // ---- Navigation ----
    OnboardingStep currentStep() const { return currentStep_; }
    bool isGoingForward() const { return isGoingForward_; }
    const std::vector<OnboardingStep>& stepHistory() const { return stepHistory_; }
    // Leaves the current step for `target`, remembering it for Back (also when the target is the same).
    void goTo(OnboardingStep target);
    // The step after the current one; nothing on done.
    void next();
    // The last step left; nothing when none was.
    void back();
    void skip() { goTo(OnboardingStep::done); }

    // ---- The proxy step ----
    const std::string& proxyName() const { return proxyName_; }
    ProxyType proxyType() const { return proxyType_; }
    const std::string& proxyHost() const { return proxyHost_; }
    const std::string& proxyPort() const { return proxyPort_; }
    const std::string& proxyUsername() const { return proxyUsername_; }
    const std::string& proxyPassword() const { return proxyPassword_; }
    bool proxyCanReachPrivateNetwork() const { return proxyCanReachPrivateNetwork_; }
    void setProxyName(std::string value);
    void setProxyType(ProxyType value);
    void setProxyHost(std::string value);
    void setProxyPort(std::string value);
    void setProxyUsername(std::string value);
    void setProxyPassword(std::string value);
    void setProxyCanReachPrivateNetwork(bool value);

    const std::optional<ProxyServerProfile>& createdProxy() const { return createdProxy_; }
    bool isSavingProxy() const { return isSavingProxy_; }
    bool showingTLSWarning() const { return showingTLSWarning_; }
    // What the preflight found, while its warning is shown.
    const std::optional<TLSPreflightFailure>& tlsWarningFinding() const { return warnedFinding_; }
    void setShowingTLSWarning(bool value);

    // The draft the proxy save checks and stores; none when the port is not a whole decimal number.
    std::optional<ProxyDraft> proxyDraft() const;
    bool isProxyInputValid() const;
    // The port of the chosen kind: 1080, 8080, 8443.
    void applyDefaultPort();
    // Checks the form, runs the TLS preflight and stores the draft it checked.
    asio::awaitable<void> saveProxy(platform::store::ModelContext& context);
    // Stores the form as it is now, without a preflight.
    void commitProxy(platform::store::ModelContext& context);
    // "Save Anyway" of the TLS warning: stores the draft the preflight found fault with.
    void confirmTLSWarning(platform::store::ModelContext& context);

    // ---- Restore from a backup ----
    SetupChoice setupChoice() const { return setupChoice_; }
    bool isChoosingBackup() const { return isChoosingBackup_; }
    const std::optional<BackupImportPlan>& restorePlan() const { return restorePlan_; }
    const std::optional<std::string>& restoreFailure() const { return restoreFailure_; }
    const std::optional<BackupImportResult>& restoredResult() const { return restoredResult_; }
    void setSetupChoice(SetupChoice value);
    void setChoosingBackup(bool value);
    void clearRestorePlan();
    void clearRestoreFailure();
    void loadRestorePlan(const std::string& path, platform::store::ModelContext& context);
    // A finished import: the ready step, with the proxy, behaviour and rule steps left out.
    void finishRestore(BackupImportResult result);

    // ---- Global behaviour ----
    ProxyMode selectedDefaultMode() const { return selectedDefaultMode_; }
    const std::optional<UUID>& selectedDefaultProxyID() const { return selectedDefaultProxyID_; }
    void setSelectedDefaultMode(ProxyMode value);
    void setSelectedDefaultProxyID(std::optional<UUID> value);
    void saveDefaultMode(platform::store::ModelContext& context);

    // ---- The first rule ----
    const std::string& ruleAppPath() const { return ruleAppPath_; }
    const std::string& ruleBundleID() const { return ruleBundleID_; }
    const std::string& ruleAppName() const { return ruleAppName_; }
    const QIcon& ruleAppIcon() const { return ruleAppIcon_; }
    AppType ruleAppType() const { return ruleAppType_; }
    bool ruleKillSwitch() const { return ruleKillSwitch_; }
    bool showingKillSwitchInstall() const { return showingKillSwitchInstall_; }
    bool isDropTargeted() const { return isDropTargeted_; }
    const std::optional<AppRule>& createdRule() const { return createdRule_; }
    bool isSavingRule() const { return isSavingRule_; }
    const std::optional<std::string>& requestedAppPath() const { return requestedAppPath_; }
    // A different identifier turns the kill switch off and closes its install sheet.
    void setRuleBundleID(std::string value);
    void setDropTargeted(bool value);
    // The kill-switch warning's fix opens the install sheet; its closing sets it back.
    void setShowingKillSwitchInstall(bool value);
    bool hasChosenApp() const;
    std::optional<RouteTarget> routeTarget() const;

    // Resolves a chosen or dropped file into the rule fields; only the latest request is applied.
    asio::awaitable<void> resolveApp(std::string path);
    void setRuleKillSwitch(bool on, KillSwitchFilterState filter, KillSwitchExtensionReadiness readiness);
    // The install sheet's completion.
    void killSwitchInstalled();
    // "Clear": deletes the rule onboarding saved (when a context is given) and empties the fields.
    void clearRuleApp(platform::store::ModelContext* context);
    asio::awaitable<void> saveRule(platform::store::ModelContext& context);

    // ---- The wizard's one error text (English; the view shows its translation) ----
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> value);

signals:
    void changed();

private:
    void setCurrentStep(OnboardingStep step);
    void setError(std::optional<std::string> value);
    void commitDraft(const ProxyDraft& draft, const std::string& password, platform::store::ModelContext& context);
    void createRule(const RuleTargetResolver::Target& target, const RouteTarget& route, platform::store::ModelContext& context);

    OnboardingDependencies& dependencies_;
    OnboardingBackupRestore& restore_;

    OnboardingStep currentStep_ = OnboardingStep::welcome;
    bool isGoingForward_ = true;
    std::string proxyName_;
    ProxyType proxyType_ = ProxyType::socks5;
    std::string proxyHost_;
    std::string proxyPort_;
    std::string proxyUsername_;
    std::string proxyPassword_;
    bool proxyCanReachPrivateNetwork_ = false;
    std::string ruleAppPath_;
    std::string ruleBundleID_;
    std::string ruleAppName_;
    QIcon ruleAppIcon_;
    AppType ruleAppType_ = AppType::unknown;
    bool ruleKillSwitch_ = false;
    bool showingKillSwitchInstall_ = false;
    bool isDropTargeted_ = false;
    ProxyMode selectedDefaultMode_ = ProxyMode::direct;
    std::optional<UUID> selectedDefaultProxyID_;
    std::optional<ProxyServerProfile> createdProxy_;
    std::optional<AppRule> createdRule_;
    bool isSavingProxy_ = false;
    bool showingTLSWarning_ = false;
    bool isSavingRule_ = false;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> requestedAppPath_;
    SetupChoice setupChoice_ = SetupChoice::manual;
    bool isChoosingBackup_ = false;
    std::optional<BackupImportPlan> restorePlan_;
    std::optional<std::string> restoreFailure_;
    std::optional<BackupImportResult> restoredResult_;
    std::vector<OnboardingStep> stepHistory_;
    // The draft and password the preflight found fault with, for "Save Anyway".
    std::optional<std::pair<ProxyDraft, std::string>> warnedDraft_;
    std::optional<TLSPreflightFailure> warnedFinding_;
};

} // namespace muvelo
