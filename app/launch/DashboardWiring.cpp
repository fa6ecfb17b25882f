#include "app/launch/DashboardWiring.h"

#include "app/configuration/ConfigurationSwitchFailure.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/ProxyStartNotice.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/LaunchAlerts.h"
#include "app/shell/AppLog.h"
#include "platform/runtime/Task.h"

namespace muvelo {

LiveDashboardActions::LiveDashboardActions(ExtensionManager& manager, ProxyStartupService& startup,
                                           std::shared_ptr<ProxyStartNoticePresenter> notice, MainActor actor)
    : manager_(manager), startup_(startup), notice_(std::move(notice)), actor_(actor) {}

void LiveDashboardActions::install() { manager_.requests().requestInstall(); }

void LiveDashboardActions::openSettings() { manager_.openRecommendedSettingsPane(); }

namespace {

asio::awaitable<void> startFromDashboard(std::shared_ptr<ProxyStartNoticePresenter> notice, ProxyStartupService* startup) {
    co_await notice->present();
    try {
        co_await startup->startThroughFlight();
    } catch (const std::exception& error) {
        AppLog::extension().error(std::string("Failed to start proxy from dashboard: ") + error.what());
    }
}

} // namespace

void LiveDashboardActions::start() {
    platform::runtime::Task<void>::spawn(actor_.executor(), startFromDashboard(notice_, &startup_));
}

void LiveDashboardActions::stop() { manager_.startStop().stop(false); }

void LiveDashboardActions::reopen() { (void)relaunchApp(); }

void LiveDashboardActions::update() { manager_.requests().requestUpgrade(false); }

asio::awaitable<void> LiveDashboardActions::watchApproval(platform::runtime::Seconds every, platform::runtime::Seconds span,
                                                          platform::runtime::Seconds thenEvery) {
    co_await manager_.stateCheck().watchApproval(every, span, thenEvery);
}

bool LiveDashboardSwitching::isSwitching() { return switches_.isSwitching(); }

std::string LiveDashboardSwitching::activeConfigurationName() { return switches_.activeConfigurationName(); }

std::string LiveDashboardSwitching::activeConfigurationIcon() { return switches_.activeConfigurationIcon(); }

std::optional<UUID> LiveDashboardSwitching::unappliedConfiguration() { return switches_.unappliedConfigurationID(); }

void LiveDashboardSwitching::switchTo(const UUID& configuration) { switchTellingFailure(switches_, configuration, actor_); }

} // namespace muvelo
