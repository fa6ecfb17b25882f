/*
 * Tests two lookups that give their answer without entering the store's actor: the longest path
 * prefix in a table, and the full rule decision taken from a snapshot state. For the decisions,
 * the fixture fills the configuration and applies it, then each case is put to the store on its
 * actor and to a state on the test's own thread. The store's answer serves as the expectation, so
 * the case table lists inputs and no outcomes. The last test changes the store between two reads
 * of the snapshot and checks that each state answers from the rules it was read with.
 */
#include "tests/support/RuleStoreSupport.h"

#include "extension/rules/RuleStoreText.h"

namespace muvelo {
namespace {

using namespace testing_support;

// ---- The path table ----

struct PathTableCase {
    std::string path;
    std::optional<int> value;
    // Compared only when an entry was found, so the cases without a value leave it at false.
    bool exact = false;
};

// An entry holds for a path only at a component boundary, and a longer entry that fails there
// hands over to a shorter one. For "/srv/data/subway" the entry "/srv/data/sub" is followed by "w"
// instead of a slash, so "/srv/data/" answers with 3.
TEST(PathPrefixTable, AnswersWithTheLongestHoldingEntry) {
    PathPrefixTable<int> table;
    table.add("/Apps/X.app", 1);
    table.add("/Apps/X.app/Contents/Library/B.app", 2);
    // The final slash is part of the entry: "/srv/data/" is an exact hit, while "/srv/data" is one
    // character short and finds nothing.
    table.add("/srv/data/", 3);
    table.add("/Apps/X.app", 4);  // a repeated path keeps its first value
    table.add("/opt/tool", 5);
    table.add("/srv/data/sub", 6);  // inside an entry that ends in "/"
    const std::vector<PathTableCase> cases = {
        {"/Apps/X.app", 1, true},
        {"/Apps/X.app/Contents/MacOS/X", 1, false},
        {"/Apps/X.app/", 1, false},
        {"/Apps/X.app2", std::nullopt},
        {"/Apps/X.ap", std::nullopt},
        {"/Apps", std::nullopt},
        {"/Apps/X.app/Contents/Library/B.app/Contents/MacOS/B", 2, false},
        {"/Apps/X.app/Contents/Library/B.apple", 1, false},
        {"/Apps/X.app/Contents/Library/B.app/", 2, false},  // one past the longest entry
        {"/srv/data/x/y", 3, false},
        {"/srv/data/", 3, true},
        {"/srv/data", std::nullopt},
        {"/srv/database", std::nullopt},
        {"/srv/data/sub/z", 6, false},
        {"/srv/data/subway", 3, false},
        {"/opt/tool", 5, true},
        {"/opt/tool/sub", 5, false},
        {"/opt//tool", std::nullopt},
        {"", std::nullopt},
        {"relative/path", std::nullopt},
    };
    for (const auto& c : cases) {
        auto hit = table.covering(c.path);
        // The value is reached through the hit, so a miss has to become nullopt before anything is
        // dereferenced.
        EXPECT_EQ(hit ? std::optional<int>(*hit->value) : std::nullopt, c.value) << c.path;
        if (hit) {
            EXPECT_EQ(hit->exact, c.exact) << c.path;
        }
    }
    PathPrefixTable<int> root;
    // The root ends in a slash itself, so it covers each absolute path below it without a further
    // slash, but not the relative "a".
    root.add("/", 7);
    for (const char* path : {"/", "/a", "/a/b/c"}) {
        auto hit = root.covering(path);
        ASSERT_TRUE(hit) << path;
        EXPECT_EQ(*hit->value, 7);
    }
    EXPECT_FALSE(root.covering("a"));
    EXPECT_FALSE(PathPrefixTable<int>().covering("/Apps/X.app"));
}

// ---- Decisions on the caller's thread agree with the store's ----

struct SnapshotDecisions : StoreFixture {
    void SetUp() override {
        config.proxies.wrappedValue = {proxy(40, "P")};
        auto app = appRule(1, "com.app", OutboundReference::entry(id(40)));
        app.appPath = "/Apps/App.app";
        app.killSwitch = true;
        app.targetHosts = "*.example.com, 203.0.113.0/24";
        auto child = appRule(2, "com.app.helper", OutboundReference::block());
        // The helper case with an executable lies inside rule 1's bundle and also has this rule's
        // identifier, so path and identifier point to different rules there.
        child.parentRuleID = id(1);
        auto cli = appRule(3, "tool", OutboundReference::direct());
        cli.appType = AppType::cli;
        cli.appPath = "/usr/local/bin/tool";
        cli.targetHosts = "internal.corp";
        auto family = appRule(4, "org.family.*", OutboundReference::block());
        family.killSwitch = true;
        // Its identifier also falls under the family pattern of rule 4. The b.example case misses
        // this rule's filter while a blocking rule with a kill switch still covers the same
        // identifier.
        auto member = appRule(5, "org.family.member", OutboundReference::direct());
        member.targetHosts = "a.example";
        auto broken = appRule(6, "com.broken", OutboundReference::direct());
        // A host name may not contain an underscore, so the only filter entry of this rule is not
        // a regular host name; both sides must still reach the same decision.
        broken.targetHosts = "a_b";
        auto host = appRule(7, "com.host", OutboundReference::entry(id(40)));
        host.spawnedProcessesInherit = true;
        auto folder = appRule(8, "folder", OutboundReference::block());
        folder.appType = AppType::directory;
        folder.appPath = "/srv/folder";
        config.rules = {app, child, cli, family, member, broken, host, folder};
        // Blocking differs from the direct target that the last test switches to, which makes the
        // change of default visible there.
        config.defaultTarget = OutboundReference::block();
        apply();
    }
};

struct DecisionCase {
    std::string label;
    std::optional<std::string> executable;
    std::optional<std::string> host;
    std::optional<std::string> destination;
    std::optional<std::string> name;
};

TEST_F(SnapshotDecisions, AgreeWithTheStoreForEveryLevelAndFilterOutcome) {
    const std::vector<DecisionCase> cases = {
        {"com.app", "/Apps/App.app/Contents/MacOS/App", {}, "www.example.com", {}},
        {"com.app", "/Apps/App.app/Contents/MacOS/App", {}, "WWW.Example.COM.", {}},
        {"com.app", {}, {}, "other.org", {}},
        {"com.app", {}, {}, "198.51.100.1", "cdn.example.com"},
        {"com.app", {}, {}, "203.0.113.9", {}},
        {"com.app", {}, {}, {}, {}},
        {"com.app.helper", "/Apps/App.app/Contents/Helpers/H", {}, "x.org", {}},
        {"com.app.helper", {}, {}, "x.org", {}},
        {"x", "/usr/local/bin/tool", {}, "internal.corp", {}},
        {"x", "/usr/local/bin/tool", {}, "outside.corp", {}},
        {"org.family.member", {}, {}, "a.example", {}},
        {"org.family.member", {}, {}, "b.example", {}},
        {"org.family.other", {}, {}, "b.example", {}},
        {"com.broken", {}, {}, "a.example", {}},
        {"com.spawned", {}, "com.host", "x.org", {}},
        {"com.xpc", "/Apps/Other.app/Contents/XPCServices/S.xpc/Contents/MacOS/S", "org.family.host", "x.org", {}},
        {"y", "/srv/folder/bin/run", {}, "x.org", {}},
        {"com.nobody", {}, {}, "x.org", {}},
    };
    // One state serves all cases, which works because nothing in the loop changes the store.
    SnapshotState state = env->ownSnapshot.state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + " " + c.executable.value_or("-") + " " + c.destination.value_or("-"));
        std::optional<HostIdentity> host;
        if (c.host) {
            host.emplace();
            host->bundleID = *c.host;
        }
        // The views point into the case's own strings, which outlive both calls below.
        std::optional<std::string_view> executable;
        if (c.executable) executable = *c.executable;
        std::optional<std::string_view> destination;
        if (c.destination) destination = *c.destination;
        std::optional<std::uint16_t> port;
        // A port goes along only with a destination; the case without one passes neither.
        if (c.destination) port = 443;
        std::optional<std::string_view> hint;
        if (c.name) hint = *c.name;
        FlowDecision expected = on([&](RuleStore& s) {
            return s.matchHostFilters(c.label, executable, std::nullopt, host, destination, port, hint);
        });
        // The store takes a single optional name and the snapshot a list. The list has to stay
        // alive after the call because matchedVia comes back as an index into it.
        std::vector<std::string> names;
        if (c.name) names.push_back(*c.name);
        SnapshotRuleDecision got = state.decide(c.label, executable, std::nullopt, host, destination, port, names);

