// The cadence coordinator and the two pollers of the extension in virtual time, over a channel that
// plays the extension's side: its statistics, and its event buffer, which keeps every event until a
// later request acknowledges it.
#include "app/activity/ActivityLogger.h"
#include "app/health/ExtensionEventSyncService.h"
#include "app/health/ExtensionSyncChannel.h"
#include "app/health/MatchCountSyncService.h"
#include "app/health/TunnelSyncCoordinator.h"
#include "app/shell/MainActor.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "tests/support/ActivityLogSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::testing::VirtualTimeExecutor;

// The extension as the pollers reach it: answers after `delay`, or fails while `failing`; with
// `losesReplies` it handles the request (the events acknowledged leave its buffer) but the reply never
// arrives, as when the request's time limit passes.
struct PlayedExtension final : ExtensionSyncChannel {
    VirtualTimeExecutor& vt;
    // A real event buffer, so what an acknowledgement removes and what stays pending is decided by
    // the extension's own code and not by a copy of it in the test.
    ExtensionEventLogger events;
    explicit PlayedExtension(VirtualTimeExecutor& vt) : vt(vt), events(ExtensionEventLogger::bufferSize, vt.executor()) {}

    bool running = true;
    // Fails before the request touches the buffer, unlike a lost reply, which fails after it.
    bool failing = false;
    bool losesReplies = false;
    // In virtual seconds. It keeps a request open for a moment, so a test has to move the clock
    // past it before it looks at the result.
    double delay = 0.1;
    StatsPayload stats;
    int statsRequests = 0;
    int eventRequests = 0;

    bool extensionRunning() const override { return running; }
    asio::awaitable<StatsPayload> fetchStats() override {
        // Counted when the request begins, so requests that go on to fail are included.
        ++statsRequests;
        co_await platform::runtime::sleepFor(Seconds(delay), platform::runtime::ClockKind::continuous, vt.clock());
        // The switch is read after the delay, so a change made while a request is open already
        // applies to that request.
        if (failing) throw Error("The extension did not answer in time");
        co_return stats;
    }
    asio::awaitable<std::vector<ExtensionEventDTO>> fetchExtensionEvents(std::vector<UUID> acknowledged) override {
        ++eventRequests;
        co_await platform::runtime::sleepFor(Seconds(delay), platform::runtime::ClockKind::continuous, vt.clock());
        if (failing) throw Error("The extension did not answer in time");
        // The acknowledged events leave the buffer first and the rest are returned. Pending events
        // stay in the buffer, so they come again until a request names them.
        std::vector<ExtensionEventDTO> pending = co_await events.acknowledgeThenPending(std::move(acknowledged));
        if (losesReplies) throw Error("The extension did not answer in time");
        co_return pending;
    }
};

struct RecordedRuleStore final : MatchCountSyncService::RuleMatchTimes {
    // The rules that exist. An identifier outside this set may still be passed in but does not add
    // to the returned count.
    std::set<UUID> stored;
    std::vector<std::set<UUID>> stamps;
    bool failsSave = false;
    std::size_t stampMatched(const std::set<UUID>& matched, Date) override {
        // Noted before the failure below, so a failed save still shows which rules were asked for.
        stamps.push_back(matched);
        if (failsSave) throw Error("disk full");
        // Gives the number of rules that were found and not the number asked for, which is what
        // lets the service stay silent about rules that are gone.
        return static_cast<std::size_t>(std::count_if(matched.begin(), matched.end(), [this](const UUID& id) { return stored.contains(id); }));
    }
};

struct RecordedTrafficCue final : MatchCountSyncService::TrafficCue {
    bool onPoll = true;
    int collections = 0;
    bool collectsOnPoll() const override { return onPoll; }
    void collect() override { ++collections; }
};

struct SyncTest : ::testing::Test {
    VirtualTimeExecutor vt;
    platform::log::testing::LogCapture capture{"debug"};
    std::optional<MainActor> previous;
    ActivityLogger logger;
    std::unique_ptr<PlayedExtension> extension;

