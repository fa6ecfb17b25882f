// The watches on the store's files with real inotify events on temporary folders, their timer in
// virtual time, and the activation of the app.
#include "app/store/StoreBreakWatch.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/app/store/StoreTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <filesystem>

namespace muvelo {
namespace {

using namespace storetest;
using platform::defaults::UserDefaults;
using platform::log::testing::LogCapture;
using platform::runtime::Seconds;
using platform::runtime::testing::VirtualTimeExecutor;
using testsupport::TempDir;
using Role = StoreFileIdentity::Role;

// An identity holds a device and inode number for each file that exists, keyed by role, so a file
// replaced at the same path counts as changed even when its bytes are equal. A missing companion
// has no entry in the map and shows as absent in the description.
TEST(StoreFileIdentityTest, DescribesComparesAndExtends) {
    TempDir dir;
    const std::string store = dir.file("Configuration.store");
    dir.write("Configuration.store", "s");
    const auto baseline = StoreFileIdentity::capture(store);
    ASSERT_EQ(baseline.files.size(), 1u);
    const auto& file = baseline.files.at(Role::store);
    EXPECT_EQ(baseline.description(),
              "store " + std::to_string(file.device) + ":" + std::to_string(file.inode) + ", -wal absent, -shm absent");

    dir.write("Configuration.store-wal", "w");
    dir.write("Configuration.store-shm", "m");
    const auto later = StoreFileIdentity::capture(store);
    // The baseline holds only the store and the later capture holds three files. Roles are
    // compared from the baseline's side, so the two new companions are no change until
    // addingNewFiles takes them in.
    EXPECT_TRUE(baseline.changedRoles(later).empty()) << "files the baseline lacks never count";
    const auto extended = baseline.addingNewFiles(later);
    EXPECT_EQ(extended, later);
    // Made while the old one still exists, so it cannot reuse its inode.
    dir.write("wal.new", "again");
    // The rename puts another inode at the -wal path while the store and -shm keep theirs, so
    // exactly one role is reported.
    std::filesystem::rename(dir.file("wal.new"), dir.file("Configuration.store-wal"));
    EXPECT_EQ(extended.changedRoles(StoreFileIdentity::capture(store)), std::vector<Role>{Role::wal});
    // With an empty baseline there is no role to compare, so even three present files give no
    // change.
    EXPECT_TRUE(StoreFileIdentity{}.changedRoles(later).empty());
}

// These cases work on path text alone: the result runs from the store's own folder up to the
// container, both included, and none of the folders has to exist.
TEST(StoreDirectoryWatchTest, TheFoldersUpToTheContainer) {
    const std::string container = "/data/muvelo";
    EXPECT_EQ(StoreDirectoryWatch::directories(container + "/Library/Application Support/Configuration/Configuration.store",
                                               container),
              (std::vector<std::string>{container + "/Library/Application Support/Configuration",
                                        container + "/Library/Application Support", container + "/Library", container}));
    // Dot segments and the container's trailing slash are resolved before the walk up, so Library
    // is listed once and the walk still ends at the container.
    EXPECT_EQ(StoreDirectoryWatch::directories(container + "/Library/../Library/./Configuration/Configuration.store",
                                               container + "/"),
              (std::vector<std::string>{container + "/Library/Configuration", container + "/Library", container}));
    // A store outside the container yields just its own folder; walking further up would never
    // meet the container.
    EXPECT_EQ(StoreDirectoryWatch::directories("/elsewhere/Configuration.store", container),
              std::vector<std::string>{"/elsewhere"});
    EXPECT_EQ(StoreDirectoryWatch::directories(container + "/Configuration.store", container),
              std::vector<std::string>{container});
    // The container's path is a textual prefix of this one but not a parent folder, so the match
    // has to be made on whole path components.
    EXPECT_EQ(StoreDirectoryWatch::directories("/data/muvelo-other/x.store", container),
              std::vector<std::string>{"/data/muvelo-other"});
}

struct OnVirtualTime : ::testing::Test {
    VirtualTimeExecutor vt;
    MainActor actor{vt.executor(), vt.clock()};
    TempDir dir;
    std::string container = dir.file("container");
    std::string folder = container + "/Library/Application Support/Configuration";
    std::string store = folder + "/Configuration.store";

