// The file manager's whole-item operations and the lock file, on a temporary folder.
#include "platform/system/FileManager.h"
#include "platform/system/FileWrite.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace muvelo::platform::system {
namespace {

using testsupport::TempDir;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file is there.
std::string contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileManagerTest, AFileReplacedInAChosenFolderLeavesTheFoldersModeAlone) {
    TempDir dir;
    const std::string folder = dir.file("Documents");
    // mkdir's mode is cut by the process's umask, so the chmod that follows is what makes 0755
    // certain for the later comparison.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ::chmod(folder.c_str(), 0755);
    dir.write("Documents/log.txt", "old");
    EXPECT_EQ(replaceFileAtomically(folder + "/log.txt", "new"), 0);
    EXPECT_EQ(contents(folder + "/log.txt"), "new");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
    // bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((folder + "/log.txt").c_str(), &st), 0);
    // The file that replaces the old one is private to its owner, while the folder around it stays
    // 0755.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(replaceFileAtomically(dir.file("missing/log.txt"), "x"), ENOENT) << "no folder is made";
}

TEST(FileManagerTest, MovesNeverReplaceCopiesArePrivateAndRemovalTakesFoldersWhole) {
    TempDir dir;
    dir.write("a", "first");
    dir.write("b", "second");
    // A plain POSIX rename would silently overwrite `b`, so EEXIST shows that the move refuses an
    // occupied destination.
    EXPECT_EQ(moveItem(dir.file("a"), dir.file("b")), EEXIST) << "something at the destination stays";
    EXPECT_EQ(contents(dir.file("b")), "second");
    // The identity is taken before the move, because afterwards the old path has none to give.
    // Finding it again at `c` shows that the file was moved and not copied and deleted.
    const auto before = fileIdentity(dir.file("a"));
    ASSERT_TRUE(before);
    EXPECT_EQ(moveItem(dir.file("a"), dir.file("c")), 0);
    EXPECT_EQ(fileIdentity(dir.file("c")), before) << "a move keeps the file";
    EXPECT_FALSE(fileIdentity(dir.file("a")));

    ::chmod(dir.file("c").c_str(), 0644);
    // The source was just set to 0644, so the 0600 checked below cannot have been inherited from
    // it.
    EXPECT_EQ(copyFile(dir.file("c"), dir.file("d")), 0);
    EXPECT_EQ(contents(dir.file("d")), "first");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A different identity rules out a hard link: the copy is a file of its own.
    EXPECT_NE(fileIdentity(dir.file("d")), fileIdentity(dir.file("c")));
    EXPECT_EQ(copyFile(dir.file("c"), dir.file("d")), EEXIST);
    EXPECT_EQ(copyFile(dir.file("missing"), dir.file("e")), ENOENT);
    EXPECT_EQ(copyFile(dir.path(), dir.file("e")), EINVAL) << "only regular files";
    // This covers both failures above, the absent source and the folder given as source, since
    // they aimed at the same destination.
    EXPECT_FALSE(fileIdentity(dir.file("e"))) << "a failed copy leaves nothing";

    ::mkdir(dir.file("folder").c_str(), 0700);
    ::mkdir(dir.file("folder/inner").c_str(), 0700);
    dir.write("folder/inner/x", "x");
    EXPECT_EQ(removeItem(dir.file("folder")), 0);
    EXPECT_FALSE(fileIdentity(dir.file("folder")));
    // Removing what is already gone is reported as an error and not taken as success.
    EXPECT_EQ(removeItem(dir.file("folder")), ENOENT);
    EXPECT_EQ(errorText(ENOENT), "No such file or directory");
}

TEST(FileManagerTest, TheLockIsExclusiveBetweenOpenFilesAndGoesWithTheObject) {
    TempDir dir;
    const std::string path = dir.file("move.lock");
    int error = 0;
    auto first = FileLock::open(path, &error);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tryLock(&error), FileLock::Attempt::locked);
    // Both locks are opened in one process. The refusal below therefore shows that the lock
    // belongs to the open file and not to the process; locks owned by a process would not conflict
    // here.
    auto second = FileLock::open(path, &error);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->tryLock(&error), FileLock::Attempt::heldElsewhere);
    // Destroying the object is the only release used here, and the second lock, refused a moment
    // ago, then succeeds.
    first.reset();
    EXPECT_EQ(second->tryLock(&error), FileLock::Attempt::locked);
    EXPECT_TRUE(fileIdentity(path)) << "the lock file stays";
    // Opening creates the lock file when needed but not its parent folder, so this fails with
    // ENOENT.
    EXPECT_FALSE(FileLock::open(dir.file("missing/move.lock"), &error));
    EXPECT_EQ(error, ENOENT);
}

} // namespace
} // namespace muvelo::platform::system
