#include "RuleStoreSupport.h"

#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace muvelo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

using RuleIndex = StoreFixture;

TEST_F(RuleIndex, TheEarlierRuleForAnAppWins) {
    auto a = appRule(2, "com.same", OutboundReference::block());
    auto b = appRule(1, "com.same", OutboundReference::direct());
    config.rules = {a, b};
    apply();
    EXPECT_EQ(store.mainRules().at("com.same").id, id(2));
    EXPECT_TRUE(logged("Index: rule " + id(1).uuidString() + " (com.same, direct) is for the same app as rule " +
                       id(2).uuidString() + " (block), which comes first: it is left out"));
    config.rules = {b, a};
    apply();
    EXPECT_EQ(store.mainRules().at("com.same").id, id(1));
    // A rule added alone comes after the listed ones.
    on([](RuleStore& s) { s.updateRule(appRule(0, "com.same", OutboundReference::block())); });
    EXPECT_EQ(store.mainRules().at("com.same").id, id(1));
}

TEST_F(RuleIndex, SamePathUnderTwoIdentifiersAndPathOnlyOnTheLoser) {
    auto first = appRule(1, "com.one", OutboundReference::block());
    first.appPath = "/Apps/X.app";
    auto second = appRule(2, "com.two", OutboundReference::block());
    second.appPath = "/Apps/X.app/";
    auto third = appRule(3, "com.one", OutboundReference::direct());
    third.appPath = "/Apps/Other.app";
    config.rules = {first, second, third};
    apply();
    EXPECT_EQ(store.mainRules().size(), 1u);
    EXPECT_EQ(store.pathIndex().size(), 1u);
    EXPECT_TRUE(loggedContaining("Index: rule " + id(2).uuidString() + " (com.two, block) is for the same app as rule"));
}

TEST_F(RuleIndex, ParticipationChildRulesAndKinds) {
    auto parent = appRule(1, "com.parent", OutboundReference::block());
    parent.appPath = "/Apps/Parent.app";
    auto child = appRule(2, "com.kid", OutboundReference::direct());
    child.parentRuleID = id(1);
    auto grandchild = appRule(3, "com.grand", OutboundReference::direct());
    grandchild.parentRuleID = id(2);
    auto repeat = appRule(4, "com.kid", OutboundReference::block());
    repeat.parentRuleID = id(1);
    auto off = appRule(5, "com.off", OutboundReference::block());
    off.isEnabled = false;
    auto offChild = appRule(6, "com.offkid", OutboundReference::block());
    offChild.parentRuleID = id(5);
    auto cli = appRule(7, "tool", OutboundReference::block());
    cli.appType = AppType::cli;
    cli.appPath = "/Apps/Parent.app/Contents/MacOS/tool";
    auto bare = appRule(8, "bare", OutboundReference::block());
    bare.appPath = "/opt/bare/bin/bare";
    auto folder = appRule(9, "folder", OutboundReference::block());
    folder.appType = AppType::directory;
    folder.appPath = "/srv/folder";
    config.rules = {parent, child, grandchild, repeat, off, offChild, cli, bare, folder};
    apply();
    EXPECT_EQ(store.participatingRuleIDs(), (std::unordered_set<UUID>{id(1), id(2), id(4), id(7), id(8), id(9)}));
    EXPECT_EQ(store.childRules().size(), 1u);
    EXPECT_EQ(store.childRules().at("com.parent:com.kid").id, id(2));
    EXPECT_TRUE(logged("Index: child rule " + id(4).uuidString() + " (com.kid) repeats child rule " + id(2).uuidString() +
                       " under the same parent: it is left out"));
    EXPECT_TRUE(store.exactPathRules().contains("/Apps/Parent.app/Contents/MacOS/tool"));
    EXPECT_TRUE(store.exactPathRules().contains("/opt/bare/bin/bare"));
    EXPECT_FALSE(store.exactPathRules().contains("/srv/folder"));
    EXPECT_TRUE(logged("Index: dirRule[/srv/folder] bundleID=folder mode=block"));
    EXPECT_FALSE(loggedContaining("Index: mainRule[folder] path="));
    // Longest path first.
    ASSERT_EQ(store.pathIndex().size(), 4u);
    EXPECT_EQ(store.pathIndex().front().path, "/Apps/Parent.app/Contents/MacOS/tool");
    EXPECT_EQ(store.pathIndex().back().path, "/srv/folder");
}

