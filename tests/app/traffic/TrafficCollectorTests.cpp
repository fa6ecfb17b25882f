// The collector against a fake extension, on a virtual-time executor: nothing here sleeps for real.
#include "app/traffic/TrafficCollector.h"
#include "app/traffic/TrafficSchema.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/store/ModelConfiguration.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace muvelo {
namespace {

using platform::log::testing::LogCapture;
using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::Task;
using platform::runtime::sleepFor;
using platform::runtime::testing::VirtualTimeExecutor;
using Kind = TrafficCollector::Outcome::Kind;

const UUID epoch = *UUID::fromString("AAAAAAAA-0000-0000-0000-000000000001");
const UUID rule = *UUID::fromString("11111111-1111-1111-1111-111111111111");
constexpr int64_t hour = 499248;

struct FakeExtension {
    bool running = true;
    std::optional<int64_t> version = 1;
    int fetches = 0;
    int morePasses = 0;          // replies with hasMore before a last one
    std::optional<int> failOnFetch;
    double fetchSeconds = 0;     // virtual time each fetch takes
    std::vector<std::optional<TrafficCursor>> cursors;
    std::vector<bool> beforeStopFlags;
    std::vector<std::set<UUID>> subjectAsks;
    std::vector<std::string> activities;
};

struct TrafficCollectorFixture : ::testing::Test {
    VirtualTimeExecutor vt;
    MainActor actor{vt.executor(), vt.clock()};
    FakeExtension fake;
    PublicSuffixRules rules = PublicSuffixRules::none();
    Date now = Date::fromTimeIntervalSince1970(static_cast<double>(hour) * 3600 + 600);
    std::unique_ptr<TrafficCollector> collector;

    struct Extension final : TrafficCollector::Extension {
        TrafficCollectorFixture& f;
        explicit Extension(TrafficCollectorFixture& fixture) : f(fixture) {}
        bool isRunning() const override { return f.fake.running; }
        std::optional<int64_t> trafficVersion() const override { return f.fake.version; }
        asio::awaitable<TrafficCollection> fetch(std::optional<TrafficCursor> cursor, bool beforeStop) override {
            FakeExtension& fake = f.fake;
            int index = fake.fetches++;
            fake.cursors.push_back(cursor);
            fake.beforeStopFlags.push_back(beforeStop);
            if (fake.fetchSeconds > 0) co_await sleepFor(Seconds(fake.fetchSeconds), ClockKind::continuous, f.vt.clock());
            if (fake.failOnFetch && *fake.failOnFetch == index) throw std::runtime_error("the extension went away");
            TrafficAttribution a;
            a.process = "curl";
            a.ruleID = rule;
            TrafficBatch batch{static_cast<uint64_t>(index + 1), {TrafficRow{hour, a, {10, 20, 1}}}, {}, std::nullopt};
            co_return TrafficCollection{epoch, {batch}, index < fake.morePasses};
        }
        asio::awaitable<TrafficLive> live() override { co_return TrafficLive{}; }
    };

    struct Surroundings final : TrafficCollector::Surroundings {
        TrafficCollectorFixture& f;
        explicit Surroundings(TrafficCollectorFixture& fixture) : f(fixture) {}
        std::vector<TrafficSubject> subjects(const std::set<UUID>& ids) override {
            f.fake.subjectAsks.push_back(ids);
            return {{rule, TrafficSubject::Kind::rule, "curl rule", std::nullopt}};
        }
        Date now() override { return f.now; }
        TrafficCalendar calendar() override { return TrafficCalendar("UTC"); }
        bool collectsOnPoll() const override { return true; }
        void recordActivity(const std::string& title, const std::string& details, Date) override {
            f.fake.activities.push_back(title + ": " + details);
        }
    };

    Extension extension{*this};
    Surroundings surroundings{*this};

    void SetUp() override {
        collector = std::make_unique<TrafficCollector>(extension, surroundings, actor, rules, vt.executor());
    }

    void attach() {
        collector->attach(std::make_shared<platform::store::ModelContainer>(TrafficMigrationPlan::plan(),
                                                                           platform::store::ModelConfiguration::inMemory()));
    }

    template <class F>
    void run(F body) {
        bool done = false;
        Task<void>::spawn(actor.executor(), [&]() -> asio::awaitable<void> {
            co_await body();
            done = true;
        });
        vt.runUntilIdle();
        ASSERT_TRUE(done);
    }

