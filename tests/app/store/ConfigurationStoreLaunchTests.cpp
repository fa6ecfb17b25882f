// The configuration store's launch on temporary store roots: the gate, the continuity verdicts, the
// legacy move, the set-aside of a broken store and the fall-back to memory.
#include "app/store/ConfigurationSchema.h"
#include "app/store/ConfigurationStoreLaunch.h"
#include "app/store/LegacyConfigSchema.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/store/StoreError.h"
#include "platform/store/StoreMetadata.h"
#include "platform/store/ValueSealer.h"
#include "tests/app/store/StoreTestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace muvelo {
namespace {

using namespace storetest;
using platform::log::testing::LogCapture;
using platform::store::ModelConfiguration;
using platform::store::ModelContainer;
using testsupport::TempDir;
using StoreOutcome = PersistenceStack::Outcome;
using Reason = StoreContinuity::Reason;

// This instant is 2026-03-01 14:05:09 UTC. The set-aside names expected below end in
// 20260301-140509, so changing this number means changing those strings too.
const Date launch = Date::fromTimeIntervalSince1970(1772373909);

std::string storeOf(const TempDir& root) {
    return root.file("Configuration/Configuration.store");
}

// A store at the current version with `rules` rules.
void writeStore(const TempDir& root, int rules) {
    // SQLite creates a missing file but not a missing folder above it, so the folder has to be
    // there first.
    std::filesystem::create_directories(root.file("Configuration"));
    // The container is local to the helper, so it is gone before the caller launches on the same
    // path.
    ModelContainer container(ConfigurationMigrationPlan::plan(), ModelConfiguration::file(storeOf(root)));
    // The model is picked by position: index 4 is the app rule, so reordering the schema's models
    // would silently change what these tests count. Random identifiers keep several rules from
    // being the same row.
    for (int i = 0; i < rules; ++i) insertSample(container.mainContext(), ConfigurationSchemaV11::models()[4], UUID::random());
    container.mainContext().save();
}

// Leaves one saved object in default.store directly under the root and makes no Configuration
// folder, which is the state in which a launch has something to move.
void writeLegacy(const TempDir& root) {
    ModelContainer container(LegacyConfigMigrationPlan::plan(), ModelConfiguration::file(root.file("default.store")));
    insertSample(container.mainContext(), LegacyConfigSchemaV14::models()[2], uuid(3));
    container.mainContext().save();
}

// A record given a break date also names "store" as the broken file; without one both fields stay
// empty, as in record(0, 1, 2, launch) against record(0, 1, 2). The recording date is the same for
// all of them.
std::optional<StoreContinuityRecord> record(std::int64_t outbounds, std::int64_t configurations, std::int64_t rules,
                                            std::optional<Date> brokeAt = std::nullopt) {
    return StoreContinuityRecord{outbounds, configurations, rules, Date{1}, brokeAt,
                                 brokeAt ? std::optional<std::vector<std::string>>({"store"}) : std::nullopt};
}

// Each row prepares its own temporary root, launches once on it and compares the outcome. No
// sealer is passed, since none of these rows reads a sealed value.
TEST(ConfigurationStoreLaunchTest, EachSituationOnDiskGivesItsOutcome) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
        // An empty value stands for an install with no continuity record, where the onboarding
        // flag decides whether a missing store is expected or a loss.
        std::optional<StoreContinuityRecord> record;
        bool onboarding;
        StoreOutcome::Kind outcome;
        std::optional<Reason> reason = std::nullopt;
        bool moved = false;
        // The log text is compared only for rows that give one; the other rows say nothing about
        // what is logged.
        std::optional<std::string> line = std::nullopt;
    };
    auto nothing = [](const TempDir&) {};
    // The rows come in near pairs that show where a verdict turns. With the store missing,
    // record(0, 1, 0) still opens, because one configuration is all a fresh store holds, while
    // record(0, 2, 0) is reported as missing. Likewise a legacy store is moved when there is no
    // record, but not when record(1, 1, 0) says a later run already had content.
    const std::vector<Case> cases = {
        {"first launch of a fresh install", nothing, std::nullopt, false, StoreOutcome::opened},
        {"onboarded, nothing on disk", nothing, std::nullopt, true, StoreOutcome::replacedUnexpectedly, Reason::missing()},
        {"a legacy store that moves", writeLegacy, std::nullopt, true, StoreOutcome::opened, std::nullopt, true},
        {"a record with a break", [](const TempDir& r) { writeStore(r, 2); }, record(0, 1, 2, launch), true,
         StoreOutcome::replacedUnexpectedly, Reason::brokeWhileRunningAt({"store"}, launch)},
        {"content recorded, the store empty", [](const TempDir& r) { writeStore(r, 0); }, record(3, 1, 0), true,
         StoreOutcome::replacedUnexpectedly, Reason::empty(),
         false, "The configuration store is not the one the last run left: the store is empty where the last run left "
                "a configuration — offering the newest backup"},
        {"one configuration recorded, the store missing", nothing, record(0, 1, 0), true, StoreOutcome::opened},
        {"two configurations recorded, the store missing", nothing, record(0, 2, 0), true, StoreOutcome::replacedUnexpectedly,
         Reason::missing()},
        {"recorded, the store missing, the legacy store there", writeLegacy, record(1, 1, 0), true,
         StoreOutcome::replacedUnexpectedly, Reason::missing(), false,
         "Configuration/ is gone and default.store is there: not moved again — it holds what the first move found, not "
         "the configuration the last run left"},
        {"content recorded and there", [](const TempDir& r) { writeStore(r, 3); }, record(0, 1, 3), true, StoreOutcome::opened},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        c.prepare(root);
        // The capture has to exist before the launch, or the lines logged during the open would
        // not be in it.
        LogCapture capture;
        auto result = ConfigurationStoreLaunch::open(root.path(), c.record, c.onboarding, launch, nullptr);
        auto* opened = std::get_if<ConfigurationStoreLaunch::Opened>(&result);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->opened.outcome.kind, c.outcome);
        // The reason is compared only where the row names one. A row without a reason checks the
        // outcome's kind alone.
        if (c.reason) {
            EXPECT_EQ(opened->opened.outcome.reason, *c.reason);
        }
        EXPECT_EQ(opened->moved.has_value(), c.moved);
        // This holds for replaced stores as well: an unexpected replacement is reported, yet the
        // launch still runs on a file and not in memory.
        EXPECT_FALSE(opened->opened.container->configuration().isStoredInMemoryOnly());
        // The folder is open to its owner alone and the store file can be read and written by its
        // owner alone, whether the launch created them or found them.
        EXPECT_EQ(modeOf(root.file("Configuration")), 0700u);
        EXPECT_EQ(modeOf(storeOf(root)), 0600u);
        if (c.line) {
            EXPECT_TRUE(contains(capture.texts(), *c.line));
        }
    }
}

