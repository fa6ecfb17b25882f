/*
 * Carries traffic figures as plain values whose defaulted equality compares every field, nested
 * rows and points included, so a change anywhere shows up with a single comparison. The enums
 * convert to and from stable texts through rawValue and its FromRawValue counterparts. A range
 * becomes a DateInterval through a calendar, and such an interval bounds both a query and a
 * series.
 */
#pragma once

// The values between the traffic statistics store and its readers: ranges, queries, reports, subjects,
// series and the live speed history.

#include "app/traffic/TrafficCalendar.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/traffic/TrafficRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace muvelo {

// Additions of traffic counters stop at the largest value instead of wrapping, so a total never drops.
uint64_t saturatingAdd(uint64_t a, uint64_t b);
// Changes `into` in place and returns it, so additions can be chained.
TrafficCounts& addSaturating(TrafficCounts& into, const TrafficCounts& add);

enum class TrafficDimension { rule, proxy, app, host, outcome };
std::string_view rawValue(TrafficDimension value);
// None when the text matches no case.
std::optional<TrafficDimension> trafficDimensionFromRawValue(std::string_view text);
const std::vector<TrafficDimension>& trafficDimensionAllCases();

enum class TrafficRange { today, yesterday, last24Hours, thisMonth, lastMonth, last30Days };
std::string_view rawValue(TrafficRange value);
std::optional<TrafficRange> trafficRangeFromRawValue(std::string_view text);
const std::vector<TrafficRange>& trafficRangeAllCases();
// The end may lie after `now`: today runs to the next midnight, the rolling ranges to the next
// full UTC hour.
DateInterval interval(TrafficRange range, Date now, const TrafficCalendar& calendar);
// The earliest start among all ranges' intervals at `now`: what the store keeps.
Date earliestStart(Date now, const TrafficCalendar& calendar);

enum class TrafficSeriesStep { hour, day };
std::string_view rawValue(TrafficSeriesStep value);
std::optional<TrafficSeriesStep> trafficSeriesStepFromRawValue(std::string_view text);

struct TrafficSeriesPoint {
    // Start of the hour or day that the point sums up. Hours are cut in UTC, days at the
    // calendar's midnight.
    Date start;
    uint64_t up = 0;
    uint64_t down = 0;
    friend bool operator==(const TrafficSeriesPoint&, const TrafficSeriesPoint&) = default;

    // 800 hourly points reach 33 days and 8 hours, so a month of 31 days (744 hours) fits. A
    // longer interval loses its latest buckets, not its first.
    static constexpr std::size_t maximumPoints = 800;
    // One point per bucket of `interval` from its start, empty buckets included, at most 800.
    static std::vector<TrafficSeriesPoint> series(const std::vector<std::pair<Date, TrafficCounts>>& counts,
                                                  DateInterval interval, TrafficSeriesStep step,
                                                  const TrafficCalendar& calendar);
};

// An average speed per second between two readings, stamped with the time of the later one.
struct TrafficSpeedPoint {
    Date at;
    double up = 0;
    double down = 0;
    friend bool operator==(const TrafficSpeedPoint&, const TrafficSpeedPoint&) = default;
};

// Two readings of the same epoch are needed before a point appears, so `last` can be set while
// `points` is still empty. Feed it through record, which keeps the two in step.
struct TrafficSpeedHistory {
    struct Reading {
        // Counters are comparable only within one epoch; another value starts the history over.
        UUID epoch;
        Date at;
        uint64_t up = 0;
        uint64_t down = 0;
        friend bool operator==(const Reading&, const Reading&) = default;
    };
    std::vector<TrafficSpeedPoint> points;  // oldest first, the last 60 s
    // The baseline that the next reading's counters are subtracted from; unset until the first
    // record.
    std::optional<Reading> last;

    void record(const TrafficLive& live);
    friend bool operator==(const TrafficSpeedHistory&, const TrafficSpeedHistory&) = default;
};

struct TrafficSubject {
    enum class Kind { rule, proxy, directEntry, group, subscription, node, configuration };
    UUID id;
    Kind kind = Kind::proxy;
    std::string name;
    std::optional<UUID> parentID;
    friend bool operator==(const TrafficSubject&, const TrafficSubject&) = default;
};
std::string_view rawValue(TrafficSubject::Kind value);
std::optional<TrafficSubject::Kind> trafficSubjectKindFromRawValue(std::string_view text);

using TrafficSubjects = std::unordered_map<UUID, TrafficSubject>;

struct TrafficQuery {
    struct Series {
        TrafficSeriesStep step = TrafficSeriesStep::hour;
        TrafficCalendar calendar{"GMT"};
        friend bool operator==(const Series&, const Series&) = default;
    };
    DateInterval interval;
    TrafficDimension dimension = TrafficDimension::rule;
    std::optional<UUID> configurationID;
    // Optional as a whole, so a step never comes without the calendar that cuts its days.
    std::optional<Series> series;
    friend bool operator==(const TrafficQuery&, const TrafficQuery&) = default;
};

struct TrafficReportRow {
    std::string key;
    std::string kind;
    std::optional<std::string> name;
    TrafficCounts counts;
    // Rows nest to any depth. A vector may hold the type still being defined here, which a plain
    // member of that type could not.
    std::vector<TrafficReportRow> children;
    friend bool operator==(const TrafficReportRow&, const TrafficReportRow&) = default;
};

struct TrafficDroppedSummary {
    uint64_t up = 0;
    uint64_t down = 0;
    // Unset by default, so zero counts need no made-up date.
    std::optional<Date> since;
    friend bool operator==(const TrafficDroppedSummary&, const TrafficDroppedSummary&) = default;
};

struct TrafficReport {
    Date from;
    Date to;
    TrafficDimension dimension = TrafficDimension::rule;
    std::optional<UUID> configurationID;
    TrafficCounts total;
    std::vector<TrafficReportRow> rows;
    std::vector<TrafficSeriesPoint> series;
    std::optional<Date> lastCollectedAt;
    std::optional<TrafficDroppedSummary> dropped;
    friend bool operator==(const TrafficReport&, const TrafficReport&) = default;
};

} // namespace muvelo
