#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/runtime/ResourceCensus.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using Gauge = ResourceCensus::Gauge;
using platform::log::testing::LogCapture;
using platform::runtime::Seconds;
using platform::runtime::testing::VirtualTimeExecutor;

ProcessResourceReading sampleReading() {
    ProcessResourceReading reading;
    reading.openDescriptors = 120;
    reading.descriptorLimit = 10240;
    reading.machPorts = 80;
    reading.threads = 12;
    reading.footprintBytes = 25ull * 1048576;
    return reading;
}

void add(ResourceCensus& census, Gauge gauge, int times) {
    for (int i = 0; i < times; ++i) {
        census.increment(gauge);
    }
}

TEST(ResourceCensus, WritesTheCensusLine) {
    ResourceCensus census;
    add(census, Gauge::tcpPumps, 3);
    add(census, Gauge::tcpPumpsRunning, 2);
    add(census, Gauge::tcpHandlers, 5);
    add(census, Gauge::udpPumps, 1);
    EXPECT_EQ(censusReportText("periodic", census.snapshot(), sampleReading()),
              "Resource census (periodic): tcpPumps=3 tcpPumpsRunning=2 tcpHandlers=5 udpPumps=1 | fds=120 "
              "fdLimit=10240 machPorts=80 threads=12 footprint=25.0MB");

    ResourceCensus fresh;
    fresh.decrement(Gauge::udpPumps);
    ProcessResourceReading partial = sampleReading();
    partial.footprintBytes.reset();
    partial.machPorts.reset();
    EXPECT_EQ(censusReportText("tunnel stopping", fresh.snapshot(), partial),
              "Resource census (tunnel stopping): tcpPumps=0 tcpPumpsRunning=0 tcpHandlers=0 udpPumps=-1 | fds=120 "
              "fdLimit=10240 machPorts=n/a threads=12 footprint=n/a");
    EXPECT_EQ(fresh.value(Gauge::udpPumps), -1);
}

TEST(ResourceCensus, ReadsThisProcess) {
    const auto reading = readProcessResources();
    EXPECT_TRUE(reading.openDescriptors && *reading.openDescriptors > 0);
    EXPECT_TRUE(reading.descriptorLimit && *reading.descriptorLimit > 0);
    EXPECT_FALSE(reading.machPorts);
}

class ReporterTest : public ::testing::Test {
protected:
    LogCapture log{"info"};
    VirtualTimeExecutor vt;
    std::shared_ptr<ResourceCensus> heldCensus = std::make_shared<ResourceCensus>();
    ResourceCensus& census = *heldCensus;
    std::shared_ptr<ProcessResourceReading> reading = std::make_shared<ProcessResourceReading>(sampleReading());
    std::shared_ptr<int> releases = std::make_shared<int>(0);
    std::unique_ptr<ResourceCensusReporter> reporter = std::make_unique<ResourceCensusReporter>(
        heldCensus, Seconds(600), Seconds(15), vt.makeQueue("com.ravik.Muvelo.MuveloCore.resource-census"),
        [reading = reading] { return *reading; }, [releases = releases] { ++*releases; });

    // Texts written since the last call.
    std::vector<std::string> newLines() {
        auto texts = log.texts();
        std::vector<std::string> fresh(texts.begin() + static_cast<std::ptrdiff_t>(seen_), texts.end());
        seen_ = texts.size();
        return fresh;
    }

    // One pressure check with `open` descriptors open.
    std::vector<std::string> checkWith(std::optional<std::int64_t> open, std::optional<std::int64_t> limit = 10240) {
        reading->openDescriptors = open;
        reading->descriptorLimit = limit;
        vt.advance(Seconds(15));
        return newLines();
    }

private:
    std::size_t seen_ = 0;
};

TEST_F(ReporterTest, ReportsAtOnceThenPeriodicallyWithTimersStartedOnce) {
    reporter->report("tunnel starting");
    vt.runUntilIdle();
    auto lines = newLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Resource census (tunnel starting): tcpPumps=0 "));

    reporter->report("tunnel starting");
    vt.advance(Seconds(599));
    EXPECT_EQ(newLines().size(), 1u); // the second report's own line only
    vt.advance(Seconds(1));
    lines = newLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Resource census (periodic): "));
    vt.advance(Seconds(600));
    EXPECT_EQ(newLines().size(), 1u);
}

TEST_F(ReporterTest, ReportLaterWritesOnceAfterItsDelayAndStartsNoTimer) {
    reporter->reportLater("10 s after stop", Seconds(10));
    vt.advance(Seconds(9.9));
    EXPECT_TRUE(newLines().empty());
    vt.advance(Seconds(0.1));
    auto lines = newLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Resource census (10 s after stop): "));
    vt.advance(Seconds(1200));
    EXPECT_TRUE(newLines().empty());
}

