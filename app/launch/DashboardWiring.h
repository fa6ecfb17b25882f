#pragma once

// The dashboard's actions as the app carries them out: the extension manager's requests, the start with
// its notice through the startup service (a second start joins the one in flight), the reopen.

#include "app/dashboard/DashboardPageModel.h"
#include "app/shell/MainActor.h"

namespace muvelo {

class ConfigurationSwitchService;
class ExtensionManager;
class ProxyStartupService;
class ProxyStartNoticePresenter;

class LiveDashboardActions final : public DashboardActions {
public:
    // Everything handed outlives the actions.
    LiveDashboardActions(ExtensionManager& manager, ProxyStartupService& startup, std::shared_ptr<ProxyStartNoticePresenter> notice,
                         MainActor actor);

    void install() override;
    void openSettings() override;
    void start() override;
    void stop() override;
    void reopen() override;
    void update() override;
    asio::awaitable<void> watchApproval(platform::runtime::Seconds every, platform::runtime::Seconds span,
                                        platform::runtime::Seconds thenEvery) override;

private:
    ExtensionManager& manager_;
    ProxyStartupService& startup_;
    std::shared_ptr<ProxyStartNoticePresenter> notice_;
    MainActor actor_;
};

// The change menu's switches through the app's switch service; a failed one is told in an alert.
class LiveDashboardSwitching final : public DashboardConfigurationSwitching {
public:
    // The service outlives it.
    LiveDashboardSwitching(ConfigurationSwitchService& switches, MainActor actor) : switches_(switches), actor_(actor) {}
    bool isSwitching() override;
    void switchTo(const UUID& configuration) override;
    std::string activeConfigurationName() override;
    std::string activeConfigurationIcon() override;
    std::optional<UUID> unappliedConfiguration() override;

private:
    ConfigurationSwitchService& switches_;
    MainActor actor_;
};

} // namespace muvelo
