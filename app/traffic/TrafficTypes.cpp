/*
 * Turns ranges into date intervals, recorded counts into evenly spaced chart points, and counter
 * readings into speeds. Each enum has one table of texts, searched in both directions by two
 * templates, so a text from rawValue reads back as the same case. The interval function feeds
 * earliestStart, which the list of all ranges drives. Series and speeds are worked out
 * independently of each other; only the speed history carries something from one call to the next,
 * its last reading.
 */
#include "app/traffic/TrafficTypes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace muvelo {

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    // The builtin returns true when the sum does not fit in 64 bits. Adding 5 to the largest value
    // minus 1 therefore gives the largest value, not 3.
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<uint64_t>::max();
    return sum;
}

// Each counter is capped on its own, so one that has reached the limit does not stop the other two
// from counting on.
TrafficCounts& addSaturating(TrafficCounts& into, const TrafficCounts& add) {
    into.up = saturatingAdd(into.up, add.up);
    into.down = saturatingAdd(into.down, add.down);
    into.connections = saturatingAdd(into.connections, add.connections);
    return into;
}

namespace {

// The match is exact and case-sensitive: "24h" gives last24Hours, while "24H" gives none.
template <class E, std::size_t N>
std::optional<E> caseFromText(const std::pair<E, std::string_view> (&table)[N], std::string_view text) {
    for (const auto& [value, name] : table) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// A value without a row in the table yields an empty text, so a new enum case needs its row as
// well. The views point at string literals and stay valid for the whole run.
template <class E, std::size_t N>
std::string_view textOfCase(const std::pair<E, std::string_view> (&table)[N], E value) {
    for (const auto& [candidate, name] : table) {
        if (candidate == value) return name;
    }
    return {};
}

constexpr std::pair<TrafficDimension, std::string_view> dimensionTexts[] = {
    {TrafficDimension::rule, "rule"}, {TrafficDimension::proxy, "proxy"}, {TrafficDimension::app, "app"},
    {TrafficDimension::host, "host"}, {TrafficDimension::outcome, "outcome"}};
constexpr std::pair<TrafficRange, std::string_view> rangeTexts[] = {
    {TrafficRange::today, "today"},      {TrafficRange::yesterday, "yesterday"},   {TrafficRange::last24Hours, "24h"},
    {TrafficRange::thisMonth, "month"}, {TrafficRange::lastMonth, "last-month"}, {TrafficRange::last30Days, "30d"}};
constexpr std::pair<TrafficSeriesStep, std::string_view> stepTexts[] = {{TrafficSeriesStep::hour, "hour"},
                                                                        {TrafficSeriesStep::day, "day"}};
constexpr std::pair<TrafficSubject::Kind, std::string_view> subjectKindTexts[] = {
    {TrafficSubject::Kind::rule, "rule"},
    {TrafficSubject::Kind::proxy, "proxy"},
    {TrafficSubject::Kind::directEntry, "directEntry"},
    {TrafficSubject::Kind::group, "group"},
    {TrafficSubject::Kind::subscription, "subscription"},
    {TrafficSubject::Kind::node, "node"},
    {TrafficSubject::Kind::configuration, "configuration"}};

// The first whole UTC hour after `now` (one hour later when `now` is on the hour).
Date nextUTCHour(Date now) {
    // Floor plus one, not a ceiling: a ceiling would return `now` itself on the hour, and an
    // interval ending there would leave out what is stamped at `now`. 10:20 and 10:00 both give
    // 11:00.
    double hours = std::floor(now.timeIntervalSince1970() / 3600.0);
    return Date::fromTimeIntervalSince1970((hours + 1) * 3600.0);
}

} // namespace

std::string_view rawValue(TrafficDimension value) { return textOfCase(dimensionTexts, value); }
std::optional<TrafficDimension> trafficDimensionFromRawValue(std::string_view text) {
    return caseFromText(dimensionTexts, text);
}
const std::vector<TrafficDimension>& trafficDimensionAllCases() {
    static const std::vector<TrafficDimension> all{TrafficDimension::rule, TrafficDimension::proxy, TrafficDimension::app,
                                                   TrafficDimension::host, TrafficDimension::outcome};
    return all;
}

std::string_view rawValue(TrafficRange value) { return textOfCase(rangeTexts, value); }
std::optional<TrafficRange> trafficRangeFromRawValue(std::string_view text) { return caseFromText(rangeTexts, text); }
const std::vector<TrafficRange>& trafficRangeAllCases() {
    // Kept by hand beside the enum. earliestStart walks this list, so a range left out here would
    // not count towards the earliest start.
    static const std::vector<TrafficRange> all{TrafficRange::today,     TrafficRange::yesterday, TrafficRange::last24Hours,
                                               TrafficRange::thisMonth, TrafficRange::lastMonth, TrafficRange::last30Days};
    return all;
}

std::string_view rawValue(TrafficSeriesStep value) { return textOfCase(stepTexts, value); }
std::optional<TrafficSeriesStep> trafficSeriesStepFromRawValue(std::string_view text) {
    return caseFromText(stepTexts, text);
}

std::string_view rawValue(TrafficSubject::Kind value) { return textOfCase(subjectKindTexts, value); }
std::optional<TrafficSubject::Kind> trafficSubjectKindFromRawValue(std::string_view text) {
    return caseFromText(subjectKindTexts, text);
}

// Calendar steps can fail, so each has a fallback built from the start of the day, the next UTC
// hour or the month's start, and the caller gets an interval in every case.
DateInterval interval(TrafficRange range, Date now, const TrafficCalendar& calendar) {
    Date day = calendar.startOfDay(now);
    Date hour = nextUTCHour(now);
    switch (range) {
    case TrafficRange::today:
        return {day, calendar.addingDays(day, 1).value_or(hour)};
    case TrafficRange::yesterday:
        return {calendar.addingDays(day, -1).value_or(day), day};
    case TrafficRange::last24Hours:
        // The start is exact to the moment while the end is rounded up: at 10:20 UTC this runs
        // from 10:20 the day before to 11:00 today, up to an hour more than a day.
        return {now.addingTimeInterval(-86400), hour};
    case TrafficRange::thisMonth:
        if (auto month = calendar.monthInterval(now)) return *month;
        return {day, hour};
    case TrafficRange::lastMonth: {
        auto month = calendar.monthInterval(now);
        Date start = month ? month->start : day;
        // Steps back from the first of the month, a day that every month has. Stepping back from
        // 31 March would have no matching day in February.
        return {calendar.addingMonths(start, -1).value_or(start), start};
    }
    case TrafficRange::last30Days:
        // 29 days back plus today makes 30 calendar days.
        return {calendar.addingDays(day, -29).value_or(day), hour};
    }
    return {day, hour};
}

Date earliestStart(Date now, const TrafficCalendar& calendar) {
    std::optional<Date> earliest;
    // No single range always starts first. Last month usually does, but on 1 March of a common
    // year last30Days starts on 31 January, a day before last month's 1 February.
    for (TrafficRange range : trafficRangeAllCases()) {
        Date start = interval(range, now, calendar).start;
        if (!earliest || start < *earliest) earliest = start;
    }
    return *earliest;
}

std::vector<TrafficSeriesPoint> TrafficSeriesPoint::series(const std::vector<std::pair<Date, TrafficCounts>>& counts,
                                                           DateInterval interval, TrafficSeriesStep step,
                                                           const TrafficCalendar& calendar) {
    auto bucketStart = [&](Date date) {
        if (step == TrafficSeriesStep::day) return calendar.startOfDay(date);
        return Date::fromTimeIntervalSince1970(std::floor(date.timeIntervalSince1970() / 3600.0) * 3600.0);
    };
    // Keyed by the bucket's start as a double. The walk below looks sums up by exact equality, so
    // its steps must land on the very values bucketStart gives.
    std::map<double, std::pair<uint64_t, uint64_t>> sums;
    // Day buckets cost a calendar computation each: records of one day share it.
    std::map<double, Date> dayOf;
    for (const auto& [date, value] : counts) {
        Date start;
        if (step == TrafficSeriesStep::day) {
            auto found = dayOf.find(date.timeIntervalSinceReferenceDate);
            if (found == dayOf.end()) found = dayOf.emplace(date.timeIntervalSinceReferenceDate, bucketStart(date)).first;
            start = found->second;
        } else {
            start = bucketStart(date);
        }
        // Records are not checked against the interval. Those in buckets outside it are summed
        // too, but the walk never reaches them.
        auto& sum = sums[start.timeIntervalSinceReferenceDate];
        sum.first = saturatingAdd(sum.first, value.up);
        sum.second = saturatingAdd(sum.second, value.down);
    }
    std::vector<TrafficSeriesPoint> points;
    // The first bucket can begin before the interval does: with hourly steps, a start at 10:20
    // gives a first point at 10:00.
    Date cursor = bucketStart(interval.start);
    while (cursor < interval.end && points.size() < maximumPoints) {
        TrafficSeriesPoint point{cursor};
        if (auto found = sums.find(cursor.timeIntervalSinceReferenceDate); found != sums.end()) {
            point.up = found->second.first;
            point.down = found->second.second;
        }
        points.push_back(point);
        std::optional<Date> next;
        if (step == TrafficSeriesStep::day) {
            // A calendar step instead of 86400 seconds, because a day with a clock change is 23 or
            // 25 hours long and fixed steps would drift off midnight.
            next = calendar.addingDays(cursor, 1);
        } else {
            next = cursor.addingTimeInterval(3600);
        }
        // A step that fails or does not move forward ends the series early; otherwise the same
        // bucket would repeat until the cap.
        if (!next || !(*next > cursor)) break;
        cursor = *next;
    }
    return points;
}

void TrafficSpeedHistory::record(const TrafficLive& live) {
    Reading reading{live.epoch, live.takenAt, live.up, live.down};
    if (last && last->epoch == reading.epoch) {
        double elapsed = reading.at.timeIntervalSince(last->at);
        // A reading no later than the last one is dropped and the last one stays the baseline,
        // which also rules out a division by zero.
        if (elapsed > 0) {
            Reading previous = *last;
            last = reading;
            // Counters that fell give no speed, since the unsigned subtraction would wrap to a
            // huge number. The reading still becomes the baseline. Normally, up going from 1000 to
            // 4000 in 2 s gives 1500 per second.
            if (reading.up >= previous.up && reading.down >= previous.down) {
                points.push_back({reading.at, static_cast<double>(reading.up - previous.up) / elapsed,
                                  static_cast<double>(reading.down - previous.down) / elapsed});
            }
        }
    } else {
        // The first reading, or one of another epoch, has nothing to be compared with: the old
        // points go and the next reading brings the first speed.
        points.clear();
        last = reading;
    }
    Date horizon = reading.at.addingTimeInterval(-60);
    // A point exactly 60 s old is removed too.
    std::erase_if(points, [horizon](const TrafficSpeedPoint& point) { return point.at <= horizon; });
}

} // namespace muvelo
