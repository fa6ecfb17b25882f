/*
 * Hands whole rule lists to a store and checks which rule its index then picks: by identifier, by
 * prefix, by path or inside a parent app. The usual path is to fill config, call apply(), then ask
 * ruleFor or matched and compare the rule id and match level, with the log lines and the published
 * snapshot as second witnesses. The symlink fixture adds a temporary tree whose bin/tool link can
 * be pointed at another file, after which reresolve() makes the store look again. The two
 * SymlinkDirectories tests use link resolution and the directory watcher directly, without a
 * store.
 */
#include "tests/support/Eventually.h"
#include "tests/support/RuleStoreSupport.h"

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

using RuleIndexOfStore = StoreFixture;

// The level expected when a top-level rule matched by its own identifier and not by a path, a
// prefix or a parent.
constexpr auto byIdentifier = MatchLevel::topLevelBundleID;

// Ids and list positions run opposite ways: 2 is listed before 1, so its win can come only from
// its position. Swapping the list then gives the win to 1.
TEST_F(RuleIndexOfStore, TheEarlierRuleForAnAppWins) {
    auto a = appRule(2, "com.same", OutboundReference::block());
    auto b = appRule(1, "com.same", OutboundReference::direct());
    config.rules = {a, b};
    apply();
    EXPECT_EQ(ruleFor("com.same").first, id(2));
    // The line names the loser first and the winner second, each with its target, so both rules
    // can be told apart although they share an identifier.
    EXPECT_TRUE(logged("Index: rule " + id(1).uuidString() + " (com.same, direct) is for the same app as rule " +
                       id(2).uuidString() + " (block), which comes first: it is left out"));
    config.rules = {b, a};
    apply();
    EXPECT_EQ(ruleFor("com.same").first, id(1));
    // A rule added alone comes after the listed ones.
    on([](RuleStore& s) { s.updateRule(appRule(0, "com.same", OutboundReference::block())); });
    // Id 0 is the lowest of the three, so a tie settled by id would pick it here.
    EXPECT_EQ(ruleFor("com.same").first, id(1));
}

// Both other rules overlap the first one, each in a different way: the second has its path under
// another identifier, the third its identifier with another path. Either overlap is enough to
// leave the whole rule out, including the half that did not clash.
TEST_F(RuleIndexOfStore, SamePathUnderTwoIdentifiersAndPathOnlyOnTheLoser) {
    auto first = appRule(1, "com.one", OutboundReference::block());
    first.appPath = "/Apps/X.app";
    auto second = appRule(2, "com.two", OutboundReference::block());
    // The final slash makes the two strings differ, so the clash is found only if paths are
    // normalised before they are compared.
    second.appPath = "/Apps/X.app/";
    auto third = appRule(3, "com.one", OutboundReference::direct());
    third.appPath = "/Apps/Other.app";
    config.rules = {first, second, third};
    apply();
    // Only the first rule is indexed: its identifier and its path, not the loser's identifier or
    // the left-out rule's path.
    EXPECT_EQ(ruleFor("com.one"), std::make_pair(std::optional(id(1)), std::optional(byIdentifier)));
    EXPECT_EQ(ruleFor("com.two").first, std::nullopt);
    // The rule holds the path of the app directory, so a file inside it is matched as something
    // contained, at parentInherit, even though no rule here names a parent.
    EXPECT_EQ(ruleFor("any", "/Apps/X.app/Contents/MacOS/X"),
              std::make_pair(std::optional(id(1)), std::optional(MatchLevel::parentInherit)));
    EXPECT_EQ(ruleFor("any", "/Apps/Other.app/Contents/MacOS/O").first, std::nullopt);
    EXPECT_EQ(env->ownSnapshot.state().entries().size(), 1u);
    EXPECT_TRUE(loggedContaining("Index: rule " + id(2).uuidString() + " (com.two, block) is for the same app as rule"));
}

