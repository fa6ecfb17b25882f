#include "app/launch/ExtensionWiring.h"

#include "app/extension/ExtensionManager.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/LaunchAlerts.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/LeastVersionCalls.h"
#include "app/window/UserNotifier.h"

#include <QMessageBox>

namespace muvelo {

ExtensionServices liveExtensionServices(ProxyStartupService& startup, HeartbeatService& heartbeat) {
    ExtensionServices s;
    s.startProxy = [&startup] { return startup.startThroughFlight(); };
    s.startHeartbeat = [&heartbeat] { heartbeat.start(); };
    s.stopHeartbeat = [&heartbeat] { heartbeat.stop(); };
    // Least versions: the traffic collector and the kill switch coordinator complete these.
    s.collectTrafficBeforeStop = []() -> asio::awaitable<void> {
        LeastVersionCalls::record("TrafficCollector.collectBeforeStop");
        co_return;
    };
    s.restoreFilter = [](FilterRestoreOccasion) -> asio::awaitable<void> {
        LeastVersionCalls::record("KillSwitchCoordinator.autoRestore");
        co_return;
    };
    s.refreshFilterRouting = []() -> asio::awaitable<void> {
        LeastVersionCalls::record("KillSwitchCoordinator.refreshFilterRouting");
        co_return;
    };
    s.removeFilterConfiguration = []() -> asio::awaitable<void> {
        LeastVersionCalls::record("KillSwitchCoordinator.removeFilterConfiguration");
        co_return;
    };
    s.filterHeldBackPendingUpgrade = [] { return false; };
    // The user's notices: the notifier the app has at the moment of each post.
    s.postProxyRecovered = [] { UserNotifier::shared().notifyProxyRecovered(); };
    s.postProxyDown = [](bool automaticStart) { UserNotifier::shared().notifyProxyDown(automaticStart); };
    s.postExtensionTurnedOff = [] { UserNotifier::shared().notifyExtensionTurnedOff(); };
    s.postExtensionRemoved = [] { UserNotifier::shared().notifyExtensionRemoved(); };
    s.postExtensionNeedsApproval = [] { UserNotifier::shared().notifyExtensionNeedsApproval(); };
    s.postUpgradeRequired = [] { UserNotifier::shared().notifyUpgradeRequired(); };
    s.postStartFailure = [](const StartFailureNotice& n) { UserNotifier::shared().notifyStartFailure(n); };
    s.withdrawUpgradeRequired = [] { UserNotifier::shared().withdraw(UserNotificationKind::upgradeRequired); };
    s.confirmDowngrade = confirmExtensionDowngrade;
    return s;
}

void wireExtensionManager(ExtensionManager& manager, ProxyStartupService& startup, HeartbeatService& heartbeat) {
    manager.setServices(liveExtensionServices(startup, heartbeat));
}

bool confirmExtensionDowngrade(const std::string& installed, const std::string& replacement) {
    const auto tr = [](std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); };
    AlertContent content;
    content.message = tr("Replace the newer system extension?");
    content.informativeText = tr("MuveloCore %1 is installed; this copy of Muvelo carries the older %2.")
                                  .arg(QString::fromStdString(installed), QString::fromStdString(replacement));
    content.buttons = {tr("Keep the Newer One"), tr("Replace")};
    std::vector<QAbstractButton*> buttons;
    std::unique_ptr<QMessageBox> box = makeAlertBox(QMessageBox::Warning, content, &buttons);
    box->exec();
    return buttons.size() == 2 && box->clickedButton() == buttons[1];
}

} // namespace muvelo
