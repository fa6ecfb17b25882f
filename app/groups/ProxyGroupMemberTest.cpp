#include "app/groups/ProxyGroupMemberTest.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"

namespace muvelo {

namespace {

class LiveGroupTestExtension final : public ProxyGroupMemberTest::Extension {
public:
    explicit LiveGroupTestExtension(ExtensionManager& manager) : manager_(manager) {}
    bool isRunning() const override { return manager_.state().kind() == ExtensionState::running; }
    asio::awaitable<void> requestTest(UUID group) override { co_await manager_.ipc().testProxyGroup(group); }
    asio::awaitable<void> refreshStatistics() override { (void)co_await manager_.ipc().getStats(); }

private:
    ExtensionManager& manager_;
};

} // namespace

std::unique_ptr<ProxyGroupMemberTest::Extension> ProxyGroupMemberTest::over(ExtensionManager& manager) {
    return std::make_unique<LiveGroupTestExtension>(manager);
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
