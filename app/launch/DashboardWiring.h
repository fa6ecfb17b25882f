#pragma once

// The dashboard's actions as the app carries them out: the extension manager's requests, the start with
// its notice through the startup service (a second start joins the one in flight), the reopen.

#include "app/dashboardpage/DashboardPageModel.h"
#include "app/shell/MainActor.h"

namespace muvelo {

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

private:
    ExtensionManager& manager_;
    ProxyStartupService& startup_;
    std::shared_ptr<ProxyStartNoticePresenter> notice_;
    MainActor actor_;
};

} // namespace muvelo
