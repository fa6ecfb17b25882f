#include "app/launch/ExtensionWiring.h"

#include "app/extension/ExtensionManager.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/launch/AppGraph.h"
#include "app/launch/LaunchAlerts.h"
#include "app/launch/LiveTrafficCollector.h"
#include "app/shell/AppLanguage.h"
#include "platform/runtime/Task.h"
#include "app/window/UserNotifier.h"

#include <QMessageBox>

namespace muvelo {

LiveExtensionServices::LiveExtensionServices(ProxyStartupService& startup, HeartbeatService& heartbeat, TrafficCollector& traffic,
                                             UserNotifier& notifier, KillSwitchCoordinator& killSwitch)
    : startup_(startup), heartbeat_(heartbeat), traffic_(traffic), notifier_(notifier), killSwitch_(&killSwitch) {}

asio::awaitable<void> LiveExtensionServices::startProxy() {
    co_await startup_.startThroughFlight();
}
void LiveExtensionServices::startHeartbeat() { heartbeat_.start(); }
void LiveExtensionServices::stopHeartbeat() { heartbeat_.stop(); }

asio::awaitable<void> LiveExtensionServices::collectTrafficBeforeStop() {
    co_await traffic_.collectBeforeStop();
}

asio::awaitable<void> LiveExtensionServices::restoreFilter(FilterRestoreOccasion occasion) {
    if (!killSwitch_) co_return;
    const KillSwitchRestoreOccasion why = occasion == FilterRestoreOccasion::appOpened ? KillSwitchRestoreOccasion::launch
                                          : occasion == FilterRestoreOccasion::extensionAvailable
                                              ? KillSwitchRestoreOccasion::extensionAvailable
                                              : KillSwitchRestoreOccasion::proxyStarted;
    auto restoring = killSwitch_->autoRestore(why);
    (void)co_await restoring.value();
}
asio::awaitable<void> LiveExtensionServices::refreshFilterRouting() {
    if (!killSwitch_) co_return;
    auto refreshing = killSwitch_->refreshFilterRouting();
    co_await refreshing.value();
}
asio::awaitable<void> LiveExtensionServices::removeFilterConfiguration() {
    if (!killSwitch_) co_return;
    KillSwitchCoordinator* coordinator = killSwitch_;
    auto removing = coordinator->operations().enqueue([coordinator]() -> asio::awaitable<void> { co_await coordinator->removeFilter(); });
    co_await removing.value();
}
bool LiveExtensionServices::filterHeldBackPendingUpgrade() { return killSwitch_ && killSwitch_->heldBackPendingUpgrade(); }

void LiveExtensionServices::postProxyRecovered() { notifier_.notifyProxyRecovered(); }
void LiveExtensionServices::postProxyDown(bool automaticStart) { notifier_.notifyProxyDown(automaticStart); }
void LiveExtensionServices::postExtensionTurnedOff() { notifier_.notifyExtensionTurnedOff(); }
void LiveExtensionServices::postExtensionRemoved() { notifier_.notifyExtensionRemoved(); }
void LiveExtensionServices::postExtensionNeedsApproval() { notifier_.notifyExtensionNeedsApproval(); }
void LiveExtensionServices::postUpgradeRequired() { notifier_.notifyUpgradeRequired(); }
void LiveExtensionServices::postStartFailure(const StartFailureNotice& notice) {
    notifier_.notifyStartFailure(notice);
}
void LiveExtensionServices::withdrawUpgradeRequired() {
    notifier_.withdraw(UserNotificationKind::upgradeRequired);
}
bool LiveExtensionServices::confirmDowngrade(const std::string& installed, const std::string& replacement) {
    return confirmExtensionDowngrade(installed, replacement);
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

LiveUnwatchedStartServices::LiveUnwatchedStartServices(ExtensionManager& manager, platform::runtime::Clock& clock,
                                                       platform::runtime::Seconds pause)
    : manager_(manager), clock_(clock), pause_(pause) {}

ExtensionState LiveUnwatchedStartServices::state() { return manager_.state(); }
bool LiveUnwatchedStartServices::stateKnown() { return manager_.stateKnown(); }
bool LiveUnwatchedStartServices::needsUpgrade() { return manager_.needsUpgrade(); }
std::optional<ExtensionStartFailure> LiveUnwatchedStartServices::lastStartFailure() { return manager_.lastStartFailure(); }
asio::awaitable<void> LiveUnwatchedStartServices::start() { co_await manager_.services().dataPlane->startProxy(); }
void LiveUnwatchedStartServices::notify(const StartFailureNotice& notice) { manager_.services().notices->postStartFailure(notice); }

asio::awaitable<void> LiveUnwatchedStartServices::look() {
    try {
        co_await platform::runtime::sleepFor(pause_, platform::runtime::ClockKind::continuous, clock_);
    } catch (const CancellationError&) {
    }
}

} // namespace muvelo
