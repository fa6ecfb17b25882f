/*
 * Puts the kill switch's install sheet, shortfall card and hold watch over the live coordinator
 * and extension manager. The sheet's model keeps no state of its own: it answers each question
 * from those two at the time of the call and turns their various change signals into one signal
 * that says something changed, not what. An install asked for by the sheet runs through the
 * coordinator's operation queue.
 */
#include "app/launch/KillSwitchViewsWiring.h"

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionRequests.h"
#include "app/killswitch/KillSwitchShortfallViews.h"
#include "app/killswitch/KillSwitchWatchServices.h"
#include "app/window/UserNotifier.h"
#include "platform/system/Bundle.h"

#include <QWidget>

namespace muvelo {

LiveKillSwitchSheetModel::LiveKillSwitchSheetModel(KillSwitchCoordinator& coordinator,
                                                   KillSwitchCoordinator::Dependencies& dependencies, ExtensionManager& manager)
    : coordinator_(coordinator), dependencies_(dependencies), manager_(manager) {
    // The explicit this is needed because the lambda has the same name as the signal it emits. The
    // model is the receiver of every connection below, so they end with it.
    const auto changed = [this] { emit this->changed(); };
    connect(&coordinator, &KillSwitchCoordinator::filterChanged, this, changed);
    connect(&coordinator, &KillSwitchCoordinator::isInstallingChanged, this, changed);
    connect(&manager, &ExtensionManager::stateChanged, this, changed);
    connect(&manager, &ExtensionManager::stateKnownChanged, this, changed);
    connect(&manager, &ExtensionManager::isLoadingChanged, this, changed);
    connect(&manager, &ExtensionManager::needsUpgradeChanged, this, changed);
    connect(&manager, &ExtensionManager::approvalStatusChanged, this, changed);
    connect(&manager, &ExtensionManager::installedVersionChanged, this, changed);
}

// LiveKillSwitch::extensionAvailable asks the same function, so the sheet and its other callers
// judge readiness by one rule.
KillSwitchExtensionReadiness LiveKillSwitchSheetModel::readiness() { return killSwitchExtensionReadiness(manager_); }
ExtensionState LiveKillSwitchSheetModel::extensionState() { return manager_.state(); }
ExtensionApprovalStatus LiveKillSwitchSheetModel::approvalStatus() { return manager_.approvalStatus(); }
std::optional<KillSwitchFilterState> LiveKillSwitchSheetModel::filter() { return coordinator_.filter(); }
bool LiveKillSwitchSheetModel::isInstalling() { return coordinator_.isInstalling(); }
AutoStartWatcher::Phase LiveKillSwitchSheetModel::autoStartPhase() { return manager_.autoStartWatcher().phase(); }
void LiveKillSwitchSheetModel::standDownAutoStart(const std::string& reason) { manager_.autoStartWatcher().standDown(reason); }

asio::awaitable<void> LiveKillSwitchSheetModel::watchApproval(Seconds every, Seconds span, Seconds thenEvery) {
    co_await manager_.stateCheck().watchApproval(every, span, thenEvery);
}

void LiveKillSwitchSheetModel::requestUpgrade() { manager_.requests().requestUpgrade(false); }
void LiveKillSwitchSheetModel::requestInstall() { manager_.requests().requestInstall(); }

void LiveKillSwitchSheetModel::requestSystemHostInstall() { manager_.requests().requestSystemHostInstall(); }
void LiveKillSwitchSheetModel::openRecommendedSettings() { manager_.openRecommendedSettingsPane(); }
// The filter is turned on and off by this app alone here: its settings are the place.
void LiveKillSwitchSheetModel::openFilterSettings() { manager_.openRecommendedSettingsPane(); }

// Returning normally means the filter is on and the extension is available, or that the queued
// install has finished. An enabled filter with an unavailable extension is reported by throwing.
asio::awaitable<void> LiveKillSwitchSheetModel::installOrConfirm() {
    // An enabled filter is not installed again, only confirmed. A filter not read yet is nullopt,
    // which compares unequal to enabled and so takes the install path.
    if (coordinator_.filter() == KillSwitchFilterState::enabled) {
        const bool available = co_await dependencies_.extensionIsAvailable();
        if (!available) throw KillSwitchInstallFailure(KillSwitchInstallFailure::Case::extensionUnavailable);
        co_return;
    }
    // The operation captures the coordinator and not this: the model is deleted with the sheet,
    // and a queued install may still be waiting or running then.
    KillSwitchCoordinator* target = &coordinator_;
    auto installing = coordinator_.operations().enqueue([target]() -> asio::awaitable<void> { co_await target->installFilter(); });
    co_await installing.value();
}

void presentKillSwitchInstallSheet(KillSwitchCoordinator& coordinator, KillSwitchCoordinator::Dependencies& dependencies,
                                   ExtensionManager& manager, QWidget* page, std::optional<KillSwitchInstallFailureCopy> failure,
                                   std::function<void()> onInstalled) {
    auto* model = new LiveKillSwitchSheetModel(coordinator, dependencies, manager);
    // Without a page the sheet has no parent window. Both objects are on the heap because they
    // outlive this function, which does not wait for the sheet to close.
    auto* sheet = new KillSwitchInstallSheet(*model, std::move(onInstalled), std::move(failure), MainActor::current(),
                                             page ? page->window() : nullptr);
    // Closing the sheet deletes it, and its destroyed signal then deletes the model. That signal
    // comes from the QObject base, after the sheet's own destructor has run, so the model is there
    // for as long as the sheet can read it.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // The model goes with the sheet that reads it.
    QObject::connect(sheet, &QObject::destroyed, model, [model] { model->deleteLater(); });
    sheet->open();
}

// The page is the card's parent as well as the argument for openSheet, so the captured pointer
// stays good for as long as the card is its child.
QWidget* makeKillSwitchShortfallCard(KillSwitchCoordinator& coordinator, std::function<void(QWidget* page)> openSheet,
                                     QWidget* page) {
    return new KillSwitchShortfallCardHost(coordinator, [openSheet = std::move(openSheet), page] { openSheet(page); }, page);
}

// Every call makes new services; LiveKillSwitch::runLaunchStep sees to it that there is one set.
// The caller owns them, and they live as long as the returned pointer is kept.
std::unique_ptr<KillSwitchWatchServices> startKillSwitchHoldWatch(KillSwitchCoordinator& coordinator, ExtensionManager& manager,
                                                                  UserNotifier& notifier, ActivityLogger& activity) {
    // Read only; the watches of every configuration may share it.
    static const KillSwitchRunningApps* runningApps =
        new KillSwitchRunningApps(platform::system::ProcessTable::system(), platform::system::LinuxBundleSource::shared());
    // The running-apps reader is never deleted, so the reference handed over here holds until the
    // process ends.
    auto services = std::make_unique<KillSwitchWatchServices>(coordinator, manager, notifier, activity, *runningApps);
    services->start();
    return services;
}

} // namespace muvelo
