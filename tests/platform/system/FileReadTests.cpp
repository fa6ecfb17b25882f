/*
 * Checks the read-only questions asked of the file system: what a path is, where it resolves to,
 * what a folder holds, a byte range of a file, and whether a file may be run. The tests share a
 * fixture that builds a small tree with a folder, a file, a link to the folder and a dangling
 * link, and removes it after each test. Much of the checking is about where links are followed and
 * where they are not. Failures are told apart by the errno value returned with the result.
 */
#include "platform/system/FileRead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace muvelo::platform::system {
namespace {

namespace fileReadFs = std::filesystem;

// Each test gets a fresh tree, so files and permissions changed by one test do not reach the next.
class FileReadTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fileReadFs::temp_directory_path() / "muvelo-fileread-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs the string's own writable
        // buffer. The root is made canonical because resolved paths are compared with it, and the
        // temporary folder may itself lie behind a link.
        root = fileReadFs::canonical(::mkdtemp(pattern.data())).string();
        fileReadFs::create_directories(root + "/folder/inner");
        std::ofstream(root + "/folder/file") << "text";
        fileReadFs::create_directory_symlink(root + "/folder", root + "/link-to-folder");
        fileReadFs::create_symlink(root + "/missing", root + "/dangling");
    }
    // remove_all deletes links without following them, so the tree's links are simply removed.
    void TearDown() override { fileReadFs::remove_all(root); }

    std::string root;
};

TEST_F(FileReadTree, PathKindsAndResolution) {
    struct Case {
        const char* path;
        bool exists;
        bool folderNotLink;
        bool folder; // links followed
        const char* resolved; // relative to the root; null when unresolvable
    };
    // `/link-to-folder` is a folder once followed but not by itself. With `inner/..` added, the
    // last component is no longer the link, so even the question that excludes links says folder.
    // The dangling link counts as not existing.
    const Case cases[] = {
        {"/folder", true, true, true, "/folder"},
        {"/folder/file", true, false, false, "/folder/file"},
        {"/link-to-folder", true, false, true, "/folder"},
        {"/link-to-folder/inner/..", true, true, true, "/folder"},
        {"/dangling", false, false, false, nullptr},
        {"/absent", false, false, false, nullptr},
    };
    for (const Case& c : cases) {
        // Names the case in the message of any failure below, since the checks are the same lines
        // for all cases.
        SCOPED_TRACE(c.path);
        const std::string path = root + c.path;
        EXPECT_EQ(pathExists(path), c.exists);
        EXPECT_EQ(isFolderNotLink(path), c.folderNotLink);
        EXPECT_EQ(isFolder(path), c.folder);
        const auto resolved = resolvedPath(path);
        if (c.resolved) {
            ASSERT_TRUE(resolved);
            EXPECT_EQ(*resolved, root + c.resolved);
        } else {
            EXPECT_FALSE(resolved);
        }
    }
}

TEST_F(FileReadTree, ListsAFolderWithinItsLimit) {
    auto names = listFolder(root + "/folder");
    ASSERT_TRUE(names);
    // Folder entries come in no promised order, so they are sorted before comparing.
    std::sort(names.value->begin(), names.value->end());
    EXPECT_EQ(*names.value, (std::vector<std::string>{"file", "inner"}));

    // With two entries and a limit of 1, one name comes back. Which one is left open, so only the
    // count is checked.
    EXPECT_EQ(listFolder(root + "/folder", 1).value->size(), 1u);
    // An empty folder is a successful result with no names, unlike the absent folder below, which
    // has no value and carries an errno.
    EXPECT_TRUE(listFolder(root + "/folder/inner").value->empty());

    const auto missing = listFolder(root + "/absent");
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.errnoValue, ENOENT);
    EXPECT_EQ(listFolder(root + "/folder/file").errnoValue, ENOTDIR);
}

TEST_F(FileReadTree, RangesAndEntryTypes) {
    {
        // The temporary stream closes at the end of this statement, so the ten bytes are in the
        // file before the first read.
        std::ofstream(root + "/bytes") << "0123456789";
    }
    EXPECT_EQ(readFileRange(root + "/bytes", 0, 4).value, std::optional<std::string>("0123"));
    // From offset 8 only two of the ten bytes remain, so asking for 4 gives "89". Offset 20 lies
    // past the end and gives an empty text, not an error.
    EXPECT_EQ(readFileRange(root + "/bytes", 8, 4).value, std::optional<std::string>("89"));
    EXPECT_EQ(readFileRange(root + "/bytes", 20, 4).value, std::optional<std::string>(""));
    EXPECT_EQ(readFileRange(root + "/missing", 0, 4).errnoValue, ENOENT);
    EXPECT_EQ(readFileRange(root, 0, 4).errnoValue, EISDIR);

    fileReadFs::create_directory(root + "/sub");
    fileReadFs::create_symlink(root + "/sub", root + "/link-to-sub");
    EXPECT_EQ(entryTypeNotFollowingLinks(root + "/bytes"), EntryType::regular);
    EXPECT_EQ(entryTypeNotFollowingLinks(root + "/sub"), EntryType::folder);
    EXPECT_EQ(entryTypeNotFollowingLinks(root + "/link-to-sub"), EntryType::link);
    // Here a dangling link is an entry of its own, although pathExists answers false for the same
    // path.
    EXPECT_EQ(entryTypeNotFollowingLinks(root + "/dangling"), EntryType::link);
    EXPECT_EQ(entryTypeNotFollowingLinks(root + "/missing"), EntryType::missing);
}

TEST_F(FileReadTree, ExecutableIsWhatThisProcessMayRun) {
    std::ofstream(root + "/folder/tool") << "#!/bin/sh\n";
    // Writing the file does not set an execute bit, so it is given here. `file` gets read and
    // write only, which makes the two differ in the bit under test.
    fileReadFs::permissions(root + "/folder/tool", fileReadFs::perms::owner_all);
    fileReadFs::permissions(root + "/folder/file", fileReadFs::perms::owner_read | fileReadFs::perms::owner_write);
    fileReadFs::create_symlink(root + "/folder/tool", root + "/link-to-tool");
    struct Case {
        const char* path;
        bool executable;
    };
    const Case cases[] = {
        {"/folder/tool", true},
        {"/link-to-tool", true},
        {"/folder/file", false},
        {"/dangling", false},
        {"/absent", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isExecutable(root + c.path), c.executable);
    }
}

} // namespace
} // namespace muvelo::platform::system