    TrafficReport everything() {
        TrafficReport got;
        run([&]() -> asio::awaitable<void> {
            got = co_await collector->report({{Date{0}, now.addingTimeInterval(86400)}, TrafficDimension::rule});
        });
        return got;
    }
};

TEST_F(TrafficCollectorFixture, CallsDuringACollectionJoinIt) {
    attach();
    fake.fetchSeconds = 1;
    std::vector<TrafficCollector::Outcome> outcomes;
    for (int i = 0; i < 2; ++i) {
        Task<void>::spawn(actor.executor(), [&]() -> asio::awaitable<void> { outcomes.push_back(co_await collector->collect()); });
    }
    vt.runUntilIdle();
    vt.advance(Seconds(2));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0], (TrafficCollector::Outcome{Kind::collected, 1}));
    EXPECT_EQ(outcomes[1], outcomes[0]);
    EXPECT_EQ(fake.fetches, 1);
    EXPECT_EQ(everything().total.up, 10u);
    EXPECT_EQ(everything().rows.front().name, "curl rule");
    EXPECT_EQ(fake.subjectAsks, (std::vector<std::set<UUID>>{{rule}}));
}

TEST_F(TrafficCollectorFixture, ABacklogIsDrainedInAtMostFortyPassesWithTheMovingCursor) {
    attach();
    fake.morePasses = 100;
    TrafficCollector::Outcome outcome;
    run([&]() -> asio::awaitable<void> { outcome = co_await collector->collect(); });
    EXPECT_EQ(outcome, (TrafficCollector::Outcome{Kind::collected, 40}));
    EXPECT_EQ(fake.fetches, 40);
    EXPECT_FALSE(fake.cursors.front().has_value());
    EXPECT_EQ(fake.cursors.back(), (TrafficCursor{epoch, 39}));
    EXPECT_EQ(everything().total.up, 400u);
}

