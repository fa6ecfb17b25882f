// The snapshot service in virtual time: one write after a burst of saves, nothing for unchanged content
// or after the store broke, a retry after a failed write, private files, a preserve that never
// replaces an earlier copy, and nothing written or moved while the store runs in memory.
#include "app/entities/ProxyServerProfile.h"
#include "app/snapshot/ConfigSnapshotService.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreContinuity.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/store/ModelConfiguration.h"
#include "platform/system/FileRead.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

namespace muvelo {
namespace {

using platform::store::ModelContainer;
using platform::store::ModelContext;

// Stands in for the archive and keeps one entry per write, so the length of `names` is the number
// of writes that got as far as the archive. `names` is mutable because `write` is const in the
// interface. A snapshot without proxies adds an empty string, so it is still counted.
struct CountingArchive final : SnapshotArchive {
    mutable std::vector<std::string> names; // the first proxy's name of each snapshot handed over
    void write(const ConfigSnapshot& snapshot, std::string_view, std::string_view) const override {
        names.push_back(snapshot.proxies.empty() ? "" : snapshot.proxies.front().name);
    }
};

// Answers with whatever a test has put in `intact` and counts the questions. The count shows that
// the service asked at all, which an unchanged file alone would not prove.
struct ScriptedGate final : SnapshotWriteGate {
    bool intact = true;
    int checks = 0;
    bool check(Date) override {
        ++checks;
        return intact;
    }
};

mode_t serviceMode(const std::string& path) {
    // Zeroed first, so that a failed stat, which is reported but does not end the test, gives mode
    // 0 instead of stray bytes.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so a comparison with 0700 also fails if one of those three is set.
    return info.st_mode & 07777;
}

// Members are built in the order they are declared, and several use earlier ones: `context` refers
// into `container`, while `defaults` and `file` take their paths from `dir`. Keep that order. The
// services are locals of the test bodies, so they are gone before the members they point to.
struct SnapshotServiceTest : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    testsupport::TempDir dir;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();
    platform::defaults::UserDefaults defaults{dir.file("config/defaults.json")};
    // The store reaches the defaults through a callback that returns a reference to the member
    // above, so a test that writes to `defaults` directly changes what `records` loads.
    StoreContinuityRecordStore records{[this]() -> platform::defaults::UserDefaults& { return defaults; }};
    CountingArchive archive;
    ScriptedGate gate;
    // None of the folders below the temporary directory exist yet, so the service has to make them
    // with its first write. The tests of the failed write and of the file modes build on this.
    std::string file = dir.file("muvelo/Library/Application Support/config-snapshot.json");
    std::optional<ProxyServerProfile> proxy;

    void SetUp() override {
        proxy = ProxyServerProfile::insert(context, {});
        proxy->setName("first");
        context.save();
        // Runs whatever the save has queued before a service exists, so that each test starts with
        // one saved proxy and nothing left over to disturb its timing.
        vt.runUntilIdle();
    }

