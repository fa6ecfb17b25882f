/*
 * Feeds hand-made replies to the traffic store over an in-memory container and checks what it
 * keeps and reports. Most tests go through the fixture: take() ingests a reply at the fixture's
 * clock and saves it, then reports, totals or raw records are compared with sums worked out by
 * hand. Damage and unsaved changes are produced by editing records in a separate context or by
 * calling ingest() without a save. The last test builds a store on its own thread and checks that
 * queued work outlives it.
 */
#include "app/traffic/TrafficSchema.h"
#include "app/traffic/TrafficStore.h"
#include "platform/runtime/Task.h"
#include "platform/store/ModelConfiguration.h"
#include "platform/store/Predicate.h"
#include "tests/support/Eventually.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

namespace muvelo {
namespace {

using platform::store::FetchDescriptor;
using platform::store::ModelConfiguration;
using platform::store::ModelContainer;
using platform::store::Predicate;

const UUID epochA = *UUID::fromString("AAAAAAAA-0000-0000-0000-000000000001");
const UUID epochB = *UUID::fromString("BBBBBBBB-0000-0000-0000-000000000002");
const UUID ruleR = *UUID::fromString("11111111-1111-1111-1111-111111111111");
const UUID proxyP = *UUID::fromString("22222222-2222-2222-2222-222222222222");
const UUID groupG = *UUID::fromString("33333333-3333-3333-3333-333333333333");
const UUID nodeN = *UUID::fromString("44444444-4444-4444-4444-444444444444");
const UUID subS = *UUID::fromString("55555555-5555-5555-5555-555555555555");
const UUID configC = *UUID::fromString("66666666-6666-6666-6666-666666666666");

// Hour 499,248 is 2026-12-15 00:00 UTC.
constexpr int64_t baseHour = 499248;
// baseHour is a multiple of 24, so in this calendar it is also the start of a day.
const TrafficCalendar utc{"UTC"};

Date hourStart(int64_t hour) { return Date::fromTimeIntervalSince1970(static_cast<double>(hour) * 3600.0); }

// Without a rule the kind becomes defaultRule. Only a proxied flow gets a target and an exit, both
// proxyP; tests that need a group or a node overwrite them.
TrafficAttribution attribution(std::string process, std::optional<UUID> rule = ruleR,
                               TrafficOutcome outcome = TrafficOutcome::proxied) {
    TrafficAttribution a;
    a.process = std::move(process);
    a.ruleID = rule;
    a.ruleKind = rule ? TrafficRuleKind::rule : TrafficRuleKind::defaultRule;
    a.outcome = outcome;
    if (outcome == TrafficOutcome::proxied) {
        a.targetID = proxyP;
        a.exitID = proxyP;
    }
    return a;
}

TrafficBatch batch(uint64_t seq, std::vector<TrafficRow> rows, std::vector<TrafficHostRow> hosts = {},
                   std::optional<TrafficDropped> dropped = std::nullopt) {
    return TrafficBatch{seq, std::move(rows), std::move(hosts), dropped};
}

TrafficRow row(int64_t hour, TrafficAttribution a, uint64_t up, uint64_t down, uint64_t connections = 1) {
    return TrafficRow{hour, std::move(a), {up, down, connections}};
}

// Rule and exit are fixed, so host rows built here differ only in hour, process, host and upload.
TrafficHostRow hostRow(int64_t hour, std::string process, std::string host, uint64_t up) {
    return TrafficHostRow{hour, std::move(process), ruleR, proxyP, std::move(host), {up, 0, 1}};
}

// Members are initialised in the order they are declared, so container and rules must stay above
// store, which is built from them.
class TrafficStoreFixture : public ::testing::Test {
protected:
    ModelContainer container{TrafficMigrationPlan::plan(), ModelConfiguration::inMemory()};
    PublicSuffixRules rules = PublicSuffixRules::none();
    TrafficStoreCore store{container, rules};
    // Tests move this clock by assigning to it before take(), which passes the current value on.
    Date now = hourStart(baseHour + 5);

