/*
 * Tests how links on a path are found, how their directories are watched and how earlier link
 * targets are remembered. linkDirectories walks a path and collects the directories holding the
 * links it passes; the watcher takes such a set and calls back once a burst of events has settled.
 * The link, limit and deletion tests work on a real temporary tree, while the burst test uses
 * virtual time so that its delays are exact. The target history is tested by itself with plain
 * strings.
 */
#include "extension/rules/SymlinkPaths.h"
#include "platform/system/FileWatch.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <unistd.h>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::runtime::Seconds;

// A temporary directory tree, removed at the end.
struct LinkTree {
    fs::path root;
    LinkTree() {
        // The process id separates test processes running at once, and the object's address
        // separates trees alive at the same time in one process.
        root = fs::temp_directory_path() / ("link-tree-" + std::to_string(getpid()) + "-" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(root);
        // The temporary directory may be reached through a link, which would add directories to
        // the results and make the expected paths differ. It can be resolved only once it exists.
        root = fs::canonical(root);
    }
    ~LinkTree() {
        std::error_code ignored;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        fs::remove_all(root, ignored);
    }
    std::string path(const std::string& relative) const { return (root / relative).string(); }
};

TEST(SymlinkDirectories, RelativeAndAbsoluteLinksAndLoops) {
    LinkTree tree;
    fs::create_directories(tree.path("apps/versions/2.0"));
    fs::create_directories(tree.path("opt/bin"));
    std::ofstream(tree.path("apps/versions/2.0/tool")).put('x');
    // apps/current -> versions/2.0 (relative); opt/bin/tool -> <root>/apps/current/tool (absolute)
    fs::create_directory_symlink("versions/2.0", tree.path("apps/current"));
    // Following this link leads to a path with a second link in it. The walk passes the one in
    // opt/bin, goes on at apps/current and passes that one too, so both opt/bin and apps are
    // expected below.
    fs::create_symlink(tree.path("apps/current/tool"), tree.path("opt/bin/tool"));

    EXPECT_TRUE(SymlinkDirectoryWatcher::linkDirectories(tree.path("apps/versions/2.0/tool")).empty());
    EXPECT_EQ(SymlinkDirectoryWatcher::linkDirectories(tree.path("apps/current/tool")),
              (std::set<std::string>{tree.path("apps")}));
    EXPECT_EQ(SymlinkDirectoryWatcher::linkDirectories(tree.path("opt/bin/tool")),
              (std::set<std::string>{tree.path("opt/bin"), tree.path("apps")}));

    // a -> b -> a: the walk stops after 32 links with the directory it saw.
    fs::create_directories(tree.path("loop"));
    fs::create_symlink("b", tree.path("loop/a"));
    fs::create_symlink("a", tree.path("loop/b"));
    EXPECT_EQ(SymlinkDirectoryWatcher::linkDirectories(tree.path("loop/a/x")), (std::set<std::string>{tree.path("loop")}));

    // The walk ends at a piece that does not exist or sits under a file: links named after it are
    // not followed, even where ".." would lead back to one.
    EXPECT_TRUE(SymlinkDirectoryWatcher::linkDirectories(tree.path("apps/gone/../current/tool")).empty());
    EXPECT_TRUE(SymlinkDirectoryWatcher::linkDirectories(tree.path("apps/versions/2.0/tool/x/../../../../current/tool")).empty());
    // A file that is no link is walked through like a directory name.
    EXPECT_EQ(SymlinkDirectoryWatcher::linkDirectories(tree.path("apps/versions/2.0/tool/../../../current/tool")),
              (std::set<std::string>{tree.path("apps")}));

    // A tilde is the home directory.
    const char* home = std::getenv("HOME");
    // Copied because the setenv call below may invalidate the pointer that getenv returned.
    std::string savedHome = home ? home : "";
    ::setenv("HOME", tree.root.c_str(), 1);
    EXPECT_EQ(SymlinkDirectoryWatcher::linkDirectories("~/apps/current/tool"), (std::set<std::string>{tree.path("apps")}));
    // A variable that was unset is removed again instead of being left empty, so later tests find
    // the environment as it was.
    if (home) {
        ::setenv("HOME", savedHome.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

TEST(SymlinkDirectoryWatcher, WatchesAtMostSixtyFourDirectoriesAndReportsTheRest) {
    LinkTree tree;
    std::set<std::string> requested;
    for (int i = 0; i < 70; ++i) {
        char name[8];
        // Two digits with a leading zero make the order of the names in the set the numeric order,
        // on which the expected list below relies.
        std::snprintf(name, sizeof name, "d%02d", i);
        fs::create_directories(tree.path(name));
        requested.insert(tree.path(name));
    }
    SymlinkDirectoryWatcher watcher("symlink-watch-test", [] {}, 0.3);
    std::set<std::string> withMissing = requested;
    withMissing.insert(tree.path("a-missing"));  // sorts first, cannot be opened
    // The directory that cannot be opened still uses up one of the 64 places. The first 64 names
    // are a-missing and d00 to d62, so 63 are watched, and a-missing and d63 to d69 come back.
    std::vector<std::string> notWatched = watcher.watch(withMissing);
    std::vector<std::string> expected = {tree.path("a-missing")};
    for (int i = 63; i < 70; ++i) expected.push_back(tree.path("d" + std::to_string(i)));
    EXPECT_EQ(notWatched, expected);
    EXPECT_EQ(watcher.watched().size(), 63u);

    // Without the missing name its place goes to d63: 64 directories are watched and the six from
    // d64 to d69 are left over.
    std::vector<std::string> again = watcher.watch(requested);
    EXPECT_EQ(again.size(), 6u);
    EXPECT_EQ(watcher.watched().size(), 64u);
    // An empty set ends all watches and has nothing to report.
    EXPECT_TRUE(watcher.watch({}).empty());
    EXPECT_TRUE(watcher.watched().empty());
}

TEST(SymlinkDirectoryWatcher, ABurstGivesOneCallbackAfterTheLastEvent) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    auto queue = vt.makeQueue("symlink-watch-burst");
    int callbacks = 0;
    // Held by pointer so that the test can choose where it is destroyed.
    auto held = std::make_unique<SymlinkDirectoryWatcher>(queue, [&] { ++callbacks; }, 0.3);
    SymlinkDirectoryWatcher& watcher = *held;
    // Events arrive at 0.00, 0.05, 0.10, 0.15 and 0.20 seconds, and each starts the wait of 0.3
    // again. The clock stands at 0.25 after the loop, and the callback is due at 0.50: none has
    // come at 0.49, one at 0.51.
    for (int i = 0; i < 5; ++i) {
        queue.async([&] { watcher.handleEvent("/nowhere", nullptr, platform::system::FileWatch::write); });
        vt.advance(Seconds(0.05));
    }
    vt.advance(Seconds(0.24));
    EXPECT_EQ(callbacks, 0);
    vt.advance(Seconds(0.02));
    EXPECT_EQ(callbacks, 1);
    vt.advance(Seconds(2));
    EXPECT_EQ(callbacks, 1);
    // Event and stop go through the same queue in this order, so a callback is already pending
    // when the stop runs.
    queue.async([&] { watcher.handleEvent("/nowhere", nullptr, platform::system::FileWatch::write); });
    queue.async([&] { watcher.stop(); });
    vt.advance(Seconds(2));
    EXPECT_EQ(callbacks, 1);  // the stop dropped the pending callback
    // Released on its own queue, where its wait for the queue runs inline.
    queue.async([&] { held.reset(); });
    // Runs the queued release while the variables it refers to still exist.
    vt.runUntilIdle();
}

TEST(SymlinkDirectoryWatcher, ADeletedDirectoryLeavesTheWatchAndStillCallsBack) {
    LinkTree tree;
    fs::create_directories(tree.path("gone"));
    fs::create_directories(tree.path("stays"));
    // This and the flag are declared before the watcher and so destroyed after it, since its
    // callback uses both.
    std::promise<void> called;
    std::atomic<bool> once{false};
    SymlinkDirectoryWatcher watcher("symlink-watch-delete", [&] {
        // A promise accepts a value only once and throws the second time, so only the first
        // callback may set it.
        if (!once.exchange(true)) called.set_value();
    }, 0.0);
    EXPECT_TRUE(watcher.watch({tree.path("gone"), tree.path("stays")}).empty());
    fs::remove(tree.path("gone"));
    // Thirty seconds is only the upper bound; the wait ends as soon as the callback has come.
    ASSERT_EQ(called.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The removal is handled before the callback it schedules.
    EXPECT_EQ(watcher.watched(), (std::set<std::string>{tree.path("stays")}));
}

TEST(SymlinkTargetHistory, KeepsTheLastThreeTargetsPerStoredPath) {
    SymlinkTargetHistory history;
    UUID rule = UUID::random();
    for (const char* target : {"A", "B", "C", "D"}) history.record(rule, "/opt/app", target);
    // The fourth target pushes out the oldest, "A".
    EXPECT_EQ(history.entries.at(rule).targets, (std::vector<std::string>{"B", "C", "D"}));
    // A target already in the list moves to the end instead of being stored twice: B, C, D becomes
    // C, D, B.
    EXPECT_EQ(history.record(rule, "/opt/app", "B"), (std::vector<std::string>{"C", "D", "B"}));
    // A different stored path for the same rule starts a new list, so targets of the old path do
    // not carry over.
    EXPECT_EQ(history.record(rule, "/opt/other", "E"), (std::vector<std::string>{"E"}));
    UUID other = UUID::random();
    history.record(other, "/x", "X");
    // The argument names the rules to keep; the entries of other rules are dropped.
    history.prune({other});
    EXPECT_FALSE(history.entries.contains(rule));
    EXPECT_TRUE(history.entries.contains(other));
}

} // namespace
} // namespace muvelo