    void SetUp() override {
        previous.emplace(MainActor::current());
        // Installed before the tests build their services, which are handed MainActor::current()
        // and so run on the virtual clock.
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        testsupport::freshActivityLog(logger);
        extension = std::make_unique<PlayedExtension>(vt);
    }
    void TearDown() override {
        // Lets waiting work run out on the virtual clock before the earlier main actor comes back.
        vt.advance(Seconds(120));
        MainActor::install(*previous);
    }
    // Counts the captured lines that begin with the prefix. The count runs over the whole test, so
    // checks within one test either compare with an earlier count or expect the total.
    std::size_t logged(const std::string& prefix) const {
        const auto texts = capture.texts();
        return static_cast<std::size_t>(
            std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> all;
        for (const auto& entry : logger.entries()) all.push_back(entry.title);
        return all;
    }
};

// A poller that notes its starts and stops.
struct NotedPoller final : CadencedPoller {
    // Both pollers write into one list, so the order between them can be checked as well as the
    // order within each.
    std::vector<std::string>& notes;
    const char* name;
    bool running = false;
    NotedPoller(std::vector<std::string>& notes, const char* name) : notes(notes), name(name) {}
    bool isRunning() const override { return running; }
    void start(double interval) override {
        running = true;
        notes.push_back(std::string(name) + " " + SyncCadence::label(interval));
    }
    void stop() override {
        running = false;
        notes.push_back(std::string(name) + " stop");
    }
};

TEST_F(SyncTest, TheCadenceFollowsTheStateAndTheWindowAndRestartsBothPollersOnAChange) {
    std::vector<std::string> notes;
    NotedPoller stats(notes, "stats");
    NotedPoller events(notes, "events");
    TunnelSyncCoordinator coordinator(stats, events);
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> notes;
        const char* line; // nullptr: nothing logged
    };
    // Each step starts from the state the one before it left. The cadence depends on two inputs,
    // the extension's state and the window, and a step that changes neither the intervals nor
    // whether polling runs must cause no stop, no start and no log line.
    const Step steps[] = {
        {"the first state, not running", [&] { coordinator.extensionStateChanged(ExtensionState::installed); }, {}, nullptr},
        {"the window shown while not running", [&] { coordinator.setMainWindowVisible(true); }, {}, nullptr},
        {"the window hidden again", [&] { coordinator.setMainWindowVisible(false); }, {}, nullptr},
        {"running while hidden", [&] { coordinator.extensionStateChanged(ExtensionState::running); },
         {"stats 30s", "events 30s"}, "Sync cadence: stats=30s events=30s"},
        {"running published again", [&] { coordinator.extensionStateChanged(ExtensionState::running); }, {}, nullptr},
        {"the window shown", [&] { coordinator.setMainWindowVisible(true); },
         {"stats stop", "stats 10s", "events stop", "events 5s"}, "Sync cadence: stats=10s events=5s"},
        {"the window shown again", [&] { coordinator.setMainWindowVisible(true); }, {}, nullptr},
        {"an error", [&] { coordinator.extensionStateChanged(ExtensionState::error("crashed")); },
         {"stats stop", "events stop"}, "Sync cadence: stats=off events=off"},
        {"another state that is not running", [&] { coordinator.extensionStateChanged(ExtensionState::stopping); }, {}, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Emptied before the action, so the list holds what this one step caused.
        notes.clear();
        const std::size_t lines = logged("Sync cadence: ");
        step.act();
        EXPECT_EQ(notes, step.notes);
        EXPECT_EQ(logged("Sync cadence: "), lines + (step.line ? 1 : 0));
        if (step.line) EXPECT_EQ(capture.texts().back(), step.line);
    }
    // The label drops the fraction and does not round: 29.9 gives 29.
    EXPECT_EQ(SyncCadence::label(29.9), "29s");
}

TEST_F(SyncTest, MatchCountsStampOnlyRulesCountedWithAMatchInTheirOwnSpelling) {
    RecordedTrafficCue traffic;
    MatchCountSyncService service(*extension, traffic, MainActor::current());
    auto store = std::make_shared<RecordedRuleStore>();
    const UUID a = UUID::random(), b = UUID::random(), c = UUID::random();
    store->stored = {a, b, c};
    service.configure(store);
    // The same identifier in other letters. It would parse as a rule the store knows, so a missing
    // stamp shows that the key's spelling is compared too.
    std::string lower = a.uuidString();
    // The character goes in as unsigned because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    struct Row {
        const char* name;
        std::map<std::string, std::int64_t> counts;
        std::optional<std::set<UUID>> stamped; // none: the store is not asked
    };
    // In the last row a is left out for its spelling and b for its count of 0, which leaves c with
    // 4. Where nothing qualifies, the store is not called with an empty set; it is not called at
    // all.
    const Row rows[] = {
        {"empty", {}, std::nullopt},
        {"no key is an identifier", {{"rule-1", 3}, {"", 1}}, std::nullopt},
        {"a lower-case key, a count of 0 and a negative count", {{lower, 2}, {b.uuidString(), 0}, {c.uuidString(), -1}}, std::nullopt},
        {"one matched rule among the others", {{lower, 2}, {b.uuidString(), 0}, {c.uuidString(), 4}}, std::set<UUID>{c}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        store->stamps.clear();
        service.applyMatchCounts(row.counts);
        if (!row.stamped) {
            EXPECT_TRUE(store->stamps.empty());
        } else {
            ASSERT_EQ(store->stamps.size(), 1u);
            EXPECT_EQ(store->stamps[0], *row.stamped);
        }
    }
    // One line after four rows, and the number in it is what the store reported.
    EXPECT_EQ(logged("Updated match counts for 1 rules"), 1u);
    // A rule that is gone is not counted, and nothing is logged for none.
    service.applyMatchCounts({{UUID::random().uuidString(), 1}});
    // The store was asked about the unknown rule and found none, so the total stays at the one
    // line from before.
    EXPECT_EQ(logged("Updated match counts for "), 1u);
    store->failsSave = true;
    // The save error ends in the log and does not leave the call, so a failing store cannot stop
    // the poller.
    service.applyMatchCounts({{a.uuidString(), 1}});
    EXPECT_EQ(logged("Failed to update rules with match counts: disk full"), 1u);
}

TEST_F(SyncTest, TheStatisticsPollerPollsAtStartAndEveryIntervalOnlyWhileTheExtensionRuns) {
    RecordedTrafficCue traffic;
    MatchCountSyncService service(*extension, traffic, MainActor::current());
    // Before the store is open nothing starts; a later start works.
    service.start(10);
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(logged("MatchCountSyncService started before configure(with:)"), 1u);
    // The failed start left nothing behind that would block the next one.
    service.configure(std::make_shared<RecordedRuleStore>());

    service.start(10);
    service.start(10);
    EXPECT_EQ(logged("MatchCountSyncService started with 10s interval"), 1u) << "one timer";
    // The poll goes out at 0 s and its answer comes 0.1 s later, so one second is enough to see
    // both.
    vt.advance(Seconds(1));
    EXPECT_EQ(extension->statsRequests, 1) << "a poll at once";
    ASSERT_TRUE(service.lastSyncTime());
    EXPECT_EQ(traffic.collections, 0) << "no traffic version, no cue";
    // The clock now stands at 21 s, with polls at about 0, 10 and 20 s.
    vt.advance(Seconds(20));
    EXPECT_EQ(extension->statsRequests, 3);

    // With a traffic version the cue follows its switch.
    extension->stats.trafficVersion = 1;
    vt.advance(Seconds(10));
    EXPECT_EQ(traffic.collections, 1);
    // The version is still set and the poll still goes out, so the switch alone holds the cue
    // back.
    traffic.onPoll = false;
    vt.advance(Seconds(10));
    EXPECT_EQ(traffic.collections, 1);

    // A failed poll is one error line and leaves the last sync time.
    const auto last = service.lastSyncTime();
    extension->failing = true;
    vt.advance(Seconds(10));
    EXPECT_EQ(logged("Failed to sync match counts: The extension did not answer in time"), 1u);
    EXPECT_EQ(service.lastSyncTime(), last);

    // Not running: the timer fires and sends nothing.
    extension->failing = false;
    // The timer keeps running through these 30 seconds; each time it fires, the state is checked
    // before a request is made.
    extension->running = false;
    const int requests = extension->statsRequests;
    vt.advance(Seconds(30));
    EXPECT_EQ(extension->statsRequests, requests);

    service.stop();
    service.stop();
    EXPECT_EQ(logged("MatchCountSyncService stopped"), 2u) << "every stop is logged";
    // Set running again, so that a missing request can be explained by the stop and not by the
    // extension's state.
    extension->running = true;
    vt.advance(Seconds(30));
    EXPECT_EQ(extension->statsRequests, requests) << "stopped";
}

TEST_F(SyncTest, EventsBecomeActivityEntriesWithTheirOwnTimeLevelAndCategory) {
    ExtensionEventSyncService service(*extension, logger, MainActor::current());
    struct Row {
        const char* level;
        const char* category;
        std::optional<std::string> bundleID;
        std::optional<std::string> proxyName;
        ActivityLogLevel entryLevel;
        ActivityLogCategory entryCategory;
        std::optional<ActivityLogMetadata> metadata;
    };
    // The third row has a level and a category outside the known names: the level becomes error
    // and the category becomes extension, so the event is still written. Metadata holds the fields
    // that are present and is absent, not empty, when there are none.
    const Row rows[] = {
        {"warning", "proxy", std::nullopt, std::nullopt, ActivityLogLevel::warning, ActivityLogCategory::proxy, std::nullopt},
        {"info", "rule", "com.example.app", "office", ActivityLogLevel::info, ActivityLogCategory::rule,
         ActivityLogMetadata{{"bundleID", "com.example.app"}, {"proxyName", "office"}}},
        {"fatal", "proxies", std::nullopt, "office", ActivityLogLevel::error, ActivityLogCategory::extension,
         ActivityLogMetadata{{"proxyName", "office"}}},
        {"error", "ipc", std::nullopt, std::nullopt, ActivityLogLevel::error, ActivityLogCategory::ipc, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.level) + " " + row.category);
        ExtensionEventDTO event = ExtensionEventDTO::make(row.level, row.category, std::string("title ") + row.level,
                                                          "details", row.bundleID, row.proxyName);
        // A fixed time far from the present, so an entry stamped with the moment of writing would
        // differ.
        event.timestamp = Date{1000};
        service.record(event);
        const auto entry = logger.entries().back();
        EXPECT_EQ(entry.level, row.entryLevel);
        EXPECT_EQ(entry.category, row.entryCategory);
        EXPECT_EQ(entry.title, event.title);
        EXPECT_EQ(entry.details, std::optional<std::string>("details"));
        EXPECT_EQ(entry.metadata, row.metadata);
        EXPECT_EQ(entry.timestamp, Date{1000}) << "the event's own time";
    }
}

