#pragma once

// The kill switch's install sheet and hold watch in the running app: the sheet's model over the
// coordinator and the extension manager, the sheet presented over a page, and the hold watch with the
// shortfall announcement started once at launch. Main actor only.

#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/killswitch/KillSwitchInstallSheet.h"
#include "app/killswitch/KillSwitchWatchServices.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace muvelo {

class ExtensionManager;

class LiveKillSwitchSheetModel final : public KillSwitchInstallSheetModel {
public:
    // Everything handed in outlives the model.
    LiveKillSwitchSheetModel(KillSwitchCoordinator& coordinator, KillSwitchCoordinator::Dependencies& dependencies,
                             ExtensionManager& manager);

    KillSwitchExtensionReadiness readiness() override;
    ExtensionState extensionState() override;
    ExtensionApprovalStatus approvalStatus() override;
    std::optional<KillSwitchFilterState> filter() override;
    bool isInstalling() override;
    AutoStartWatcher::Phase autoStartPhase() override;
    void standDownAutoStart(const std::string& reason) override;
    asio::awaitable<void> watchApproval(Seconds every, Seconds span, Seconds thenEvery) override;
    void requestUpgrade() override;
    void requestInstall() override;
    void requestSystemHostInstall() override;
    void openRecommendedSettings() override;
    void openFilterSettings() override;
    asio::awaitable<void> installOrConfirm() override;

private:
    KillSwitchCoordinator& coordinator_;
    KillSwitchCoordinator::Dependencies& dependencies_;
    ExtensionManager& manager_;
};

// Shows the install sheet over `page`'s window; `failure` is shown from the start.
void presentKillSwitchInstallSheet(KillSwitchCoordinator& coordinator, KillSwitchCoordinator::Dependencies& dependencies,
                                   ExtensionManager& manager, QWidget* page, std::optional<KillSwitchInstallFailureCopy> failure,
                                   std::function<void()> onInstalled);

// The dashboard's shortfall card over the coordinator; its fix runs `openSheet` with the page.
QWidget* makeKillSwitchShortfallCard(KillSwitchCoordinator& coordinator, std::function<void(QWidget* page)> openSheet,
                                     QWidget* page);

// Makes the hold watch and the shortfall announcement once and starts the watch.
std::unique_ptr<KillSwitchWatchServices> startKillSwitchHoldWatch(KillSwitchCoordinator& coordinator, ExtensionManager& manager,
                                                                  UserNotifier& notifier, ActivityLogger& activity);

} // namespace muvelo
