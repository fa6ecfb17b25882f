// The Traffic page's model in virtual time over scripted statistics: when it loads, what it asks, which
// load's results it shows, and the live speed; then the table rows and the totals built from reports.
#include "app/traffic/TrafficPageModel.h"
#include "app/traffic/TrafficTableRows.h"
#include "platform/runtime/Continuation.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::testing::VirtualTimeExecutor;
// Two different configurations, so that a query carrying one can be told from a query carrying the
// other. configA is also the epoch of the live readings and a well-formed UUID key in the title
// cases below.
const UUID configA = *UUID::fromString("AAAAAAAA-0000-0000-0000-000000000001");
const UUID configB = *UUID::fromString("BBBBBBBB-0000-0000-0000-000000000002");

// Each report call either answers at once or waits until the test releases it.
struct ScriptedStatistics : TrafficPageModel::Dependencies {
    // Recorded before any wait or failure, so the size counts the queries made, including those
    // that fail or are still held.
    std::vector<TrafficQuery> asked;
    // Consulted after a held report is released, so a rule set while a report waits still decides
    // how that report ends. A returned text becomes the message of the exception.
    std::function<std::optional<std::string>(const TrafficQuery&)> fails = [](const TrafficQuery&) { return std::nullopt; };
    bool holdReports = false;
    // Waiting reports in the order they suspended: back() is the newest, front() the oldest. A
    // test moves one out, pops it and resumes it, and so chooses the order in which loads answer.
    std::deque<platform::runtime::Continuation<void>> held;
    int lives = 0;
    bool liveFails = false;
    uint64_t liveDown = 0;
    UUID epoch = configA;
    // A fixed time: advancing the virtual clock does not move it, so the ranges asked do not shift
    // during a test.
    Date clockNow = Date::fromTimeIntervalSince1970(1'797'000'000);

    asio::awaitable<TrafficReport> report(TrafficQuery query) override {
        asked.push_back(query);
        // Taken before the wait. Two overlapping calls keep their numbers 1 and 2; read after the
        // co_await, the size would already include the later calls.
        const std::size_t number = asked.size();
        if (holdReports) {
            co_await platform::runtime::withCheckedContinuation<void>(
                [this](platform::runtime::Continuation<void> c) { held.push_back(std::move(c)); }, "test.report");
        }
        if (auto text = fails(query)) throw std::runtime_error(*text);
        TrafficReport report;
        report.dimension = query.dimension;
        report.total.up = number;  // tells the loads apart
        co_return report;
    }
    asio::awaitable<TrafficLive> live() override {
        // Counted before the failure check, so a failed reading still shows that the live loop
        // ran. The byte total below grows only on a success.
        ++lives;
        if (liveFails) throw std::runtime_error("MuveloCore is not running");
        liveDown += 1000;
        TrafficLive live;
        live.epoch = epoch;
        // The stamp follows the number of readings and not the virtual clock: reading 1 is one
        // second after clockNow, reading 2 two seconds. Neighbouring readings are thus one second
        // and, if both succeed, 1000 bytes apart.
        live.takenAt = clockNow.addingTimeInterval(lives);
        live.down = liveDown;
        co_return live;
    }
    asio::awaitable<void> reset() override { co_return; }
    Date now() override { return clockNow; }
    TrafficCalendar calendar() override { return TrafficCalendar("UTC"); }
};

// The order of the members matters: the model is given references to the statistics and the
// executor, so it is declared last, built after them and destroyed before them.
struct PageWorld {
    VirtualTimeExecutor vt;
    ScriptedStatistics statistics;
    TrafficPageModel model{statistics, vt.executor(), vt.clock()};
};

// A load makes two queries, so the number asked goes 2, 4, 6, 8 as choices change and stands still
// when a setter changes nothing that matters. Running until idle after each setter lets a load
// finish before the count is read.
TEST(TrafficPageModel, StartsEmptyAndLoadsOnlyOnAChangedChoice) {
    PageWorld w;
    EXPECT_EQ(w.model.range(), TrafficRange::last24Hours);
    EXPECT_EQ(w.model.scope(), TrafficPageModel::Scope::activeConfiguration);
    EXPECT_EQ(w.model.dimension(), TrafficDimension::rule);
    EXPECT_FALSE(w.model.overview() || w.model.table() || w.model.failure());
    EXPECT_EQ(w.model.readings(), 0);

    w.model.setRange(TrafficRange::last24Hours);
    w.vt.runUntilIdle();
    EXPECT_TRUE(w.statistics.asked.empty()) << "the same range loads nothing";
    w.model.setRange(TrafficRange::thisMonth);
    w.vt.runUntilIdle();
    ASSERT_EQ(w.statistics.asked.size(), 2u) << "one load: the overview, then the table";
    // Both references point into the vector of queries, which may move its elements when it grows,
    // so they are read only before the next setter starts a load.
    const TrafficQuery& overview = w.statistics.asked[0];
    const TrafficQuery& table = w.statistics.asked[1];
    EXPECT_EQ(overview.dimension, TrafficDimension::outcome);
    ASSERT_TRUE(overview.series);
    EXPECT_EQ(overview.series->step, TrafficSeriesStep::day);
    EXPECT_EQ(table.dimension, TrafficDimension::rule);
    EXPECT_FALSE(table.series);
    EXPECT_FALSE(overview.configurationID) << "no active configuration known: no configuration asked";

    // The active configuration counts only for the active scope, and returning to it loads once with it.
    w.model.setScope(TrafficPageModel::Scope::allConfigurations);
    w.vt.runUntilIdle();
    EXPECT_EQ(w.statistics.asked.size(), 4u);
    // The identifier is stored without a load, because the scope in force does not use it: the
    // count stays at 4. The return to the active scope then picks it up.
    w.model.setActiveConfigurationID(configA);
    w.vt.runUntilIdle();
    EXPECT_EQ(w.statistics.asked.size(), 4u);
    w.model.setScope(TrafficPageModel::Scope::activeConfiguration);
    w.vt.runUntilIdle();
    ASSERT_EQ(w.statistics.asked.size(), 6u);
    // Queries 4 and 5 are the overview and the table of the same load; both must name the
    // configuration, or the totals and the rows would describe different traffic.
    EXPECT_EQ(w.statistics.asked[4].configurationID, configA);
    EXPECT_EQ(w.statistics.asked[5].configurationID, configA);
    // Under the active scope a changed identifier is itself a changed choice, so this call alone
    // brings the count from 6 to 8.
    w.model.setActiveConfigurationID(configB);
    w.vt.runUntilIdle();
    ASSERT_EQ(w.statistics.asked.size(), 8u);
    EXPECT_EQ(w.statistics.asked[7].configurationID, configB);
}

TEST(TrafficPageModel, EachRangeHasItsSeriesStep) {
    // The ranges of about a day are drawn by the hour, those of about a month by the day.
    const std::vector<std::pair<TrafficRange, TrafficSeriesStep>> cases = {
        {TrafficRange::today, TrafficSeriesStep::hour},     {TrafficRange::yesterday, TrafficSeriesStep::hour},
        {TrafficRange::last24Hours, TrafficSeriesStep::hour}, {TrafficRange::thisMonth, TrafficSeriesStep::day},
        {TrafficRange::lastMonth, TrafficSeriesStep::day},  {TrafficRange::last30Days, TrafficSeriesStep::day}};
    for (const auto& [range, step] : cases) EXPECT_EQ(TrafficPageModel::seriesStep(range), step) << rawValue(range);
}

TEST(TrafficPageModel, OnlyTheLatestLoadIsShownAndAFailureKeepsTheLastReports) {
    PageWorld w;
    // With reports held, each load stops at its overview, since the table is asked only after the
    // overview has answered. Two loads therefore leave two continuations and not four.
    w.statistics.holdReports = true;
    w.model.setDimension(TrafficDimension::app);   // load 1
    w.vt.runUntilIdle();
    w.model.setDimension(TrafficDimension::host);  // load 2
    w.vt.runUntilIdle();
    ASSERT_EQ(w.statistics.held.size(), 2u);
    // Load 2's overview, then its table, answer first; load 1 answers last and is dropped.
    auto second = std::move(w.statistics.held.back());
    w.statistics.held.pop_back();
    second.resume();
    w.vt.runUntilIdle();
    // Again two, but not the same two: load 1's overview is still at the front, and load 2's table
    // has joined at the back.
    ASSERT_EQ(w.statistics.held.size(), 2u);
    auto secondTable = std::move(w.statistics.held.back());
    w.statistics.held.pop_back();
    secondTable.resume();
    w.vt.runUntilIdle();
    ASSERT_TRUE(w.model.table());
    EXPECT_EQ(w.model.table()->dimension, TrafficDimension::host);
    // Each continuation is popped before it is resumed, because resuming may add another one. The
    // loop thus ends properly whether the overtaken load stops after its overview or goes on to
    // ask for its table.
    while (!w.statistics.held.empty()) {
        auto next = std::move(w.statistics.held.front());
        w.statistics.held.pop_front();
        next.resume();
        w.vt.runUntilIdle();
    }
    EXPECT_EQ(w.model.table()->dimension, TrafficDimension::host) << "the overtaken load changes nothing";

    // The table query fails: the overview just fetched is not shown either, and the failure is.
    w.statistics.holdReports = false;
    // A copy, so that the later comparison is with the old values and not with whatever the model
    // holds by then. This overview was the second query and carries total.up 2; the next load's
    // overview carries a higher number.
    const TrafficReport shownOverview = *w.model.overview();
    // The overview is the query by outcome and the table here is by host, so this rule lets the
    // first query of a load succeed and fails the second.
    w.statistics.fails = [](const TrafficQuery& q) -> std::optional<std::string> {
        if (q.dimension == TrafficDimension::outcome) return std::nullopt;
        return "The traffic store is not open";
    };
    w.model.setRange(TrafficRange::today);
    w.vt.runUntilIdle();
    EXPECT_EQ(w.model.failure(), "The traffic store is not open");
    EXPECT_EQ(*w.model.overview(), shownOverview);
    // The overview fails: the table is not asked.
    const std::size_t before = w.statistics.asked.size();
    w.statistics.fails = [](const TrafficQuery&) -> std::optional<std::string> { return "busy"; };
    // The range has to differ from the one set just before, since setting the same range loads
    // nothing and the old failure would simply remain. The return to today further down works for
    // the same reason.
    w.model.setRange(TrafficRange::yesterday);
    w.vt.runUntilIdle();
    EXPECT_EQ(w.statistics.asked.size(), before + 1);
    EXPECT_EQ(w.model.failure(), "busy");
    // A success clears the failure.
    w.statistics.fails = [](const TrafficQuery&) { return std::optional<std::string>(); };
    w.model.setRange(TrafficRange::today);
    w.vt.runUntilIdle();
    EXPECT_FALSE(w.model.failure());
}

TEST(TrafficPageModel, LoopsReloadEveryTenSecondsAndReadLiveEverySecondUntilStopped) {
    PageWorld w;
    w.model.start();
    // Called before the executor has run anything, so the first pair of loops is replaced before
    // its first step. Had it run as well, the counts below would be 4 and 2 instead of 2 and 1.
    w.model.start();  // replaces both loops
    w.vt.runUntilIdle();
    EXPECT_EQ(w.statistics.asked.size(), 2u) << "a load at once; the replaced loops never ran";
    EXPECT_EQ(w.statistics.lives, 1);
    // Ten seconds bring one more reload, 2 + 2 = 4 queries, and ten more live readings, 1 + 10 =
    // 11.
    w.vt.advance(Seconds(10));
    EXPECT_EQ(w.statistics.asked.size(), 4u) << "one report loop left";
    EXPECT_EQ(w.statistics.lives, 11) << "one live loop left";
    EXPECT_FALSE(w.model.speed().points.empty());

    // A failed reading empties the chart; the next one starts a new history.
    w.statistics.liveFails = true;
    w.vt.advance(Seconds(1));
    EXPECT_TRUE(w.model.speed().points.empty());
    EXPECT_FALSE(w.model.speed().last);
    w.statistics.liveFails = false;
    // Two readings succeed here but make one point: a speed is the difference of two totals, and
    // the first reading after the failure has no predecessor to compare with.
    w.vt.advance(Seconds(2));
    EXPECT_EQ(w.model.speed().points.size(), 1u);

    // The chart is checked without running the executor, so stop must empty it itself and not
    // leave that to a loop that is ending.
    w.model.stop();
    EXPECT_TRUE(w.model.speed().points.empty()) << "stop empties the chart at once";
    const std::size_t asked = w.statistics.asked.size();
    const int lives = w.statistics.lives;
    // Thirty seconds would be three reloads and thirty readings if either loop had survived the
    // stop.
    w.vt.advance(Seconds(30));
    EXPECT_EQ(w.statistics.asked.size(), asked);
    EXPECT_EQ(w.statistics.lives, lives);
}

// ---- the table rows and totals ----

TrafficReportRow reportRow(std::string key, std::string kind, std::optional<std::string> name = std::nullopt,
                           std::vector<TrafficReportRow> children = {}) {
    // The counts are the same for each row and not zero, so a row taken from a report cannot be
    // mistaken for an added zero row.
    return TrafficReportRow{std::move(key), std::move(kind), std::move(name), {1, 2, 3}, std::move(children)};
}

TEST(TrafficTableRows, TitlesByKind) {
    using R = TrafficTableRow;
    const std::string uuid = configA.uuidString();
    // A rule row is titled in three steps: a name wins; without one, a key that is a UUID means a
    // removed rule; any other key is shown as it is. An outcome key that is not known is likewise
    // shown as it is.
    const std::vector<std::pair<TrafficReportRow, R::Title>> cases = {
        {reportRow("default", "default"), R::DefaultRoute{}},
        {reportRow("discovery", "discovery"), R::Discovery{}},
        {reportRow("firefox", "process"), R::Process{"firefox"}},
        {reportRow("firefox", "app"), R::Process{"firefox"}},
        {reportRow("example.com", "domain"), R::Domain{"example.com"}},
        {reportRow("directFallback", "outcome"), R::Outcome{TrafficOutcome::directFallback}},
        {reportRow("sideways", "outcome"), R::Named{"sideways"}},
        {reportRow(uuid, "rule"), R::Removed{}},
        {reportRow("not-a-uuid", "rule"), R::Named{"not-a-uuid"}},
        {reportRow(uuid, "rule", "Browser"), R::Named{"Browser"}},
    };
    for (const auto& [row, title] : cases) EXPECT_EQ(R::titleOf(row), title) << row.kind << " " << row.key;
}

// The rows come in a fixed order: those of the report, then the rules it lacks in the order of the
// summaries, then the default route. Here that is r2, r1, r3 and default, four rows.
TEST(TrafficTableRows, ZeroRowsForRulesAndProxiesWithoutTraffic) {
    const UUID r1 = *UUID::fromString("11111111-0000-0000-0000-000000000001");
    const UUID r2 = *UUID::fromString("11111111-0000-0000-0000-000000000002");
    const UUID r3 = *UUID::fromString("11111111-0000-0000-0000-000000000003");
    TrafficReport report;
    report.dimension = TrafficDimension::rule;
    report.rows = {reportRow(r2.uuidString(), "rule", "Two", {reportRow("firefox", "app")})};
    // r1: enabled direct with blank filters, not counted; r3: the same but with a port filter, zero.
    std::vector<TrafficRuleSummary> rules = {{r1, "One", true, ProxyMode::direct, std::string(" \n"), std::nullopt},
                                             {r2, "Two", true, ProxyMode::proxy, std::nullopt, std::nullopt},
                                             {r3, "Three", true, ProxyMode::direct, std::nullopt, std::string("443")}};
    auto rows = makeTrafficTableRows(report, rules, {});
    ASSERT_EQ(rows.size(), 4u);
    // An identifier is the path of keys from the top row down, each after a slash, so equal keys
    // under different parents stay apart.
    EXPECT_EQ(rows[0].id, "/" + r2.uuidString());
    ASSERT_TRUE(rows[0].children);
    EXPECT_EQ(rows[0].children->front().id, "/" + r2.uuidString() + "/firefox");
    EXPECT_EQ(rows[1].id, "/" + r1.uuidString());
    // No counts at all is different from counts of zero. The filter of r1 holds only white space
    // and is treated as blank, so this direct rule has nothing that is counted.
    EXPECT_FALSE(rows[1].counts) << "not counted";
    EXPECT_EQ(rows[2].counts, TrafficCounts{});
    EXPECT_EQ(rows[3].id, "/default");
    rules[0].isEnabled = false;
    EXPECT_EQ(makeTrafficTableRows(report, rules, {})[1].counts, TrafficCounts{}) << "a switched-off rule counts zero";

    // A missing list and an empty list differ: without a list nothing is added, not even the
    // default route, while an empty list still adds the default route.
    EXPECT_EQ(makeTrafficTableRows(report, std::nullopt, {}).size(), 1u) << "all configurations: no zero rows";
    EXPECT_EQ(makeTrafficTableRows(report, std::vector<TrafficRuleSummary>{}, {}).back().id, "/default");
    report.rows.push_back(reportRow("default", "default"));
    EXPECT_EQ(makeTrafficTableRows(report, std::vector<TrafficRuleSummary>{}, {}).size(), 2u) << "no second default";

    report.dimension = TrafficDimension::proxy;
    report.rows = {reportRow(r1.uuidString(), "proxy", "Used")};
    // By proxy, only proxies missing from the report are added, and there is no default route: r1
    // already has its row, so r2 alone joins it.
    auto proxies = makeTrafficTableRows(report, rules, {{r1, "Used"}, {r2, "Idle"}});
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_EQ(proxies[1].title, TrafficTableRow::Title(TrafficTableRow::Named{"Idle"}));
    report.dimension = TrafficDimension::app;
    // By app neither list adds anything; the one row is the row the report already had.
    EXPECT_EQ(makeTrafficTableRows(report, rules, {{r2, "Idle"}}).size(), 1u);
}

TEST(TrafficTableRows, FlatteningShowsOnlyOpenRowsChildren) {
    TrafficReport report;
    report.dimension = TrafficDimension::rule;
    // Both a and b have a child with the key x, so the open rows must be told apart by path and
    // not by key.
    report.rows = {reportRow("a", "app", std::nullopt, {reportRow("x", "domain", std::nullopt, {reportRow("deep", "domain")})}),
                   reportRow("b", "app", std::nullopt, {reportRow("x", "domain")}), reportRow("c", "app")};
    const auto rows = makeTrafficTableRows(report, std::nullopt, {});
    EXPECT_FALSE(rows[2].children) << "no children: no disclosure";
    auto ids = [&](const std::unordered_set<std::string>& open) {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& v : flattenTrafficRows(rows, open)) out.emplace_back(v.row->id, v.depth);
        return out;
    };
    using V = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(ids({}), (V{{"/a", 0}, {"/b", 0}, {"/c", 0}}));
    EXPECT_EQ(ids({"/a"}), (V{{"/a", 0}, {"/a/x", 1}, {"/b", 0}, {"/c", 0}}));
    EXPECT_EQ(ids({"/a/x"}), (V{{"/a", 0}, {"/b", 0}, {"/c", 0}})) << "a closed parent hides its open child";
    // The depth is the number of parents above a row: deep lies under two open rows and gets 2. An
    // open identifier that matches no row is ignored.
    EXPECT_EQ(ids({"/a", "/a/x", "/b", "/nowhere"}),
              (V{{"/a", 0}, {"/a/x", 1}, {"/a/x/deep", 2}, {"/b", 0}, {"/b/x", 1}, {"/c", 0}}));
}