// Covers the two launches that never get as far as opening a store file: one refused because of
// the recorded version, one with no root folder at all.
TEST(ConfigurationStoreLaunchTest, ANewerStoreBlocksAndIsLeftAlone) {
    TempDir root;
    writeStore(root, 1);
    {
        sqlite3* db = nullptr;
        sqlite3_open(storeOf(root).c_str(), &db);
        // The version is raised with plain SQL, because a container built from the current plan
        // would record 11.0.0. Only the metadata row changes, so the refusal can come from nothing
        // but the recorded version.
        sqlite3_exec(db, "UPDATE muvelo_metadata SET value = '[\"12.0.0\"]' WHERE key = 'NSStoreModelVersionIdentifiersKey'",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // Taken after the raw connection is closed, so the comparison further down covers only what
    // the launch itself does to the file.
    const auto before = contents(storeOf(root));
    auto result = ConfigurationStoreLaunch::open(root.path(), std::nullopt, true, launch, nullptr);
    auto* block = std::get_if<LaunchBlock>(&result);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->detail(), "the configuration store records version 12.0.0, newer than this build's 11.0.0");
    EXPECT_EQ(contents(storeOf(root)), before);

    TempDir fresh;
    // No root means there is no path to open or to move from, so the launch goes straight to
    // memory and the outcome carries the cause as text.
    auto inMemory = ConfigurationStoreLaunch::open(std::nullopt, std::nullopt, true, launch, nullptr);
    auto* opened = std::get_if<ConfigurationStoreLaunch::Opened>(&inMemory);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->opened.outcome, StoreOutcome::memory("The App Group container is not available."));
    EXPECT_TRUE(opened->opened.container->configuration().isStoredInMemoryOnly());
}

