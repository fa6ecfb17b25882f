// The store's reports, and the totals per receiver, summed where the records are stored give exactly
// what summing every record read one by one gives: rows and children, totals, the series and the
// page's overview figures, for every dimension, range and scope, in time zones whose days begin at
// other hours and change length, over damaged and saturating counters, and over changes not yet saved.
#include "app/traffic/TrafficBreakdown.h"
#include "app/traffic/TrafficSchema.h"
#include "app/traffic/TrafficStore.h"
#include "app/traffic/TrafficTableRows.h"
#include "platform/store/ModelConfiguration.h"
#include "platform/store/Predicate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

namespace muvelo {
namespace {

using platform::store::FetchDescriptor;
using platform::store::ModelConfiguration;
using platform::store::ModelContainer;
using platform::store::Predicate;

// Hour 501,778 is 2027-03-30 10:00 UTC: the weeks before hold both summer-time changes, New York's on
// 14 March and Berlin's on 28 March.
constexpr int64_t sumsNowHour = 501778;
constexpr int sumsDays = 50;

Date sumsHour(int64_t hour) { return Date::fromTimeIntervalSince1970(static_cast<double>(hour) * 3600.0); }

UUID sumsID(int group, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-%04d-%012d", group, n);
    return *UUID::fromString(text);
}
const UUID sumsConfiguration = sumsID(1, 1);

// Twelve kinds of flow: rules, the default and Discovery; every outcome; parents, groups, nodes and
// two configurations.
TrafficAttribution sumsFlow(int i) {
    TrafficAttribution a;
    a.process = "app" + std::to_string(i % 6);
    if (i % 4 == 1) a.parentProcess = "parent" + std::to_string(i % 2);
    if (i % 5 == 3) {
        a.ruleKind = TrafficRuleKind::defaultRule;
    } else if (i % 5 == 4) {
        a.ruleKind = TrafficRuleKind::discoveryFallback;
    } else {
        a.ruleID = sumsID(2, i % 3);
        a.ruleKind = i % 2 ? TrafficRuleKind::childRule : TrafficRuleKind::rule;
    }
    a.outcome = static_cast<TrafficOutcome>(i % 5);
    if (a.outcome == TrafficOutcome::proxied || a.outcome == TrafficOutcome::directFallback) {
        a.targetID = sumsID(3, i % 2);
        a.exitID = i % 3 ? sumsID(4, i % 4) : *a.targetID;
        if (i % 2) a.groupPath = {sumsID(3, 1)};
    }
    if (i % 3 == 0) a.configurationID = sumsConfiguration;
    return a;
}

std::vector<TrafficSubject> sumsSubjects() {
    return {{sumsID(2, 0), TrafficSubject::Kind::rule, "Browsers", std::nullopt},
            {sumsID(2, 1), TrafficSubject::Kind::rule, "Tools", std::nullopt},
            {sumsID(3, 0), TrafficSubject::Kind::proxy, "Tokyo", std::nullopt},
            {sumsID(3, 1), TrafficSubject::Kind::group, "Auto", std::nullopt},
            {sumsID(4, 1), TrafficSubject::Kind::node, "Node", sumsID(5, 0)}};
}

class TrafficReportSums : public ::testing::Test {
protected:
    ModelContainer container{TrafficMigrationPlan::plan(), ModelConfiguration::inMemory()};
    PublicSuffixRules rules = PublicSuffixRules::none();
    TrafficStoreCore store{container, rules};
    uint64_t seq = 0;

