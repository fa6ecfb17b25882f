// The ledger's sealing into numbered batches, their hand-over by cursor, the compaction of batches the
// app has not fetched, the seal timer, and live readings, all on injected clocks.

#include "platform/runtime/testing/ManualClock.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficLedger.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

// Hours are counted from 1970, the same numbering as the hour field of rows and host rows, so
// tests can subtract this value to get small relative hours.
constexpr std::int64_t kHour = 500'000;

// The extra 1800 seconds put the date in the middle of its hour, away from the edges where
// rounding could pick a neighbour.
Date atHour(std::int64_t hour) { return Date::fromTimeIntervalSince1970(static_cast<double>(hour) * 3600 + 1800); }

// Rows of one hour with equal attributions merge, so the process name decides whether two
// recordings share a row or get one each.
TrafficAttribution appAttribution(const std::string& process, TrafficOutcome outcome = TrafficOutcome::direct,
                                  std::optional<UUID> exit = std::nullopt) {
    TrafficAttribution attribution;
    attribution.process = process;
    attribution.outcome = outcome;
    attribution.exitID = exit;
    return attribution;
}

// A ledger without a timer whose hour the test moves.
struct Book {
    // The ledger's date callback captures this Book and reads its current hour on each call, so a
    // Book must stay where it was built: a copied or moved one would leave the callback pointing
    // at the old object.
    explicit Book(TrafficLedger::Limits limits = {}) : ledger([this] { return now; }, limits, false) {}

    // `count` rows of one connection each, and as many host rows when `hosts` is set, in the current hour.
    void connections(int count, bool hosts = false, const std::string& prefix = "p") {
        for (int i = 0; i < count; ++i) {
            // The counter runs on across calls, so a later call gets new names and its rows do not
            // merge into earlier ones.
            const std::string name = prefix + std::to_string(next++);
            ledger.recordConnection(appAttribution(name), hosts ? std::optional<std::string>(name + ".example") : std::nullopt);
        }
    }

    std::vector<std::size_t> batchSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& batch : ledger.batches()) sizes.push_back(batch.rows.size() + batch.hosts.size());
        return sizes;
    }

    // Declared before the ledger, and so initialised before it, because the ledger's callback
    // reads it.
    Date now = atHour(kHour);
    int next = 0;
    TrafficLedger ledger;
};

std::vector<std::uint64_t> seqs(const std::vector<TrafficBatch>& batches) {
    std::vector<std::uint64_t> out;
    for (const auto& batch : batches) out.push_back(batch.seq);
    return out;
}

// Rows and host rows count alike as items, which is the measure that the batch and reply limits
// use.
std::vector<std::size_t> sizes(const std::vector<TrafficBatch>& batches) {
    std::vector<std::size_t> out;
    for (const auto& batch : batches) out.push_back(batch.rows.size() + batch.hosts.size());
    return out;
}