// Separates the two ways an open can fail. A file that is read and found not to be a database is
// renamed and replaced; a path that cannot be opened is left alone, since its content may be
// intact and readable at the next launch.
TEST(ConfigurationStoreLaunchTest, ABrokenStoreIsSetAsideAnUnreadableOneIsLeftForTheNextLaunch) {
    {
        TempDir root;
        std::filesystem::create_directories(root.file("Configuration"));
        // A block of 4096 'x' bytes lacks the header each SQLite database starts with, so SQLite
        // answers "file is not a database" and not that it could not open the file.
        root.write("Configuration/Configuration.store", std::string(4096, 'x'));
        LogCapture capture;
        auto result = ConfigurationStoreLaunch::open(root.path(), record(5, 2, 5), true, launch, nullptr);
        const auto& opened = std::get<ConfigurationStoreLaunch::Opened>(result).opened;
        EXPECT_EQ(opened.outcome, StoreOutcome::recovered(storeOf(root) + ".broken-20260301-140509", "file is not a database"))
            << "a failed open wins over what the record would say";
        EXPECT_TRUE(std::filesystem::exists(storeOf(root) + ".broken-20260301-140509"));
        EXPECT_TRUE(contains(capture.texts(), "Configuration store failed to open: file is not a database — setting it aside "
                                              "and starting fresh"));
    }
    {
        // Unreadable rather than damaged (here a folder stands at its path): nothing is set aside.
        TempDir root;
        // SQLite cannot open a folder as a database file, which gives the "unable to open" error
        // without depending on permissions, so it works for root as well.
        std::filesystem::create_directories(storeOf(root));
        // A file inside the folder proves afterwards that the folder was neither renamed nor
        // emptied.
        root.write("Configuration/Configuration.store/kept", "x");
        LogCapture capture;
        auto result = ConfigurationStoreLaunch::open(root.path(), std::nullopt, true, launch, nullptr);
        const auto& opened = std::get<ConfigurationStoreLaunch::Opened>(result).opened;
        EXPECT_EQ(opened.outcome, StoreOutcome::memoryKeepingStore("unable to open database file"));
        EXPECT_TRUE(opened.container->configuration().isStoredInMemoryOnly());
        EXPECT_TRUE(std::filesystem::exists(root.file("Configuration/Configuration.store/kept")));
        EXPECT_FALSE(std::filesystem::exists(storeOf(root) + ".broken-20260301-140509")) << "nothing set aside";
        EXPECT_TRUE(contains(capture.texts(), "Configuration store failed to open: unable to open database file — left in "
                                              "place; running in memory for this launch"));
    }
    {
        // A legacy store that cannot be read: set aside, and the fresh store carries its error.
        TempDir root;
        // Only the legacy file exists here, so the failure arises in the move and not in opening
        // the current store.
        root.write("default.store", std::string(4096, 'x'));
        auto result = ConfigurationStoreLaunch::open(root.path(), std::nullopt, true, launch, nullptr);
        const auto& opened = std::get<ConfigurationStoreLaunch::Opened>(result);
        EXPECT_EQ(opened.opened.outcome, StoreOutcome::recovered(root.file("default.store.broken-20260301-140509"),
                                                            "file is not a database"));
        // Setting the legacy store aside does not count as a move, so no move is reported next to
        // the recovery.
        EXPECT_FALSE(opened.moved);
    }
}

// Every file in the folder by name, with its length and a digest of its bytes (short to print).
std::map<std::string, std::pair<std::size_t, std::size_t>> filesIn(const std::string& folder) {
    // The map is sorted by name, so two snapshots compare equal whatever order the directory
    // iterator returns.
    std::map<std::string, std::pair<std::size_t, std::size_t>> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string bytes = contents(entry.path().string());
        // A std::hash value is only comparable within one run of the program. Both snapshots are
        // taken in the parent process, and the digest never passes between processes.
        files[entry.path().filename().string()] = {bytes.size(), std::hash<std::string>{}(bytes)};
    }
    return files;
}

// Each call builds a new sealer, but the key is the same 32 bytes, so what one instance seals
// while the store is written another can open during the launch.
std::shared_ptr<platform::store::KeyedValueSealer> fixedSealer() {
    return std::make_shared<platform::store::KeyedValueSealer>([] { return std::optional<Bytes>(Bytes(32, 5)); });
}