    // Saves only if the reply changed something; an empty reply may leave nothing to save.
    void take(const UUID& epoch, std::vector<TrafficBatch> batches, std::vector<TrafficSubject> subjects = {}) {
        store.ingest(TrafficCollection{epoch, std::move(batches), false}, utc, now, subjects);
        if (store.hasChanges()) store.save();
    }
    // The range runs from 1970 to 1,000 hours past baseHour, wide enough for every row the tests
    // expect to be stored.
    TrafficCounts total(TrafficDimension dimension = TrafficDimension::rule) {
        return store.report({{hourStart(0), hourStart(baseHour + 1000)}, dimension}).total;
    }
    // Reads through a context of its own instead of the store's.
    int64_t count(const char* entity) { return container.makeContext()->fetchCount(FetchDescriptor(entity)); }
};

// Each step is one reply; the expected totals and cursor are after it.
TEST_F(TrafficStoreFixture, BatchesAreTakenOncePerEpochAndSequence) {
    struct Step {
        const char* name;
        UUID epoch;
        std::vector<TrafficBatch> batches;
        uint64_t up;
        std::optional<uint64_t> seq;
    };
    auto a = attribution("firefox");
    // The steps share one store, so the totals build on each other: 10 + 20 = 30, then 5 more from
    // batch 3 gives 35, and 7 from the new epoch gives 42. In the first reply batch 2 stands
    // before batch 1 and both must count, so a batch cannot be judged stale by the ones listed
    // before it in the same reply.
    const std::vector<Step> steps = {
        {"first reply, out of order", epochA, {batch(2, {row(baseHour, a, 20, 0)}), batch(1, {row(baseHour, a, 10, 0)})}, 30, 2},
        {"repeated and older batches are stale", epochA, {batch(1, {row(baseHour, a, 10, 0)}), batch(2, {row(baseHour, a, 20, 0)})}, 30, 2},
        {"a newer one among stale ones", epochA, {batch(2, {row(baseHour, a, 20, 0)}), batch(3, {row(baseHour, a, 5, 0)})}, 35, 3},
        {"an empty reply of another epoch keeps the cursor", epochB, {}, 35, 3},
        {"a new epoch takes everything; seq may go down", epochB, {batch(1, {row(baseHour + 1, a, 7, 0)})}, 42, 1},
        {"then its own sequence counts", epochB, {batch(1, {row(baseHour + 1, a, 7, 0)})}, 42, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        take(step.epoch, step.batches);
        EXPECT_EQ(total().up, step.up);
        auto cursor = store.cursor();
        ASSERT_TRUE(cursor.has_value());
        // Every step has to name a sequence, since it is dereferenced here.
        EXPECT_EQ(cursor->seq, *step.seq);
    }
    EXPECT_EQ(store.cursor()->epoch, epochB);
    // Two hours of one attribution: two hour records, none duplicated by the repeats.
    EXPECT_EQ(count(TrafficSchemaV1::countRecord), 2);
}

// The same batch arrives again ten minutes later, this time with a subject. The name is taken
// over, but neither the counts nor the collection time move.
TEST_F(TrafficStoreFixture, StaleRepliesRefreshOnlySubjects) {
    take(epochA, {batch(4, {row(baseHour, attribution("a"), 1, 1)})});
    Date first = now;
    now = now.addingTimeInterval(600);
    take(epochA, {batch(4, {row(baseHour, attribution("a"), 1, 1)})}, {{ruleR, TrafficSubject::Kind::rule, "Browsers", std::nullopt}});
    auto record = container.makeContext()->fetch(FetchDescriptor(TrafficSchemaV1::collectionRecord)).front();
    EXPECT_EQ(std::get<Date>(record->value("lastCollectedAt")), first);
    EXPECT_EQ(store.subjects().at(ruleR).name, "Browsers");
    EXPECT_EQ(total().up, 1u);
}

TEST_F(TrafficStoreFixture, DroppedSumsAddAndTheirStartOnlyMovesEarlier) {
    take(epochA, {batch(1, {}, {}, TrafficDropped{100, 10, baseHour - 2}), batch(2, {}, {}, TrafficDropped{50, 5, baseHour - 1})});
    take(epochA, {batch(3, {}, {}, TrafficDropped{1, 1, baseHour - 5})});
    // The range is the first hour of 1970, far from any dropped traffic, yet the summary is
    // expected: it covers everything dropped, whatever interval is asked for. The sums are 100 +
    // 50 + 1 = 151 and 10 + 5 + 1 = 16, and the earliest of the three starts wins although it came
    // last.
    auto dropped = store.report({{hourStart(0), hourStart(1)}, TrafficDimension::rule}).dropped;
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(*dropped, (TrafficDroppedSummary{151, 16, hourStart(baseHour - 5)}));
}

TEST_F(TrafficStoreFixture, CountersSaturateInsteadOfWrapping) {
    constexpr uint64_t huge = std::numeric_limits<uint64_t>::max();
    take(epochA, {batch(1, {row(baseHour, attribution("a"), huge, 1)}, {}, TrafficDropped{huge, 0, baseHour})});
    take(epochA, {batch(2, {row(baseHour, attribution("a"), huge, 1)}, {}, TrafficDropped{huge, 0, baseHour})});
    // Stored counters are signed 64-bit values, so a record stops at 2^63 - 1 although the
    // incoming counts are unsigned.
    constexpr auto largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(total().up, largest);
    // Each counter saturates by itself: the download still adds up as 1 + 1.
    EXPECT_EQ(total().down, 2u);
    EXPECT_EQ(store.report({{hourStart(0), hourStart(1)}, TrafficDimension::rule}).dropped->up, largest);
    // Report sums of two saturated records stop at the unsigned limit.
    take(epochA, {batch(3, {row(baseHour, attribution("b"), huge, 0), row(baseHour, attribution("c"), huge, 0)})});
    // Records a, b and c are all proxied and add up here. Two of them give 2^64 - 2, one short of
    // the unsigned limit; it takes the third to make the sum stop there.
    EXPECT_EQ(total(TrafficDimension::outcome).up, huge);
}

// The cap counts records of one app on one day, and "(other)" is one of them: 199 sites and
// "(other)" make 200. The second reply adds a single record, the one for curl.
TEST_F(TrafficStoreFixture, HostsArePerSiteAndCappedAt200PerAppAndDay) {
    std::vector<TrafficHostRow> hosts;
    for (int i = 0; i < 199; ++i) hosts.push_back(hostRow(baseHour, "firefox", "www.site" + std::to_string(i) + ".test", 1));
    // Hosts of one site share one record; "(other)" from the extension is kept as it is.
    hosts.push_back(hostRow(baseHour + 1, "firefox", "cdn.site0.test", 1));
    hosts.push_back(hostRow(baseHour, "firefox", "(other)", 5));
    take(epochA, {batch(1, {}, hosts)});
    EXPECT_EQ(count(TrafficSchemaV1::hostRecord), 200);
    // At 200 a new domain folds into "(other)"; a known one keeps growing; another app is not affected.
    take(epochA, {batch(2, {}, {hostRow(baseHour + 2, "firefox", "new.example", 3), hostRow(baseHour, "firefox", "site7.test", 4),
                                hostRow(baseHour, "curl", "new.example", 9)})});
    EXPECT_EQ(count(TrafficSchemaV1::hostRecord), 201);
    auto report = store.report({{hourStart(baseHour), hourStart(baseHour + 24)}, TrafficDimension::host});
    // Returns a pointer into report.rows, or null when no row has the key.
    auto row = [&](const std::string& key) -> const TrafficReportRow* {
        for (const auto& r : report.rows) {
            if (r.key == key) return &r;
        }
        return nullptr;
    };
    ASSERT_NE(row("(other)"), nullptr);
    // 5 that arrived under this name and 3 folded in from new.example.
    EXPECT_EQ(row("(other)")->counts.up, 8u);
    EXPECT_EQ(row("site0.test")->counts.up, 2u);
    EXPECT_EQ(row("site7.test")->counts.up, 5u);
    EXPECT_EQ(row("new.example")->counts.up, 9u);
    // Only curl is listed below the domain, because firefox's traffic to it went to "(other)".
    EXPECT_EQ(row("new.example")->children.size(), 1u);
    EXPECT_EQ(report.total.up, 199u + 1 + 5 + 3 + 4 + 9);
}

TEST_F(TrafficStoreFixture, KeysAreTheExactTexts) {
    TrafficAttribution a = attribution("firefox");
    a.parentProcess = "org.mozilla";
    a.groupPath = {groupG, proxyP};
    // Fields are joined by the 0x1f separator, and an absent value leaves its place empty, so two
    // separators meet. The literals are split after \x1f where a hexadecimal digit follows:
    // written together, the 3 of 36000 or the f of firefox would be read as part of the escape.
    EXPECT_EQ(countRecordKey(hourStart(10), false, a),
              std::string("h\x1f") + "36000\x1f\x1f" + ruleR.uuidString() + "\x1frule\x1f\x1f" + "firefox\x1forg.mozilla\x1fproxied\x1f" +
                  proxyP.uuidString() + "\x1f" + groupG.uuidString() + "," + proxyP.uuidString() + "\x1f" + proxyP.uuidString());
    // Hour 24 is 86,400 seconds, the start of the second day. The missing rule again leaves an
    // empty place.
    EXPECT_EQ(hostRecordKey(hourStart(24), "curl", std::nullopt, proxyP, "a.test"),
              "86400\x1f" "curl\x1f\x1f" + proxyP.uuidString() + "\x1f" "a.test");
}

// These hours overflow 64 bits when turned into seconds. Only the row concerned is left out: its
// neighbour in the same batch counts, and the cursor still moves to 1, so the batch is not taken
// again.
TEST_F(TrafficStoreFixture, RowsWhoseHourCannotBeKeyedAreSkippedNotFatal) {
    take(epochA, {batch(1, {row(std::numeric_limits<int64_t>::max(), attribution("a"), 1, 1), row(baseHour, attribution("a"), 2, 0)},
                        {hostRow(std::numeric_limits<int64_t>::min(), "a", "x.test", 1)})});
    EXPECT_EQ(total().up, 2u);
    EXPECT_EQ(store.skippedRows(), 2u);
    EXPECT_EQ(store.cursor()->seq, 1u);
}

TEST_F(TrafficStoreFixture, CompactionFoldsHoursPastTheSevenDayLineAndPrunes) {
    // "now" is 2026-12-20 12:00 UTC: the fold line is 2026-12-13 00:00, the retention start 2026-11-01.
    now = Date::fromTimeIntervalSince1970(1797768000);
    const int64_t nowHour = 1797768000 / 3600;
    // Taking off 12 hours leads from noon back to midnight, and 7 days more to the fold line, hour
    // 499,200.
    const int64_t foldLine = (1797768000 - 12 * 3600 - 7 * 86400) / 3600;
    std::vector<TrafficRow> rows;
    // 50 hours: the 48 before the line fill two whole days and fold into two day records, while
    // the line's own hour and the next one stay hourly.
    for (int64_t h = foldLine - 48; h < foldLine + 2; ++h) rows.push_back(row(h, attribution("a"), 1, 2));
    rows.push_back(row(nowHour - 80 * 24, attribution("old"), 100, 0));  // before the retention start
    take(epochA, {batch(1, rows, {hostRow(nowHour - 80 * 24, "old", "x.test", 1), hostRow(nowHour, "a", "y.test", 1)})});
    // Taken before compaction, because the old row's upload of 100 is pruned there. Upload goes
    // from 150 to 50; download stays at 100, as the old row had none.
    TrafficCounts before = total();
    store.compact(now, utc);
    auto context = container.makeContext();
    EXPECT_EQ(context->fetchCount(FetchDescriptor(TrafficSchemaV1::countRecord, Predicate::equal("isDay", true))), 2);
    EXPECT_EQ(context->fetchCount(FetchDescriptor(TrafficSchemaV1::countRecord, Predicate::equal("isDay", false))), 2);
    EXPECT_EQ(context->fetchCount(FetchDescriptor(TrafficSchemaV1::hostRecord)), 1);
    TrafficCounts after = total();
    EXPECT_EQ(after.up, before.up - 100);
    EXPECT_EQ(after.down, before.down);
    auto collection = context->fetch(FetchDescriptor(TrafficSchemaV1::collectionRecord)).front();
    EXPECT_EQ(std::get<Date>(collection->value("lastCompactedAt")), now);
    // Folding again changes nothing.
    store.compact(now, utc);
    EXPECT_EQ(total(), after);
}

TEST_F(TrafficStoreFixture, CompactionWorksInChunksOfAThousand) {
    now = Date::fromTimeIntervalSince1970(1797768000);
    std::vector<TrafficRow> rows;
    const int64_t start = (1797768000 - 20 * 86400) / 3600;
    // i % 100 picks the hour and i / 100 the app, so no two rows share a record and 2,500 hour
    // records await folding, more than two full chunks. The last hour, 498,999, is still before
    // the fold line at 499,200.
    for (int i = 0; i < 2500; ++i) rows.push_back(row(start + i % 100, attribution("app" + std::to_string(i / 100)), 1, 0));
    take(epochA, {batch(1, rows)});
    store.compact(now, utc);
    auto context = container.makeContext();
    // A compaction that ended after its first chunk would leave hour records behind.
    EXPECT_EQ(context->fetchCount(FetchDescriptor(TrafficSchemaV1::countRecord, Predicate::equal("isDay", false))), 0);
    EXPECT_EQ(total().up, 2500u);
}

TEST_F(TrafficStoreFixture, QueriesGroupByEveryDimension) {
    // The rows carry 1,100, 20 and 0 bytes, and the expected lists below follow that order. The
    // blocked one has connections only and must still get its row.
    std::vector<TrafficRow> rows = {row(baseHour, attribution("firefox"), 100, 1000),
                                    row(baseHour, attribution("curl", std::nullopt, TrafficOutcome::direct), 10, 10),
                                    row(baseHour, attribution("helper", std::nullopt, TrafficOutcome::blocked), 0, 0, 3)};
    // The parent takes the place of the process in the app dimension, so firefox is listed there
    // as "browser".
    rows[0].attribution.parentProcess = "browser";
    rows[0].attribution.configurationID = configC;
    rows[2].attribution.ruleKind = TrafficRuleKind::discoveryFallback;
    take(epochA, {batch(1, rows, {hostRow(baseHour, "firefox", "a.b.example.test", 7)})},
         {{ruleR, TrafficSubject::Kind::rule, "Browsers", std::nullopt}, {proxyP, TrafficSubject::Kind::proxy, "Tokyo", std::nullopt}});
    DateInterval day{hourStart(baseHour), hourStart(baseHour + 24)};
    struct Case {
        TrafficDimension dimension;
        std::optional<UUID> configuration;
        std::vector<std::pair<std::string, std::string>> rows;  // key, kind in order
    };
    const std::vector<Case> cases = {
        {TrafficDimension::rule, std::nullopt, {{ruleR.uuidString(), "rule"}, {"default", "default"}, {"discovery", "discovery"}}},
        {TrafficDimension::proxy, std::nullopt, {{proxyP.uuidString(), "proxy"}, {"direct", "outcome"}, {"blocked", "outcome"}}},
        {TrafficDimension::app, std::nullopt, {{"browser", "app"}, {"curl", "app"}, {"helper", "app"}}},
        {TrafficDimension::outcome, std::nullopt, {{"proxied", "outcome"}, {"direct", "outcome"}, {"blocked", "outcome"}}},
        {TrafficDimension::outcome, configC, {{"proxied", "outcome"}}},
        {TrafficDimension::host, configC, {{"example.test", "domain"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.dimension)));
        // The series is built from the count records even for hosts: the first hour shows 100 + 10
        // = 110, or 100 for configC, and not the 7 of the host row.
        auto report = store.report({day, c.dimension, c.configuration, TrafficQuery::Series{TrafficSeriesStep::hour, utc}});
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& r : report.rows) got.emplace_back(r.key, r.kind);
        // Comparing vectors checks the order of the rows as well as their keys and kinds.
        EXPECT_EQ(got, c.rows);
        EXPECT_EQ(report.series.size(), 24u);
        // The host dimension's configuration narrows only the series.
        EXPECT_EQ(report.series.front().up, c.configuration ? 100u : 110u);
    }
    auto rule = store.report({day, TrafficDimension::rule}).rows.front();
    EXPECT_EQ(rule.name, "Browsers");
    ASSERT_EQ(rule.children.size(), 1u);
    EXPECT_EQ(rule.children.front().key, "firefox");
    // A proxy row whose only child is itself shows no children.
    EXPECT_TRUE(store.report({day, TrafficDimension::proxy}).rows.front().children.empty());
}

// groupG is both in the path and the target, yet receives the 5 bytes once. The exit is a node, so
// its traffic is credited to the subscription named as its parent and the node gets no entry.
TEST_F(TrafficStoreFixture, TotalsReachGroupsTargetAndTheNodesSubscriptionOnce) {
    TrafficAttribution a = attribution("firefox");
    a.groupPath = {groupG};
    a.targetID = groupG;
    a.exitID = nodeN;
    take(epochA, {batch(1, {row(baseHour, a, 5, 5)})}, {{nodeN, TrafficSubject::Kind::node, "N", subS}});
    auto totals = store.totals(hourStart(baseHour), hourStart(baseHour + 1));
    EXPECT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals.at(groupG), (TrafficCounts{5, 5, 1}));
    EXPECT_EQ(totals.at(subS), (TrafficCounts{5, 5, 1}));
    EXPECT_FALSE(totals.contains(nodeN));
}

TEST_F(TrafficStoreFixture, DamagedValuesReadLeniently) {
    take(epochA, {batch(1, {row(baseHour, attribution("a"), 1, 1)})});
    // The values are damaged in a context beside the store's and saved, as ingest() would not
    // write such values itself.
    auto context = container.makeContext();
    auto record = context->fetch(FetchDescriptor(TrafficSchemaV1::countRecord)).front();
    record->setValue("up", int64_t{-5});
    record->setValue("outcome", std::string("sideways"));
    record->setValue("groupPath", std::string(groupG.uuidString() + ",,junk," + proxyP.uuidString()));
    auto collection = context->fetch(FetchDescriptor(TrafficSchemaV1::collectionRecord)).front();
    collection->setValue("seq", int64_t{-1});
    context->save();
    // A second store on the same container starts without anything the first one had read before
    // the damage.
    TrafficStoreCore fresh(container, rules);
    // An unknown outcome reads as direct, although the record still names a target and an exit.
    EXPECT_EQ(fresh.report({{hourStart(0), hourStart(baseHour + 1)}, TrafficDimension::outcome}).rows.front().key, "direct");
    // A negative counter reads as zero, so it cannot lower a sum.
    EXPECT_EQ(fresh.report({{hourStart(0), hourStart(baseHour + 1)}, TrafficDimension::rule}).total.up, 0u);
    EXPECT_EQ(fresh.cursor()->seq, 0u);
    // The empty piece and "junk" are dropped from the path, and the valid IDs keep their order.
    EXPECT_EQ(recordAttribution(*fresh.periodRecords(hourStart(0), hourStart(baseHour + 1), std::nullopt).front()).groupPath,
              (std::vector<UUID>{groupG, proxyP}));
}

// The per-app count of host records is kept between replies; changes that were dropped unsaved must
// not count towards the cap, nor records deleted since.
TEST_F(TrafficStoreFixture, TheHostCapCountsOnlyWhatWasSaved) {
    std::vector<TrafficHostRow> hosts;
    for (int i = 0; i < 199; ++i) hosts.push_back(hostRow(baseHour, "firefox", "www.site" + std::to_string(i) + ".test", 1));
    take(epochA, {batch(1, {}, hosts)});
    // Ingested directly because take() would save. lost.example would have been the 200th record.
    store.ingest(TrafficCollection{epochA, {batch(2, {}, {hostRow(baseHour, "firefox", "lost.example", 1)})}, false}, utc, now, {});
    store.discardContext();
    // Batch 2 is accepted again, so discarding took the cursor back as well. kept.example becomes
    // the 200th record and late.example folds into "(other)"; had lost.example still counted, both
    // would have folded and 200 records would be left.
    take(epochA, {batch(2, {}, {hostRow(baseHour, "firefox", "kept.example", 1), hostRow(baseHour, "firefox", "late.example", 1)})});
    EXPECT_EQ(count(TrafficSchemaV1::hostRecord), 201); // 199, kept.example, then "(other)"

    store.deleteAll();
    // With the 200 deleted records still counted, this domain would end up in "(other)".
    take(epochA, {batch(3, {}, {hostRow(baseHour, "firefox", "after.example", 1)})});
    auto report = store.report({{hourStart(baseHour), hourStart(baseHour + 24)}, TrafficDimension::host});
    ASSERT_EQ(report.rows.size(), 1u);
    EXPECT_EQ(report.rows.front().key, "after.example");
}

// Traffic, dropped sums and subjects go, but the cursor stays at batch 3. Without it, a repeated
// reply would count as new and bring deleted traffic back.
TEST_F(TrafficStoreFixture, DeleteAllKeepsTheCursorAndLastCollection) {
    take(epochA, {batch(3, {row(baseHour, attribution("a"), 1, 1)}, {hostRow(baseHour, "a", "x.test", 1)}, TrafficDropped{1, 1, baseHour})},
         {{ruleR, TrafficSubject::Kind::rule, "R", std::nullopt}});
    store.deleteAll();
    auto report = store.report({{hourStart(0), hourStart(baseHour + 1)}, TrafficDimension::rule});
    EXPECT_EQ(report.total, TrafficCounts{});
    EXPECT_FALSE(report.dropped.has_value());
    EXPECT_EQ(report.lastCollectedAt, now);
    EXPECT_EQ(store.cursor(), (TrafficCursor{epochA, 3}));
    EXPECT_TRUE(store.subjects().empty());
}

TEST_F(TrafficStoreFixture, AnEmptyStoreAnswersNothing) {
    auto report = store.report({{hourStart(baseHour), hourStart(baseHour + 2)}, TrafficDimension::rule,
                                std::nullopt, TrafficQuery::Series{TrafficSeriesStep::hour, utc}});
    EXPECT_EQ(report.total, TrafficCounts{});
    EXPECT_TRUE(report.rows.empty());
    // The series has a point for each hour of the range even when nothing was recorded.
    EXPECT_EQ(report.series.size(), 2u);
    EXPECT_FALSE(report.lastCollectedAt);
    EXPECT_FALSE(store.cursor());
    EXPECT_TRUE(store.totals(hourStart(0), hourStart(baseHour + 2)).empty());
}

// At the app's exit the store and its container go while a compaction's first read still waits on the
// store's queue: that read runs afterwards on what the store kept.
TEST(TrafficStoreQueue, WorkStillQueuedWhenTheStoreAndItsContainerGoRunsOnWhatTheStoreKept) {
    asio::io_context storeThreadContext;
    // Keeps run() from returning whenever the queue is empty, so the store's thread lasts until
    // the guard is reset.
    auto keepRunning = asio::make_work_guard(storeThreadContext);
    std::thread storeThread([&] { storeThreadContext.run(); });
    // No thread runs this context; its work advances only when the test polls it.
    asio::io_context caller;
    auto container = std::make_shared<ModelContainer>(TrafficMigrationPlan::plan(), ModelConfiguration::inMemory());
    auto store = std::make_unique<TrafficStore>(container, PublicSuffixRules::none(), storeThreadContext.get_executor());
    // The queue is held until both have gone, so the read can only run after.
    std::promise<void> release;
    // The wait is limited, so a test that ends early does not block the store's thread forever.
    std::shared_future<void> released = release.get_future().share();
    store->queue().async([released] { released.wait_for(testsupport::eventuallyLimit); });
    std::atomic<bool> answered = false;
    // Starts with a value, so that finding it empty at the end shows the read's answer was
    // written.
    std::optional<Date> lastCompacted = Date{1};
    platform::runtime::Task<void>::spawn(caller.get_executor(), [&, opened = store.get()]() -> asio::awaitable<void> {
        lastCompacted = co_await opened->lastCompactedAt();
        answered = true;
    });
    // Runs the coroutine up to its wait, which puts the read on the held queue. This has to happen
    // before the store goes, because the coroutine reaches it through a plain pointer.
    caller.poll();
    std::atomic<bool> readRan = false;
    // Queued behind the read, so once it has run the queue has got past the read.
    store->queue().async([&readRan] { readRan = true; });
    store.reset();
    container.reset();
    // Released only after both resets; earlier, the read could finish while the store still exists
    // and the test would show nothing.
    release.set_value();
    EXPECT_TRUE(testsupport::eventually([&] { return readRan.load(); }));
    EXPECT_TRUE(testsupport::eventually([&] {
        // A context that has run out of work counts as stopped, and poll() does nothing until it
        // is restarted.
        caller.restart();
        caller.poll();
        return answered.load();
    }));
    // Nothing was ever compacted, so the read answers with no date.
    EXPECT_FALSE(lastCompacted);
    // Without the guard run() can return; join() would otherwise wait forever.
    keepRunning.reset();
    storeThread.join();
}

} // namespace
} // namespace muvelo
