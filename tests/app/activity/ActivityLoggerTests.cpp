// The activity log: its entry's level and category, the logger's folding, pruning and failures over an
// in-memory store on virtual time, and the look-back of the diagnostics report.
#include "app/activity/ActivityLogger.h"
#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/store/ModelContext.h"
#include "shared/json/Coding.h"
#include "tests/support/PrivateUserFolders.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

namespace muvelo {
namespace {

using platform::runtime::Seconds;

// Fixture with a logger over an in-memory store, driven by a virtual clock. Members initialise in
// the order they are declared, so vt must stay ahead of base, which reads its clock.
struct Activity : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> store = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    ActivityLogger logger;
    // A whole second of the virtual clock's time: the times of the tests count from it.
    const double base = std::floor(vt.clock().wallNow().timeIntervalSince1970());
    Date at(double seconds) const { return Date::fromTimeIntervalSince1970(base + seconds); }

    void SetUp() override {
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        // The limits in order: days an entry is kept, number of entries kept, and new entries
        // between two cleanups. With 200 the tests that record a few entries never reach an
        // automatic cleanup.
        logger.configure(store, {30, 5000, 200});
    }
    // MainActor is shared by the whole process, so the system executor and clock go back in before
    // vt is destroyed with the fixture.
    void TearDown() override {
        logger.reset();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }
    void info(const std::string& title, double when, std::optional<std::string> details = std::nullopt,
              std::optional<ActivityLogMetadata> metadata = std::nullopt) {
        logger.record(ActivityLogLevel::info, ActivityLogCategory::app, title, std::move(details), at(when), std::move(metadata));
    }
    // Reduces the log to titles and repeat counts, oldest first, so that a failed comparison
    // prints the whole folding result.
    std::vector<std::pair<std::string, std::int64_t>> stored() const {
        std::vector<std::pair<std::string, std::int64_t>> all;
        for (const auto& entry : logger.entries()) all.emplace_back(entry.title, entry.repeatCount);
        return all;
    }
};

using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

TEST(ActivityLogEntry, LevelsAndCategoriesReadTheirExactRawTextsAndFallBack) {
    EXPECT_EQ(activityLogLevelAllCases(),
              (std::vector<ActivityLogLevel>{ActivityLogLevel::info, ActivityLogLevel::warning, ActivityLogLevel::error}));
    EXPECT_EQ(activityLogCategoryAllCases().size(), 6u);
    EXPECT_EQ(nlohmann::json(ActivityLogCategory::ipc), "ipc");
    // Raw texts match by exact case. Reading JSON throws on an unknown text, whereas a stored
    // entry, tried below, falls back to a default.
    EXPECT_EQ(activityLogCategoryFromRawValue("IPC"), std::nullopt);
    EXPECT_THROW(nlohmann::json("IPC").get<ActivityLogCategory>(), std::exception);
    EXPECT_EQ(displayWord(ActivityLogCategory::ipc), "IPC");

    auto container = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    auto& context = container->mainContext();
    // The values are written straight into the stored object because the typed insert could not
    // produce them. "Info" and "App" differ from known raw texts in letter case alone and still
    // fall back.
    for (const char* level : {"debug", "", "Info"}) {
        for (const char* category : {"network", "App"}) {
            auto object = context.insert(LogSchemaV1::activityLog);
            object->setValue("timestamp", Date{1});
            object->setValue("levelRaw", std::string(level));
            object->setValue("categoryRaw", std::string(category));
            object->setValue("title", std::string("t"));
            object->setValue("repeatCount", std::int64_t{1});
            const ActivityLog entry(object);
            EXPECT_EQ(entry.level(), ActivityLogLevel::info);
            EXPECT_EQ(entry.category(), ActivityLogCategory::app);
            EXPECT_EQ(entry.levelRaw(), level) << "the stored text is not rewritten";
        }
    }
    const auto fresh = ActivityLog::insert(context, ActivityLogLevel::error, ActivityLogCategory::rule, "x", std::nullopt,
                                           std::nullopt, Date{2});
    EXPECT_EQ(fresh.details(), std::nullopt);
    EXPECT_EQ(fresh.metadata(), std::nullopt);
    EXPECT_EQ(fresh.repeatCount(), 1);
    // Absent and empty must remain distinct after storing, since folding compares these fields.
    const auto empty = ActivityLog::insert(context, ActivityLogLevel::info, ActivityLogCategory::app, "y", std::string(),
                                           ActivityLogMetadata{}, Date{2});
    EXPECT_EQ(empty.details(), std::string()) << "empty stays empty";
    EXPECT_EQ(empty.metadata(), ActivityLogMetadata{});
    EXPECT_NE(fresh, empty);
}

TEST_F(Activity, OnlyTheNewestEntryFoldsAndOnlyWithinItsSecondAndEverything) {
    // All three times lie in second 0, so one entry with a count of 3 remains. 1.1 lies in second
    // 1 and opens a new entry although only 0.2 seconds have passed.
    info("A", 0.1);
    info("A", 0.5);
    info("A", 0.9);
    EXPECT_EQ(stored(), (Pairs{{"A", 3}}));
    EXPECT_EQ(logger.entries()[0].timestamp, at(0.1)) << "the first time stays";
    info("A", 1.1);
    EXPECT_EQ(stored(), (Pairs{{"A", 3}, {"A", 1}})) << "10:00:00.9 and 10:00:01.1 differ";
    info("B", 1.2);
    info("A", 1.3);
    EXPECT_EQ(stored(), (Pairs{{"A", 3}, {"A", 1}, {"B", 1}, {"A", 1}})) << "A, B, A stay three";
    // The first three C records differ in absent or empty details and metadata, which makes 4 + 3
    // = 7 entries. The fourth equals the third in everything and folds into it.
    info("C", 2.1);
    info("C", 2.2, std::string());
    info("C", 2.3, std::string(), ActivityLogMetadata{});
    EXPECT_EQ(stored().size(), 7u) << "absent and empty details, absent and empty metadata differ";
    info("C", 2.4, std::string(), ActivityLogMetadata{});
    EXPECT_EQ(stored().back(), (std::pair<std::string, std::int64_t>{"C", 2}));
    // Late at 9 remains the newest by time, so the second Event is compared with Late and not with
    // the Event just before it. Three more entries make 7 + 3 = 10.
    info("Late", 9);
    info("Event", 5);
    info("Event", 5);
    EXPECT_EQ(stored().size(), 10u) << "an event older than the newest entry cannot fold";
}

// The stored "debug" reads as info, and folding goes by that reading, so an info record of the
// same second and title raises its count to 2.
TEST_F(Activity, ANewestEntryWithAnUnknownLevelFoldsAnInfoRecord) {
    auto& context = store->mainContext();
    auto object = context.insert(LogSchemaV1::activityLog);
    object->setValue("timestamp", at(0));
    object->setValue("levelRaw", std::string("debug"));
    object->setValue("categoryRaw", std::string("app"));
    object->setValue("title", std::string("A"));
    object->setValue("repeatCount", std::int64_t{1});
    // Saved first, so that the row is already in the log, and not a pending change, when the
    // logger records.
    context.save();
    info("A", 0.5);
    EXPECT_EQ(stored(), (Pairs{{"A", 2}}));
}

TEST_F(Activity, CleanupRunsEveryCleanupEveryInsertsNewEntriesAndNotForRepeats) {
    // Now at most 5 entries are kept and a cleanup is due at every third new one.
    logger.configure(store, {30, 5, 3});
    for (int i = 0; i < 50; ++i) info("same", 0.2);
    EXPECT_EQ(stored(), (Pairs{{"same", 50}})) << "repeats are not counted";
    for (int i = 0; i < 8; ++i) info("n" + std::to_string(i), 1 + i);
    // "same" was the first new entry; n1, n4 and n7 are the 3rd, 6th and 9th, each pruning to the newest 5
    // within its own call.
    EXPECT_EQ(stored().size(), 5u);
    // The cleanup at n7 keeps the newest five, n3 to n7, so n3 is the oldest left.
    EXPECT_EQ(stored().front().first, "n3");
}

TEST_F(Activity, CleanupDeletesByAgeFirstThenAllButTheNewestCount) {
    auto& context = store->mainContext();
    // Inserts directly, past the logger's own counting and folding. Each entry is one second older
    // than the one before, so the first of a batch is its newest and no two times in a batch are
    // equal.
    const auto old = [&](double daysAgo, int n) {
        for (int i = 0; i < n; ++i) {
            ActivityLog::insert(context, ActivityLogLevel::info, ActivityLogCategory::app, "old", std::nullopt, std::nullopt,
                                at(-daysAgo * 86400 - i));
        }
    };
    old(31, 10);
    old(1, 90);
    context.save();
    logger.cleanup();
    EXPECT_EQ(logger.entries().size(), 90u) << "the 10 entries older than 30 days go, though fewer than 5000 exist";
    logger.cleanup(std::nullopt, 40);
    // A year's look-back and a limit of 1000 cover the whole store, so the 40 found are what
    // cleanup left and not a cut made by the export.
    const auto kept = logger.exportEntries(at(-365 * 86400), 1000);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->first.size(), 40u);
    EXPECT_EQ(kept->first.front().timestamp, at(-86400)) << "the newest stay";
}