// A store that is left as it is leaves the launch in memory, saying the store was kept: one that reads
// runs on a copy of it, its proxies, rules, configuration and sealed secrets shown and edits kept in
// memory alone; one that cannot even be read runs on an empty configuration. Permissions bind only a
// user without the power to override them, so as root the check runs in a child that has given that
// power up.
TEST(ConfigurationStoreLaunchTest, AReadOnlyStoreIsKeptAndTheLaunchRunsInMemoryOnACopyWhenItReads) {
    struct Case {
        const char* name;
        // Applied to each file in the store's folder, the log and its index included. The folder
        // itself is made 0500 in all cases, so a row with 0600 tests the read-only folder alone.
        mode_t fileMode;
        bool copied;
        std::string error;
        // The write-ahead log of a run that ended without closing the store, and its index beside it.
        bool logLeft = false;
        // Has an effect only together with logLeft, as nothing is copied by suffix otherwise.
        bool indexLeft = true;
    };
    const Case cases[] = {
        {"read-only", 0400, true, "its folder or file is read-only"},
        {"a read-only folder", 0600, true, "its folder or file is read-only"},
        {"a read-only folder, a run's log left without its index", 0600, true, "its folder or file is read-only", true, false},
        {"read-only, a run's log left", 0400, true, "its folder or file is read-only", true},
        {"unreadable", 0000, false, "unable to open database file"},
    };
    const auto& models = ConfigurationSchemaV11::models();
    const char* proxy = ConfigurationModel::proxyServerProfile;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string folder = root.file("Configuration");
        std::filesystem::create_directories(folder);
        {
            TempDir elsewhere;
            // With a log to leave, the store is built in another folder and its files are copied
            // over while it is open. Closing the last connection normally folds the write-ahead
            // log into the store and deletes it, so a store built in place would have no log left.
            const std::string made = c.logLeft ? elsewhere.file("Configuration.store") : storeOf(root);
            ModelContainer container(ConfigurationMigrationPlan::plan(), PersistenceStack::fileStoreConfiguration(made, fixedSealer()));
            for (const auto& entity : models) {
                // Three rules against one of each other model makes the counts checked later
                // differ, so a copy that mixes up or drops models shows.
                const int count = entity.name == std::string(ConfigurationModel::appRule) ? 3 : 1;
                // The identifiers for i = 0, 1, 2 are 1, 11 and 21, distinct within the model.
                for (int i = 0; i < count; ++i) insertSample(container.mainContext(), entity, uuid(std::uint8_t(10 * i + 1)));
            }
            container.mainContext().save();
            // Copied while it is open, the files hold what a run that crashed left: the saves in the log.
            if (c.logLeft) {
                for (const char* suffix : {"", "-wal", "-shm"}) {
                    if (std::string(suffix) != "-shm" || c.indexLeft) std::filesystem::copy_file(made + suffix, storeOf(root) + suffix);
                }
                // An empty log would make the case pass without testing that unfolded saves are
                // read.
                ASSERT_GT(std::filesystem::file_size(storeOf(root) + "-wal"), 0u);
            }
        }
        ASSERT_EQ(contents(storeOf(root)).find("s-password"), std::string::npos) << "the password is sealed in the file";
        // Taken before the fork, while the files still have their normal modes, and compared once
        // the child has ended.
        const auto before = filesIn(folder);
        // The launch runs in a child because giving up root cannot be undone for the rest of the
        // test program. A failed assertion there would not reach the parent's results, so the
        // child reports through its exit code alone.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::geteuid() == 0) {
                const uid_t nobody = 65534;
                for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
                    if (::chown(entry.path().c_str(), nobody, nobody) != 0) ::_exit(10);
                }
                // The recursive iterator yields what is inside the root but not the root itself,
                // which therefore needs its own change of owner.
                if (::chown(root.path().c_str(), nobody, nobody) != 0) ::_exit(10);
                // The order matters: dropping the groups and changing the group both need the
                // privilege that setuid gives up, so the user comes last.
                if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(11);
            }
            for (const auto& entry : std::filesystem::directory_iterator(folder)) ::chmod(entry.path().c_str(), c.fileMode);
            // 0500 lets the owner list and enter the folder but not create files in it, so SQLite
            // cannot add a journal, a log or an index beside the store.
            if (::chmod(folder.c_str(), 0500) != 0) ::_exit(12);
            // Whether the folder now refuses a new file: else this user overrides permissions after all.
            const int probe = ::open((folder + "/probe").c_str(), O_CREAT | O_WRONLY, 0600);
            // Leaving with _exit runs no destructors, so the child does not tear down the
            // temporary folder objects it inherited from the parent.
            if (probe >= 0) ::_exit(13);
            auto result = ConfigurationStoreLaunch::open(root.path(), std::nullopt, true, launch, fixedSealer());
            const auto* opened = std::get_if<ConfigurationStoreLaunch::Opened>(&result);
            // The checks sit in a lambda so that the first failing one returns its number and the
            // folder's mode is still put back before the child exits.
            const auto code = [&]() -> int {
                if (opened == nullptr) return 20;
                const StoreOutcome& outcome = opened->opened.outcome;
                if (outcome.kind != StoreOutcome::inMemory) return 21;
                if (!outcome.storeKept) return 22;
                ModelContainer& container = *opened->opened.container;
                if (!container.configuration().isStoredInMemoryOnly()) return 23;
                if (outcome.error != c.error) return 24;
                if (outcome.storeCopied != c.copied) return 25;
                auto& context = container.mainContext();
                for (const auto& entity : models) {
                    const bool rules = entity.name == std::string(ConfigurationModel::appRule);
                    // An unreadable store gives 0 for each model; a copied one gives 3 rules and 1
                    // of everything else.
                    const std::int64_t expected = !c.copied ? 0 : rules ? 3 : 1;
                    if (context.fetchCount(platform::store::FetchDescriptor(entity.name)) != expected) return 26;
                }
                // Without a copy there is no proxy to read or edit, so the remaining checks apply
                // to copied stores only.
                if (!c.copied) return 0;
                const auto proxies = context.fetch(platform::store::FetchDescriptor(proxy));
                // The value comes back in the clear only if the copy is opened with the launch's
                // sealer; a copy of the bytes alone would not be enough.
                if (proxies.size() != 1 || proxies[0]->value("password") != Value(std::string("s-password"))) return 27;
                // An edit and a new rule are saved to memory, and seen by another context of it.
                proxies[0]->setValue("password", std::string("changed in memory"));
                insertSample(context, models[4], uuid(99));
                try {
                    context.save();
                } catch (const platform::store::StoreError&) {
                    return 28;
                }
                // A second context has its own objects, so it shows what was saved to the memory
                // store and not the first context's pending state.
                auto other = container.makeContext();
                const auto seen = other->fetch(platform::store::FetchDescriptor(proxy));
                if (seen.size() != 1 || seen[0]->value("password") != Value(std::string("changed in memory"))) return 29;
                // The three copied rules plus the one just inserted make 4.
                if (other->fetchCount(platform::store::FetchDescriptor(ConfigurationModel::appRule)) != 4) return 29;
                return 0;
            }();
            ::chmod(folder.c_str(), 0700);
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal has no exit code, so a crash during the launch is caught here
        // before the code is read.
        ASSERT_TRUE(WIFEXITED(status));
        // The skip leaves the whole test, not just this row, as the same user would override the
        // permissions in the other rows too.
        if (WEXITSTATUS(status) == 13) GTEST_SKIP() << "this user writes into a read-only folder";
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "20: blocked, 21: not in memory, 22: the store not said to be kept, 23: on disk, 24: another cause, "
               "25: copied or not against the case, 26: a model's count, 27: the sealed password, 28: the edit not "
               "saved, 29: the edit not seen";
        // The modes must be loosened before the parent reads the folder again, because the 0000
        // row's store could otherwise not be opened by an ordinary user. Log files left at 0400
        // can still be read by their owner.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        std::filesystem::permissions(storeOf(root), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Names, lengths and content are compared, so an index or journal added beside the store
        // fails this as surely as a changed byte. Modes and owners are not part of it.
        EXPECT_EQ(filesIn(folder), before) << "the store's folder is byte for byte as it was";
    }
}

// The answer has three values: empty, not empty, and unknown when a count fails. An unknown store
// must not pass for an empty one, since emptiness can lead to the verdict that the content was
// lost.
TEST(ConfigurationStoreLaunchTest, EmptinessCountsEveryModel) {
    ModelContainer container(ConfigurationMigrationPlan::plan(), ModelConfiguration::inMemory());
    EXPECT_EQ(ConfigurationStoreLaunch::storeIsEmpty(container.mainContext()), true);
    // Index 5 is a model other than the rule at index 4, and the object is inserted without a
    // save.
    insertSample(container.mainContext(), ConfigurationSchemaV11::models()[5], uuid(1));
    EXPECT_EQ(ConfigurationStoreLaunch::storeIsEmpty(container.mainContext()), false) << "pending counts too";
    // A container built on the log plan does not have the configuration's models, so counting them
    // fails.
    ModelContainer other(LogMigrationPlan::plan(), ModelConfiguration::inMemory());
    EXPECT_EQ(ConfigurationStoreLaunch::storeIsEmpty(other.mainContext()), std::nullopt) << "a count that fails";
}

} // namespace
} // namespace muvelo