// Puts rules of every kind into one list so that they compete: a child, a child of a child, a
// repeated child, a disabled rule with its own child, an exact file inside another rule's app, a
// bare path and a directory.
TEST_F(RuleIndexOfStore, ParticipationChildRulesAndKinds) {
    auto parent = appRule(1, "com.parent", OutboundReference::block());
    parent.appPath = "/Apps/Parent.app";
    auto child = appRule(2, "com.kid", OutboundReference::direct());
    child.parentRuleID = id(1);
    auto grandchild = appRule(3, "com.grand", OutboundReference::direct());
    // The parent named here is itself a child rule, which makes this a second level of nesting.
    grandchild.parentRuleID = id(2);
    auto repeat = appRule(4, "com.kid", OutboundReference::block());
    repeat.parentRuleID = id(1);
    auto off = appRule(5, "com.off", OutboundReference::block());
    off.isEnabled = false;
    auto offChild = appRule(6, "com.offkid", OutboundReference::block());
    offChild.parentRuleID = id(5);
    auto cli = appRule(7, "tool", OutboundReference::block());
    cli.appType = AppType::cli;
    // This file lies inside the parent's app, so two rules could claim it; the exact path has to
    // win over the containing app.
    cli.appPath = "/Apps/Parent.app/Contents/MacOS/tool";
    auto bare = appRule(8, "bare", OutboundReference::block());
    bare.appPath = "/opt/bare/bin/bare";
    auto folder = appRule(9, "folder", OutboundReference::block());
    folder.appType = AppType::directory;
    folder.appPath = "/srv/folder";
    config.rules = {parent, child, grandchild, repeat, off, offChild, cli, bare, folder};
    apply();
    const std::string inParent = "/Apps/Parent.app/Contents/MacOS/";
    // The child rule answers for its identifier inside the parent; a grandchild takes no part, so
    // its app inherits the parent; a disabled rule and its children take no part.
    FlowDecision kid = matched("com.kid", inParent + "kid");
    EXPECT_EQ(kid.matchedRuleID, id(2));
    EXPECT_EQ(kid.matchLevel, MatchLevel::childRule);
    EXPECT_EQ(kid.parentRuleID, id(1));
    EXPECT_EQ(kid.parentBundleID, "com.parent");
    // Outside the parent the child's identifier alone finds nothing: a child rule needs a path
    // that lies in its parent's app.
    EXPECT_EQ(ruleFor("com.kid").first, std::nullopt);
    EXPECT_EQ(ruleFor("com.grand", inParent + "grand"), std::make_pair(std::optional(id(1)), std::optional(MatchLevel::parentInherit)));
    EXPECT_EQ(ruleFor("com.off").first, std::nullopt);
    EXPECT_EQ(ruleFor("com.offkid").first, std::nullopt);
    EXPECT_TRUE(logged("Index: child rule " + id(4).uuidString() + " (com.kid) repeats child rule " + id(2).uuidString() +
                       " under the same parent: it is left out"));
    // A command-line rule and a bare path answer for their exact file; a directory rule holds
    // everything below it and its own path, but as a containing directory.
    EXPECT_EQ(ruleFor("any", inParent + "tool"), std::make_pair(std::optional(id(7)), std::optional(MatchLevel::exactPath)));
    EXPECT_EQ(ruleFor("any", "/opt/bare/bin/bare"), std::make_pair(std::optional(id(8)), std::optional(MatchLevel::exactPath)));
    // Begins with the whole of the bare rule's path, so a plain string-prefix comparison would
    // match it wrongly.
    EXPECT_EQ(ruleFor("any", "/opt/bare/bin/bare2").first, std::nullopt);
    EXPECT_EQ(ruleFor("any", "/srv/folder"), std::make_pair(std::optional(id(9)), std::optional(MatchLevel::parentInherit)));
    EXPECT_EQ(ruleFor("any", "/srv/folder/bin/x"), std::make_pair(std::optional(id(9)), std::optional(MatchLevel::parentInherit)));
    // The directory is matched by whole path components: /srv/folder2 shares the characters of
    // /srv/folder but is a sibling.
    EXPECT_EQ(ruleFor("any", "/srv/folder2/x").first, std::nullopt);
    // A directory rule is logged under its own label, and the next check makes sure it is not
    // listed as an app's main rule as well.
    EXPECT_TRUE(logged("Index: dirRule[/srv/folder] bundleID=folder mode=block"));
    EXPECT_FALSE(loggedContaining("Index: mainRule[folder] path="));
    // The snapshot holds every rule path, longest first.
    SnapshotState state = env->ownSnapshot.state();
    // Four of the nine rules bring a path: tool (36 characters), bare (18), Parent.app (16) and
    // folder (11). With the longest first, a search from the front meets the tool before the app
    // that contains it.
    ASSERT_EQ(state.entries().size(), 4u);
    EXPECT_EQ(state.entries().front().path, "/Apps/Parent.app/Contents/MacOS/tool");
    EXPECT_EQ(state.entries().back().path, "/srv/folder");
}