TEST_F(Activity, TheLookBackAnswersTheNewestWithinItsLimitAndHowManyWereLeftOut) {
    for (int i = 0; i < 30; ++i) info("e" + std::to_string(i), i);
    // Entries 10 to 29 match, which is 20. The newest 5 are returned, newest first, and the other
    // 15 are only counted.
    auto answer = logger.exportEntries(at(10), 5);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first.size(), 5u);
    EXPECT_EQ(answer->first.front().title, "e29");
    EXPECT_EQ(answer->second, 15) << "20 match from 10:00:10 on, the start included";
    // Entries 25 to 29 match and the limit of 500 is not reached, so nothing is left out.
    answer = logger.exportEntries(at(25), 500);
    EXPECT_EQ(answer->first.size(), 5u);
    EXPECT_EQ(answer->second, 0);

    // After a reset, recording must do nothing rather than fail, and a look-back answers nullopt
    // rather than an empty list.
    logger.reset();
    info("dropped", 1);
    EXPECT_EQ(logger.exportEntries(at(0), 10), std::nullopt) << "unconfigured";
    EXPECT_TRUE(logger.entries().empty());
}

TEST_F(Activity, AFailedSaveIsRolledBackAndLoggedAtMostOnceEvery30Seconds) {
    platform::log::testing::LogCapture capture;
    info("kept", 0);
    auto& context = store->mainContext();
    // A record left pending without its values makes the logger's save fail.
    const auto fail = [&] {
        context.insert(LogSchemaV1::activityLog);
        info("lost", 50);
    };
    const auto events = [&] {
        std::size_t n = 0;
        // The comparison adds 1 for each captured text that begins with the event mark, so other
        // log lines do not count.
        for (const auto& text : capture.texts()) n += text.rfind("[event=activity-log-save-failed] ", 0) == 0;
        return n;
    };
    // Failures come at 0, 10 and 30 seconds. The one at 10 is silent, and the one at 30 is logged
    // because 10 + 20 reaches the interval exactly.
    fail();
    vt.advance(Seconds(10));
    fail();
    EXPECT_EQ(events(), 1u);
    EXPECT_EQ(stored(), (Pairs{{"kept", 1}})) << "the event is lost, the pending change rolled back";
    EXPECT_FALSE(context.hasChanges());
    vt.advance(Seconds(20));
    fail();
    EXPECT_EQ(events(), 2u) << "30 seconds after the one logged";
}

