#include "app/launch/ExtensionWiring.h"

#include "app/extension/ExtensionManager.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/LaunchAlerts.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/LeastVersionCalls.h"

#include <QMessageBox>

namespace muvelo {

namespace {

// Least version: the shared UserNotifier's posts complete these.
std::function<void()> notice(const char* call) {
    return [call] { LeastVersionCalls::record(call); };
}

const char* kindName(StartFailureNotice::Kind kind) {
    static const char* const names[] = {"unavailable", "clickedStartFailed", "upgradeRequired", "autoStartFailed"};
    return names[kind];
}

} // namespace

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
    s.postProxyRecovered = notice("UserNotifier.postProxyRecovered");
    s.postProxyDown = [](bool automaticStart) {
        LeastVersionCalls::record(automaticStart ? "UserNotifier.postProxyDown automatic" : "UserNotifier.postProxyDown");
    };
    s.postExtensionTurnedOff = notice("UserNotifier.postExtensionTurnedOff");
    s.postExtensionRemoved = notice("UserNotifier.postExtensionRemoved");
    s.postExtensionNeedsApproval = notice("UserNotifier.postExtensionNeedsApproval");
    s.postUpgradeRequired = notice("UserNotifier.postUpgradeRequired");
    s.postStartFailure = [](const StartFailureNotice& n) {
        LeastVersionCalls::record(std::string("UserNotifier.post ") + kindName(n.kind) + (n.reason.empty() ? "" : " " + n.reason));
    };
    s.withdrawUpgradeRequired = notice("UserNotificationPoster.withdraw upgradeRequired");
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