        // When a filter missed, the store names the rule it fell from in fields of their own,
        // while the snapshot gives a pointer to that rule and keeps the parent in match. The
        // pointer is asserted first because the next line dereferences it.
        if (expected.matchLevel == MatchLevel::filterMissFallback) {
            ASSERT_NE(got.fellFrom, nullptr);
            EXPECT_EQ(got.fellFrom->id, expected.fellFromRuleID);
            EXPECT_EQ(got.match.hasParentBundleID ? std::optional<std::string>(got.match.parentBundleID) : std::nullopt,
                      expected.filterMissParentBundleID);
        } else {
            EXPECT_EQ(got.fellFrom, nullptr);
            EXPECT_EQ(got.match.rule ? std::optional<UUID>(got.match.rule->id) : std::nullopt, expected.matchedRuleID);
            // The snapshot's level is a plain value and not an optional, so it is compared only
            // when a rule was found.
            if (got.match.rule) {
                EXPECT_EQ(std::optional<MatchLevel>(got.match.level), expected.matchLevel);
            }
            // The flag says whether the parent text counts; without it the text must compare as
            // absent and not as an empty string.
            EXPECT_EQ(got.match.hasParentBundleID ? std::optional<std::string>(got.match.parentBundleID) : std::nullopt,
                      expected.parentBundleID);
        }
        // The two sides hold different types, a target and a route, so they are compared by the
        // mode both can be reduced to.
        EXPECT_EQ(rulestore::modeOf(got.target), expected.route.mode());
        EXPECT_EQ(got.killSwitch, expected.killSwitch);
        EXPECT_EQ(got.matchedVia ? std::optional<std::string>(names[*got.matchedVia]) : std::nullopt, expected.matchedVia);
    }
}

TEST_F(SnapshotDecisions, FollowTheRulesTheStorePublishes) {
    // Must be read before the deletion, as it is the state expected to go on finding rule 1.
    SnapshotState before = env->ownSnapshot.state();
    on([](RuleStore& s) { s.deleteRule(id(1)); });
    on([](RuleStore& s) { s.syncDefaultRule(OutboundReference::direct()); });
    SnapshotState after = env->ownSnapshot.state();
    // A state read earlier keeps answering from its own index.
    EXPECT_EQ(before.decide("com.app", std::nullopt, std::nullopt, std::nullopt).match.rule->id, id(1));
    // With rule 1 gone no remaining rule names com.app, since rule 2 needs the longer
    // com.app.helper, so the new direct default has to answer.
    SnapshotRuleDecision now = after.decide("com.app", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(now.match.rule, nullptr);
    EXPECT_TRUE(now.isDefault());
    EXPECT_TRUE(now.target.isDirect());
}

} // namespace
} // namespace muvelo
