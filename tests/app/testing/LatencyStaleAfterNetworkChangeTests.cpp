// Latency results and the network change counter: a result measured on a network that has changed
// since reads as stale, and a settled change redraws the results.
#include "app/health/NetworkChangeMonitor.h"
#include "app/shell/MainActor.h"
#include "app/testing/LatencyReading.h"
#include "app/testing/ProxyLatencyTester.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/PathMonitor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::testing::VirtualTimeExecutor;

// Keeps the handler it is given so that the test can push paths by hand. Starting does nothing and
// currentPath is empty, so the network changes only when the test calls the handler.
struct StalePathMonitor final : platform::net::PathMonitor {
    std::function<void(platform::net::Path)> handler;
    void setPathUpdateHandler(std::function<void(platform::net::Path)> h) override { handler = std::move(h); }
    void start(platform::runtime::SerialQueue) override {}
    void cancel() override {}
    std::optional<platform::net::Path> currentPath() const override { return std::nullopt; }
};

// Each measurement takes `takes` seconds of the virtual clock.
struct SlowProbe final : ProxyLatencyTester::Probe {
    platform::runtime::Clock& clock;
    double takes = 0.1;
    explicit SlowProbe(platform::runtime::Clock& clock) : clock(clock) {}
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override {
        // The duration is read when a measurement begins, so changing takes later affects only the
        // measurements started after that.
        co_await platform::runtime::sleepFor(Seconds(takes), platform::runtime::ClockKind::continuous, clock);
        // Only the latency is filled in here. The network generation that staleness depends on is
        // not the probe's to set.
        ProxyLatencyTester::LatencyResult result;
        result.latency = 42;
        co_return result;
    }
};

TEST(LatencyStaleness, AResultMeasuredBeforeASettledNetworkChangeReadsAsStale) {
    VirtualTimeExecutor vt;
    MainActor previous = MainActor::current();
    // Installed before the monitor and tester are built, since the monitor is handed the current
    // actor. The inner block destroys both of them before the previous actor is put back.
    MainActor::install(MainActor(vt.executor(), vt.clock()));
    {
        testsupport::TempDir dir;
        platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
        auto paths = std::make_shared<StalePathMonitor>();
        NetworkChangeMonitor networkChanges(paths, MainActor::current());
        networkChanges.start();
        auto probe = std::make_shared<SlowProbe>(vt.clock());
        // The tester receives a plain pointer to networkChanges, which is declared earlier and so
        // is destroyed after it.
        ProxyLatencyTester tester(probe, defaults, vt.clock(), nullptr, &networkChanges);
        int redraws = 0;
        QObject::connect(&tester, &ProxyLatencyTester::changed, [&redraws] { ++redraws; });
        // Delivers a satisfied path whose gateway is the only thing that differs between calls,
        // then runs the work that is ready. The clock is not advanced, so a change still has to
        // settle afterwards.
        const auto changeNetwork = [&](const std::string& gateway) {
            platform::net::Path path;
            path.status = platform::net::Path::Status::satisfied;
            path.gateways.push_back(platform::net::Endpoint::hostPort(gateway, 0));
            paths->handler(path);
            vt.runUntilIdle();
        };
        // Only starts the measurement. The result appears once the caller advances the clock past
        // the probe's duration, and stale() must wait for that because at() throws for a missing
        // id.
        const auto test = [&](const UUID& subject) {
            platform::runtime::Task<void>::spawn(vt.executor(), tester.test(subject));
        };
        const auto stale = [&](const UUID& subject) {
            return LatencyReading::of(tester.results().at(subject), tester.currentNetworkGeneration()).isStale;
        };
        changeNetwork("192.0.2.1"); // the first update seeds the counter

        const UUID before = UUID::random(), across = UUID::random(), after = UUID::random();
        test(before);
        vt.advance(Seconds(1));
        EXPECT_FALSE(stale(before));

        // Timeline in virtual seconds: this test starts at 1 and ends at 6, the network changes at
        // 2, the change has settled by 4.1, and the last advance reaches 7.1. The measurement
        // therefore spans the change.
        probe->takes = 5;
        test(across);
        vt.advance(Seconds(1));
        changeNetwork("192.0.2.254");
        // Taken after the change is delivered but before it settles. The five-second measurement
        // is still running throughout the next 2.1 seconds, so the one extra redraw cannot come
        // from its result.
        const int redrawsBefore = redraws;
        vt.advance(Seconds(2.1));
        // One, not two: the first path only seeded the counter.
        EXPECT_EQ(networkChanges.generation(), 1);
        EXPECT_EQ(redraws, redrawsBefore + 1) << "the settled change redraws the results";
        EXPECT_TRUE(stale(before));
        vt.advance(Seconds(3));
        // The result arrived after the counter moved, yet it is stale, so it must carry the
        // generation from its start and not from its end.
        EXPECT_TRUE(stale(across)) << "started on the old network";

        probe->takes = 0.1;
        test(after);
        vt.advance(Seconds(1));
        EXPECT_FALSE(stale(after));
        // Lets work due in the next ten virtual seconds run while the tester, probe and monitor
        // still exist.
        vt.advance(Seconds(10));
    }
    MainActor::install(previous);
}

} // namespace
} // namespace muvelo
