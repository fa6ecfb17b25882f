/*
 * Checks that a watch on a folder reports changes as event bits on the queue it was given. The
 * fixture owns a temporary folder, a serial queue and a recording handler that gathers the bits
 * under a mutex and wakes the waiting test. Tests open a watch, change the folder, then wait,
 * because delivery is asynchronous. A watch is a local of its test, so it ends before the fixture
 * members that its handler uses.
 */
#include "platform/system/FileWatch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "tests/support/Eventually.h"

namespace muvelo::platform::system {
namespace {

namespace fs = std::filesystem;

struct FileWatchTest : testing::Test {
    fs::path root;
    runtime::SerialQueue queue{"test.filewatch"};
    std::mutex mutex;
    std::condition_variable changed;
    // Event bits gathered since the test began. They are never cleared, so one wait can be met by
    // bits that came in separate calls.
    unsigned seen = 0;
    int calls = 0;

    void SetUp() override {
        char pattern[] = "/tmp/filewatch-XXXXXX";
        // mkdtemp replaces the X's in place, which is why the pattern is a local array and not a
        // pointer to a literal.
        root = mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(root); }

    FileWatch::Handler record() {
        return [this](unsigned events) {
            std::lock_guard lock(mutex);
            // Handlers must run on the watch's queue. Code relying on that queue for its ordering
            // would race if a delivery came from another thread.
            EXPECT_TRUE(queue.isCurrent());
            seen |= events;
            ++calls;
            changed.notify_all();
        };
    }
    // Waits until all of `events` were seen (a watch delivers asynchronously).
    bool waitFor(unsigned events) {
        std::unique_lock lock(mutex);
        // The condition is tested under the mutex before sleeping, so events delivered before this
        // call are not lost. On a timeout the result is whether the bits are there by then.
        return changed.wait_for(lock, testsupport::eventuallyLimit, [&] { return (seen & events) == events; });
    }
};

TEST_F(FileWatchTest, DirectoryEntriesChangingIsAWrite) {
    auto watch = FileWatch::open(root, FileWatch::write, queue, record());
    ASSERT_TRUE(watch);
    std::ofstream(root / "a") << "x";
    EXPECT_TRUE(waitFor(FileWatch::write));
    fs::create_symlink("a", root / "link");
    EXPECT_TRUE(waitFor(FileWatch::write));
}

TEST_F(FileWatchTest, RenameDeleteAndTheEndOfTheWatch) {
    fs::create_directory(root / "d");
    auto watch = FileWatch::open(root / "d", FileWatch::allEvents, queue, record());
    ASSERT_TRUE(watch);
    // The watched folder itself is renamed. Removing it under the new name `e` must still be
    // reported, so the watch holds on to the folder and not to its path.
    fs::rename(root / "d", root / "e");
    EXPECT_TRUE(waitFor(FileWatch::rename));
    fs::remove(root / "e");
    // Both bits must arrive: one tells that the folder was removed, the other that the watch can
    // report nothing more.
    EXPECT_TRUE(waitFor(FileWatch::remove | FileWatch::revoke));
}

TEST_F(FileWatchTest, MissingPathCannotBeWatched) {
    int error = 0;
    EXPECT_EQ(FileWatch::open(root / "missing", FileWatch::write, queue, record(), &error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

TEST_F(FileWatchTest, TwoWatchesOnOneDirectoryAndCancelOfOne) {
    auto first = FileWatch::open(root, FileWatch::write, queue, record());
    int otherCalls = 0;
    auto second = FileWatch::open(root, FileWatch::write, queue, [&](unsigned) { ++otherCalls; });
    ASSERT_TRUE(first && second);
    // The cancel runs on the delivery queue and is finished before the file is written, so no
    // delivery can overlap it.
    queue.syncOrInline([&] { second->cancel(); });
    std::ofstream(root / "b") << "x";
    EXPECT_TRUE(waitFor(FileWatch::write));
    // An empty block through the serial queue waits behind deliveries already queued there. Only
    // then is `otherCalls`, which has no mutex, read.
    queue.syncOrInline([] {});
    EXPECT_EQ(otherCalls, 0);
}

} // namespace
} // namespace muvelo::platform::system
