// The month totals for views outside the Traffic page: at most one read a minute on the monotonic
// clock, one read at a time, failures kept quiet, equal maps unannounced.
#include "app/traffic/TrafficThroughput.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;

// The number is padded to twelve digits, so the text is 36 characters plus the terminator and fits
// the buffer. A negative n would put a minus sign in the UUID.
UUID throughputID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
    return *UUID::fromString(text);
}

// Each read takes `takes` seconds on the test's clock, then answers the next scripted map (or fails).
struct ScriptedTotals final : TrafficThroughput::Totals {
    // Held by reference: the clock must outlive this object.
    platform::runtime::Clock& clock;
    double takes = 0;
    bool fails = false;
    std::unordered_map<UUID, TrafficCounts> answer;
    std::vector<DateInterval> asked;
    explicit ScriptedTotals(platform::runtime::Clock& clock) : clock(clock) {}
    asio::awaitable<std::unordered_map<UUID, TrafficCounts>> totals(DateInterval interval) override {
        // Recorded before the wait, so a read still under way already counts in `asked`.
        asked.push_back(interval);
        if (takes > 0) {
            (void)co_await platform::runtime::sleepUnlessCancelled(Seconds(takes), platform::runtime::ClockKind::continuous, clock);
        }
        // Thrown after the wait, so a slow read can fail too, and its interval is still in
        // `asked`.
        if (fails) throw std::runtime_error("The traffic store is not open");
        co_return answer;
    }
};

// Members are built in this order and destroyed in reverse: the executor and its clock come first
// because both the totals and the throughput hold on to them. The virtual clock and the wall time
// are separate, so a test must move each one itself.
struct ThroughputWorld {
    platform::runtime::testing::VirtualTimeExecutor vt;
    ScriptedTotals totals{vt.clock()};
    TrafficThroughput throughput{totals, vt.executor(), vt.clock()};
    TrafficCalendar calendar{"GMT"};
    int changes = 0;
    ThroughputWorld() {
        // Connected before any refresh, so the first announcement is counted. The lambda keeps
        // `this`, so a world must not be copied or moved.
        QObject::connect(&throughput, &TrafficThroughput::thisMonthChanged, [this] { ++changes; });
    }
    // 15 March 2027, 12:00 UTC, moved by `seconds` on the wall clock.
    Date wall(double seconds = 0) const { return Date::fromTimeIntervalSince1970(1805112000 + seconds); }
};

TEST(TrafficThroughput, OneReadAMinuteOneAtATimeOfTheMonthThatHoldsNow) {
    ThroughputWorld world;
    world.totals.answer = {{throughputID(1), TrafficCounts{10, 20, 1}}, {throughputID(2), TrafficCounts{}}};
    world.throughput.refresh(world.wall(), world.calendar);
    world.vt.runUntilIdle();
    ASSERT_EQ(world.totals.asked.size(), 1u);
    EXPECT_EQ(world.totals.asked[0], interval(TrafficRange::thisMonth, world.wall(), world.calendar));
    EXPECT_EQ(world.changes, 1);
    EXPECT_EQ(world.throughput.monthOf(throughputID(1)), (TrafficCounts{10, 20, 1}));
    EXPECT_EQ(world.throughput.monthOf(throughputID(2)), std::nullopt) << "all zero reads as no traffic";
    world.vt.advance(Seconds(10));
    world.throughput.refresh(world.wall(10), world.calendar);
    world.vt.runUntilIdle();
    EXPECT_EQ(world.totals.asked.size(), 1u) << "10 s later: served from the last read";
    world.vt.advance(Seconds(50));
    world.throughput.refresh(world.wall(60), world.calendar);
    world.vt.runUntilIdle();
    EXPECT_EQ(world.totals.asked.size(), 2u) << "60 s after the first";
    EXPECT_EQ(world.changes, 1) << "an equal map is not announced";

    // A read still under way holds off the next, even past its minute.
    world.totals.takes = 90;
    // The virtual clock is at 120 s here, so the 90 s read ends at 210 s. The refresh at 190 s
    // comes 70 s after that read began, past the minute, yet starts nothing because the read is
    // still running. The last 20 s bring the clock to 210 s and finish it.
    world.vt.advance(Seconds(60));
    world.throughput.refresh(world.wall(120), world.calendar);
    world.vt.advance(Seconds(70));
    world.throughput.refresh(world.wall(190), world.calendar);
    EXPECT_TRUE(world.throughput.isReading());
    EXPECT_EQ(world.totals.asked.size(), 3u);
    world.vt.advance(Seconds(20));
    EXPECT_FALSE(world.throughput.isReading());
}

TEST(TrafficThroughput, AFailedReadKeepsTheMonthAndWaitsItsMinute) {
    ThroughputWorld world;
    // The failed read uses up its minute like a good one: the refresh at 59 s is turned away and
    // the one at 60 s reads.
    world.totals.fails = true;
    world.throughput.refresh(world.wall(), world.calendar);
    world.vt.runUntilIdle();
    EXPECT_TRUE(world.throughput.thisMonth().empty());
    EXPECT_FALSE(world.throughput.isReading());
    world.totals.fails = false;
    world.totals.answer = {{throughputID(3), TrafficCounts{1, 2, 3}}};
    world.vt.advance(Seconds(59));
    world.throughput.refresh(world.wall(59), world.calendar);
    world.vt.runUntilIdle();
    EXPECT_EQ(world.totals.asked.size(), 1u) << "not retried early";
    world.vt.advance(Seconds(1));
    world.throughput.refresh(world.wall(60), world.calendar);
    world.vt.runUntilIdle();
    EXPECT_EQ(world.throughput.monthOf(throughputID(3)), (TrafficCounts{1, 2, 3}));
    // One change in total: the failure announced nothing, and the later map did.
    EXPECT_EQ(world.changes, 1);
}

// The wall clock set back or forward moves neither the minute nor the reads: only the month read.
TEST(TrafficThroughput, TheMinuteRunsOnTheMonotonicClockWhateverTheWallClockDoes) {
    ThroughputWorld world;
    world.throughput.refresh(world.wall(), world.calendar);
    world.vt.runUntilIdle();
    world.vt.advance(Seconds(10));
    // Twenty days on is 4 April, another month, and even that does not bring the read forward.
    world.throughput.refresh(world.wall(86400 * 20), world.calendar);
    world.vt.runUntilIdle();
    EXPECT_EQ(world.totals.asked.size(), 1u) << "the wall clock jumped ahead, the minute has not passed";
    world.vt.advance(Seconds(50));
    world.throughput.refresh(world.wall(-3600), world.calendar);
    world.vt.runUntilIdle();
    ASSERT_EQ(world.totals.asked.size(), 2u) << "the wall clock set back an hour still reads after a minute";
    // The interval follows the wall time passed to the refresh that reads, here 11:00 on 15 March,
    // not the April time of the refresh that was turned away.
    EXPECT_EQ(world.totals.asked[1], interval(TrafficRange::thisMonth, world.wall(-3600), world.calendar));
}

} // namespace
} // namespace muvelo
