#pragma once

// The kill switch of the running app: its coordinator over MuveloCore's filter manager, the
// extension manager's readings, the configuration store and the activity log, followed by the
// filter's changes and the app's activation; and what the dashboard and the rules page read of it.
// Made once by the app graph; main actor only.

#include "app/configuration/ActiveConfigurationPush.h"
#include "app/dashboard/DashboardPageModel.h"
#include "app/killswitch/HostFilterSystem.h"
#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/killswitch/KillSwitchDashboardReading.h"
#include "app/killswitch/KillSwitchTurnOn.h"
#include "app/killswitch/KillSwitchWatchServices.h"
#include "app/rules/RuleListServices.h"
#include "platform/runtime/NotificationCenter.h"

#include <QMetaObject>

#include <memory>
#include <string_view>

namespace muvelo {

class ExtensionManager;
class AppGraph;

// The kill switch's cause for what the rules page and the rule editor call a shortfall.
KillSwitchShortfall::Cause ruleShortfallCause(RuleKillSwitchShortfall shortfall);

class LiveKillSwitch final : public DashboardKillSwitch, public RuleKillSwitchFilter {
public:
    explicit LiveKillSwitch(AppGraph& configuration);
    ~LiveKillSwitch() override;

    KillSwitchCoordinator& coordinator() noexcept { return coordinator_; }
    KillSwitchConsentMemory& consent() noexcept { return consent_; }

    // The launch's kill-switch steps: the store's container, then the start-up (a recovered store is
    // only read, never copied into the filter).
    void runLaunchStep(std::string_view step, const std::shared_ptr<ModelContainer>& store);

    // DashboardKillSwitch.
    std::optional<int> heldAppCount() override;
    std::shared_ptr<void> followChanges(std::function<void()> changed) override;
    // RuleKillSwitchFilter.
    bool extensionAvailable() override;
    std::optional<State> state() override;
    bool hasConsent() override;
    void enableQuietly(std::function<void(std::optional<QString> failure)> done) override;
    void openInstallSheet(QWidget* page, const std::optional<QString>& failure, std::function<void()> onInstalled) override;
    void readAgain() override;
    std::shared_ptr<void> followState(std::function<void()> changed) override;
    QAbstractButton* makeShortfallMark(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) override;
    QWidget* makeShortfallWarning(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) override;

private:
    class Dependencies;

    void followEvents();

    AppGraph& configuration_;
    ActiveConfigurationPush::LiveSources sources_;
    std::unique_ptr<Dependencies> dependencies_;
    HostFilterSystem system_;
    UserDefaultsConsentMemory consent_;
    KillSwitchCoordinator coordinator_;
    KillSwitchDashboardReading dashboard_;
    platform::runtime::NotificationCenter::Observation filterChanges_;
    QMetaObject::Connection activation_;
    std::unique_ptr<KillSwitchWatchServices> holdWatch_;
    // The last failure of a quiet install, which its page hands back as text to show in the sheet.
    std::optional<KillSwitchInstallFailureCopy> lastQuietFailure_;
};

} // namespace muvelo