TEST(TrafficTotals, GroupsByOutcomeAndShowsTheRareOnesOnlyWhenUsed) {
    auto row = [](std::string key, TrafficCounts counts) { return TrafficReportRow{std::move(key), "outcome", {}, counts, {}}; };
    TrafficTotals none = trafficTotals({});
    EXPECT_EQ(none.throughProxy, TrafficCounts{});
    EXPECT_FALSE(none.showsDirectFallback());
    EXPECT_FALSE(none.showsBlocked());
    // Direct adds up the rows direct and directEntry: 1 + 10, 2 + 20 and 1 + 1 give 11, 22 and 2.
    // The key default is no outcome of its own here, and its nines reach neither direct nor
    // throughProxy.
    TrafficTotals t = trafficTotals({row("direct", {1, 2, 1}), row("directEntry", {10, 20, 1}), row("proxied", {5, 6, 7}),
                                     row("directFallback", {0, 0, 1}), row("blocked", {100, 0, 0}), row("default", {9, 9, 9})});
    EXPECT_EQ(t.direct, (TrafficCounts{11, 22, 2}));
    EXPECT_EQ(t.throughProxy, (TrafficCounts{5, 6, 7}));
    EXPECT_TRUE(t.showsDirectFallback()) << "one connection without bytes shows the column";
    EXPECT_FALSE(t.showsBlocked()) << "bytes without connections do not";
}

} // namespace
} // namespace muvelo
