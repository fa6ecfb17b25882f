/*
 * Exercises the discovery of app bundles on disk at three levels: the static AppFolderWatch
 * functions, then AppInventory on virtual time with folder events handed in by hand, then
 * AppInventory watching real folders on the shared executor. In each AppInventory test `start()`
 * leads to a first scan, and later changes lead to a rescan after a delay, so the tests follow
 * `scanCount()` and `bundleIdentifier()` as time moves. Lookups and expected results use canonical
 * paths, because the scan records where a bundle really lies. InventoryTree supplies the folders,
 * and its directory must outlive whatever still scans it.
 */
#include "extension/identity/AppInventory.h"

#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace muvelo {
namespace {

namespace fs = std::filesystem;

// Owns one fresh temporary directory per instance and removes it with everything in it on
// destruction.
struct InventoryTree {
    fs::path root;
    InventoryTree() {
        // `mkdtemp` writes the name it picks over the trailing X characters, so it needs a
        // writable buffer that lives through the call.
        std::string pattern = (fs::temp_directory_path() / "muvelo-inventory-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
    }
    ~InventoryTree() {
        // With an error code the removal reports failure without throwing; an exception leaving a
        // destructor would end the test program.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // An app bundle with an Info.plist naming `identifier` (none: no Info.plist).
    fs::path app(const fs::path& relative, std::optional<std::string> identifier) {
        const fs::path bundle = root / relative;
        // Missing parent folders are created too, so `relative` may be nested, and a bundle
        // without an Info.plist still has the shape of a bundle.
        fs::create_directories(bundle / "Contents" / "MacOS");
        if (identifier) {
            // The temporary stream closes at the end of the statement, so the plist is complete on
            // disk before the path is returned. The nested array and dictionary stand before the
            // identifier, so a reader has to get past them to find the right key.
            std::ofstream(bundle / "Contents" / "Info.plist")
                << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist>\n<plist version=\"1.0\">\n<dict>\n"
                   "  <key>CFBundleName</key><string>App</string>\n"
                   "  <key>CFBundleURLTypes</key><array><dict><key>x</key><string>y</string></dict></array>\n"
                   "  <key>CFBundleIdentifier</key><string>"
                << *identifier << "</string>\n</dict>\n</plist>\n";
        }
        return bundle;
    }
};

// Each bundle stands for one rule. Four plain folders above a bundle (`a/b/c/d`) are within reach
// and five are not; nothing is taken from inside another app, a framework or an XPC bundle,
// whatever the case of the suffix; hidden bundles and those with no identifier or an empty one are
// left out.
TEST(AppInventoryScan, RecordsAppsByTheFolderRules) {
    InventoryTree tree;
    const fs::path apps = tree.root / "Applications";
    tree.app("Applications/Top.app", "org.sample.top");
    tree.app("Applications/Utilities/Tool.app", "org.sample.tool");
    tree.app("Applications/a/b/c/d/Deep4.app", "org.sample.deep4");
    tree.app("Applications/a/b/c/d/e/Deep5.app", "org.sample.deep5");
    tree.app("Applications/Big.app/Contents/Applications/Small.app", "org.sample.small");
    tree.app("Applications/Kit.framework/Inside.app", "org.sample.framework");
    tree.app("Applications/Thing.XPC/Inside.app", "org.sample.xpc");
    tree.app("Applications/Upper.APP", "org.sample.upper");
    tree.app("Applications/.Hidden.app", "org.sample.hidden");
    tree.app("Applications/NoInfo.app", std::nullopt);
    tree.app("Applications/Empty.app", "");
    tree.app("Elsewhere/Real.app", "org.sample.real");
    // The link is called Other.app, yet the expected entry is Elsewhere/Real.app: a link to an app
    // is followed and recorded under its target.
    fs::create_directory_symlink(tree.root / "Elsewhere" / "Real.app", apps / "Other.app");
    fs::create_directories(tree.root / "Elsewhere" / "Folder");
    tree.app("Elsewhere/Folder/Linked.app", "org.sample.linked");
    // Unlike a link to an app, a link to a plain folder is not entered, so Linked.app must stay
    // out of the result.
    fs::create_directory_symlink(tree.root / "Elsewhere" / "Folder", apps / "LinkToFolder");

    std::map<std::string, std::string> found;
    AppFolderWatch::scanFolder(apps.string(), 0, found);
    // The temporary directory may itself be reached through a symlink, and then the uncanonical
    // root would not match the recorded paths.
    const std::string r = fs::canonical(tree.root).string();
    const std::map<std::string, std::string> expected = {
        {r + "/Applications/Top.app", "org.sample.top"},
        {r + "/Applications/Utilities/Tool.app", "org.sample.tool"},
        {r + "/Applications/a/b/c/d/Deep4.app", "org.sample.deep4"},
        {r + "/Applications/Upper.APP", "org.sample.upper"},
        {r + "/Elsewhere/Real.app", "org.sample.real"},
    };
    EXPECT_EQ(found, expected);
}

// Candidates are the fixed folders in layout order, then one Applications folder per visible entry
// of the home directory, which leaves out `.skel`. They need not exist: `missing` and bob's folder
// count among the four, and `existingFolders` is what drops them.
TEST(AppInventoryScan, CandidateFoldersAndEnclosingBundles) {
    InventoryTree tree;
    fs::create_directories(tree.root / "home" / "ann" / "Applications");
    fs::create_directories(tree.root / "home" / "bob");
    fs::create_directories(tree.root / "home" / ".skel");
    fs::create_directories(tree.root / "opt");
    const std::string home = (tree.root / "home").string();
    const AppFolderWatch::Layout layout{{(tree.root / "opt").string(), (tree.root / "missing").string()}, home, false};
    auto candidates = AppFolderWatch::candidateFolders(layout);
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates[0], (tree.root / "opt").string());
    // Directory listing order is unspecified, so only the two user entries are sorted; the fixed
    // folders must already be in their places.
    std::sort(candidates.begin() + 2, candidates.end());
    EXPECT_EQ(candidates[2], home + "/ann/Applications");
    EXPECT_EQ(candidates[3], home + "/bob/Applications");
    const auto existing = AppFolderWatch::existingFolders(layout);
    EXPECT_EQ(existing, std::vector<std::string>({(tree.root / "opt").string(), home + "/ann/Applications"}));

    // With nested bundles the outermost one is the answer.
    EXPECT_EQ(enclosingAppBundlePath("/Applications/Big.app/Contents/Applications/Small.app/Contents/MacOS/Small"),
              "/Applications/Big.app");
    EXPECT_EQ(enclosingAppBundlePath("//opt///Tool.app//Contents/MacOS/tool"), "/opt/Tool.app");
    EXPECT_EQ(enclosingAppBundlePath("/usr/bin/curl"), std::nullopt);
    // The suffix is compared with its case here, whereas the folder scan accepts Upper.APP.
    EXPECT_EQ(enclosingAppBundlePath("/opt/Tool.APP/x"), std::nullopt);
}

// Inside a root, a change counts down to a bundle and its Contents folder, but not deeper and not
// within a framework. A path outside the roots, or an empty one, counts as well, so doubt leads to
// a rescan rather than a missed app.
TEST(AppInventoryScan, RelevanceOfFolderEvents) {
    const std::vector<std::string> roots = {"/Applications", "/Users/me/Applications"};
    // `outright` overrides the path rules: the same Resources path is irrelevant without it and
    // relevant with it.
    struct Case {
        const char* path;
        bool outright;
        bool relevant;
    };
    const Case cases[] = {
        {"/Applications", false, true},
        {"/Applications/Foo.app", false, true},
        {"/Applications/Foo.app/Contents", false, true},
        {"/Applications/Foo.app/contents", false, true},
        {"/Applications/Foo.app/Contents/Resources", false, false},
        {"/Applications/Foo.app/Other", false, false},
        {"/Applications/Utilities", false, true},
        {"/Applications/a/b/c/d/e/f/g", false, true},
        {"/Applications/Kit.framework/Versions", false, false},
        {"/Applications/Kit.framework/Inside.app", false, false},
        {"/Applications/Foo.app/Contents/Resources", true, true},
        {"/Library/Elsewhere", false, true},
        {"/Users/me/Applications/X.app", false, true},
        {"/Users/me/Applications/X.app/Contents/MacOS", false, false},
        {"", false, true},
    };
    for (const auto& c : cases) EXPECT_EQ(AppFolderWatch::isRelevant(c.path, roots, c.outright), c.relevant) << c.path;
}

// Each change asks for 3 s of quiet, but the rescan is due no later than 30 s after the stretch
// began. From 100, the time 128.5 leaves 1.5 s, and 131 is past the limit, so the delay is 0 and
// not negative.
TEST(AppInventoryScan, RescanDelayCoalescesAStretch) {
    // The schedule carries the start of the stretch from call to call; the first call sets it.
    AppFolderWatch::Schedule schedule;
    EXPECT_DOUBLE_EQ(AppFolderWatch::rescanDelay(schedule, 100.0), 3.0);
    EXPECT_EQ(schedule.stretchBegan, 100.0);
    EXPECT_DOUBLE_EQ(AppFolderWatch::rescanDelay(schedule, 110.0), 3.0);
    EXPECT_DOUBLE_EQ(AppFolderWatch::rescanDelay(schedule, 128.5), 1.5);
    EXPECT_DOUBLE_EQ(AppFolderWatch::rescanDelay(schedule, 131.0), 0.0);
}

struct InventoryFixture : testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    InventoryTree tree;
    fs::path apps = tree.root / "Applications";
    std::unique_ptr<AppInventory> inventory;