    // Traffic every fifth hour of the last 50 days, days before the last seven folded in New York's
    // calendar, then a few records damaged or at the counters' limit.
    void fill() {
        const TrafficCalendar newYork("America/New_York");
        for (int64_t hour = sumsNowHour - 24 * sumsDays; hour <= sumsNowHour; hour += 5) {
            TrafficBatch batch{++seq, {}, {}, std::nullopt};
            for (int i = 0; i < 12; ++i) {
                const auto n = static_cast<uint64_t>(hour % 97 + i);
                batch.rows.push_back({hour, sumsFlow(i), {n * 1000, n * 7000 + 3, n % 4}});
                batch.hosts.push_back({hour, sumsFlow(i).process, sumsFlow(i).ruleID, sumsFlow(i).exitID,
                                       "www.site" + std::to_string((hour + i) % 9) + ".test", {n, 2 * n, 1}});
            }
            store.ingest({sumsID(9, 0), {batch}, false}, newYork, sumsHour(sumsNowHour), sumsSubjects());
            store.save();
        }
        store.compact(sumsHour(sumsNowHour), newYork);
        auto context = container.makeContext();
        auto records = context->fetch(FetchDescriptor(TrafficSchemaV1::countRecord));
        ASSERT_GT(records.size(), 800u);
        records[0]->setValue("up", int64_t{-5});
        records[1]->setValue("outcome", std::string("sideways"));
        records[2]->setValue("ruleKind", std::string("odd"));
        records[3]->setValue("parentProcess", platform::store::Value());
        // Three records of one row at the largest stored count: their sum stops at the unsigned limit.
        for (auto& record : {records[4], records[5], records[6]}) {
            record->setValue("down", std::numeric_limits<int64_t>::max());
            record->setValue("process", std::string("huge"));
            record->setValue("ruleID", sumsID(2, 0));
            record->setValue("ruleKind", std::string("rule"));
        }
        auto hosts = context->fetch(FetchDescriptor(TrafficSchemaV1::hostRecord));
        hosts[0]->setValue("connections", int64_t{-1});
        context->save();
    }

    // What the page's report is when every record is read and counted on its own.
    TrafficReport perRecord(const TrafficQuery& query) {
        TrafficReport expected = store.report(query);
        expected.total = {};
        const auto counted = store.periodRecords(query.interval.start, query.interval.end, query.configurationID);
        if (query.dimension == TrafficDimension::host) {
            auto context = container.makeContext();
            Predicate inDays = Predicate::greaterOrEqual("dayStart", query.interval.start) && Predicate::less("dayStart", query.interval.end);
            std::vector<TrafficBreakdown::HostCounted> items;
            for (const auto& record : context->fetch(FetchDescriptor(TrafficSchemaV1::hostRecord, inDays))) {
                items.push_back({std::get<std::string>(record->value("domain")), std::get<std::string>(record->value("process")),
                                 recordCounts(*record)});
            }
            expected.rows = TrafficBreakdown::hostRows(items);
            for (const auto& row : expected.rows) addSaturating(expected.total, row.counts);
        } else {
            std::vector<TrafficBreakdown::Counted> items;
            for (const auto& record : counted) {
                items.push_back({recordAttribution(*record), recordCounts(*record)});
                addSaturating(expected.total, items.back().counts);
            }
            expected.rows = TrafficBreakdown::rows(items, query.dimension, store.subjects());
        }
        expected.series.clear();
        if (query.series) {
            std::vector<std::pair<Date, TrafficCounts>> pairs;
            for (const auto& record : counted) pairs.emplace_back(std::get<Date>(record->value("periodStart")), recordCounts(*record));
            expected.series = TrafficSeriesPoint::series(pairs, query.interval, query.series->step, query.series->calendar);
        }
        return expected;
    }