// The same unusable host text has opposite effects depending on the target. A direct rule without
// its filter would send more traffic out directly, so it is switched off; a blocking rule without
// its filter only blocks more, so it is widened to every host.
TEST_F(RuleIndexOfStore, FiltersThatDoNotCompile) {
    auto direct = appRule(1, "com.direct", OutboundReference::direct());
    direct.targetHosts = "a_b";
    auto proxied = appRule(2, "com.proxied", OutboundReference::block());
    proxied.targetHosts = "a_b";
    auto plain = appRule(3, "com.plain", OutboundReference::block());
    // Only separators and blanks: the list holds no token, so there is nothing to compile and
    // nothing to fail.
    plain.targetHosts = " , ";
    config.rules = {direct, proxied, plain};
    // The default differs from the first rule's direct target, so a flow that falls through is
    // visible as a block.
    config.defaultTarget = OutboundReference::block();
    apply();
    // Asks about one flow of the given app to x.example on port 443 and leaves the other details
    // empty, so the identifier alone selects the rule.
    auto toHost = [&](const std::string& label) {
        return on([&](RuleStore& s) {
            return s.matchHostFilters(label, std::nullopt, std::nullopt, std::nullopt, "x.example", std::uint16_t{443},
                                      std::nullopt);
        });
    };
    auto filtered = [&](std::uint8_t n) { return on([&](RuleStore& s) { return s.hasTargetFilter(id(n)); }); };
    // The direct rule stays indexed but is disabled: every flow of its app falls to the default.
    EXPECT_EQ(ruleFor("com.direct").first, id(1));
    FlowDecision directFlow = toHost("com.direct");
    EXPECT_EQ(directFlow.matchLevel, MatchLevel::filterMissFallback);
    // The decision keeps the id of the rule the flow fell from, so a default outcome can still be
    // traced to the rule that failed to apply.
    EXPECT_EQ(directFlow.fellFromRuleID, id(1));
    EXPECT_TRUE(directFlow.route.isBlock());
    // A filter that failed to compile still counts as a filter; rule 2 below reports the same
    // although it matches every host.
    EXPECT_TRUE(filtered(1));
    // The other rule matches everything; a list of separators only is no filter.
    FlowDecision proxiedFlow = toHost("com.proxied");
    EXPECT_EQ(proxiedFlow.matchedRuleID, id(2));
    EXPECT_EQ(proxiedFlow.matchLevel, byIdentifier);
    EXPECT_TRUE(filtered(2));
    EXPECT_EQ(toHost("com.plain").matchedRuleID, id(3));
    EXPECT_FALSE(filtered(3));
    EXPECT_TRUE(logged("Filter compile failed for rule " + id(1).uuidString() +
                       " (com.direct, direct): invalid host token: a_b. Rule disabled \u2014 direct scope must not be "
                       "silently widened."));
    EXPECT_TRUE(logged("Filter compile failed for rule " + id(2).uuidString() +
                       " (com.proxied, block): invalid host token: a_b. Treating as match-all (fail-closed)."));
}