TEST(TrafficLedgerSeal, RowsFillBatchesFirstAndHostRowsFollow) {
    Book book;
    // The 1199 rows and the one merged "hosted" row make 1200, which split into 500, 500 and 200.
    // The last batch has 300 places left, just enough for the 300 host rows.
    book.connections(1199);
    // 300 host rows from flows whose rows merge into one: 1200 rows in all.
    for (int i = 0; i < 300; ++i) {
        book.ledger.recordConnection(appAttribution("hosted"), "h" + std::to_string(i) + ".example");
    }
    book.ledger.seal();
    const auto batches = book.ledger.batches();
    ASSERT_EQ(seqs(batches), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(batches[0].rows.size(), 500u);
    EXPECT_EQ(batches[1].rows.size(), 500u);
    EXPECT_EQ(batches[2].rows.size(), 200u);
    EXPECT_EQ(batches[2].hosts.size(), 300u);
    EXPECT_TRUE(batches[0].hosts.empty());
    // These two lists show what is counted but not yet sealed, so they are empty right after a
    // seal.
    EXPECT_TRUE(book.ledger.rows().empty() && book.ledger.hostRows().empty()) << "a seal takes everything";

    book.ledger.seal();
    EXPECT_EQ(book.ledger.batches().size(), 3u) << "nothing new: no batch";
}

TEST(TrafficLedgerSeal, CollectHandsOutWholeBatchesUntilACursorOfTheEpochAcknowledgesThem) {
    Book book;
    const UUID epoch = book.ledger.epoch();
    EXPECT_TRUE(book.ledger.collect(std::nullopt).batches.empty()) << "nothing counted";
    EXPECT_FALSE(book.ledger.collect(std::nullopt).hasMore);

    // One seal per size gives batches 1, 2 and 3 with 500, 300 and 200 items. With 500 items to a
    // reply, batch 1 fills one alone, while 2 and 3 together fit exactly.
    for (int size : {500, 300, 200}) {
        book.connections(size);
        book.ledger.seal();
    }
    struct Step {
        std::string name;
        std::optional<TrafficCursor> cursor;
        std::vector<std::uint64_t> reply;
        bool hasMore;
    };
    // The steps run in order on one ledger, so an acknowledgement lasts into the later steps.
    // Batches stay until acknowledged, which lets an app that lost a reply repeat its cursor and
    // get the same batches again.
    const std::vector<Step> steps{
        {"no cursor", std::nullopt, {1}, true},
        {"a cursor of another epoch acknowledges nothing", TrafficCursor{UUID::random(), 3}, {1}, true},
        {"seq 0 acknowledges nothing", TrafficCursor{epoch, 0}, {1}, true},
        {"acknowledging the first", TrafficCursor{epoch, 1}, {2, 3}, false},
        {"repeating the cursor hands the same again", TrafficCursor{epoch, 1}, {2, 3}, false},
        {"beyond the last", TrafficCursor{epoch, 99}, {}, false},
    };
    for (const auto& step : steps) {
        const auto reply = book.ledger.collect(step.cursor);
        EXPECT_EQ(reply.epoch, epoch) << step.name;
        EXPECT_EQ(seqs(reply.batches), step.reply) << step.name;
        EXPECT_EQ(reply.hasMore, step.hasMore) << step.name;
    }

    // 100, 450, 50: the second would pass 500 items, so the first reply holds one batch.
    Book other;
    // 100 + 450 = 550 is over the limit, and a batch is not split to fill a reply. Once the first
    // is acknowledged, 450 + 50 = 500 fits.
    for (int size : {100, 450, 50}) {
        other.connections(size);
        other.ledger.seal();
    }
    auto reply = other.ledger.collect(std::nullopt);
    EXPECT_EQ(sizes(reply.batches), (std::vector<std::size_t>{100}));
    EXPECT_TRUE(reply.hasMore);
    reply = other.ledger.collect(TrafficCursor{other.ledger.epoch(), 1});
    EXPECT_EQ(sizes(reply.batches), (std::vector<std::size_t>{450, 50}));
    EXPECT_FALSE(reply.hasMore);
}

TEST(TrafficLedgerSeal, CollectSealsWhatMetersHoldAndATcpFlowCountsWithoutBytes) {
    Book book;
    // The boolean tells TCP from UDP: a TCP flow counts its connection even without bytes, a UDP
    // flow only once bytes pass.
    auto tcp = std::make_shared<FlowTrafficMeter>(appAttribution("tcp"), std::nullopt, true, book.ledger);
    auto udp = std::make_shared<FlowTrafficMeter>(appAttribution("udp"), std::nullopt, false, book.ledger);
    // Registration lets the ledger reach bytes that still sit in a running meter; neither flow is
    // finished in this test, yet collect finds their counts.
    book.ledger.registerMeter(tcp);
    book.ledger.registerMeter(udp);
    auto reply = book.ledger.collect(std::nullopt);
    ASSERT_EQ(reply.batches.size(), 1u);
    ASSERT_EQ(reply.batches[0].rows.size(), 1u) << "a quiet UDP flow counts nothing";
    EXPECT_EQ(reply.batches[0].rows[0].attribution.process, "tcp");
    // The counts are bytes up, bytes down and connections, in that order.
    EXPECT_EQ(reply.batches[0].rows[0].counts, (TrafficCounts{0, 0, 1}));

    tcp->addUp(10);
    udp->addDown(7);
    // Acknowledging batch 1 removes it, so the reply holds only what was counted since. Each seal
    // takes the difference, which is why the TCP row now has 10 bytes but no second connection.
    reply = book.ledger.collect(TrafficCursor{book.ledger.epoch(), 1});
    ASSERT_EQ(reply.batches.size(), 1u);
    std::map<std::string, TrafficCounts> byProcess;
    for (const auto& row : reply.batches[0].rows) byProcess[row.attribution.process] = row.counts;
    EXPECT_EQ(byProcess["tcp"], (TrafficCounts{10, 0, 0})) << "its connection was counted already";
    EXPECT_EQ(byProcess["udp"], (TrafficCounts{0, 7, 1}));
}

TEST(TrafficLedgerSeal, CompactionMergesUnfetchedBatchesAndDropsWholeOldHours) {
    TrafficLedger::Limits limits;
    limits.itemsPerReply = 1;  // one item per batch
    limits.unsentBatches = 5;
    Book book(limits);
    // Each call seals at once, so it adds one batch for the row and, with a host, a second one for
    // the host row.
    auto connection = [&](const std::string& name, bool host) {
        book.ledger.recordConnection(appAttribution(name), host ? std::optional<std::string>(name + ".example") : std::nullopt);
        book.ledger.seal();
    };

    // Batch 1 is handed out and not acknowledged: never merged, pruned or renumbered.
    connection("sent", false);
    // Copied before the hand-over, to compare the whole batch after the compaction.
    const TrafficBatch sent = book.ledger.batches().front();
    EXPECT_EQ(seqs(book.ledger.collect(std::nullopt).batches), (std::vector<std::uint64_t>{1}));

    // Five unsent batches: within the limit, left alone.
    book.now = atHour(kHour - 337);
    connection("old", true);
    book.now = atHour(kHour - 336);
    connection("kept", true);
    book.now = atHour(kHour);
    // The unsent batches are now two for "old", two for "kept" and one for "now", which is 5 and
    // exactly at the limit. The handed-out batch 1 is not among them.
    connection("now", false);
    EXPECT_EQ(seqs(book.ledger.batches()), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));

    // A fourth: merged at once; hour H-337 is past the kept hours, H-336 is not.
    connection("now", false);
    const auto after = book.ledger.batches();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), sent);
    // Rows "kept" and "now", then the host row of "kept".
    EXPECT_EQ(seqs(after), (std::vector<std::uint64_t>{1, 2, 3, 4})) << "renumbered from the last one handed out";
    ASSERT_TRUE(after[1].dropped.has_value()) << "the first rebuilt batch carries the summary";
    // The summary names the oldest hour dropped. Its bytes are zero because recordConnection
    // counts a connection without traffic.
    EXPECT_EQ(after[1].dropped->sinceHour, kHour - 337);
    EXPECT_EQ(after[1].dropped->up, 0u);
    for (std::size_t i = 2; i < after.size(); ++i) EXPECT_FALSE(after[i].dropped) << i;
    std::map<std::string, TrafficCounts> rows;
    std::vector<std::string> hosts;
    // Starts at 1 to skip the batch already handed out, which the compaction leaves alone.
    for (std::size_t i = 1; i < after.size(); ++i) {
        for (const auto& row : after[i].rows) rows[row.attribution.process] = row.counts;
        for (const auto& host : after[i].hosts) hosts.push_back(host.host);
    }
    EXPECT_FALSE(rows.contains("old")) << "its hour was dropped";
    EXPECT_TRUE(rows.contains("kept"));
    // The two "now" connections were sealed into separate batches, so a count of 2 shows that
    // merging adds counts across batches.
    EXPECT_EQ(rows["now"].connections, 2u) << "rows of one hour and attribution merge";
    EXPECT_EQ(hosts, (std::vector<std::string>{"kept.example"})) << "host rows of a dropped hour go with it";
}