TEST_F(RuleIndex, FiltersThatDoNotCompile) {
    auto direct = appRule(1, "com.direct", OutboundReference::direct());
    direct.targetHosts = "a_b";
    auto proxied = appRule(2, "com.proxied", OutboundReference::block());
    proxied.targetHosts = "a_b";
    auto plain = appRule(3, "com.plain", OutboundReference::block());
    plain.targetHosts = " , ";
    config.rules = {direct, proxied, plain};
    apply();
    EXPECT_TRUE(store.mainRules().contains("com.direct"));
    EXPECT_TRUE(store.disabledRuleIDs().contains(id(1)));
    EXPECT_FALSE(store.compiledFilters().contains(id(1)));
    EXPECT_EQ(store.compiledFilters().at(id(2)), CompiledFilter::empty());
    EXPECT_FALSE(store.disabledRuleIDs().contains(id(2)));
    EXPECT_FALSE(store.compiledFilters().contains(id(3)));
    EXPECT_TRUE(logged("Filter compile failed for rule " + id(1).uuidString() +
                       " (com.direct, direct): invalid host token: a_b. Rule disabled \u2014 direct scope must not be "
                       "silently widened."));
    EXPECT_TRUE(logged("Filter compile failed for rule " + id(2).uuidString() +
                       " (com.proxied, block): invalid host token: a_b. Treating as match-all (fail-closed)."));
}

TEST_F(RuleIndex, VersionAndProcessFallback) {
    auto prefix = appRule(1, "org.sample.*", OutboundReference::entry(id(40)));
    auto broken = appRule(2, "org.*.x.*", OutboundReference::block());
    config.rules = {prefix, broken};
    config.defaultTarget = OutboundReference::block();
    apply();
    EXPECT_EQ(store.filterSnapshotVersion(), 1u);
    on([](RuleStore& s) { s.rebuildIndex(); });
    EXPECT_EQ(store.filterSnapshotVersion(), 2u);
    EXPECT_TRUE(logged("Index: rule " + id(2).uuidString() + " has an identifier that is no valid prefix (org.*.x.*); it "
                       "matches nothing"));
    EXPECT_EQ(store.participatingRuleIDs().size(), 2u);
    auto fallback = [&](std::optional<std::string_view> key) { return on([&](RuleStore& s) { return s.processFallback(key); }); };
    EXPECT_EQ(fallback(std::nullopt), (ProcessFallback{OutboundReference::block(), std::nullopt, false}));
    EXPECT_EQ(fallback("org.sample."), (ProcessFallback{OutboundReference::block(), std::nullopt, false}));
    EXPECT_EQ(fallback("org.sample.app").ruleID, id(1));
    // A prefix rule naming a proxy that is gone blocks in the snapshot.
    SnapshotState state = env->ownSnapshot.state();
    ASSERT_NE(state.prefixRules().lookup("org.sample.app"), nullptr);
    EXPECT_EQ(state.prefixRules().lookup("org.sample.app")->mode, ProxyMode::block);
    EXPECT_TRUE(state.hasInterceptingIdentifierRules());
}