    void SetUp() override { std::filesystem::create_directories(folder); }
    // Runs what the watch's events made ready until `condition` holds.
    template <class Condition>
    bool eventuallyOnTheActor(Condition condition) {
        // The inotify events arrive in real time, but the actor's work runs only when the virtual
        // executor is driven, so each poll drains it before looking at the condition.
        return testsupport::eventually([&] {
            vt.runUntilIdle();
            return condition();
        });
    }
};

TEST_F(OnVirtualTime, FolderEventsReachTheWatchOnlyFromTheFoldersThatReportThem) {
    StoreDirectoryWatch watch(actor);
    int changes = 0;
    watch.start(StoreDirectoryWatch::directories(store, container), [&] { ++changes; });
    EXPECT_EQ(watch.watchedFolders(), 4u);

    // A file made in Library reports nothing; one moved into the store's folder does. The events come
    // in order, so a report from Library would come first. The move is one event where writing a file
    // in place is several, which the watch may hand over in one call or in two.
    std::ofstream(container + "/Library/note") << "x";
    // The file is written in the temporary root, which is above the container and not watched, so
    // only its move into the store's folder can be seen.
    std::ofstream(dir.file("wal.new")) << "x";
    std::filesystem::rename(dir.file("wal.new"), folder + "/Configuration.store-wal");
    ASSERT_TRUE(eventuallyOnTheActor([&] { return changes >= 1; }));
    EXPECT_EQ(changes, 1);

    // Renaming a folder above reports it.
    std::filesystem::rename(container + "/Library/Application Support", container + "/Library/Moved");
    // A lower bound, since a rename within one folder can raise both a moved-from and a moved-to
    // event, and these may be handed over separately.
    ASSERT_TRUE(eventuallyOnTheActor([&] { return changes >= 2; }));

    watch.start({}, [&] { ++changes; });
    EXPECT_EQ(watch.watchedFolders(), 0u) << "an empty list leaves it idle";

    LogCapture capture("");
    watch.start({dir.file("missing")}, [] {});
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Store folder watch: cannot open the folder missing (errno 2)"});
}

// The defaults file lies beside the container and not inside it, so writing a record raises no
// event in the watched folders.
struct BreakWatchFixture : OnVirtualTime {
    UserDefaults defaults{dir.file("config/defaults.json")};
    StoreContinuityRecordStore records{[this]() -> UserDefaults& { return defaults; }};
};

TEST_F(BreakWatchFixture, CompanionsThatAppearAreWatchedAndOneThatGoesIsABreak) {
    std::ofstream(store) << "s";
    StoreBreakWatch watch(records, actor);
    EXPECT_TRUE(watch.check(Date{1})) << "before start";
    EXPECT_FALSE(records.load());
    LogCapture capture;
    watch.start(store, std::nullopt, false);
    EXPECT_EQ(watch.watchedFolders(), 0u) << "no container, no folder watch";
    std::ofstream(store + "-wal") << "w";
    std::ofstream(store + "-shm") << "m";
    // This check has to run between making the companions and removing one: it adds both to the
    // baseline. Without it the -wal would still be unknown, and its removal would not count as a
    // break.
    EXPECT_TRUE(watch.check(Date{2}));
    std::filesystem::remove(store + "-wal");
    EXPECT_FALSE(watch.check(Date{3}));
    EXPECT_EQ(watch.brokenFiles(), std::vector<Role>{Role::wal});
    EXPECT_FALSE(watch.isStoreGone());
    auto record = records.load();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->brokeAt, Date{3});
    EXPECT_EQ(record->brokenFiles, std::vector<std::string>{"-wal"});
    std::ofstream(store + "-wal") << "w";
    EXPECT_FALSE(watch.check(Date{4})) << "a break stays a break";
    EXPECT_EQ(records.load()->brokeAt, Date{3}) << "marked once";