TEST(TrafficLedgerSeal, CompactionKeepsRowAndHostLimitsAndReportsOnlyDroppedRows) {
    struct Case {
        std::string name;
        std::size_t keptRows;
        std::size_t keptHostRows;
        // Hours (relative to H) whose rows, and host rows, survive.
        std::vector<std::int64_t> rowHours;
        std::vector<std::int64_t> hostHours;
        std::optional<std::int64_t> droppedSince;
    };
    // Three hours with two rows each make 6 rows. A limit of 4 drops hour -2 and its host rows; a
    // limit of 2 on the 6 host rows leaves those of hour 0 while all rows stay, so there is no
    // summary.
    const std::vector<Case> cases{
        {"within every limit", 100, 100, {-2, -1, 0}, {-2, -1, 0}, std::nullopt},
        {"too many rows: oldest hours go whole", 4, 100, {-1, 0}, {-1, 0}, -2},
        {"too many host rows: removed without report", 100, 2, {-2, -1, 0}, {0}, std::nullopt},
        {"everything dropped leaves a summary batch", 0, 100, {}, {}, -2},
    };
    for (const auto& c : cases) {
        TrafficLedger::Limits limits;
        limits.itemsPerReply = 1;
        // An hour brings two rows and two host rows, which at one item per batch are 4 batches,
        // over the limit of 3.
        limits.unsentBatches = 3;  // every seal here compacts
        limits.keptRows = c.keptRows;
        limits.keptHostRows = c.keptHostRows;
        Book book(limits);
        for (std::int64_t hour : {-2, -1, 0}) {
            book.now = atHour(kHour + hour);
            // Two rows of 10 bytes up each, and two host rows, per hour.
            for (int i = 0; i < 2; ++i) {
                auto meter = std::make_shared<FlowTrafficMeter>(appAttribution("p" + std::to_string(i)),
                                                                "h" + std::to_string(i), false, book.ledger);
                book.ledger.registerMeter(meter);
                meter->addUp(10);
                // Finishing moves the meter's bytes and its host into the ledger, so the seal
                // below finds them without a running flow.
                book.ledger.finish(*meter);
            }
            book.ledger.seal();
        }
        const auto batches = book.ledger.batches();
        // Sets fold the two rows of an hour into one entry and sort the hours, to match the
        // ascending lists of the cases.
        std::set<std::int64_t> rowHours;
        std::set<std::int64_t> hostHours;
        std::optional<TrafficDropped> dropped;
        for (const auto& batch : batches) {
            for (const auto& row : batch.rows) rowHours.insert(row.hour - kHour);
            for (const auto& host : batch.hosts) hostHours.insert(host.hour - kHour);
            if (batch.dropped) dropped = batch.dropped;
        }
        EXPECT_EQ(std::vector<std::int64_t>(rowHours.begin(), rowHours.end()), c.rowHours) << c.name;
        EXPECT_EQ(std::vector<std::int64_t>(hostHours.begin(), hostHours.end()), c.hostHours) << c.name;
        EXPECT_EQ(dropped.has_value(), c.droppedSince.has_value()) << c.name;
        if (dropped && c.droppedSince) {
            EXPECT_EQ(dropped->sinceHour, kHour + *c.droppedSince) << c.name;
            // Two meters of 10 bytes make 20 per dropped hour: one dropped hour gives 20, all
            // three give 60. Hours are sealed one after another, so the summary has to add up over
            // several compactions.
            EXPECT_EQ(dropped->up, 20u * (3 - c.rowHours.size())) << c.name;
        }
        // Even with every row gone a batch remains, since the summary needs one to reach the app.
        EXPECT_FALSE(batches.empty()) << c.name;
    }
}