TEST_F(RuleIndex, SnapshotInputs) {
    config.proxies.wrappedValue = {proxy(1, "P")};
    config.proxies.wrappedValue[0].canReachPrivateNetwork = true;
    auto app = appRule(1, "com.app", OutboundReference::entry(id(1)));
    app.appPath = "/Apps/App.app";
    app.killSwitch = true;
    app.spawnedProcessesInherit = true;
    auto direct = appRule(2, "com.direct", OutboundReference::direct());
    direct.targetHosts = "a.b";
    direct.killSwitch = true;
    config.rules = {app, direct};
    config.appLocations = {{"com.direct", {"/Apps/Direct.app", ""}}, {"com.unknown", {"/Apps/U.app"}}};
    apply();
    SnapshotState state = env->ownSnapshot.state();
    ASSERT_EQ(state.entries().size(), 1u);
    EXPECT_TRUE(state.entries()[0].hasActiveRule);
    EXPECT_EQ(state.entries()[0].privateReach, PrivateNetworkReach::routeExceptLocalLinks());
    EXPECT_TRUE(state.anyRuleInheritsSpawnedProcesses());
    ASSERT_EQ(state.identifierRules().size(), 2u);
    EXPECT_TRUE(state.identifierRules().at("com.direct").hasFilter);
    EXPECT_FALSE(state.identifierRules().at("com.direct").hasActiveRule);
    EXPECT_EQ(state.appLocations().size(), 1u);
    EXPECT_EQ(env->ownSnapshot.appLocation("/Apps/Direct.app"), "com.direct");
    auto verdict = state.identifierVerdict("com.direct");
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->coverage, RuleCoverage::directRule);
    EXPECT_FALSE(verdict->killSwitch);
}

// ---- Rule paths through symbolic links ----

struct SymlinkFixture : StoreFixture {
    fs::path root;
    void SetUp() override {
        char pattern[] = "/tmp/rulelinks-XXXXXX";
        root = fs::canonical(mkdtemp(pattern));
        fs::create_directories(root / "versions");
        fs::create_directories(root / "bin");
        for (const char* name : {"A", "B", "C", "D"}) std::ofstream(root / "versions" / name) << name;
    }
    void TearDown() override { fs::remove_all(root); }
    void pointAt(const char* name) {
        fs::remove(root / "bin" / "tool");
        fs::create_symlink(root / "versions" / name, root / "bin" / "tool");
    }
    std::string target(const char* name) { return (root / "versions" / name).string(); }
    AppRuleDTO toolRule(std::string appPath) {
        auto rule = appRule(1, "tool", OutboundReference::block());
        rule.appType = AppType::cli;
        rule.appPath = std::move(appPath);
        return rule;
    }
    void reresolve() { on([](RuleStore& s) { s.reresolveSymlinkedRulePaths(); }); }
};

TEST_F(SymlinkFixture, ARetargetedLinkKeepsTheEarlierFileMatching) {
    pointAt("A");
    config.rules = {toolRule((root / "bin" / "tool").string())};
    apply();
    EXPECT_EQ(env->watched, (std::set<std::string>{(root / "bin").string()}));
    EXPECT_TRUE(logged("Watching 1 of 1 directories holding rule-path symlinks"));

    logs.sink().clear();
    reresolve();  // nothing moved
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(store.filterSnapshotVersion(), 1u);

    pointAt("B");
    reresolve();
    EXPECT_TRUE(logged("Symlink rule path now resolves elsewhere: " + (root / "bin" / "tool").string() + " \u2192 " +
                       target("B") + " (was " + target("A") + "); the earlier file keeps matching"));
    EXPECT_TRUE(loggedContaining("(1 from earlier symlink targets)"));
    EXPECT_TRUE(store.exactPathRules().contains(target("A")));
    EXPECT_TRUE(store.exactPathRules().contains(target("B")));

    pointAt("C");
    reresolve();
    pointAt("D");
    reresolve();
    EXPECT_FALSE(store.exactPathRules().contains(target("A")));
    for (const char* name : {"B", "C", "D"}) EXPECT_TRUE(store.exactPathRules().contains(target(name))) << name;

    pointAt("B");
    reresolve();
    EXPECT_EQ(store.symlinkTargetHistory().entries.at(id(1)).targets,
              (std::vector<std::string>{target("C"), target("D"), target("B")}));
}

