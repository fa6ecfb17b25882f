/*
 * Writes store files into temporary folders, opens them again through ModelContainer or
 * StoreOpening, and checks what became of the schema version, the values and the files themselves.
 * writeStore makes the starting file, and cutting the plan with upTo lets one plan play both the
 * older and the newer build. StoreMetadata::read and plain sqlite3 calls look at a file without a
 * container, so looking doesn't migrate it. Comparing contents before and after an opening tells a
 * kept file from a replaced one. A container closes its store when it goes out of scope, which is
 * why some tests end one in an inner block before they look at the file or open it again.
 */
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "platform/store/StoreMetadata.h"
#include "platform/store/StoreOpening.h"
#include "tests/platform/store/StoreTestSupport.h"
#include "tests/support/TempDir.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace muvelo::platform::store {
namespace {

using test::itemPlan;
using test::uuid;
using testsupport::TempDir;

// True for a folder as well as a file, and false whenever stat fails, whatever the reason.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The file's bytes; a folder reads as "<folder>".
std::string contents(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "<folder>";
    // A path that can't be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes one Item and one Flagged with the plan's schema, and closes the store.
void writeStore(const std::string& path, const MigrationPlan& plan) {
    // The plan's last schema decides the version written. Tests pass plans cut at 1.0.0 as well as
    // the full one, so the properties set below have to exist in both versions.
    ModelContainer container(plan, ModelConfiguration::file(path));
    auto& context = container.mainContext();
    auto item = context.insert("Item", uuid(1));
    item->setValue("name", std::string("first"));
    item->setValue("isEnabled", true);
    item->setValue("count", std::int64_t{7});
    auto flagged = context.insert("Flagged", uuid(2));
    flagged->setValue("killSwitch", true);
    context.save();
}

TEST(StoreVersionsTest, AStoreOfEachVersionOpensAtTheLastOneWithItsValuesKept) {
    const auto plan = itemPlan();
    // The last round writes at the newest version, so opening a store that needs no step is
    // covered too.
    for (std::size_t written = 0; written < plan.schemas.size(); ++written) {
        SCOPED_TRACE(plan.schemas[written].version.text());
        TempDir dir;
        const auto path = dir.file("Items.store");
        writeStore(path, plan.upTo(plan.schemas[written].version));
        // Read before the container opens, because the opening moves the version on: a store
        // written as 1.0.0 says 2.0.0 afterwards.
        EXPECT_EQ(StoreMetadata::read(path).versionIdentifiers,
                  std::vector<std::string>{plan.schemas[written].version.text()});

        ModelContainer container(plan, ModelConfiguration::file(path));
        auto& context = container.mainContext();
        auto items = context.fetch({"Item"});
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]->id(), uuid(1));
        EXPECT_EQ(items[0]->value("name"), Value(std::string("first")));
        EXPECT_EQ(items[0]->value("isEnabled"), Value(true));
        EXPECT_EQ(items[0]->value("count"), Value(std::int64_t{7}));
        // writeStore sets neither of these two, so they must come back as no value, not as some
        // default.
        EXPECT_EQ(items[0]->value("createdAt"), Value());
        EXPECT_EQ(items[0]->value("parentID"), Value());
        auto flagged = context.fetch({"Flagged"});
        ASSERT_EQ(flagged.size(), 1u);
        EXPECT_EQ(flagged[0]->value("killSwitch"), Value(true));
        // Rows older than the property start with its default.
        EXPECT_EQ(flagged[0]->value("switchesOnOtherWiFi"), Value(false));
        // Counting works only if the entity's table is there, even in a store written before the
        // plan had it.
        EXPECT_EQ(context.fetchCount({"Note"}), 0);
        EXPECT_EQ(StoreMetadata::read(path).versionIdentifiers, std::vector<std::string>{"2.0.0"});
    }
}

TEST(StoreVersionsTest, MetadataIsReadWithoutMigratingAndANewerStoreIsRefusedUntouched) {
    const auto plan = itemPlan();
    TempDir dir;
    const auto path = dir.file("Items.store");
    writeStore(path, plan.upTo({1, 0, 0}));
    auto metadata = StoreMetadata::read(path);
    EXPECT_EQ(metadata.versionIdentifiers, std::vector<std::string>{"1.0.0"});
    // The columns are recorded in order, as the version that wrote the store had them. This is the
    // 1.0.0 list, without createdAt or parentID.
    EXPECT_EQ(metadata.values.at("columns.Item"), R"(["id","name","isEnabled","count"])");
    // The second read shows that the first one left the version alone.
    EXPECT_EQ(StoreMetadata::read(path).versionIdentifiers, std::vector<std::string>{"1.0.0"});

    writeStore(dir.file("Newer.store"), plan);
    try {
        ModelContainer old(plan.upTo({1, 0, 0}), ModelConfiguration::file(dir.file("Newer.store")));
        // Without this a successful opening would skip the catch block and the test would pass.
        ADD_FAILURE() << "a store newer than the plan opened";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.kind, StoreError::Kind::newerStore);
        // StoreOpening replaces a file whose error counts as corruption, so calling a newer store
        // corrupt would cost the user its data.
        EXPECT_FALSE(error.isCorruption());
    }
    EXPECT_EQ(StoreMetadata::read(dir.file("Newer.store")).versionIdentifiers, std::vector<std::string>{"2.0.0"});
    EXPECT_THROW(StoreMetadata::read(dir.file("missing.store")), StoreError);
}