    // Filled by position: context, file, gate, archive, records, version. The members after the
    // version keep their defaults here; the test of the store in memory sets them as well. What is
    // handed over are pointers into the fixture.
    ConfigSnapshotService::Parts parts() {
        return {&context, file, &gate, &archive, &records, "3.0"};
    }
    // Takes both executor and clock from the virtual time, so a delayed write becomes due when a
    // test calls `advance`, with no real waiting.
    MainActor actor() { return MainActor(vt.executor(), vt.clock()); }
    void rename(const std::string& name) {
        proxy->setName(name);
        context.save();
    }
};

TEST_F(SnapshotServiceTest, ABurstOfSavesGivesOneWriteTwoSecondsAfterTheLast) {
    ConfigSnapshotService service(parts(), actor());
    service.start();
    service.start();
    EXPECT_EQ(archive.names, std::vector<std::string>{"first"}) << "start writes once, however often it is called";
    // The saves fall at 0, 0.5 and so on up to 4.5 s, and the clock stands at 5.0 s after the
    // loop. Each save has to restart the two second wait: a wait counted from the first save would
    // have written at 2.0 s and made the size below 2.
    for (int i = 0; i < 10; ++i) {
        rename("burst " + std::to_string(i));
        vt.advance(platform::runtime::Seconds(0.5));
    }
    EXPECT_EQ(archive.names.size(), 1u);
    // Half a second has passed since the last save, so this brings it to 1.9 s, and the 0.2 s
    // further down to 2.1 s, past the limit.
    vt.advance(platform::runtime::Seconds(1.4));
    EXPECT_EQ(archive.names.size(), 1u) << "1.9 s after the last save";
    vt.advance(platform::runtime::Seconds(0.2));
    EXPECT_EQ(archive.names, (std::vector<std::string>{"first", "burst 9"}));
    EXPECT_EQ(ConfigSnapshot::read(file)->proxies.front().name, "burst 9");
    EXPECT_EQ(records.load()->outbounds, 1);

    // A save that changes nothing the snapshot holds writes, archives and records nothing.
    const std::string before = *service.lastFingerprint();
    // Overwrites the stored record so that nothing can be loaded from it. If the service recorded
    // again after the saves below, `load` would find a record at the end of the test.
    defaults.set(std::string(StoreContinuityRecordStore::key), Bytes{});
    context.save();
    // The same name as before: the proxy is assigned to and saved, but the content stays equal to
    // what was last written.
    proxy->setName("burst 9");
    context.save();
    vt.advance(platform::runtime::Seconds(5));
    EXPECT_EQ(archive.names.size(), 2u);
    EXPECT_EQ(*service.lastFingerprint(), before);
    EXPECT_FALSE(records.load()) << "the record was left alone";
}

TEST_F(SnapshotServiceTest, AfterABreakNothingMoreIsWritten) {
    ConfigSnapshotService service(parts(), actor());
    service.start();
    const std::string written = *platform::system::readFile(file, 1 << 20).value;
    // Changed after `start`, so a good file and its fingerprint exist, and the saves that follow
    // bring new content. The gate is then the reason why nothing is written.
    gate.intact = false;
    rename("after the break");
    vt.advance(platform::runtime::Seconds(3));
    rename("and later");
    vt.advance(platform::runtime::Seconds(3));
    // One check at the start and one for each rename. The 3 s between the renames keep them from
    // merging into one write, and the count shows that the gate is asked again after it has
    // refused.
    EXPECT_EQ(gate.checks, 3);
    EXPECT_EQ(archive.names.size(), 1u);
    EXPECT_EQ(*platform::system::readFile(file, 1 << 20).value, written);
}

TEST_F(SnapshotServiceTest, AFailedWriteIsRetriedByTheNextSave) {
    // A file where the folder should be: the folder cannot be made.
    std::filesystem::create_directories(dir.file("muvelo"));
    // The temporary stream is closed at the end of the statement, so the blocking file is on disk
    // before the service starts.
    std::ofstream(dir.file("muvelo/Library")) << "in the way";
    platform::log::testing::LogCapture logs("info");
    ConfigSnapshotService service(parts(), actor());
    service.start();
    ASSERT_EQ(logs.texts().size(), 1u);
    EXPECT_EQ(logs.texts()[0].rfind("Configuration snapshot failed: ", 0), 0u) << logs.texts()[0];
    // With no fingerprint kept from the failed attempt, a later save cannot be mistaken for
    // content that is already in the file.
    EXPECT_FALSE(service.lastFingerprint());
    EXPECT_EQ(archive.names.size(), 1u) << "the archive and the record come before the file";

    std::filesystem::remove(dir.file("muvelo/Library"));
    rename("retry");
    // Exactly two seconds, so a write is due at the limit itself and not just after it.
    vt.advance(platform::runtime::Seconds(2));
    EXPECT_TRUE(service.lastFingerprint());
    EXPECT_TRUE(ConfigSnapshot::read(file));
    // "first" comes from the attempt whose file failed, so the archive may hold a snapshot that
    // never reached the file.
    EXPECT_EQ(archive.names, (std::vector<std::string>{"first", "retry"}));
    EXPECT_EQ(logs.texts().back(), "Configuration snapshot written: 1 proxies, 0 configurations, 0 rules");
}

TEST_F(SnapshotServiceTest, TheSnapshotAndItsPreservedCopiesAreTheUsersAlone) {
    // With this mask, plain creation would give folders 0755 and files 0644, so the modes below
    // must come from the service itself. The mask belongs to the whole process, hence the old
    // value is put back after the write.
    const mode_t previous = ::umask(022);
    ConfigSnapshotService service(parts(), actor());
    service.start();
    ::umask(previous);
    EXPECT_EQ(serviceMode(dir.file("muvelo")), 0700u);
    EXPECT_EQ(serviceMode(dir.file("muvelo/Library")), 0700u);
    EXPECT_EQ(serviceMode(dir.file("muvelo/Library/Application Support")), 0700u);
    EXPECT_EQ(serviceMode(file), 0600u);

    platform::log::testing::LogCapture logs("info");
    const Date at = Date::fromTimeIntervalSince1970(1750455010); // 2025-06-20 21:30:10 UTC
    const std::optional<std::string> preserved = service.preserveSnapshot(at);
    ASSERT_TRUE(preserved);
    EXPECT_EQ(*preserved, file + ".before-recovery-20250620-213010");
    // Preserving moves the file, and the copy has to stay as private under its new name.
    EXPECT_EQ(serviceMode(*preserved), 0600u);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(logs.texts().back(), "Preserved configuration snapshot as config-snapshot.json.before-recovery-20250620-213010");
    EXPECT_FALSE(service.preserveSnapshot(at)) << "no file, nothing moved";

    // A second recovery in the same second must not replace the first copy.
    rename("second");
    // The new name differs from the last written content, so the wait ends in a fresh file.
    // Preserving it at the same `at` leads to the same target name, which is already taken.
    vt.advance(platform::runtime::Seconds(2));
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(service.preserveSnapshot(at));
    EXPECT_EQ(logs.texts().back().rfind("Could not preserve configuration snapshot: ", 0), 0u) << logs.texts().back();
    EXPECT_TRUE(std::filesystem::exists(file)) << "the snapshot stays where it was";
    EXPECT_EQ(ConfigSnapshot::read(*preserved)->proxies.front().name, "first");
}

TEST_F(SnapshotServiceTest, TheContinuityRecordKeepsItsBreakAndAnUnconfiguredServiceWritesNothing) {
    StoreContinuityRecord broken{5, 2, 9, Date{}, Date::fromTimeIntervalSince1970(100), std::vector<std::string>{"store"}};
    records.save(broken);
    // Gate and archive are null, yet the record is still brought up to date: neither is needed for
    // a write. The counts come from the store with its one proxy, while the break is carried over
    // from the record saved before.
    ConfigSnapshotService service({&context, file, nullptr, nullptr, &records, "3.0"}, actor());
    service.start();
    const StoreContinuityRecord record = *records.load();
    EXPECT_EQ(record.outbounds, 1);
    EXPECT_EQ(record.configurations, 0);
    EXPECT_EQ(record.brokeAt, broken.brokeAt);
    EXPECT_EQ(record.brokenFiles, broken.brokenFiles);

    // Without a context or a file, `start` leaves the service unstarted, and the direct calls
    // report that nothing was done.
    ConfigSnapshotService unconfigured({}, actor());
    unconfigured.start();
    EXPECT_FALSE(unconfigured.isStarted());
    EXPECT_FALSE(unconfigured.writeNow());
    EXPECT_FALSE(unconfigured.preserveSnapshot(Date{}));
}

// Every file under `root` with its bytes.
std::map<std::string, std::string> filesUnder(const std::string& root) {
    // Keyed by path and sorted, so two listings can be compared whatever order the directory is
    // walked in. A changed byte, a new file and a moved file each make them differ.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        files[entry.path().string()] = *platform::system::readFile(entry.path().string(), 1 << 24).value;
    }
    return files;
}