TEST(TrafficLedgerSeal, RowsPastTheKeptLimitAreSealedAtOnce) {
    TrafficLedger::Limits limits;
    limits.keptRows = 10;
    Book book(limits);
    book.connections(10);
    EXPECT_EQ(book.ledger.rows().size(), 10u);
    EXPECT_TRUE(book.ledger.batches().empty());
    // The row that passes the limit is sealed along with the ten before it. All 11 stay in the
    // batch, because a single unsent batch does not start a compaction.
    book.connections(1);
    EXPECT_TRUE(book.ledger.rows().empty()) << "the eleventh row sealed them";
    EXPECT_EQ(book.batchSizes(), (std::vector<std::size_t>{11}));
}

TEST(TrafficLedgerSeal, TheFirstTrafficArmsOneTimedSeal) {
    platform::runtime::testing::ManualClock clock;
    Date now = atHour(kHour);
    // Two separate times are at work: the callback gives the date that picks the hour of a row,
    // and the manual clock drives only the timer. Advancing the clock therefore leaves all rows in
    // the same hour.
    TrafficLedger ledger([&] { return now; }, {}, true, clock);
    EXPECT_FALSE(ledger.sealArmed());

    ledger.recordConnection(appAttribution("a"), std::nullopt);
    EXPECT_TRUE(ledger.sealArmed());
    // The ledger reports itself armed at once, but its wake may reach the clock a little later, so
    // the test waits for it before advancing; an earlier advance would shift the deadline.
    ASSERT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() == 1; }));
    EXPECT_EQ(clock.timeUntilNextWake(), std::chrono::seconds(60));

    clock.advance(std::chrono::seconds(30));
    ledger.recordConnection(appAttribution("b"), std::nullopt);
    EXPECT_EQ(clock.pendingWakes(), 1u);
    EXPECT_EQ(clock.timeUntilNextWake(), std::chrono::seconds(30)) << "later traffic does not move the deadline";
    EXPECT_TRUE(ledger.batches().empty());

    clock.advance(std::chrono::seconds(30));
    // The timer's seal need not have run when advance returns, so the batches are read only after
    // the ledger is no longer armed.
    ASSERT_TRUE(testsupport::eventually([&] { return !ledger.sealArmed(); }));
    ASSERT_EQ(ledger.batches().size(), 1u);
    EXPECT_EQ(ledger.batches()[0].rows.size(), 2u);

    // A collect seals too, but leaves an armed timer to fire.
    ledger.recordConnection(appAttribution("c"), std::nullopt);
    ASSERT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() == 1; }));
    // The first batch was not acknowledged and comes again, together with the new one that holds
    // "c".
    EXPECT_EQ(ledger.collect(std::nullopt).batches.size(), 2u);
    EXPECT_TRUE(ledger.sealArmed());
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(testsupport::eventually([&] { return !ledger.sealArmed(); }));
    EXPECT_EQ(ledger.batches().size(), 2u) << "nothing new to seal";
}