TEST_F(RuleIndexOfStore, VersionAndProcessFallback) {
    // No proxy with id 40 is configured. The rule still matches by prefix, and only the published
    // snapshot turns its target into a block.
    auto prefix = appRule(1, "org.sample.*", OutboundReference::entry(id(40)));
    auto broken = appRule(2, "org.*.x.*", OutboundReference::block());
    config.rules = {prefix, broken};
    config.defaultTarget = OutboundReference::block();
    apply();
    EXPECT_TRUE(loggedContaining("filters, version=1"));
    // Rebuilding without any change to the configuration still advances the version, so it counts
    // rebuilds and not configurations.
    on([](RuleStore& s) { s.rebuildIndex(); });
    EXPECT_TRUE(loggedContaining("filters, version=2"));
    // A star is accepted only at the end. With a second one inside, the rule is reported and
    // matches nothing, not even org.a.x.b, which would fit if both stars were wildcards.
    EXPECT_TRUE(logged("Index: rule " + id(2).uuidString() + " has an identifier that is no valid prefix (org.*.x.*); it "
                       "matches nothing"));
    EXPECT_EQ(ruleFor("org.sample.app"), std::make_pair(std::optional(id(1)), std::optional(MatchLevel::bundlePrefix)));
    EXPECT_EQ(ruleFor("org.a.x.b").first, std::nullopt);
    // Asks for the fallback of a process known only by a key, or by none at all, in which case the
    // default target answers without a rule id.
    auto fallback = [&](std::optional<std::string_view> key) { return on([&](RuleStore& s) { return s.processFallback(key); }); };
    EXPECT_EQ(fallback(std::nullopt), (ProcessFallback{OutboundReference::block(), std::nullopt, false}));
    // The key equals the prefix with nothing after it. The star needs at least one more character,
    // so this falls to the default while org.sample.app matches rule 1.
    EXPECT_EQ(fallback("org.sample."), (ProcessFallback{OutboundReference::block(), std::nullopt, false}));
    EXPECT_EQ(fallback("org.sample.app").ruleID, id(1));
    // A prefix rule naming a proxy that is gone blocks in the snapshot.
    SnapshotState state = env->ownSnapshot.state();
    ASSERT_NE(state.prefixRules().lookup("org.sample.app"), nullptr);
    EXPECT_EQ(state.prefixRules().lookup("org.sample.app")->mode, ProxyMode::block);
    EXPECT_TRUE(state.hasInterceptingIdentifierRules());
}

// Follows rule, proxy and location settings into the snapshot, with one proxied rule that has a
// path and one direct rule that has only an identifier.
TEST_F(RuleIndexOfStore, SnapshotInputs) {
    config.proxies.wrappedValue = {proxy(1, "P")};
    // No list of private networks is given with the flag, and the entry's reach below is then the
    // general one that leaves out local links.
    config.proxies.wrappedValue[0].canReachPrivateNetwork = true;
    auto app = appRule(1, "com.app", OutboundReference::entry(id(1)));
    app.appPath = "/Apps/App.app";
    app.killSwitch = true;
    app.spawnedProcessesInherit = true;
    auto direct = appRule(2, "com.direct", OutboundReference::direct());
    direct.targetHosts = "a.b";
    direct.killSwitch = true;
    config.rules = {app, direct};
    // Two of these three locations must not arrive: the empty path under com.direct, and the path
    // of com.unknown, an identifier for which there is no rule.
    config.appLocations = {{"com.direct", {"/Apps/Direct.app", ""}}, {"com.unknown", {"/Apps/U.app"}}};
    apply();
    SnapshotState state = env->ownSnapshot.state();
    // Only the first rule has a path; the second is present by identifier alone.
    ASSERT_EQ(state.entries().size(), 1u);
    EXPECT_TRUE(state.entries()[0].hasActiveRule);
    EXPECT_EQ(state.entries()[0].privateReach, PrivateNetworkReach::routeExceptLocalLinks());
    EXPECT_TRUE(state.anyRuleInheritsSpawnedProcesses());
    ASSERT_EQ(state.identifierRules().size(), 2u);
    EXPECT_TRUE(state.identifierRules().at("com.direct").hasFilter);
    // The direct rule is enabled and indexed, yet it does not count as active in the snapshot.
    EXPECT_FALSE(state.identifierRules().at("com.direct").hasActiveRule);
    EXPECT_EQ(state.appLocations().size(), 1u);
    EXPECT_EQ(env->ownSnapshot.appLocation("/Apps/Direct.app"), "com.direct");
    auto verdict = state.identifierVerdict("com.direct");
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->coverage, RuleCoverage::directRule);
    // The rule sets its kill switch, but the verdict for direct coverage does not carry it.
    EXPECT_FALSE(verdict->killSwitch);
}