TEST(StoreVersionsTest, AnIndexedPropertyGainsItsIndexAtTheNextOpenWithoutANewVersion) {
    TempDir dir;
    const std::string path = dir.path() + "/items.store";
    writeStore(path, itemPlan());
    // Counts through a connection of its own, closed before returning. The callback runs once per
    // matching row and adds to count through the void pointer. It returns 0 because any other
    // value would abort the query.
    const auto indexes = [&] {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        int count = 0;
        sqlite3_exec(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'Item_name'",
                     [](void* n, int, char**, char**) { ++*static_cast<int*>(n); return 0; }, &count, nullptr);
        sqlite3_close(db);
        return count;
    };
    EXPECT_EQ(indexes(), 0);
    MigrationPlan indexed = itemPlan();
    // Changes the last schema in place and leaves its version number as it was, so no migration
    // step can account for the new index.
    indexed.schemas.back().entities[0].properties[1].indexed = true;
    {
        ModelContainer container(indexed, ModelConfiguration::file(path));
        // Sorting by the newly indexed property with a limit of 1 also shows that such a fetch
        // works in the opening that adds the index.
        auto found = container.mainContext().fetch(FetchDescriptor("Item", std::nullopt, {{"name", false}}, 1));
        ASSERT_EQ(found.size(), 1u);
    }
    EXPECT_EQ(indexes(), 1);
    EXPECT_EQ(StoreMetadata::read(path).versionIdentifiers, std::vector<std::string>{"2.0.0"});
}

TEST(StoreVersionsTest, PlansThatAreNotLightweightAreRefused) {
    auto plan = itemPlan();
    // A property that is neither optional nor given a default leaves rows already stored without a
    // value for it.
    plan.schemas[1].entities[0].properties.push_back({"required", PropertyType::string});
    EXPECT_THROW(validate(plan), StoreError);
    plan = itemPlan();
    // A property that is kept must keep its type.
    plan.schemas[1].entities[0].properties[1].type = PropertyType::data;
    EXPECT_THROW(validate(plan), StoreError);
    plan = itemPlan();
    // An entity of the earlier version may not disappear in a later one.
    plan.schemas[1].entities.erase(plan.schemas[1].entities.begin());
    EXPECT_THROW(validate(plan), StoreError);
    plan = itemPlan();
    // A name that would close its quotes and run on as SQL has to be refused before a statement is
    // built from it.
    plan.schemas[1].entities[0].properties[1].name = "name\" TEXT); DROP TABLE Item; --";
    EXPECT_THROW(validate(plan), StoreError);
    // The version given need not be in the plan: 1.5.0 keeps 1.0.0 and drops 2.0.0.
    EXPECT_EQ(itemPlan().upTo({1, 5, 0}).schemas.size(), 1u);
    EXPECT_NO_THROW(validate(itemPlan()));
    // A step may reorder what it keeps, and is checked all the same.
    plan = itemPlan();
    // The reference points into the current plan, so it may not be used once plan is assigned
    // again below.
    auto& item = plan.schemas[1].entities[0].properties;
    std::swap(item[1], item[2]);
    EXPECT_NO_THROW(validate(plan));
    // After the swap this is the property that stood third. Changing whether it is optional must
    // be caught, so properties have to be matched by name and not by position.
    item[1].optional = true;
    EXPECT_THROW(validate(plan), StoreError);
    plan = itemPlan();
    // The first version has no earlier one to be compared with, so it needs a check of its own.
    plan.schemas[0].entities[0].properties.push_back({"name", PropertyType::string});
    EXPECT_THROW(validate(plan), StoreError) << "a property twice in the first version";
    plan = itemPlan();
    plan.schemas[1].entities.push_back(plan.schemas[1].entities[0]);
    EXPECT_THROW(validate(plan), StoreError) << "an entity twice";
}