// A store that only reads is run on a copy of itself in memory, whose changes are lost with the launch: a
// snapshot of that copy would stand for a configuration that is nowhere kept. The snapshot of the store on
// disk stays in its place, nothing is added beside it, and the log says why once.
TEST_F(SnapshotServiceTest, AStoreRunningOnACopyInMemoryLeavesTheSnapshotAndEveryFileBesideItAsTheyAre) {
    const std::string root = dir.file("muvelo/Library/Application Support");
    const std::string storeFile = root + "/Configuration/default.store";
    std::filesystem::create_directories(root + "/Configuration");
    {
        // Store and service live in this block alone, so both are closed before the files are
        // listed and the copy is taken.
        ModelContainer onDisk(ConfigurationMigrationPlan::plan(), platform::store::ModelConfiguration::file(storeFile));
        ProxyServerProfile::insert(onDisk.mainContext(), {}).setName("on disk");
        onDisk.mainContext().save();
        // Writes directly, without `start`, and with no archive or records. The fixture's own stay
        // empty, which lets the checks below show that the later services added nothing.
        ConfigSnapshotService earlier({&onDisk.mainContext(), file, nullptr, nullptr, nullptr, "3.0"}, actor());
        ASSERT_TRUE(earlier.writeNow());
    }
    // Listed before the copy is opened, so the comparison also covers anything that opening it
    // might do to the folder.
    const std::map<std::string, std::string> before = filesUnder(root);
    ASSERT_EQ(ConfigSnapshot::read(file)->proxies.front().name, "on disk");
    ModelContainer copy(ConfigurationMigrationPlan::plan(), platform::store::ModelConfiguration::inMemoryCopyOf(storeFile, nullptr));

    platform::log::testing::LogCapture logs("info");
    ConfigSnapshotService service({&copy.mainContext(), file, &gate, &archive, &records, "3.0"}, actor());
    EXPECT_TRUE(service.runsOnCopyInMemory());
    service.start();
    // Real new content, so the missing write cannot be explained by an unchanged fingerprint.
    ProxyServerProfile::insert(copy.mainContext(), {}).setName("only in memory");
    copy.mainContext().save();
    vt.advance(platform::runtime::Seconds(3));
    EXPECT_FALSE(service.writeNow());
    EXPECT_FALSE(service.preserveSnapshot(Date::fromTimeIntervalSince1970(1750455010)))
        << "a recovery's move would leave no snapshot of the store on disk";

    EXPECT_EQ(filesUnder(root), before) << "no file replaced, added or moved";
    EXPECT_TRUE(archive.names.empty()) << "nothing handed to the archive";
    EXPECT_FALSE(records.load()) << "no continuity record of a copy";
    EXPECT_FALSE(service.lastFingerprint());
    const auto texts = logs.texts();
    // Start, the delayed save and the direct write each gave an occasion for this message, and one
    // line must come of the three.
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Configuration snapshot not written: the store runs on a copy in memory, whose changes are not "
                         "kept \u2014 the last snapshot stays as it is"),
              1)
        << ::testing::PrintToString(texts);

    // An empty store in memory the launch ran on, the store on disk left unread, is left alone alike.
    ConfigSnapshotService empty({&context, file, &gate, &archive, &records, "3.0", nullptr, true}, actor());
    // The last part marks the launch as running in memory, which is a different case from a copy
    // of a store on disk: this query stays false, and the message below has its own wording.
    EXPECT_FALSE(empty.runsOnCopyInMemory());
    empty.start();
    rename("only in an empty memory");
    vt.advance(platform::runtime::Seconds(3));
    EXPECT_FALSE(empty.preserveSnapshot(Date::fromTimeIntervalSince1970(1750455010)));
    EXPECT_EQ(filesUnder(root), before) << "no file replaced, added or moved";
    EXPECT_TRUE(archive.names.empty());
    EXPECT_FALSE(records.load());
    const auto emptyTexts = logs.texts();
    EXPECT_EQ(std::count(emptyTexts.begin(), emptyTexts.end(),
                         "Configuration snapshot not written: the store runs in memory, whose changes are not kept "
                         "\u2014 the last snapshot stays as it is"),
              1)
        << ::testing::PrintToString(emptyTexts);

    // A store in memory the launch does not say it runs on (a test's) is written as before.
    ConfigSnapshotService ofMemory(parts(), actor());
    EXPECT_FALSE(ofMemory.runsOnCopyInMemory());
    // Same context and file as `empty`, but without the mark, so it does replace the snapshot.
    // This has to stay last, since the folder no longer matches `before` afterwards.
    EXPECT_TRUE(ofMemory.writeNow());
}

TEST_F(SnapshotServiceTest, APendingWriteOutlivesNoService) {
    {
        ConfigSnapshotService service(parts(), actor());
        service.start();
        rename("pending");
    }
    // Runs past the moment the pending write was due. The one name is from `start`; a second would
    // mean that the delayed work had run after its service was destroyed.
    vt.advance(platform::runtime::Seconds(3));
    EXPECT_EQ(archive.names.size(), 1u);
}

} // namespace
} // namespace muvelo