// ---- Rule paths through symbolic links ----

struct SymlinkFixture : StoreFixture {
    fs::path root;
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/rulelinks-XXXXXX";
        // Where /tmp is itself a link, resolved paths would differ from those the tests build from
        // root. Taking the canonical form first makes them comparable and keeps that link out of
        // the watched directories.
        root = fs::canonical(mkdtemp(pattern));
        fs::create_directories(root / "versions");
        fs::create_directories(root / "bin");
        for (const char* name : {"A", "B", "C", "D"}) std::ofstream(root / "versions" / name) << name;
    }
    void TearDown() override { fs::remove_all(root); }
    void pointAt(const char* name) {
        // create_symlink fails on a name that exists, so the old link goes first; removing a
        // missing one is no error, which lets the first call use the same path.
        fs::remove(root / "bin" / "tool");
        fs::create_symlink(root / "versions" / name, root / "bin" / "tool");
    }
    std::string target(const char* name) { return (root / "versions" / name).string(); }
    // The id is fixed at 1, so two calls with different paths describe an edit of one rule and not
    // two rules.
    AppRuleDTO toolRule(std::string appPath) {
        auto rule = appRule(1, "tool", OutboundReference::block());
        rule.appType = AppType::cli;
        rule.appPath = std::move(appPath);
        return rule;
    }
    void reresolve() { on([](RuleStore& s) { s.reresolveSymlinkedRulePaths(); }); }
};