TEST_F(SymlinkFixture, EditedPathStartsAfreshAndAnotherRuleTakesTheFile) {
    pointAt("A");
    config.rules = {toolRule((root / "bin" / "tool").string())};
    apply();
    pointAt("B");
    reresolve();
    auto other = appRule(2, "other", OutboundReference::direct());
    other.appType = AppType::cli;
    other.appPath = target("A");
    config.rules.push_back(other);
    apply();
    EXPECT_EQ(store.exactPathRules().at(target("A")).id, id(2));
    config.rules = {toolRule(target("B"))};
    apply();
    EXPECT_EQ(store.symlinkTargetHistory().entries.at(id(1)).targets, (std::vector<std::string>{target("B")}));
    EXPECT_TRUE(env->watched.empty());
}

TEST_F(SymlinkFixture, UnwatchableDirectoriesAreReportedWhenTheSetChanges) {
    pointAt("A");
    env->unwatchable = {(root / "bin").string()};
    config.rules = {toolRule((root / "bin" / "tool").string())};
    apply();
    EXPECT_TRUE(logged("Watching 0 of 1 directories holding rule-path symlinks"));
    EXPECT_TRUE(logged("Cannot watch " + (root / "bin").string() +
                       "; rules through these links re-resolve at the next rule sync only"));
    logs.sink().clear();
    on([](RuleStore& s) { s.rebuildIndex(); });
    EXPECT_FALSE(loggedContaining("Watching"));
}

TEST(SymlinkDirectories, LinkDirectoriesFollowRelativeAndAbsoluteLinks) {
    char pattern[] = "/tmp/linkdirs-XXXXXX";
    fs::path root = fs::canonical(mkdtemp(pattern));
    fs::create_directories(root / "a" / "real");
    fs::create_directories(root / "b");
    fs::create_symlink("real", root / "a" / "current");         // relative, in a
    fs::create_symlink(root / "a" / "current", root / "b" / "x");  // absolute, in b
    std::ofstream(root / "a" / "real" / "bin") << "x";
    auto dirs = SymlinkDirectoryWatcher::linkDirectories((root / "b" / "x" / "bin").string());
    EXPECT_EQ(dirs, (std::set<std::string>{(root / "a").string(), (root / "b").string()}));
    fs::create_symlink("loop", root / "loop");
    EXPECT_EQ(SymlinkDirectoryWatcher::linkDirectories((root / "loop" / "x").string()),
              (std::set<std::string>{root.string()}));
    EXPECT_EQ(resolvingSymlinks((root / "b" / "x" / "bin").string()), (root / "a" / "real" / "bin").string());
    EXPECT_EQ(resolvingSymlinks((root / "b" / "x" / "missing" / ".." / "m").string()), (root / "a" / "real" / "m").string());
    EXPECT_EQ(resolvingSymlinks(""), "");
    // A link loop resolves no further instead of looping.
    EXPECT_EQ(resolvingSymlinks((root / "loop" / "x").string()), (root / "loop" / "x").string());
    fs::remove_all(root);
}

TEST(SymlinkDirectories, WatcherCallsBackOnceForABurstOfChanges) {
    char pattern[] = "/tmp/linkwatch-XXXXXX";
    fs::path root = fs::canonical(mkdtemp(pattern));
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    {
        SymlinkDirectoryWatcher watcher("test.symlink-watch", [&] {
            std::lock_guard lock(mutex);
            ++calls;
            changed.notify_all();
        }, 0.3);
        EXPECT_EQ(watcher.watch({root.string(), (root / "missing").string()}),
                  (std::vector<std::string>{(root / "missing").string()}));
        for (int i = 0; i < 5; ++i) fs::create_symlink("t", root / ("l" + std::to_string(i)));
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls > 0; }));
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lock.lock();
        EXPECT_EQ(calls, 1);
        lock.unlock();
        EXPECT_TRUE(watcher.watch({}).empty());
        EXPECT_TRUE(watcher.watched().empty());
    }
    fs::remove_all(root);
}

} // namespace
} // namespace muvelo
