/*
 * Checks the value types and pure calculations under the traffic figures, with no store or clock:
 * the time is always passed in. Ranges become date intervals, intervals are cut into chart buckets
 * that collect counts, and live totals become speeds. The expected values are fixed Unix seconds,
 * picked around a change to summer time and a zone half an hour off UTC, where plain steps of
 * 86400 s or whole-hour offsets go wrong.
 */
#include "app/traffic/TrafficTypes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

Date utcDate(int64_t seconds) { return Date::fromTimeIntervalSince1970(static_cast<double>(seconds)); }

TEST(TrafficRangeTest, RawTextsConvertBothWays) {
    EXPECT_EQ(trafficRangeFromRawValue("24h"), TrafficRange::last24Hours);
    EXPECT_EQ(trafficRangeFromRawValue("last-month"), TrafficRange::lastMonth);
    EXPECT_EQ(trafficRangeFromRawValue("30d"), TrafficRange::last30Days);
    // The raw text is not the enumerator's name, and case matters.
    EXPECT_FALSE(trafficRangeFromRawValue("lastMonth"));
    EXPECT_FALSE(trafficRangeFromRawValue("24H"));
    for (TrafficDimension d : trafficDimensionAllCases()) EXPECT_EQ(trafficDimensionFromRawValue(rawValue(d)), d);
}

TEST(TrafficRangeTest, IntervalsFollowTheCalendarDaysAndUTCHours) {
    const TrafficCalendar berlin("Europe/Berlin");
    // 2026-03-31 10:15 UTC (12:15 in Berlin, summer time since 29 March).
    const Date now = utcDate(1774952100);
    struct Case {
        TrafficRange range;
        int64_t start;
        int64_t end;
    };
    // Days and months start at Berlin midnight, while the 24-hour and 30-day ranges end at the
    // next whole UTC hour, 11:00 here. The 24-hour start is not rounded. With now on the 31st,
    // going back a month from the day itself would ask for 31 February.
    const Case cases[] = {
        {TrafficRange::today, 1774908000, 1774994400},        // 31 Mar 00:00 +02 to 1 Apr 00:00 +02
        {TrafficRange::yesterday, 1774821600, 1774908000},
        {TrafficRange::last24Hours, 1774952100 - 86400, 1774954800},
        {TrafficRange::thisMonth, 1772319600, 1774994400},    // 1 Mar 00:00 +01 to 1 Apr 00:00 +02
        {TrafficRange::lastMonth, 1769900400, 1772319600},    // 1 Feb to 1 Mar, counted from the month's start
        {TrafficRange::last30Days, 1772406000, 1774954800},   // 2 Mar 00:00 +01
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.range)));
        DateInterval got = interval(c.range, now, berlin);
        EXPECT_EQ(got.start, utcDate(c.start));
        EXPECT_EQ(got.end, utcDate(c.end));
    }
    // The start of last month, the earliest start among the cases above.
    EXPECT_EQ(earliestStart(now, berlin), utcDate(1769900400));
    // On the hour, the end is the next hour.
    EXPECT_EQ(interval(TrafficRange::last24Hours, utcDate(1774951200), berlin).end, utcDate(1774954800));
    // The day of the change to summer time has 23 hours.
    DateInterval change = interval(TrafficRange::today, utcDate(1774780000), berlin);
    EXPECT_EQ(change.end.timeIntervalSince(change.start), 23 * 3600);
}