TEST_F(Activity, EntriesFromOutsideAreBounded) {
    info(std::string(2000, 't'), 0, std::string(100000, 'd'));
    ActivityLogMetadata many;
    for (int i = 0; i < 40; ++i) many["k" + std::to_string(i)] = std::string(5000, 'v');
    info("meta", 1, std::nullopt, many);
    const auto entries = logger.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].title.size(), ActivityLogger::maximumTitleBytes);
    EXPECT_EQ(entries[0].details->size(), ActivityLogger::maximumDetailsBytes);
    ASSERT_TRUE(entries[1].metadata);
    EXPECT_EQ(entries[1].metadata->size(), ActivityLogger::maximumMetadataKeys);
    EXPECT_EQ(entries[1].metadata->begin()->second.size(), ActivityLogger::maximumMetadataBytes);
    // What comes from outside keeps no secret.
    info("Sync failed", 1.5, std::string("socks5://me:hunter2@h:1 refused, password=hunter2"),
         ActivityLogMetadata{{"proxyName", "Tokyo"}, {"link", "trojan://key@h:443"}});
    const auto scrubbed = logger.entries().back();
    EXPECT_EQ(scrubbed.details, "socks5://<redacted>@h:1 refused, password=<redacted>");
    EXPECT_EQ(scrubbed.metadata->at("link"), "trojan://<redacted>@h:443");
    // The text is 602 bytes long and ends in a two-byte character. The check is "at most" because
    // cutting between whole characters may leave the title shorter than the limit.
    info(std::string(600, 'x') + "\u00E9", 2);
    EXPECT_LE(logger.entries().back().title.size(), ActivityLogger::maximumTitleBytes) << "cut at a character boundary";
}

} // namespace
} // namespace muvelo
