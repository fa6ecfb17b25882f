// The latency tester's state: its test URL kept in the user defaults, one result per subject, and
// what each stored result records.
#include "app/testing/ProxyLatencyTester.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>

namespace muvelo {
namespace {

using platform::runtime::testing::ManualClock;
using platform::runtime::testsupport::blockOn;

// Gives each measurement the next latency and notes the URL it was asked.
struct CountingProbe final : ProxyLatencyTester::Probe {
    std::int64_t next = 10;
    std::string askedURL;
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string& url) override {
        askedURL = url;
        ProxyLatencyTester::LatencyResult result;
        result.latency = next++;
        co_return result;
    }
};

TEST(ProxyLatencyTester, TheTestURLStartsAtTheDefaultAndIsKeptAcrossRestarts) {
    testsupport::TempDir dir;
    {
        platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
        ProxyLatencyTester tester(std::make_shared<CountingProbe>(), defaults);
        EXPECT_EQ(tester.testURL(), ProxyLatencyTester::defaultTestURL);
        tester.setTestURL("http://127.0.0.1:8080/generate_204");
    }
    platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
    ProxyLatencyTester tester(std::make_shared<CountingProbe>(), defaults);
    EXPECT_EQ(tester.testURL(), "http://127.0.0.1:8080/generate_204");
}

TEST(ProxyLatencyTester, TestingASubjectTwiceKeepsTheNewerResultWithItsSubjectURLAndDate) {
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
    ManualClock clock;
    auto probe = std::make_shared<CountingProbe>();
    ProxyLatencyTester tester(probe, defaults, clock);
    const UUID subject = UUID::random();
    blockOn(tester.test(subject));
    clock.advance(platform::runtime::Seconds(60));
    tester.setTestURL("http://127.0.0.1:1/generate_204");
    blockOn(tester.test(subject));
    ASSERT_EQ(tester.results().size(), 1u);
    const auto& result = tester.results().at(subject);
    EXPECT_EQ(result.latency, 11);
    EXPECT_EQ(result.proxyID, subject);
    EXPECT_EQ(result.testURL, "http://127.0.0.1:1/generate_204");
    EXPECT_EQ(probe->askedURL, result.testURL);
    EXPECT_EQ(result.timestamp, clock.wallNow());
    EXPECT_TRUE(tester.testingIDs().empty());
}


// Each measurement takes a second of the virtual clock; the most running at once is kept.
struct SecondLongProbe final : ProxyLatencyTester::Probe {
    platform::runtime::Clock& clock;
    int running = 0;
    int most = 0;
    int batches = 0;
    int measuredOutsideBatch = 0;
    std::weak_ptr<void> batch;
    explicit SecondLongProbe(platform::runtime::Clock& c) : clock(c) {}
    std::shared_ptr<void> beginBatch() override {
        ++batches;
        auto held = std::make_shared<int>(0);
        batch = held;
        return held;
    }
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override {
        if (batch.expired()) ++measuredOutsideBatch;
        most = std::max(most, ++running);
        co_await platform::runtime::sleepFor(platform::runtime::Seconds(1), platform::runtime::ClockKind::continuous, clock);
        --running;
        ProxyLatencyTester::LatencyResult result;
        result.latency = 1000;
        co_return result;
    }
};

TEST(ProxyLatencyTester, TestingManyRunsEightAtATimeAndEndsWhenTheLastHasEnded) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
    auto probe = std::make_shared<SecondLongProbe>(vt.clock());
    ProxyLatencyTester tester(probe, defaults, vt.clock());
    std::vector<UUID> entries;
    for (int i = 0; i < 20; ++i) entries.push_back(UUID::random());
    bool ended = false;
    auto run = [&]() -> asio::awaitable<void> {
        co_await tester.testEntries(entries);
        ended = true;
    };
    platform::runtime::Task<void>::spawn(vt.executor(), run());
    // 20 tests of a second each, 8 at a time: three waves, done at the third second.
    const std::size_t waves[] = {8, 8, 4};
    for (const std::size_t wave : waves) {
        vt.runUntilIdle();
        EXPECT_EQ(tester.testingIDs().size(), wave);
        EXPECT_FALSE(ended);
        vt.advance(platform::runtime::Seconds(1));
    }
    vt.runUntilIdle();
    EXPECT_TRUE(ended);
    EXPECT_EQ(probe->most, int(ProxyLatencyTester::maxConcurrentTests));
    EXPECT_EQ(probe->batches, 1) << "one batch for the whole run";
    EXPECT_EQ(probe->measuredOutsideBatch, 0);
    EXPECT_TRUE(probe->batch.expired()) << "released when the last test has ended";
    EXPECT_EQ(tester.results().size(), entries.size());
    EXPECT_TRUE(tester.testingIDs().empty());
}

} // namespace
} // namespace muvelo