TEST(TrafficSeriesTest, BucketsAreUTCHoursOrCalendarDaysAndAtMost800) {
    const TrafficCalendar kolkata("Asia/Kolkata");
    const Date start = utcDate(1774915200);  // a whole UTC hour
    auto hours = TrafficSeriesPoint::series({}, {start, start.addingTimeInterval(2 * 86400)}, TrafficSeriesStep::hour, kolkata);
    ASSERT_EQ(hours.size(), 48u);
    EXPECT_EQ(hours[1].start.timeIntervalSince(hours[0].start), 3600);
    // Forty days hold 960 hours, so the cap cuts the series.
    auto many = TrafficSeriesPoint::series({}, {start, start.addingTimeInterval(40 * 86400)}, TrafficSeriesStep::hour, kolkata);
    EXPECT_EQ(many.size(), 800u);
    // Half-hour zone: hour buckets start at the UTC hour, day buckets at local midnight.
    std::vector<std::pair<Date, TrafficCounts>> counts = {{start.addingTimeInterval(1800), {5, 1, 9}},
                                                          {start.addingTimeInterval(-1), {100, 0, 0}}};
    // The count at 1800 s falls in the single bucket; the one a second before the start is
    // dropped.
    auto one = TrafficSeriesPoint::series(counts, {start, start.addingTimeInterval(3600)}, TrafficSeriesStep::hour, kolkata);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (TrafficSeriesPoint{start, 5, 1}));
    // The interval runs from 05:30 to 05:30 in Kolkata, so it touches two local days, and the
    // first bucket starts before the interval does.
    auto days = TrafficSeriesPoint::series(counts, {start, start.addingTimeInterval(86400)}, TrafficSeriesStep::day, kolkata);
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[0].start, kolkata.startOfDay(start));
    // 19800 s is the zone's offset of 5 h 30 min.
    EXPECT_EQ(std::fmod(days[0].start.timeIntervalSince1970() + 19800, 86400), 0);
    // Across the change to summer time in Berlin: no day missing or doubled.
    const TrafficCalendar berlin("Europe/Berlin");
    // Local midnight on 28 March to local midnight on 4 April: seven days in 167 hours.
    auto week = TrafficSeriesPoint::series({}, {utcDate(1774652400), utcDate(1775253600)}, TrafficSeriesStep::day, berlin);
    EXPECT_EQ(week.size(), 7u);
    EXPECT_TRUE(TrafficSeriesPoint::series({}, {start, start}, TrafficSeriesStep::hour, kolkata).empty());
}

TEST(TrafficSpeedHistoryTest, ReadingsOfOneEpochBecomeRates) {
    const UUID epoch = UUID::random();
    const UUID other = UUID::random();
    auto reading = [](UUID e, double at, uint64_t up, uint64_t down) {
        TrafficLive live;
        live.epoch = e;
        live.takenAt = Date{at};
        live.up = up;
        live.down = down;
        return live;
    };
    TrafficSpeedHistory history;
    history.record(reading(epoch, 100, 1000, 1000));
    EXPECT_TRUE(history.points.empty());
    history.record(reading(epoch, 102, 3000, 1500));
    ASSERT_EQ(history.points.size(), 1u);
    // Over 2 s, up grew by 2000 and down by 500, giving 1000 and 250 per second.
    EXPECT_EQ(history.points[0], (TrafficSpeedPoint{Date{102}, 1000, 250}));
    // No time has passed, so there is no span to divide by.
    history.record(reading(epoch, 102, 9000, 9000));  // same time: nothing changes
    EXPECT_EQ(history.last->up, 3000u);
    history.record(reading(epoch, 103, 10, 2000));  // a total went down: no point, measured from here
    EXPECT_EQ(history.points.size(), 1u);
    EXPECT_EQ(history.last->up, 10u);
    history.record(reading(epoch, 161.9, 10, 2000));
    EXPECT_EQ(history.points.size(), 2u);  // 102 is 59.9 s older: kept
    history.record(reading(epoch, 162, 10, 2000));
    EXPECT_EQ(history.points.size(), 2u);  // 102 is now 60 s older: gone
    // Totals of two epochs cannot be compared, so the points are cleared and measuring starts
    // again from this reading.
    history.record(reading(other, 163, 0, 0));
    EXPECT_TRUE(history.points.empty());
    EXPECT_EQ(history.last->epoch, other);
}

TEST(SaturatingAddTest, StopsAtTheLimit) {
    // A plain unsigned sum would wrap round to 3.
    EXPECT_EQ(saturatingAdd(UINT64_MAX - 1, 5), UINT64_MAX);
    EXPECT_EQ(saturatingAdd(2, 3), 5u);
}

} // namespace
} // namespace muvelo