    // Every range the page offers, in each zone, for every dimension and both scopes, with the
    // page's series where it asks for one.
    void expectEveryReportAsPerRecord(const char* when) {
        for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Europe/Berlin"}) {
            const TrafficCalendar calendar(zone);
            for (TrafficRange range : trafficRangeAllCases()) {
                for (TrafficDimension dimension : trafficDimensionAllCases()) {
                    for (const std::optional<UUID>& configuration : {std::optional<UUID>(), std::optional<UUID>(sumsConfiguration)}) {
                        SCOPED_TRACE(std::string(when) + " " + zone + " " + std::string(rawValue(range)) + " " +
                                     std::string(rawValue(dimension)) + (configuration ? " one configuration" : " all"));
                        TrafficQuery query{interval(range, sumsHour(sumsNowHour).addingTimeInterval(1800), calendar), dimension,
                                           configuration, std::nullopt};
                        if (dimension == TrafficDimension::outcome || dimension == TrafficDimension::host) {
                            const bool daily = range == TrafficRange::thisMonth || range == TrafficRange::lastMonth ||
                                              range == TrafficRange::last30Days;
                            query.series = TrafficQuery::Series{daily ? TrafficSeriesStep::day : TrafficSeriesStep::hour, calendar};
                        }
                        const TrafficReport summed = store.report(query);
                        const TrafficReport counted = perRecord(query);
                        EXPECT_EQ(summed.rows, counted.rows);
                        EXPECT_EQ(summed.total, counted.total);
                        EXPECT_EQ(summed.series, counted.series);
                        const TrafficTotals page = trafficTotals(summed.rows), expected = trafficTotals(counted.rows);
                        for (auto figure : {&TrafficTotals::throughProxy, &TrafficTotals::direct, &TrafficTotals::directFallback,
                                            &TrafficTotals::blocked}) {
                            EXPECT_EQ(page.*figure, expected.*figure);
                        }
                    }
                }
            }
        }
    }
};

// The totals per group, target and subscription that the other pages read, counted record by record.
std::unordered_map<UUID, TrafficCounts> totalsPerRecord(TrafficStoreCore& store, Date from, Date to) {
    const TrafficSubjects known = store.subjects();
    std::unordered_map<UUID, TrafficCounts> totals;
    for (const auto& record : store.periodRecords(from, to, std::nullopt)) {
        const TrafficAttribution a = recordAttribution(*record);
        std::set<UUID> receivers(a.groupPath.begin(), a.groupPath.end());
        if (a.targetID) receivers.insert(*a.targetID);
        if (a.exitID) {
            auto exit = known.find(*a.exitID);
            if (exit != known.end() && exit->second.kind == TrafficSubject::Kind::node && exit->second.parentID) {
                receivers.insert(*exit->second.parentID);
            }
        }
        for (const UUID& id : receivers) addSaturating(totals[id], recordCounts(*record));
    }
    return totals;
}

TEST_F(TrafficReportSums, EveryReportEqualsTheSumOfItsRecords) {
    fill();
    // The fixture reaches what the comparison needs: many records, both kinds, rows with children.
    EXPECT_GT(store.periodRecords(sumsHour(0), sumsHour(sumsNowHour + 1), std::nullopt).size(), 800u);
    const TrafficReport month = store.report({interval(TrafficRange::last30Days, sumsHour(sumsNowHour), TrafficCalendar("UTC")),
                                              TrafficDimension::rule, std::nullopt, std::nullopt});
    ASSERT_GE(month.rows.size(), 3u);
    EXPECT_FALSE(month.rows.front().children.empty());
    EXPECT_EQ(month.total.down, std::numeric_limits<uint64_t>::max()) << "the saturated records reach the total";
    const auto browsers = std::find_if(month.rows.begin(), month.rows.end(), [](const auto& row) { return row.name == "Browsers"; });
    ASSERT_NE(browsers, month.rows.end());
    ASSERT_FALSE(browsers->children.empty());
    EXPECT_EQ(browsers->children.front().key, "huge");
    EXPECT_EQ(browsers->children.front().counts.down, std::numeric_limits<uint64_t>::max());
    expectEveryReportAsPerRecord("saved");
    for (int back : {1, 8, 30}) {
        const Date from = sumsHour(sumsNowHour - 24 * back), to = sumsHour(sumsNowHour + 1);
        const auto totals = store.totals(from, to);
        EXPECT_EQ(totals, totalsPerRecord(store, from, to)) << back << " days";
        EXPECT_TRUE(totals.contains(sumsID(5, 0))) << "the node's subscription receives its traffic";
    }

    // A reply taken in but not yet saved counts as if saved.
    TrafficBatch pending{++seq, {}, {}, std::nullopt};
    for (int i = 0; i < 12; ++i) pending.rows.push_back({sumsNowHour, sumsFlow(i), {5, 5, 1}});
    pending.rows.push_back({sumsNowHour - 1, sumsFlow(20), {9, 9, 9}});
    store.ingest({sumsID(9, 0), {pending}, false}, TrafficCalendar("UTC"), sumsHour(sumsNowHour), {});
    ASSERT_TRUE(store.hasChanges());
    expectEveryReportAsPerRecord("pending");
}

} // namespace
} // namespace muvelo