TEST_F(TrafficCollectorFixture, OutcomesWithoutAStoreOrAnExtension) {
    struct Case {
        const char* name;
        bool attached;
        bool running;
        std::optional<int64_t> version;
        TrafficCollector::Outcome outcome;
    };
    const Case cases[] = {
        {"not running", true, false, 1, {Kind::notRunning}},
        {"no traffic version", true, true, std::nullopt, {Kind::unsupported}},
        {"no store", false, true, 1, {Kind::failed, 0, "The traffic store is not open"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake = {};
        if (c.attached) attach();
        fake.running = c.running;
        fake.version = c.version;
        TrafficCollector::Outcome outcome;
        run([&]() -> asio::awaitable<void> { outcome = co_await collector->collect(); });
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(fake.fetches, 0);
    }
}

TEST_F(TrafficCollectorFixture, AFailedFetchKeepsEarlierPassesAndIsLogged) {
    attach();
    fake.morePasses = 5;
    fake.failOnFetch = 2;
    LogCapture capture;
    TrafficCollector::Outcome outcome;
    run([&]() -> asio::awaitable<void> { outcome = co_await collector->collect(); });
    EXPECT_EQ(outcome, (TrafficCollector::Outcome{Kind::failed, 0, "the extension went away"}));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Traffic collection failed: the extension went away"});
    EXPECT_EQ(everything().total.up, 20u);
}

TEST_F(TrafficCollectorFixture, AFailedSaveRollsBackAndDropsTheContext) {
    auto container = std::make_shared<platform::store::ModelContainer>(TrafficMigrationPlan::plan(),
                                                                      platform::store::ModelConfiguration::inMemory());
    collector->attach(container);
    // A record that holds the identity of the first reply's count record under another key: the
    // ingest does not find it by key, makes its own, and the save refuses the second identity.
    TrafficAttribution a;
    a.process = "curl";
    a.ruleID = rule;
    std::string key = countRecordKey(Date::fromTimeIntervalSince1970(static_cast<double>(hour) * 3600), false, a);
    auto other = container->makeContext();
    auto clash = other->insert(TrafficSchemaV1::countRecord, keyedRecordID(key));
    for (const char* text : {"key", "ruleKind", "process", "outcome", "groupPath"}) clash->setValue(text, std::string("x"));
    clash->setValue("periodStart", Date{0});
    clash->setValue("isDay", false);
    for (const char* counter : {"up", "down", "connections"}) clash->setValue(counter, int64_t{0});
    other->save();
    LogCapture capture;
    TrafficCollector::Outcome outcome;
    run([&]() -> asio::awaitable<void> { outcome = co_await collector->collect(); });
    EXPECT_EQ(outcome.kind, Kind::failed);
    ASSERT_EQ(capture.texts().size(), 1u);
    EXPECT_EQ(capture.texts()[0].rfind("Traffic collection failed: ", 0), 0u) << capture.texts()[0];
    // Nothing of the reply was kept, the cursor did not move, and the store answers from a fresh context.
    std::optional<TrafficCursor> cursor = TrafficCursor{};
    run([&]() -> asio::awaitable<void> { cursor = co_await collector->store()->cursor(); });
    EXPECT_FALSE(cursor.has_value());
    EXPECT_EQ(everything().total.up, 0u);
    EXPECT_TRUE(everything().rows.size() == 1 && everything().rows[0].key == "default");
}

TEST_F(TrafficCollectorFixture, CompactionIsDueAfterADay) {
    attach();
    std::optional<Date> compacted;
    auto lastCompacted = [&]() -> asio::awaitable<void> { compacted = co_await collector->store()->lastCompactedAt(); };
    run([&]() -> asio::awaitable<void> { co_await collector->collect(); });
    run(lastCompacted);
    EXPECT_EQ(compacted, now);
    const Date first = now;
    now = first.addingTimeInterval(86399);
    run([&]() -> asio::awaitable<void> { co_await collector->compactIfDue(); });
    run(lastCompacted);
    EXPECT_EQ(compacted, first);
    now = first.addingTimeInterval(86400);
    run([&]() -> asio::awaitable<void> { co_await collector->compactIfDue(); });
    run(lastCompacted);
    EXPECT_EQ(compacted, now);
}

TEST_F(TrafficCollectorFixture, TheCollectionBeforeAStopRunsWhileStoppingWithinItsDeadline) {
    attach();
    fake.running = false;  // stopping: no stats
    fake.version = std::nullopt;
    LogCapture capture;
    bool ended = false;
    Task<void>::spawn(actor.executor(), [&]() -> asio::awaitable<void> {
        co_await collector->collectBeforeStop();
        ended = true;
    });
    vt.runUntilIdle();
    EXPECT_TRUE(ended);
    EXPECT_EQ(fake.beforeStopFlags, std::vector<bool>{true});
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_EQ(everything().total.up, 10u);

    // A slow one: the stop goes on at the deadline.
    fake.fetchSeconds = 3;
    ended = false;
    Task<void>::spawn(actor.executor(), [&]() -> asio::awaitable<void> {
        co_await collector->collectBeforeStop();
        ended = true;
    });
    vt.runUntilIdle();
    vt.advance(Seconds(1.9));
    EXPECT_FALSE(ended);
    vt.advance(Seconds(0.2));
    EXPECT_TRUE(ended);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{
                                   "Traffic: the collection before the stop did not finish within 2 s — the extension keeps its counts"});
    vt.advance(Seconds(2));  // the late collection still ends and is kept
    EXPECT_EQ(everything().total.up, 20u);
}

TEST_F(TrafficCollectorFixture, ClearNeedsAStoreAndRecordsItsActivity) {
    std::string failure;
    run([&]() -> asio::awaitable<void> {
        try {
            co_await collector->clearAll(TrafficCollector::clearedDetails);
        } catch (const TrafficCollectorError& e) {
            failure = e.description();
        }
    });
    EXPECT_EQ(failure, "The traffic store is not open");
    EXPECT_TRUE(fake.activities.empty());
    attach();
    run([&]() -> asio::awaitable<void> { co_await collector->collect(); });
    run([&]() -> asio::awaitable<void> { co_await collector->clearAll(std::string(TrafficCollector::clearedDetails) + ", via CLI"); });
    EXPECT_EQ(fake.activities, std::vector<std::string>{
                                   "Traffic Statistics Cleared: Every traffic statistic on this computer was deleted, via CLI"});
    EXPECT_EQ(everything().total.up, 0u);
}

} // namespace
} // namespace muvelo
