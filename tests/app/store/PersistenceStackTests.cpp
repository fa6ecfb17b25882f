// The persistence stack on temporary folders: setting a store aside, removing its files, opening a
// secondary store through damage and other failures, and pruning history.
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/store/ModelContext.h"
#include "tests/app/store/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace muvelo {
namespace {

using namespace storetest;
using platform::log::testing::LogCapture;
using platform::store::ModelConfiguration;
using testsupport::TempDir;
using LogOutcome = PersistenceStack::LogStoreOutcome;

// Pairs a path with the function that builds its configuration. The lambda keeps its own copy of
// the path, so the location stays usable after the argument is gone.
PersistenceStack::StoreLocation at(const std::string& path) {
    return {path, [path] { return PersistenceStack::fileStoreConfiguration(path); }};
}

// SQLite finds the -wal and -shm files by the main file's name, so all three must move under one
// stamp to remain a usable set. The returned path speaks for the main file only.
TEST(PersistenceStackTest, TheStampIsGMTAndSetAsideMovesTheThreeFilesTogether) {
    const Date launch = Date::fromTimeIntervalSince1970(1772373909); // 2026-03-01 14:05:09 UTC
    EXPECT_EQ(PersistenceStack::setAsideStamp(launch), "20260301-140509");

    TempDir dir;
    const std::string store = dir.file("Configuration.store");
    // Each file holds its own suffix as content; the main file is therefore empty and is still
    // moved.
    for (const char* suffix : {"", "-shm", "-wal"}) dir.write(std::string("Configuration.store") + suffix, suffix);
    LogCapture capture;
    auto moved = PersistenceStack::setAside(store, launch);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, store + ".broken-20260301-140509");
    for (const char* suffix : {"", "-shm", "-wal"}) {
        EXPECT_TRUE(std::filesystem::exists(*moved + suffix)) << suffix;
        EXPECT_FALSE(std::filesystem::exists(store + suffix)) << suffix;
    }
    EXPECT_TRUE(contains(capture.texts(), "Set aside Configuration.store-wal → Configuration.store.broken-20260301-140509-wal"));

    // A target that exists already: the main file stays, the companions still move.
    dir.write("Configuration.store", "again");
    dir.write("Configuration.store-wal", "again");
    // The same launch time gives the same target names, which the first call has already filled.
    // The existing copy is not overwritten, and the result is empty because the main file did not
    // move.
    EXPECT_FALSE(PersistenceStack::setAside(store, launch));
    EXPECT_TRUE(contains(capture.texts(), "Could not set aside Configuration.store: File exists"));
    // Companions without the main file: they move, and nothing is reported as the main file's place.
    std::filesystem::remove(store);
    // One second later the stamp is 20260301-140510, whose names are still free. The -wal file
    // goes there, while the result stays empty because there was no main file to move.
    EXPECT_FALSE(PersistenceStack::setAside(store, launch.addingTimeInterval(1)));
    EXPECT_TRUE(std::filesystem::exists(store + ".broken-20260301-140510-wal"));
}

// A missing file is the normal case for removal and must not be logged as an error. The -shm file
// is then removed although its main file does not exist, so each of the names is tried by itself.
TEST(PersistenceStackTest, RemovingFilesThatAreNotThereSaysNothing) {
    TempDir dir;
    LogCapture capture;
    PersistenceStack::removeStoreFiles(dir.file("ActivityLog.store"));
    EXPECT_TRUE(capture.texts().empty());
    dir.write("ActivityLog.store-shm", "x");
    PersistenceStack::removeStoreFiles(dir.file("ActivityLog.store"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("ActivityLog.store-shm")));
}