TEST(TrafficLedgerLive, SumsRetiredAndRunningBytesByExitAndNeverGoDown) {
    Book book;
    const UUID proxy = UUID::random();
    auto proxied = std::make_shared<FlowTrafficMeter>(appAttribution("a", TrafficOutcome::proxied, proxy), std::nullopt,
                                                      true, book.ledger);
    auto direct = std::make_shared<FlowTrafficMeter>(appAttribution("b"), std::nullopt, false, book.ledger);
    // Without an attribution the flow has no exit, so it is left out of the active flows and adds
    // no entry to the exits.
    auto unattributed = std::make_shared<FlowTrafficMeter>(std::nullopt, std::nullopt, false, book.ledger);
    for (const auto& meter : {proxied, direct, unattributed}) book.ledger.registerMeter(meter);
    proxied->addUp(100);
    proxied->addDown(900);
    direct->addDown(5);
    // These bytes go in by another lane but end up in the same direct exit as the 5 bytes down,
    // giving that exit 1 up and 5 down.
    direct->addUp(1, TrafficLane::directInstead);

    auto reading = book.ledger.live();
    EXPECT_EQ(reading.epoch, book.ledger.epoch());
    EXPECT_EQ(reading.takenAt, book.now);
    EXPECT_EQ(reading.activeFlows, 2) << "only flows with an attribution";
    EXPECT_EQ(reading.up, 101u);
    EXPECT_EQ(reading.down, 905u);
    EXPECT_EQ(reading.exits, (std::vector<TrafficLiveExit>{{TrafficOutcome::proxied, proxy, 100, 900},
                                                           {TrafficOutcome::direct, std::nullopt, 1, 5}}));

    // Re-attribution and the flows' ends retire their bytes: the sums stay.
    proxied->reattribute(appAttribution("a2", TrafficOutcome::proxied, proxy));
    // The 100 bytes moved from the running meter to the retired sums. Counting them in both places
    // would give 201, in neither 1.
    EXPECT_EQ(book.ledger.live().up, 101u);
    book.ledger.finish(*proxied);
    book.ledger.finish(*direct);
    book.ledger.finish(*unattributed);
    reading = book.ledger.live();
    EXPECT_EQ(reading.activeFlows, 0);
    EXPECT_EQ(reading.up, 101u);
    EXPECT_EQ(reading.down, 905u);
    // With no flow running, the retired bytes alone make up the live sums.
    EXPECT_EQ(book.ledger.retired(), (TrafficLedger::Bytes{101, 905}));
    EXPECT_EQ(reading.exits.size(), 2u);
}