    void SetUp() override {
        fs::create_directories(apps);
        // The last layout field is false, where the test of the real watches passes true; here
        // events reach the inventory through `handleFolderEvents`.
        inventory = std::make_unique<AppInventory>(
            AppFolderWatch::Layout{{apps.string()}, (tree.root / "home").string(), false}, vt.executor(), vt.clock());
    }
    void TearDown() override {
        // The inventory goes first, then the executor runs whatever it left queued while the clock
        // and the tree still exist.
        inventory.reset();
        vt.runUntilIdle();
    }
    // `canonical` throws for a path that does not exist, so call this only after the bundle has
    // been made.
    std::string real(const fs::path& p) { return fs::canonical(p).string(); }
};

TEST_F(InventoryFixture, ScansOnceAndRescansAfterAQuietDelay) {
    const fs::path first = tree.app("Applications/First.app", "org.sample.first");
    EXPECT_FALSE(inventory->isReady());
    EXPECT_EQ(inventory->bundleIdentifier(real(first)), std::nullopt);
    inventory->start();
    // A second start must not cause a second scan, as the count of 1 below shows.
    inventory->start();
    vt.runUntilIdle();
    EXPECT_TRUE(inventory->isReady());
    EXPECT_EQ(inventory->scanCount(), 1u);
    EXPECT_EQ(inventory->bundleIdentifier(real(first)), "org.sample.first");

    const fs::path second = tree.app("Applications/Second.app", "org.sample.second");
    // Irrelevant changes schedule nothing.
    const std::string resources = real(first) + "/Contents/Resources";
    // Events are delivered on the inventory's own queue. The block holds locals by reference, so
    // `runUntilIdle` has to run it before they go out of scope.
    inventory->queue().async([&] { inventory->handleFolderEvents({resources}, {0}); });
    vt.runUntilIdle();
    // 40 s exceeds both the 3 s of quiet and the 30 s limit, so a rescan scheduled by mistake
    // would show.
    vt.advance(platform::runtime::Seconds(40));
    EXPECT_EQ(inventory->scanCount(), 1u);

    // One relevant path in a batch is enough; the rescan then falls between 2.9 s and 3.1 s.
    inventory->queue().async([&] { inventory->handleFolderEvents({resources, apps.string()}, {0, 0}); });
    vt.runUntilIdle();
    vt.advance(platform::runtime::Seconds(2.9));
    EXPECT_EQ(inventory->scanCount(), 1u);
    vt.advance(platform::runtime::Seconds(0.2));
    EXPECT_EQ(inventory->scanCount(), 2u);
    EXPECT_EQ(inventory->bundleIdentifier(real(second)), "org.sample.second");
    EXPECT_TRUE(inventory->isReady());
}

TEST_F(InventoryFixture, ASteadyStreamOfChangesRescansAfterThirtySeconds) {
    inventory->start();
    vt.runUntilIdle();
    ASSERT_EQ(inventory->scanCount(), 1u);
    // Events arrive at 0 to 28 s, each before the 3 s of quiet have passed, so the rescan keeps
    // moving back. `/nowhere` is outside the roots and therefore relevant.
    for (int second = 0; second < 29; ++second) {
        inventory->queue().async([&] { inventory->handleFolderEvents({"/nowhere"}, {0}); });
        vt.runUntilIdle();
        vt.advance(platform::runtime::Seconds(1));
        EXPECT_EQ(inventory->scanCount(), 1u) << second;
    }
    // This event comes at 29 s, where the limit leaves 1 s instead of 3, so advancing by 1.1 s is
    // enough.
    inventory->queue().async([&] { inventory->handleFolderEvents({""}, {0x02}); });
    vt.runUntilIdle();
    vt.advance(platform::runtime::Seconds(1.1));
    EXPECT_EQ(inventory->scanCount(), 2u);
}

// The real watches on the shared executor: a new app in a watched folder, and a users' Applications
// folder that appears later, are found by the rescans they cause. The waits between a change and its
// rescan pass in virtual time, moved on to each wake-up once the watch has armed it.
TEST(AppInventoryWatch, NewAppsAndNewAppFoldersAreFound) {
    // Locals are destroyed in reverse order, so the inventory is gone before the tree and the
    // clock it uses.
    platform::runtime::testing::ManualClock clock;
    InventoryTree tree;
    fs::create_directories(tree.root / "opt");
    fs::create_directories(tree.root / "home" / "ann");
    AppInventory inventory(AppFolderWatch::Layout{{(tree.root / "opt").string()}, (tree.root / "home").string(), true},
                           platform::runtime::Executor::shared().executor(), clock);
    inventory.start();
    platform::runtime::testsupport::waitUntil([&] { return inventory.isReady(); });
    // Moves the clock exactly to the next armed wake-up and polls again, since the rescan itself
    // finishes on another thread.
    const auto foundInVirtualTime = [&](const std::string& path) {
        platform::runtime::testsupport::waitUntil([&] {
            if (inventory.bundleIdentifier(path)) return true;
            if (const auto next = clock.timeUntilNextWake()) clock.advance(*next);
            return false;
        });
    };

    const fs::path added = tree.app("opt/Later.app", "org.sample.later");
    const std::string real = fs::canonical(added).string();
    foundInVirtualTime(real);
    EXPECT_EQ(inventory.bundleIdentifier(real), "org.sample.later");

    fs::create_directories(tree.root / "home" / "ann" / "Applications");
    const fs::path user = tree.app("home/ann/Applications/Mine.app", "org.sample.mine");
    const std::string userReal = fs::canonical(user).string();
    foundInVirtualTime(userReal);
    inventory.queue().syncOrInline([] {});
}

} // namespace
} // namespace muvelo