// Walks the link through A, B, C, D, B, A and checks after the moves which files still match,
// since a program started from an earlier target may still be running.
TEST_F(SymlinkFixture, ARetargetedLinkKeepsTheEarlierFileMatching) {
    pointAt("A");
    config.rules = {toolRule((root / "bin" / "tool").string())};
    apply();
    // The directory that holds the link is watched, not the one holding its target: retargeting
    // changes an entry in bin and leaves versions as it was.
    EXPECT_EQ(env->watched, (std::set<std::string>{(root / "bin").string()}));
    EXPECT_TRUE(logged("Watching 1 of 1 directories holding rule-path symlinks"));

    logs.sink().clear();
    reresolve();  // nothing moved
    EXPECT_TRUE(lines().empty());
    // An unchanged target must not cause a rebuild, which would have logged the next version.
    EXPECT_FALSE(loggedContaining("version=2"));

    pointAt("B");
    reresolve();
    EXPECT_TRUE(logged("Symlink rule path now resolves elsewhere: " + (root / "bin" / "tool").string() + " \u2192 " +
                       target("B") + " (was " + target("A") + "); the earlier file keeps matching"));
    // The link's current target B is the rule's path now, and A is the one extra path kept from
    // before.
    EXPECT_TRUE(loggedContaining("(1 from earlier symlink targets)"));
    EXPECT_EQ(ruleFor("any", target("A")).first, id(1));
    EXPECT_EQ(ruleFor("any", target("B")).first, id(1));

    pointAt("C");
    reresolve();
    pointAt("D");
    reresolve();
    // Three targets are kept: the oldest goes.
    EXPECT_EQ(ruleFor("any", target("A")).first, std::nullopt);
    // The history is now B, C, D from oldest to newest.
    for (const char* name : {"B", "C", "D"}) EXPECT_EQ(ruleFor("any", target(name)).first, id(1)) << name;

    // Pointing back at a kept target makes it the newest, so the next target pushes out C.
    pointAt("B");
    reresolve();
    pointAt("A");
    reresolve();
    // Going back to B changed the order to C, D, B, so adding A drops C. Had B kept its old place,
    // B would have been dropped.
    EXPECT_EQ(ruleFor("any", target("C")).first, std::nullopt);
    for (const char* name : {"D", "B", "A"}) EXPECT_EQ(ruleFor("any", target(name)).first, id(1)) << name;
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
    // A was still kept as an earlier target of rule 1. A rule that names the file itself takes
    // precedence over such a leftover, even when listed later.
    EXPECT_EQ(ruleFor("any", target("A")).first, id(2));
    // An edited path starts a fresh history: the earlier link target matches no more.
    config.rules = {toolRule(target("B"))};
    apply();
    EXPECT_EQ(ruleFor("any", target("A")).first, std::nullopt);
    EXPECT_EQ(ruleFor("any", target("B")).first, id(1));
    // The new path is a plain file reached through no link, so no directory is left to watch.
    EXPECT_TRUE(env->watched.empty());
}

// A directory that cannot be watched is no error for the rule: its links are simply followed again
// at the next sync. The report is tied to a change of the set, so rebuilding with the same set
// stays quiet.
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

// Builds a chain of two links, b/x to a/current to a/real, and expects the directory of each link
// passed on the way, since a change in either would alter where the path leads.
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
    // A link to itself: its directory is reported once and the walk ends.
    fs::create_symlink("loop", root / "loop");
    EXPECT_EQ(SymlinkDirectoryWatcher::linkDirectories((root / "loop" / "x").string()),
              (std::set<std::string>{root.string()}));
    EXPECT_EQ(resolvingSymlinks((root / "b" / "x" / "bin").string()), (root / "a" / "real" / "bin").string());
    // Neither missing nor m exists. The existing part resolves through the links to a/real, the
    // step into missing is undone by the two dots, and m is appended.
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
        // The callback uses mutex, changed and calls by reference, so they are declared outside
        // this block and outlive the watcher, which is gone before the tree is removed.
        SymlinkDirectoryWatcher watcher("test.symlink-watch", [&] {
            std::lock_guard lock(mutex);
            ++calls;
            changed.notify_all();
        }, 0.3);
        // The return value lists the directories that could not be watched; the missing one does
        // not stop the other from being watched.
        EXPECT_EQ(watcher.watch({root.string(), (root / "missing").string()}),
                  (std::vector<std::string>{(root / "missing").string()}));
        // The links point nowhere, which is enough: what matters is that entries appear in the
        // directory, five in quick succession.
        for (int i = 0; i < 5; ++i) fs::create_symlink("t", root / std::string("l").append(std::to_string(i)));
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, testsupport::eventuallyLimit, [&] { return calls > 0; }));
        lock.unlock();
        // Gives a second callback time to arrive, without which a count of 1 would prove little.
        // The mutex is released meanwhile, because a callback waiting for it could not be counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lock.lock();
        EXPECT_EQ(calls, 1);
        lock.unlock();
        // An empty set ends the watching of everything watched before.
        EXPECT_TRUE(watcher.watch({}).empty());
        EXPECT_TRUE(watcher.watched().empty());
    }
    fs::remove_all(root);
}

} // namespace
} // namespace muvelo
