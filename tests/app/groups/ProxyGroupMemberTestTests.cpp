// The member test through MuveloCore on virtual time: the request, then the statistics at 2 and 8
// seconds, and nothing stops it, not even a refused request or a failed fetch; and the app's own test
// of the members while MuveloCore does not run.
#include "app/groups/ProxyGroupMemberTest.h"
#include "app/testing/ProxyLatencyTester.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include <stdexcept>
#include <string>
#include <vector>

namespace muvelo {
namespace groupmembertesttest {

using platform::runtime::Seconds;

struct Recorded final : ProxyGroupMemberTest::Extension {
    platform::runtime::testing::VirtualTimeExecutor& vt;
    platform::runtime::ContinuousInstant start;
    std::vector<std::string> calls;
    bool refuse = false;
    explicit Recorded(platform::runtime::testing::VirtualTimeExecutor& vt) : vt(vt), start(vt.clock().continuousNow()) {}
    std::string at() const { return std::to_string(static_cast<int>(std::chrono::duration<double>(vt.clock().continuousNow() - start).count())); }
    bool isRunning() const override { return true; }
    asio::awaitable<void> requestTest(UUID) override {
        calls.push_back("test at " + at());
        if (refuse) throw std::runtime_error("refused");
        co_return;
    }
    asio::awaitable<void> refreshStatistics() override {
        calls.push_back("stats at " + at());
        if (refuse) throw std::runtime_error("timed out");
        co_return;
    }
};

TEST(ProxyGroupMemberTest, RequestsThenRefreshesTwiceAndPassesOverFailures) {
    for (const bool refuse : {false, true}) {
        platform::runtime::testing::VirtualTimeExecutor vt;
        Recorded extension(vt);
        extension.refuse = refuse;
        ProxyGroupMemberTest test(extension, vt.clock());
        bool ended = false;
        auto task = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            co_await test.throughExtension(UUID::random());
            ended = true;
        });
        vt.runUntilIdle();
        EXPECT_EQ(extension.calls, (std::vector<std::string>{"test at 0"}));
        vt.advance(Seconds(2));
        EXPECT_EQ(extension.calls.size(), 2u);
        vt.advance(Seconds(5.9));
        EXPECT_FALSE(ended);
        vt.advance(Seconds(0.1));
        EXPECT_TRUE(ended);
        EXPECT_EQ(extension.calls, (std::vector<std::string>{"test at 0", "stats at 2", "stats at 8"})) << "refused: " << refuse;
    }
}

// The app ends (the wiring that owns the test goes) while a test waits for its statistics: the wait
// ends without touching what is gone, and nothing is asked any more.
TEST(ProxyGroupMemberTest, AWaitingRefreshOutlivesNothingOnceTheTestIsGone) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    Recorded extension(vt);
    auto test = std::make_unique<ProxyGroupMemberTest>(extension, vt.clock());
    bool ended = false;
    auto task = platform::runtime::Task<void>::spawn(vt.executor(), [&test, &ended]() -> asio::awaitable<void> {
        ProxyGroupMemberTest& running = *test;
        co_await running.throughExtension(UUID::random());
        ended = true;
    });
    vt.runUntilIdle();
    test.reset();
    vt.advance(Seconds(10));
    EXPECT_TRUE(ended);
    EXPECT_EQ(extension.calls, (std::vector<std::string>{"test at 0"}));
}

// Without MuveloCore the app's tester takes the members: the stored proxies and direct entries first,
// then the nodes of the group's own sources among the members; a policy group, DIRECT, a node of a
// subscription the group does not take and a member that is gone are never measured.
TEST(ProxyGroupMemberTest, InTheAppStoredEntriesComeFirstThenTheSourcesNodes) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    struct Probe final : ProxyLatencyTester::Probe {
        std::vector<UUID> measured;
        asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID& entry, const std::string&) override {
            measured.push_back(entry);
            ProxyLatencyTester::LatencyResult result;
            result.latency = 40;
            co_return result;
        }
    };
    auto probe = std::make_shared<Probe>();
    testsupport::TempDir folder;
    platform::defaults::UserDefaults defaults(folder.file("defaults.json"));
    ProxyLatencyTester tester(probe, defaults, vt.clock());

    const UUID proxy = UUID::random(), wired = UUID::random(), nested = UUID::random(), gone = UUID::random();
    OutboundDirectory directory;
    directory.proxies = {{.id = proxy, .name = "Tokyo", .kind = {.kind = ProxyEntryKind::proxy}},
                         {.id = wired, .name = "Wired", .kind = {.kind = ProxyEntryKind::direct}}};
    directory.groups = {{.id = nested, .name = "Nested", .kind = {.kind = ProxyEntryKind::group}}};
    const auto pool = [](UUID subscription, std::vector<const char*> names) {
        SubscriptionContent content;
        for (const char* name : names) {
            SubscriptionNode node;
            node.name = name;
            node.type = ProxyType::trojan;
            node.host = "node.example.net";
            node.port = 443;
            content.nodes.push_back(node);
        }
        return SubscriptionPool(content, SubscriptionSettings{}, subscription);
    };
    const UUID taken = UUID::random(), other = UUID::random();
    SubscriptionPools pools;
    pools.emplace(taken, pool(taken, {"HK 1", "JP 2"}));
    pools.emplace(other, pool(other, {"US 3"}));
    const UUID hk = pools.at(taken).members.at(0).id, us = pools.at(other).members.at(0).id;

    const std::vector<OutboundReference> members{OutboundReference::entry(hk), OutboundReference::entry(nested),
                                                 OutboundReference::direct(), OutboundReference::entry(wired),
                                                 OutboundReference::entry(us), OutboundReference::entry(gone),
                                                 OutboundReference::entry(proxy), OutboundReference::entry(proxy)};
    // Made outside the coroutine: g++ 12 cannot take a braced list as an argument inside one.
    const std::vector<UUID> sources{taken};
    bool ended = false;
    auto task = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        co_await ProxyGroupMemberTest::inApp(members, sources, directory, pools, tester);
        ended = true;
    });
    vt.runUntilIdle();
    EXPECT_TRUE(ended);
    ASSERT_EQ(probe->measured.size(), 3u);
    EXPECT_EQ(std::set<UUID>(probe->measured.begin(), probe->measured.begin() + 2), (std::set<UUID>{wired, proxy})) << "stored entries first, once each";
    EXPECT_EQ(probe->measured[2], hk);
    EXPECT_EQ(tester.results().count(hk), 1u);
    EXPECT_TRUE(tester.testingIDs().empty());
}

} // namespace groupmembertesttest
} // namespace muvelo
