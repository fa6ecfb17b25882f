#include "app/groups/ProxyGroupMemberTest.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/health/MatchCountSyncService.h"

namespace muvelo {

namespace {

class LiveGroupTestExtension final : public ProxyGroupMemberTest::Extension {
public:
    LiveGroupTestExtension(ExtensionManager& manager, MatchCountSyncService& poller) : manager_(manager), poller_(poller) {}
    bool isRunning() const override { return manager_.state().kind() == ExtensionState::running; }
    asio::awaitable<void> requestTest(UUID group) override { co_await manager_.ipc().testProxyGroup(group); }
    // The poller's own sync: besides the groups' statuses, the reply stamps the rules' matches and
    // cues the traffic collector, as every statistics reply does.
    asio::awaitable<void> refreshStatistics() override { co_await poller_.sync(); }

private:
    ExtensionManager& manager_;
    MatchCountSyncService& poller_;
};

} // namespace

std::unique_ptr<ProxyGroupMemberTest::Extension> ProxyGroupMemberTest::over(ExtensionManager& manager, MatchCountSyncService& poller) {
    return std::make_unique<LiveGroupTestExtension>(manager, poller);
}

asio::awaitable<void> ProxyGroupMemberTest::throughExtension(UUID group) {
    // The refreshes come seconds later, when the test may be gone (the app closing): each wait ends by
    // looking at the guard, and nothing of the test is touched once it has expired.
    const std::weak_ptr<const bool> alive = alive_;
    Extension& extension = extension_;
    platform::runtime::Clock& clock = clock_;
    try {
        co_await extension.requestTest(group);
    } catch (const std::exception&) {
    }
    for (const double delay : refreshDelays) {
        if (alive.expired()) co_return;
        co_await platform::runtime::sleepUnlessCancelled(platform::runtime::Seconds(delay), platform::runtime::ClockKind::continuous,
                                                         clock);
        if (alive.expired()) co_return;
        try {
            co_await extension.refreshStatistics();
        } catch (const std::exception&) {
        }
    }
}

} // namespace muvelo