TEST_F(SyncTest, EventsWhoseReplyWasLostComeAgainAndNoneIsWrittenTwice) {
    ExtensionEventSyncService service(*extension, logger, MainActor::current());
    // Puts numbered events from the first number up to, but not including, the second into the
    // extension's buffer. The local name hides the fixture's activity logger, which is the other
    // end of the path.
    auto log = [this](int from, int to) {
        auto* logger = &extension->events;
        platform::runtime::Task<void>::spawn(vt.executor(), [logger, from, to]() -> asio::awaitable<void> {
            for (int n = from; n < to; ++n) co_await logger->log("info", "proxy", "event " + std::to_string(n));
        });
        // Runs the queue without waiting for a poll, so the events are in the buffer before the
        // clock moves on.
        vt.runUntilIdle();
    };
    log(0, 3);
    // The first replies are lost after the extension handled them: nothing is written, nothing is lost.
    extension->losesReplies = true;
    service.start(5);
    service.start(5);
    EXPECT_EQ(logged("ExtensionEventSyncService started with 5s interval"), 1u) << "one loop, one line";
    // Requests go out at about 0, 5 and 10 s. Each is handled by the extension, but the service
    // has seen no event and so has nothing to acknowledge, and the buffer keeps its three events.
    vt.advance(Seconds(12));
    EXPECT_EQ(extension->eventRequests, 3);
    EXPECT_TRUE(titles().empty());
    EXPECT_EQ(logged("[event=extension-events-sync-failed] The extension did not answer in time"), 1u)
        << "three failures within 30 s, one line";

    extension->losesReplies = false;
    // The fourth request, at about 15 s, is the first whose reply arrives.
    vt.advance(Seconds(5));
    EXPECT_EQ(titles(), (std::vector<std::string>{"event 0", "event 1", "event 2"}));
    // The events are written but not yet acknowledged: their identifiers wait here to travel with
    // the next request.
    EXPECT_EQ(service.unacknowledged().size(), 3u);

    // The acknowledgement itself is lost with its reply: the events it named are gone from the
    // extension all the same, and the next event arrives once.
    log(3, 4);
    extension->losesReplies = true;
    // The request at about 20 s carries the three identifiers and removes those events, and its
    // lost reply held event 3. The one at about 25 s brings event 3 again, because nothing has
    // acknowledged it.
    vt.advance(Seconds(5));
    extension->losesReplies = false;
    vt.advance(Seconds(5));
    EXPECT_EQ(titles(), (std::vector<std::string>{"event 0", "event 1", "event 2", "event 3"}));

    // Not running: the loop asks nothing.
    extension->running = false;
    const int requests = extension->eventRequests;
    vt.advance(Seconds(20));
    EXPECT_EQ(extension->eventRequests, requests);
    service.stop();
    EXPECT_FALSE(service.isRunning());
    // As the extension runs again, a loop that had survived the stop would send requests in these
    // 20 seconds.
    extension->running = true;
    vt.advance(Seconds(20));
    EXPECT_EQ(extension->eventRequests, requests);
}