TEST(StoreOpeningTest, OnlyDamageDeletesTheFileEveryOtherFailureRunsInMemoryAndKeepsIt) {
    struct Case {
        const char* name;
        // Makes the file (or what stands at its path); returns whatever must live while the store opens.
        std::function<std::shared_ptr<void>(const std::string& path)> prepare;
        // What StoreOpening should report: opened uses the file, recreated puts a new store in its
        // place, and inMemory leaves the path alone and works without it.
        StoreOpening::Outcome outcome;
        bool fileKept;
        // What the failure said (its localized description), empty when it opened.
        std::string error;
    };
    const auto plan = itemPlan();
    const std::vector<Case> cases = {
        {"healthy", [&](const std::string& p) { writeStore(p, plan); return nullptr; }, StoreOpening::Outcome::opened, true, ""},
        {"not a database",
         [](const std::string& p) {
             // 4096 bytes of text lack the header SQLite looks for, so this is damage and not
             // merely an empty file, which SQLite would accept as a new database.
             std::ofstream(p) << std::string(4096, 'x');
             return nullptr;
         },
         StoreOpening::Outcome::recreated, false, "file is not a database"},
        {"someone else's database",
         [](const std::string& p) {
             // A sound SQLite file, but without this store's metadata. It is handled like damage
             // and replaced.
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             return nullptr;
         },
         StoreOpening::Outcome::recreated, false, "The file holds a database that is not a store of this app."},
        {"newer", [&](const std::string& p) { writeStore(p, plan); return nullptr; }, StoreOpening::Outcome::inMemory, true,
         "The store was written by version 2.0.0, newer than the newest this build knows (1.0.0)."},
        {"busy",
         [&](const std::string& p) {
             // Written one version behind the plan that opens it, so the opening has a migration
             // to do while the other connection holds the file.
             writeStore(p, itemPlan().upTo({1, 0, 0}));
             sqlite3* db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
             // The shared_ptr's deleter closes the connection, which ends the open transaction and
             // its lock when the case is over.
             return std::shared_ptr<void>(db, [](void* handle) { sqlite3_close(static_cast<sqlite3*>(handle)); });
         },
         StoreOpening::Outcome::inMemory, true, "database is locked"},
        {"unreadable (a folder)",
         [](const std::string& p) {
             ::mkdir(p.c_str(), 0700);
             return nullptr;
         },
         StoreOpening::Outcome::inMemory, true, "unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.file("Log.store");
        // Declared before opening, so it is destroyed after it, and the other connection stays
        // open for as long as the store under test is in use.
        auto holder = c.prepare(path);
        auto configuration = ModelConfiguration::file(path);
        // Keeps the busy case short: it has to wait out this timeout before it fails.
        configuration.busyTimeout = std::chrono::milliseconds(50);
        // The newer case needs a plan that ends before the version on disk. The others open with
        // the full plan.
        const auto openPlan = std::string(c.name) == "newer" ? itemPlan().upTo({1, 0, 0}) : itemPlan();
        const auto before = contents(path);
        auto opening = StoreOpening::open(openPlan, configuration);
        ASSERT_TRUE(opening.container);
        EXPECT_EQ(opening.outcome, c.outcome);
        EXPECT_EQ(opening.error ? opening.error->localizedDescription() : "", c.error);
        EXPECT_EQ(opening.firstError ? opening.firstError->localizedDescription() : "", c.error)
            << "one failure: the first is the only one";
        EXPECT_EQ(opening.container->configuration().isStoredInMemoryOnly(), c.outcome == StoreOpening::Outcome::inMemory);
        // A recreated store has other bytes than the file it replaced, so equality must match
        // fileKept exactly.
        EXPECT_EQ(contents(path) == before, c.fileKept);

        // Whatever came out takes writes.
        auto& context = opening.container->mainContext();
        context.insert("Flagged", uuid(9));
        EXPECT_NO_THROW(context.save());
        EXPECT_EQ(context.fetchCount({"Flagged", Predicate::equal("id", uuid(9))}), 1);
    }
}

// A caller that keeps damaged files clears them its own way; only damage reaches it.
TEST(StoreOpeningTest, ACallersClearingTakesThePlaceOfRemovalForDamageAlone) {
    const auto plan = itemPlan();
    struct Case {
        const char* name;
        bool damaged;
        StoreOpening::Outcome outcome;
    };
    for (const Case& c : {Case{"damaged", true, StoreOpening::Outcome::recreated},
                          Case{"newer", false, StoreOpening::Outcome::inMemory}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.file("Config.store");
        if (c.damaged) std::ofstream(path) << std::string(4096, 'x');
        else writeStore(path, plan);
        const auto before = contents(path);
        std::vector<std::string> cleared;
        // The callback stands in for the caller's own clearing. It moves the file away instead of
        // deleting it and notes that it was called, and with which error.
        auto opening = StoreOpening::open(c.damaged ? plan : plan.upTo({1, 0, 0}), ModelConfiguration::file(path),
                                          [&](const std::string& at, const StoreError& damage) {
                                              cleared.push_back(at + ": " + damage.localizedDescription());
                                              ::rename(at.c_str(), (at + ".aside").c_str());
                                              // What the callback returns must come out as
                                              // removalFailures. It doesn't stop the store from
                                              // being recreated.
                                              return std::vector<std::string>{"kept.store: in use"};
                                          });
        EXPECT_EQ(opening.outcome, c.outcome);
        if (c.damaged) {
            EXPECT_EQ(cleared, std::vector<std::string>{path + ": file is not a database"});
            EXPECT_EQ(opening.removalFailures, std::vector<std::string>{"kept.store: in use"});
            // The new store was made at the old path, and the file set aside still has its damaged
            // bytes.
            EXPECT_EQ(contents(path + ".aside"), before);
        } else {
            // A newer store goes to memory without the callback being asked, and its file stays as
            // it was.
            EXPECT_TRUE(cleared.empty());
            EXPECT_TRUE(opening.removalFailures.empty());
            EXPECT_EQ(contents(path), before);
        }
    }
}

TEST(StoreOpeningTest, TheCorruptionClassIsDamageOnly) {
    // The list mixes primary codes with extended ones such as SQLITE_CORRUPT_VTAB and
    // SQLITE_IOERR_READ, so a check against bare primary values isn't enough. Taking a passing
    // state such as a full disk or a lock for damage would delete a good store.
    const std::vector<std::pair<int, bool>> codes = {
        {SQLITE_CORRUPT, true},   {SQLITE_NOTADB, true},     {SQLITE_CORRUPT_VTAB, true}, {SQLITE_BUSY, false},
        {SQLITE_READONLY, false}, {SQLITE_FULL, false},      {SQLITE_CANTOPEN, false},    {SQLITE_IOERR_READ, false},
        {SQLITE_PERM, false},     {SQLITE_LOCKED, false},    {SQLITE_BUSY_SNAPSHOT, false},
    };
    for (auto [code, corrupt] : codes) EXPECT_EQ(isCorruptionCode(code), corrupt) << code;
    // A failed migration counts as damage although it carries no SQLite code here, so the kind
    // alone must decide.
    EXPECT_TRUE(StoreError(StoreError::Kind::migrationFailed, "x").isCorruption());
    EXPECT_FALSE(StoreError(StoreError::Kind::newerStore, "x").isCorruption());
}

TEST(StoreFilesTest, AStoreAndItsCompanionsArePrivateInFoldersMadePrivate) {
    TempDir dir;
    // With the mask 022, files made in the usual way come out as 0644 and folders as 0755, so the
    // private modes below must come from the store's own code. The mask belongs to the whole
    // process, hence the restoring at the end.
    const mode_t previousMask = ::umask(022);
    const auto path = dir.file("muvelo/Library/Application Support/Configuration/Configuration.store");
    {
        ModelContainer container(itemPlan(), ModelConfiguration::file(path));
        container.mainContext().insert("Note", uuid(1));
        container.mainContext().save();
        // Checked while the container is open, since SQLite normally removes the two companions
        // when the last connection closes.
        for (const auto& file : storeFiles(path)) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }
        // The folders made on the way to the store must be private too, not just the innermost
        // one.
        for (const auto* folder : {"muvelo", "muvelo/Library", "muvelo/Library/Application Support/Configuration"}) {
            struct stat st {};
            ASSERT_EQ(::stat(dir.file(folder).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
        }
    }
    // A store left readable by others is narrowed when opened.
    ::chmod(path.c_str(), 0644);
    { ModelContainer container(itemPlan(), ModelConfiguration::file(path)); }
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::umask(previousMask);
}

TEST(StoreFilesTest, AStoreOnDiskHasItsTwoCompanionsAndTheyGoWithIt) {
    TempDir dir;
    const auto path = dir.file("Configuration.store");
    {
        ModelContainer container(itemPlan(), ModelConfiguration::file(path));
        container.mainContext().insert("Note", uuid(1));
        container.mainContext().save();
        // The companions are looked for after a save, with the container still open. SQLite
        // creates them in write-ahead mode once the database is used.
        EXPECT_TRUE(exists(path + "-wal"));
        EXPECT_TRUE(exists(path + "-shm"));
    }
    EXPECT_EQ(storeFiles(path), (std::vector<std::string>{path, path + "-shm", path + "-wal"}));
    // Puts a leftover log beside the store, as after a process that ended without closing it, so
    // that the removal has a companion to take away.
    std::ofstream(path + "-wal") << "left";
    EXPECT_TRUE(removeStoreFiles(path).empty());
    for (const auto& file : storeFiles(path)) EXPECT_FALSE(exists(file)) << file;
    // Files that are already gone are no failure, so removing twice gives an empty list again.
    EXPECT_TRUE(removeStoreFiles(path).empty());
}

} // namespace
} // namespace muvelo::platform::store