// Only content that SQLite reports as not being a database is deleted. A lock or a path that
// cannot be opened says nothing about damage, so the file stays and this launch runs in memory.
TEST(PersistenceStackTest, SecondaryStoresDeleteOnlyDamageAndRunInMemoryOtherwise) {
    struct Case {
        const char* name;
        // Puts the path into the state the case needs. The returned pointer keeps that state for
        // as long as it lives, and its deleter undoes it; null means there is nothing to undo.
        std::function<std::shared_ptr<void>(const TempDir&, const std::string&)> prepare;
        LogOutcome::Kind outcome;
        bool fileKept;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"healthy", [](const TempDir&, const std::string&) { return nullptr; }, LogOutcome::opened, true, {}},
        {"not a database",
         [](const TempDir&, const std::string& p) {
             std::ofstream(p) << std::string(4096, 'x');
             return nullptr;
         },
         LogOutcome::reset, false,
         {"Activity log store failed to open: file is not a database — deleting and recreating it"}},
        {"busy",
         [](const TempDir&, const std::string& p) {
             { platform::store::ModelContainer c(LogMigrationPlan::plan(), ModelConfiguration::file(p)); }
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             // In SQLite's WAL mode BEGIN EXCLUSIVE alone still lets other connections read. The
             // exclusive locking mode set before it shuts them out too, so that even opening the
             // store fails.
             sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
             // The lock lasts as long as this connection, so the deleter closes it only when the
             // case is over.
             return std::shared_ptr<void>(db, [](void* h) { sqlite3_close(static_cast<sqlite3*>(h)); });
         },
         LogOutcome::inMemory, true,
         {"Activity log store failed to open: database is locked — left in place; running in memory for this launch"}},
        {"unreadable",
         [](const TempDir&, const std::string& p) {
             ::mkdir(p.c_str(), 0700);
             // A folder now stands where the database file should be. It cannot be opened as a
             // file, yet that is no sign of a damaged store, so it must be left in place.
             return nullptr;
         },
         LogOutcome::inMemory, true,
         {"Activity log store failed to open: unable to open database file — left in place; running in memory for this launch"}},
        {"damaged in a folder it cannot be removed from",
         [](const TempDir& dir, const std::string& p) {
             std::ofstream(p) << std::string(4096, 'x');
             ::chmod(dir.file("stores").c_str(), 0500);
             // A shared_ptr that is given a deleter runs it even when its pointer is null, so the
             // folder becomes writable again at the end of the case.
             return std::shared_ptr<void>(nullptr, [folder = dir.file("stores")](void*) { ::chmod(folder.c_str(), 0700); });
         },
         LogOutcome::inMemory, true,
         {"Activity log store failed to open: file is not a database — deleting and recreating it",
          "Could not remove ActivityLog.store: Permission denied",
          "Fresh activity log store failed too: file is not a database — running in memory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Root can delete from a folder whatever its mode, so the removal in this case would
        // succeed and the expected lines would not appear.
        if (::geteuid() == 0 && std::string(c.name).find("cannot be removed") != std::string::npos) continue;
        TempDir dir;
        std::filesystem::create_directory(dir.file("stores"));
        const std::string path = dir.file("stores/ActivityLog.store");
        // Declared after `dir`, so it is destroyed first: the connection is closed and the
        // folder's mode restored before the temporary folder goes.
        auto holder = c.prepare(dir, path);
        const auto before = std::filesystem::exists(path);
        LogCapture capture;
        auto location = at(path);
        auto inner = location.makeConfiguration;
        // The wrapper calls a copy of the old function, because calling location.makeConfiguration
        // from inside itself would never end. The 50 ms timeout keeps the busy case from waiting
        // long for a lock that will not be released.
        location.makeConfiguration = [inner] {
            auto configuration = inner();
            configuration.busyTimeout = std::chrono::milliseconds(50);
            return configuration;
        };
        auto opened = PersistenceStack::openStore("Activity log", LogMigrationPlan::plan(), location);
        EXPECT_EQ(opened.outcome.kind, c.outcome);
        EXPECT_EQ(opened.container->configuration().isStoredInMemoryOnly(), c.outcome == LogOutcome::inMemory);
        EXPECT_EQ(capture.texts(), c.lines);
        // The healthy case starts without a file, so there is nothing whose survival could be
        // checked; `before` leaves it out.
        if (c.fileKept && before) {
            EXPECT_TRUE(std::filesystem::exists(path));
        }
        // Whichever way it was opened, the container must be usable and empty at first: one insert
        // gives a count of one, even before a save.
        auto& context = opened.container->mainContext();
        context.insert(LogSchemaV1::activityLog)->setValue("title", std::string("x"));
        EXPECT_EQ(context.fetchCount({LogSchemaV1::activityLog}), 1);
    }

    LogCapture capture;
    // With no path there is nothing to open, and the empty function must not be called, as calling
    // an empty std::function throws.
    auto nowhere = PersistenceStack::openStore("Traffic statistics", LogMigrationPlan::plan(), {std::nullopt, {}});
    EXPECT_EQ(nowhere.outcome, (LogOutcome{LogOutcome::inMemory, "The App Group container is not available."}));
}

// Neither folder exists beforehand, so opening the store has to create both, and each must be
// closed to other users, not just the innermost one.
TEST(PersistenceStackTest, StoresAndTheirFoldersArePrivate) {
    TempDir dir;
    const std::string path = dir.file("Library/Application Support/ActivityLog.store");
    auto opened = PersistenceStack::openStore("Activity log", LogMigrationPlan::plan(), at(path));
    auto& context = opened.container->mainContext();
    auto entry = context.insert(LogSchemaV1::activityLog);
    for (const char* property : {"levelRaw", "categoryRaw", "title"}) entry->setValue(property, std::string("x"));
    entry->setValue("timestamp", Date{1});
    entry->setValue("repeatCount", std::int64_t{1});
    // The save makes SQLite write its companion files. `opened` is still alive when the modes are
    // read, which matters because closing the last connection normally removes the -wal and -shm
    // files.
    context.save();
    EXPECT_EQ(modeOf(dir.file("Library")), 0700u);
    EXPECT_EQ(modeOf(dir.file("Library/Application Support")), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
}

TEST(PersistenceStackTest, PruningKeepsTheLastDayOfHistory) {
    Date clock{1'000'000};
    auto configuration = ModelConfiguration::inMemory();
    // History entries take their time from this function. It reads `clock` by reference, so
    // changing the variable before each save dates that save.
    configuration.now = [&clock] { return clock; };
    platform::store::ModelContainer container(ConfigurationMigrationPlan::plan(), configuration);
    auto& context = container.mainContext();
    // Pruning at 1,000,000 puts the limit at 913,600. The saves are dated 910,000, 913,600 and
    // 999,900, so the first goes, the second lies exactly on the limit and stays, and the third is
    // well inside it.
    for (double age : {90000.0, 86400.0, 100.0}) {
        clock = Date{1'000'000 - age};
        insertSample(context, ConfigurationSchemaV11::models()[4], UUID::random());
        context.save();
    }
    PersistenceStack::pruneHistory(context, Date{1'000'000});
    EXPECT_EQ(context.historyTimes(), (std::vector<Date>{Date{1'000'000 - 86400.0}, Date{1'000'000 - 100.0}}))
        << "exactly a day old is kept";
}

TEST(PersistenceStackTest, StoreLocationsAndOutcomeTexts) {
    auto named = PersistenceStack::storeLocation("group.app.com.ravik.Muvelo", std::string_view("ActivityLog"));
    ASSERT_TRUE(named.storeURL);
    // Only the end of the path is compared, because the part before it depends on where the test
    // runs.
    EXPECT_TRUE(named.storeURL->ends_with("/Library/Application Support/ActivityLog.store"));
    auto unnamed = PersistenceStack::storeLocation("group.app.com.ravik.Muvelo", std::nullopt);
    EXPECT_TRUE(unnamed.storeURL->ends_with("/Library/Application Support/default.store"));
    // An unknown group gives no URL, the same kind of location that makes openStore fall back to
    // memory.
    EXPECT_FALSE(PersistenceStack::storeLocation("group.other", std::string_view("ActivityLog")).storeURL);
    EXPECT_FALSE(PersistenceStack::appGroupBaseURL("group.other"));

    using Outcome = PersistenceStack::Outcome;
    EXPECT_EQ(Outcome::recovered("/x/Configuration.store.broken-1", "bad").description(),
              "recoveredWithFreshStore(backup: /x/Configuration.store.broken-1, error: \"bad\")");
    EXPECT_EQ(Outcome::replaced(StoreContinuity::Reason::missing()).description(),
              "replacedUnexpectedly(no store where the last run left one)");
    PersistenceStack::PendingRecovery a{Outcome::memory("x"), "/p", std::nullopt};
    auto b = a;
    EXPECT_EQ(a, b);
    // Only this field changes, so the inequality shows that the comparison includes it.
    b.restoreSnapshotURL = "/r";
    EXPECT_NE(a, b);
}

} // namespace
} // namespace muvelo