// A reply longer than the extension ever sends: every event is written, and the acknowledgement stays
// within what the extension accepts.
struct FloodingChannel final : ExtensionSyncChannel {
    // One size for each request, in order.
    std::vector<std::size_t> acknowledgedSizes;
    bool extensionRunning() const override { return true; }
    asio::awaitable<StatsPayload> fetchStats() override { co_return StatsPayload{}; }
    asio::awaitable<std::vector<ExtensionEventDTO>> fetchExtensionEvents(std::vector<UUID> acknowledged) override {
        acknowledgedSizes.push_back(acknowledged.size());
        std::vector<ExtensionEventDTO> events;
        // The 250 events come with each reply, whatever was acknowledged, so the list of
        // identifiers to send would keep growing if nothing limited it.
        for (int n = 0; n < 250; ++n) events.push_back(ExtensionEventDTO::make("info", "proxy", "event " + std::to_string(n)));
        co_return events;
    }
};

TEST_F(SyncTest, AnAcknowledgementNeverGrowsPastWhatTheExtensionAccepts) {
    FloodingChannel channel;
    ExtensionEventSyncService service(channel, logger, MainActor::current());
    service.start(5);
    // Six seconds hold two requests, at about 0 and 5 s.
    vt.advance(Seconds(6));
    service.stop();
    // The first request has nothing to acknowledge. The second follows a reply of 250 events and
    // names 200 of them, so the limit cuts the list and does not hold back the request.
    EXPECT_EQ(channel.acknowledgedSizes, (std::vector<std::size_t>{0, 200}));
}

} // namespace
} // namespace muvelo