// Relays add from their own threads while the app collects and reads live sums: nothing is lost or
// counted twice, and the ledger-then-meter lock order holds (a wrong order deadlocks here).
TEST(TrafficLedgerLive, ConcurrentAddsCollectsAndReadingsAddUp) {
    Book book;
    constexpr int kThreads = 4;
    constexpr int kFlowsPerThread = 50;
    constexpr int kAddsPerFlow = 20;
    std::atomic<bool> done{false};
    std::uint64_t collectedUp = 0;
    std::optional<TrafficCursor> cursor;
    auto collect = [&] {
        const auto reply = book.ledger.collect(cursor);
        for (const auto& batch : reply.batches) {
            for (const auto& row : batch.rows) collectedUp += row.counts.up;
        }
        // The cursor moves only after the rows of a reply are added, and to its last batch, so the
        // next call acknowledges exactly what was counted. An empty reply keeps the old cursor.
        if (!reply.batches.empty()) cursor = TrafficCursor{reply.epoch, reply.batches.back().seq};
    };
    // The sum and the cursor are plain variables: this thread alone uses them while it runs, and
    // the main thread takes over only after joining it.
    std::thread reader([&] {
        std::uint64_t lastLive = 0;
        while (!done) {
            collect();
            const auto reading = book.ledger.live();
            EXPECT_GE(reading.up, lastLive) << "live sums never go down";
            lastLive = reading.up;
        }
    });
    std::vector<std::thread> relays;
    for (int t = 0; t < kThreads; ++t) {
        relays.emplace_back([&, t] {
            for (int f = 0; f < kFlowsPerThread; ++f) {
                auto meter = std::make_shared<FlowTrafficMeter>(appAttribution("t" + std::to_string(t)), std::nullopt,
                                                                false, book.ledger);
                book.ledger.registerMeter(meter);
                for (int a = 0; a < kAddsPerFlow; ++a) {
                    meter->addUp(1);
                    // The switch comes after the eleventh add, so each flow leaves 11 bytes under
                    // its first name and 9 under the second while collects may be under way.
                    if (a == kAddsPerFlow / 2) meter->reattribute(appAttribution("moved" + std::to_string(t)));
                }
                book.ledger.finish(*meter);
            }
        });
    }
    for (auto& relay : relays) relay.join();
    // Set after the relays have joined, so the reader keeps collecting as long as any of them
    // adds.
    done = true;
    reader.join();
    // One reply may not hold everything left over, so collecting goes on until the cursor stands
    // still, which means the last reply was empty.
    for (;;) {
        const auto before = cursor;
        collect();
        if (cursor == before) break;
    }
    // 4 threads with 50 flows of 20 one-byte adds make 4000 bytes; a lost add would give less, a
    // batch counted twice more.
    constexpr std::uint64_t total = std::uint64_t(kThreads) * kFlowsPerThread * kAddsPerFlow;
    EXPECT_EQ(collectedUp, total);
    EXPECT_EQ(book.ledger.live().up, total);
    EXPECT_EQ(book.ledger.live().activeFlows, 0);
}

} // namespace
} // namespace muvelo