TEST_F(ReporterTest, WarnsOnceNearTheDescriptorLimitAndOnceWhenRelieved) {
    reporter->report("tunnel starting");
    vt.runUntilIdle();
    newLines();
    EXPECT_TRUE(checkWith(7000).empty());
    auto warning = checkWith(8192); // exactly 80 %
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0],
              "Open descriptors near the limit \xE2\x80\x94 once it is reached, new connections fail (POSIX "
              "error 24, EMFILE). Resource census (8192 of 10240 descriptors open): tcpPumps=0 "
              "tcpPumpsRunning=0 tcpHandlers=0 udpPumps=0 | fds=8192 fdLimit=10240 machPorts=80 "
              "threads=12 footprint=25.0MB");
    EXPECT_TRUE(checkWith(9000).empty());
    EXPECT_TRUE(checkWith(7000).empty()); // between the two lines: nothing
    EXPECT_TRUE(checkWith(std::nullopt).empty());
    EXPECT_TRUE(checkWith(1, 0).empty()); // a limit of 0 changes nothing either
    auto relief = checkWith(6143);
    ASSERT_EQ(relief.size(), 1u);
    EXPECT_TRUE(relief[0].starts_with("Open descriptors back below the limit's warning line. Resource census (6143 of "
                                      "10240 descriptors open): "));
    EXPECT_TRUE(checkWith(100).empty());
    EXPECT_EQ(checkWith(9000).size(), 1u); // a new rise warns again
    const auto entries = log.entries();
    EXPECT_EQ(entries.back().category, "lifecycle");
    EXPECT_EQ(entries.back().level, platform::log::Level::error);
}

TEST(ResourceCensus, PeaksTakenShowABurstBetweenTwoLooks) {
    ResourceCensus census;
    add(census, Gauge::tcpHandlers, 5);
    for (int i = 0; i < 3; ++i) census.decrement(Gauge::tcpHandlers);
    add(census, Gauge::udpPumps, 1);
    const auto first = census.takePeaks();
    EXPECT_EQ(first[static_cast<std::size_t>(Gauge::tcpHandlers)], 5);
    EXPECT_EQ(first[static_cast<std::size_t>(Gauge::udpPumps)], 1);
    // From the take on, the peak starts from the counts as they were then.
    const auto second = census.takePeaks();
    EXPECT_EQ(second[static_cast<std::size_t>(Gauge::tcpHandlers)], 2);
    census.decrement(Gauge::tcpHandlers);
    EXPECT_EQ(census.takePeaks()[static_cast<std::size_t>(Gauge::tcpHandlers)], 2);
    EXPECT_EQ(census.takePeaks()[static_cast<std::size_t>(Gauge::tcpHandlers)], 1);
}

// Memory goes back to the system at the check after flows ended by the hundred, however they rose
// and fell between two checks; not for a few, nor for steady churn, nor twice for one burst.
TEST_F(ReporterTest, HandsFreedMemoryBackAfterABurstOfFlowsEnded) {
    struct Case {
        const char* what;
        Gauge gauge;
        int opened, closed;
        int releases;
    };
    const std::int64_t burst = ResourceCensusReporter::releaseAfterEnded;
    const Case cases[] = {
        {"a burst of TCP flows ended", Gauge::tcpHandlers, int(burst) + 10, int(burst), 1},
        {"a burst of UDP flows ended", Gauge::udpPumps, int(burst), int(burst), 1},
        {"one flow short of a burst", Gauge::tcpHandlers, int(burst), int(burst) - 1, 0},
        {"opened, none ended yet", Gauge::tcpHandlers, int(burst) * 2, 0, 0},
        {"pumps are counted by their handlers", Gauge::tcpPumps, int(burst) * 2, int(burst) * 2, 0},
    };
    reporter->report("tunnel starting");
    vt.runUntilIdle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *releases = 0;
        add(census, c.gauge, c.opened);
        for (int i = 0; i < c.closed; ++i) census.decrement(c.gauge);
        vt.advance(Seconds(15));
        EXPECT_EQ(*releases, c.releases);
        // The next check finds nothing new ended.
        vt.advance(Seconds(15));
        EXPECT_EQ(*releases, c.releases);
        for (int i = 0; i < c.opened - c.closed; ++i) census.decrement(c.gauge);
        vt.advance(Seconds(15));
        census.takePeaks();
    }
    // Steady churn: as many open as end between checks, the live count never far from its peak.
    *releases = 0;
    for (int check = 0; check < 4; ++check) {
        for (int i = 0; i < int(burst); ++i) {
            census.increment(Gauge::tcpHandlers);
            census.decrement(Gauge::tcpHandlers);
        }
        vt.advance(Seconds(15));
    }
    EXPECT_EQ(*releases, 0);
}

TEST_F(ReporterTest, TheTimersEndWithTheReporter) {
    reporter->report("tunnel starting");
    vt.runUntilIdle();
    newLines();
    reporter.reset();
    reading->openDescriptors = 10000;
    vt.advance(Seconds(1200));
    EXPECT_TRUE(newLines().empty());
}

} // namespace
} // namespace muvelo
