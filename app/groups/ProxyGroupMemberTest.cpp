#include "app/groups/ProxyGroupMemberTest.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/health/MatchCountSyncService.h"
#include "app/testing/ProxyLatencyTester.h"

#include <algorithm>
#include <set>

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

asio::awaitable<void> ProxyGroupMemberTest::refreshNow() {
    // Nothing of the test is read after the fetch has begun.
    Extension& extension = extension_;
    if (!extension.isRunning()) co_return;
    try {
        co_await extension.refreshStatistics();
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> ProxyGroupMemberTest::inApp(std::vector<OutboundReference> members, std::vector<UUID> sources,
                                                 OutboundDirectory directory, SubscriptionPools pools, ProxyLatencyTester& tester) {
    std::vector<UUID> ids;
    std::set<UUID> named;
    for (const OutboundReference& member : members) {
        if (const auto id = member.entryID(); id && named.insert(*id).second) ids.push_back(*id);
    }
    std::vector<UUID> stored;
    for (const UUID& id : ids) {
        if (std::any_of(directory.proxies.begin(), directory.proxies.end(), [&](const OutboundDirectory::Entry& e) { return e.id == id; }))
            stored.push_back(id);
    }
    std::vector<UUID> nodes;
    std::set<UUID> taken;
    for (const UUID& source : sources) {
        const auto pool = pools.find(source);
        if (pool == pools.end()) continue;
        for (const SubscriptionPool::Member& node : pool->second.members) {
            if (named.count(node.id) && taken.insert(node.id).second) nodes.push_back(node.id);
        }
    }
    if (!stored.empty()) co_await tester.testEntries(std::move(stored));
    if (!nodes.empty()) co_await tester.testEntries(std::move(nodes));
}

} // namespace muvelo
