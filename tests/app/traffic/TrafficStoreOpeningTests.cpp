/*
 * Leaves a statistics file in one of six conditions and checks what opening it makes of it. Each
 * case writes a store with one subject into a new directory, brings its condition about and calls
 * openTrafficStatisticsStore. It then ends the condition and opens the file once more to count the
 * subjects, so that the reported outcome is compared with what is left on disk.
 */
#include "app/traffic/TrafficSchema.h"
#include "app/traffic/TrafficStoreOpening.h"
#include "platform/store/ModelConfiguration.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace muvelo {
namespace {

using Outcome = PersistenceStack::LogStoreOutcome;
using platform::store::ModelConfiguration;
using platform::store::ModelContainer;

// The container is local, so it is gone on return and the case's preparation works on a file this
// store no longer holds.
void writeStoreWithOneSubject(const std::string& path) {
    ModelContainer container(TrafficMigrationPlan::plan(), ModelConfiguration::file(path));
    auto object = container.mainContext().insert(TrafficSchemaV1::subjectRecord);
    object->setValue("kind", std::string("rule"));
    object->setValue("name", std::string("kept"));
    object->setValue("lastSeen", Date{1});
    container.mainContext().save();
}

void sqlOn(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Only damage recreates the statistics; a file that may open next time is left for the next launch.
TEST(TrafficStoreOpeningTest, OnlyDamageRecreatesTheStore) {
    struct Case {
        const char* name;
        // Brings the condition about and returns what keeps it in force; null means that changing
        // the file was enough.
        std::function<std::shared_ptr<void>(const testsupport::TempDir&, const std::string&)> prepare;
        Outcome::Kind outcome;
        bool subjectKept;  // the file still holds its record afterwards
    };
    const std::vector<Case> cases = {
        {"healthy", [](const auto&, const std::string&) { return nullptr; }, Outcome::opened, true},
        {"not a database",
         [](const auto&, const std::string& p) {
             std::ofstream(p, std::ios::trunc) << std::string(8192, 'x');
             return nullptr;
         },
         Outcome::reset, false},
        {"malformed",
         [](const auto&, const std::string& p) {
             // Opening without truncation keeps the first 100 bytes, SQLite's file header. Bytes
             // 100 to 3,999 are overwritten, so the file still looks like a database but its
             // contents cannot be parsed.
             std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(100);
             file << std::string(3900, '\xff');
             return nullptr;
         },
         Outcome::reset, false},
        {"newer than the plan",
         [](const auto&, const std::string& p) {
             sqlOn(p, "UPDATE muvelo_metadata SET value = '[\"2.0.0\"]' WHERE key = 'NSStoreModelVersionIdentifiersKey'");
             return nullptr;
         },
         Outcome::reset, false},
        {"busy",
         [](const auto&, const std::string& p) {
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
             // Closing the connection rolls back its open transaction and frees the lock, which
             // lasts until the holder is dropped.
             return std::shared_ptr<void>(db, [](void* h) { sqlite3_close(static_cast<sqlite3*>(h)); });
         },
         Outcome::inMemory, true},
        {"read-only",
         [](const testsupport::TempDir& dir, const std::string& p) {
             for (const auto& f : {p + "-wal", p + "-shm"}) std::filesystem::remove(f);
             ::chmod(p.c_str(), 0400);
             ::chmod(dir.file("stores").c_str(), 0500);
             // A shared_ptr given a deleter runs it even for a null pointer, so dropping this
             // holder makes the folder writable again.
             return std::shared_ptr<void>(nullptr, [folder = dir.file("stores")](void*) { ::chmod(folder.c_str(), 0700); });
         },
         Outcome::inMemory, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Root is not bound by the mode bits, so this condition cannot be produced for it.
        if (::geteuid() == 0 && std::string(c.name) == "read-only") continue;
        testsupport::TempDir dir;
        std::filesystem::create_directory(dir.file("stores"));
        const std::string path = dir.file("stores/TrafficStats.store");
        writeStoreWithOneSubject(path);
        auto holder = c.prepare(dir, path);
        PersistenceStack::StoreLocation location{path, [path] {
                                                     auto configuration = ModelConfiguration::file(path);
                                                     // The lock in the busy case outlasts any wait, so a
                                                     // short timeout keeps the test quick.
                                                     configuration.busyTimeout = std::chrono::milliseconds(50);
                                                     return configuration;
                                                 }};
        auto opened = openTrafficStatisticsStore(location);
        EXPECT_EQ(opened.outcome.kind, c.outcome) << opened.outcome.error;
        EXPECT_EQ(opened.container->configuration().isStoredInMemoryOnly(), c.outcome == Outcome::inMemory);
        EXPECT_EQ(opened.outcome.error.empty(), c.outcome == Outcome::opened);
        opened.container.reset();
        // The lock and the folder's mode must be gone before the file is opened again, or the
        // check below would meet the same obstacle.
        holder.reset();
        ::chmod(dir.file("stores").c_str(), 0700);
        ::chmod(path.c_str(), 0600);
        ModelContainer after(TrafficMigrationPlan::plan(), ModelConfiguration::file(path));
        // A recreated store opens normally but is empty, so the count tells a reset from a file
        // left alone.
        EXPECT_EQ(after.mainContext().fetchCount({TrafficSchemaV1::subjectRecord}), c.subjectKept ? 1 : 0);
    }
}

} // namespace
} // namespace muvelo
