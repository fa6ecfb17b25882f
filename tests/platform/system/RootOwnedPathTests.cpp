// Whether a file root runs can be changed by anyone else: a tree of the test's own, made as root in a
// folder only root can change (the test program's own), with files and folders given to another user.

#include "platform/system/RootOwnedPath.h"
#include "tests/support/RootOwnedTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace muvelo::platform::system {
namespace {

namespace fs = std::filesystem;

using testsupport::RootTree;
// The expected refusals below spell this uid out as 1000, so the two must agree.
constexpr uid_t someUser = testsupport::RootTree::someUser;

TEST(RootOwnedPath, EveryFolderAboveAndTheFileItselfMustBeRootsAlone) {
    std::string whyNot;
    auto made = RootTree::make(whyNot);
    // RootTree::make() yields nothing when the tree cannot be made here; whyNot then holds the
    // reason shown for the skip.
    if (!made) GTEST_SKIP() << whyNot;
    const RootTree& tree = *made;
    tree.folder("good");
    const std::string good = tree.program("good/MuveloFilter");
    // Three files in a good folder with one fault each: another owner, the group's write bit in
    // 0775, everyone's write bit in 0757. With a single fault the refusal can name only that one.
    tree.program("good/users", 0755, someUser);
    tree.program("good/group-writable", 0775);
    tree.program("good/everyones", 0757);
    tree.folder("open", 0777);
    tree.program("open/MuveloFilter");
    tree.folder("group", 0775);
    tree.program("group/MuveloFilter");
    tree.folder("theirs", 0755, someUser);
    tree.program("theirs/MuveloFilter");
    // The fault lies two levels above the program, so looking at its direct parent alone would
    // miss it.
    tree.folder("theirs/deeper");
    tree.program("theirs/deeper/MuveloFilter");
    fs::create_symlink(good, tree.path("good/link-to-good"));
    // This link sits in a good folder and leads into a bad one: the folders to judge are those
    // above the target, not those above the link.
    fs::create_symlink(tree.path("theirs/MuveloFilter"), tree.path("good/link-to-theirs"));
    fs::create_symlink(tree.path("good"), tree.path("linked-folder"));

    struct Case {
        const char* name;
        std::string path;
        // The file or folder the refusal names; empty: the path is safe.
        std::string atFault;
        // Compared for accepted paths only; the rows that expect a refusal leave it empty.
        std::string resolved;
    };
    const Case cases[] = {
        {"a root-owned program in root's folders", good, "", good},
        {"a link to it, resolved", tree.path("good/link-to-good"), "", good},
        {"a linked folder on the way, resolved", tree.path("linked-folder/MuveloFilter"), "", good},
        {"a file owned by a user", tree.path("good/users"), tree.path("good/users") + " is owned by uid 1000", ""},
        {"a file its group may write", tree.path("good/group-writable"), tree.path("good/group-writable") + " is writable by its group", ""},
        {"a file everyone may write", tree.path("good/everyones"), tree.path("good/everyones") + " is writable by every user", ""},
        {"a folder above that everyone may write", tree.path("open/MuveloFilter"), tree.path("open") + " is writable by every user", ""},
        {"a folder above that its group may write", tree.path("group/MuveloFilter"), tree.path("group") + " is writable by its group", ""},
        {"a folder above owned by a user", tree.path("theirs/MuveloFilter"), tree.path("theirs") + " is owned by uid 1000", ""},
        {"a user's folder two levels up", tree.path("theirs/deeper/MuveloFilter"), tree.path("theirs") + " is owned by uid 1000", ""},
        {"a root-owned link to a user's folder", tree.path("good/link-to-theirs"), tree.path("theirs") + " is owned by uid 1000", ""},
    };
    for (const Case& c : cases) {
        const RootOwnedPath checked = checkRootOwnedPath(c.path);
        if (c.atFault.empty()) {
            EXPECT_TRUE(checked.safe()) << c.name << ": " << checked.problem;
            EXPECT_EQ(checked.resolved, c.resolved) << c.name;
        } else {
            // The path in front of the reason pins the culprit: for open/MuveloFilter the problem
            // must contain "open is writable by every user", which a complaint about the file
            // itself, "open/MuveloFilter is writable by every user", would not.
            EXPECT_NE(checked.problem.find(c.atFault), std::string::npos) << c.name << ": " << checked.problem;
        }
    }
    // The second argument chooses the kind wanted at the end of the path, true a regular file and
    // false a folder; a call with the wrong kind must be refused even though the owners and modes
    // are fine.
    EXPECT_TRUE(checkRootOwnedPath(tree.path("good"), false).safe());
    EXPECT_NE(checkRootOwnedPath(tree.path("good"), true).problem.find("is not a regular file"), std::string::npos);
    EXPECT_NE(checkRootOwnedPath(good, false).problem.find("is not a folder"), std::string::npos);
}

TEST(RootOwnedPath, WhatCannotBeFoundOrIsNotRootsIsRefusedWithoutRoot) {
    testsupport::TempDir dir;
    // The file belongs to whoever runs the test, which decides the refusal expected in the last
    // row: run as uid 1001, it is " is owned by uid 1001".
    dir.write("MuveloFilter", "#!/bin/sh\n");
    struct Case {
        const char* name;
        std::string path;
        std::string problem;
    };
    const Case cases[] = {
        {"a relative path", "MuveloFilter", "\"MuveloFilter\" is not an absolute path"},
        {"no path", "", "\"\" is not an absolute path"},
        {"a file that is not there", dir.file("missing"), dir.file("missing") + " cannot be resolved"},
        // A file of a user's is named first; root's own file, by the folder open to everyone above it.
        {"a file in the temporary folder", dir.file("MuveloFilter"),
         ::geteuid() == 0 ? dir.path() + " is writable by every user" : " is owned by uid " + std::to_string(::geteuid())},
    };
    for (const Case& c : cases) {
        const RootOwnedPath checked = checkRootOwnedPath(c.path);
        EXPECT_FALSE(checked.safe()) << c.name;
        EXPECT_NE(checked.problem.find(c.problem), std::string::npos) << c.name << ": " << checked.problem;
    }
}

} // namespace
} // namespace muvelo::platform::system
