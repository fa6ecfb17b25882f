// The member test through MuveloCore on virtual time: the request, then the statistics at 2 and 8
// seconds, and nothing stops it, not even a refused request or a failed fetch.
#include "app/groups/ProxyGroupMemberTest.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <memory>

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

} // namespace groupmembertesttest
} // namespace muvelo