    // The store file itself goes later: only the store-gone line, and the handler once.
    int gone = 0;
    watch.onStoreGone = [&] { ++gone; };
    std::filesystem::remove(store);
    EXPECT_FALSE(watch.check(Date{5}));
    EXPECT_TRUE(watch.isStoreGone());
    EXPECT_EQ(gone, 1);
    std::ofstream(store) << "s";
    EXPECT_FALSE(watch.check(Date{6}));
    EXPECT_EQ(gone, 1);
    std::size_t changedLines = 0, goneLines = 0;
    for (const auto& text : capture.texts()) {
        // The prefix stops where the device and inode numbers begin, as they differ from run to
        // run. In the store-gone line the -wal is followed by numbers again because it was made
        // anew above.
        if (text.rfind("The configuration store's files changed under the running app (-wal; opened as store ", 0) == 0) ++changedLines;
        if (text.rfind("The configuration store's own file is gone from its path (now store absent, -wal ", 0) == 0) ++goneLines;
    }
    // The checks at 3, 4, 5 and 6 all fail, yet each kind of line is logged once.
    EXPECT_EQ(changedLines, 1u);
    EXPECT_EQ(goneLines, 1u);
}

TEST_F(BreakWatchFixture, AStoreReplacedByACopyIsGoneAndTheWatchStops) {
    std::ofstream(store) << "s";
    StoreBreakWatch watch(records, actor);
    int gone = 0;
    watch.onStoreGone = [&] { ++gone; };
    LogCapture capture;
    watch.start(store, container, true);
    EXPECT_EQ(watch.watchedFolders(), 4u);
    // The copy has the same content but its own inode, made while the original still exists, so
    // only the identity can tell them apart after the rename.
    std::filesystem::copy_file(store, store + ".copy");
    std::filesystem::rename(store + ".copy", store);
    // The store folder's event runs the check.
    ASSERT_TRUE(eventuallyOnTheActor([&] { return gone == 1; }));
    EXPECT_TRUE(watch.isStoreGone());
    EXPECT_EQ(records.load()->brokenFiles, std::vector<std::string>{"store"});
    EXPECT_EQ(watch.watchedFolders(), 0u) << "stopped";
    std::size_t lines = 0;
    for (const auto& text : capture.texts()) lines += text.find("The configuration store") == 0 ? 1 : 0;
    EXPECT_EQ(lines, 2u) << "both lines, the changed files first";
    vt.advance(Seconds(120));
    EXPECT_EQ(gone, 1) << "the timer is gone too";
}

TEST_F(BreakWatchFixture, TheTimerAndTheActivationCheckToo) {
    testsupport::qtApplication();
    std::ofstream(store) << "s";
    std::ofstream(store + "-shm") << "m";
    StoreBreakWatch watch(records, actor);
    // Without a container no folder is watched, and the test never calls check itself, so what is
    // found below comes from the timer or the activation.
    watch.start(store, std::nullopt, true);
    std::filesystem::remove(store + "-shm");
    vt.advance(Seconds(29));
    EXPECT_FALSE(records.load()) << "no check before the period";
    // 29 and 1 seconds make up the 30-second period, and the check runs as the clock reaches it.
    vt.advance(Seconds(1));
    ASSERT_TRUE(records.load());
    EXPECT_EQ(records.load()->brokenFiles, std::vector<std::string>{"-shm"});

    int gone = 0;
    watch.onStoreGone = [&] { ++gone; };
    std::filesystem::remove(store);
    // The direct connection runs the connected slots before the call returns. No virtual time
    // passes in between, so the timer cannot be what notices the missing store.
    QMetaObject::invokeMethod(qGuiApp, "applicationStateChanged", Qt::DirectConnection,
                              Q_ARG(Qt::ApplicationState, Qt::ApplicationActive));
    EXPECT_EQ(gone, 1) << "becoming active checks at once";
}

} // namespace
} // namespace muvelo
