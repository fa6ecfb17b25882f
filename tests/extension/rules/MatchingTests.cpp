/*
 * Checks which rule a RuleStore picks for a program and what happens when the rule's host filter
 * or its proxy does not hold. Each fixture fills `config` with rules and calls apply() to bring
 * them into force; the tests then ask the store through on() and compare the FlowDecision and the
 * log. matchRule is tested level by level and then where two levels compete, verdict for the
 * default and Discovery, and matchHostFilters for destinations. Log lines and missing-proxy
 * reports pile up within a test, so the order of its steps matters.
 */
#include "tests/support/RuleStoreSupport.h"

namespace muvelo {
namespace {

using namespace testing_support;

// Refers to a proxy by id only, so each fixture that uses it has to configure proxy 1.
const OutboundReference tokyo = OutboundReference::entry(id(1));

// One configuration with a rule for every level.
struct MatchingFixture : StoreFixture {
    // The numbers given to the rules are the ones the `rule` column of the level table expects.
    void SetUp() override {
        // Proxy 2 is disabled and entry 99, used by rule 17, is not configured at all. Rules that
        // point at either must block instead of going direct.
        config.proxies.wrappedValue = {proxy(1, "Tokyo"), proxy(2, "Off", false)};
        config.directEntries = {directEntry(3, "Wired")};
        auto add = [&](AppRuleDTO rule) { config.rules.push_back(std::move(rule)); };
        auto cli = appRule(10, "tool.curl", tokyo);
        cli.appType = AppType::cli;
        cli.appPath = "/opt/bin/curl";
        add(cli);
        auto foo = appRule(11, "com.foo", tokyo);
        foo.appPath = "/Apps/Foo.app";
        foo.killSwitch = true;
        add(foo);
        // A child of rule 11. It wins over its parent for com.bar inside Foo.app, while com.baz at
        // a similar place has no child rule and takes the parent's.
        auto bar = appRule(12, "com.bar", OutboundReference::block());
        bar.parentRuleID = id(11);
        add(bar);
        auto chat = appRule(13, "com.chat", OutboundReference::direct());
        // Set on a direct rule on purpose: the decision for com.chat is expected to come out with
        // the kill switch off.
        chat.killSwitch = true;
        add(chat);
        auto ide = appRule(14, "com.ide", tokyo);
        // Extends the rule to programs the app spawns. The com.mail rule below lacks it and
        // therefore reaches only the app's own XPC service.
        ide.spawnedProcessesInherit = true;
        add(ide);
        add(appRule(15, "com.mail", OutboundReference::block()));
        auto sample = appRule(16, "org.sample.*", OutboundReference::block());
        sample.killSwitch = true;
        add(sample);
        add(appRule(17, "com.gone", OutboundReference::entry(id(99))));
        auto script = appRule(18, "script.tool", tokyo);
        script.appType = AppType::script;
        script.appPath = "/home/u/tool.py";
        add(script);
        auto folder = appRule(19, "dir.scripts", OutboundReference::block());
        folder.appType = AppType::directory;
        folder.appPath = "/srv/scripts";
        add(folder);
        auto helper = appRule(20, "helper.cli", OutboundReference::direct());
        helper.appType = AppType::cli;
        // Lies inside the bundle of rule 11, so it shows that an exact path is tried before the
        // containing bundle.
        helper.appPath = "/Apps/Foo.app/Contents/MacOS/helper-cli";
        add(helper);
        add(appRule(21, "com.offproxy", OutboundReference::entry(id(2))));
        // A desktop entry's app, whose other programs live in its install folder, not under the entry.
        auto editor = appRule(22, "editor", tokyo);
        editor.appPath = "/usr/share/applications/editor.desktop";
        add(editor);
        auto renderer = appRule(23, "renderer", OutboundReference::block());
        renderer.appType = AppType::cli;
        // This path has nothing in common with the parent's desktop entry, so the child can only
        // be found by its own file. The name alone is not enough: "renderer" run from /usr/bin
        // falls to the default.
        renderer.appPath = "/opt/Editor/renderer";
        renderer.parentRuleID = id(22);
        add(renderer);
        // A Flatpak, whose programs all carry its app id and see its files at /app.
        auto flatpak = appRule(24, "org.ex.Editor", tokyo);
        flatpak.appPath = "/var/lib/flatpak/app/org.ex.Editor";
        add(flatpak);
        auto sync = appRule(25, "sync-helper", OutboundReference::block());
        sync.appType = AppType::cli;
        // Inside the sandbox the part up to and including "files" appears as /app, so this program
        // shows up as /app/bin/sync-helper. That short path counts only together with the app's
        // own id; under org.ex.Other it matches nothing.
        sync.appPath = "/var/lib/flatpak/app/org.ex.Editor/current/active/files/bin/sync-helper";
        sync.parentRuleID = id(24);
        add(sync);
        config.defaultTarget = OutboundReference::direct();
        // Until this call the rules exist only in `config`, and the store would decide without
        // them.
        apply();
    }
};

struct LevelCase {
    std::string name;
    // Passed in as the program's label and also expected back as the decision's bundleID.
    std::string label;
    std::optional<std::string> executable;
    std::optional<std::string> script;
    std::optional<HostIdentity> host;
    std::optional<std::uint8_t> rule;  // expected matched rule
    MatchLevel level;
    std::string route;  // FlowRoute::logLabel
    bool killSwitch;
    std::optional<std::string> parentBundleID;
};

TEST_F(MatchingFixture, EachLevelOnItsOwnIdentity) {
    // The braces hold the host's identifier, its executable and the hosts further up, nearest
    // first.
    const HostIdentity ide{"com.ide", "/Apps/IDE.app/Contents/MacOS/IDE", {}};
    const HostIdentity mail{"com.mail", "/Apps/Mail.app/Contents/MacOS/Mail", {}};
    // Located in Mail.app's XPCServices folder, which is what lets the com.mail rule cover it;
    // /usr/lib/proc with the same host is not covered.
    const std::string xpc = "/Apps/Mail.app/Contents/XPCServices/Fetch.xpc/Contents/MacOS/Fetch";
    // For a script the executable is the interpreter, so script and executable are looked up
    // separately. In the prefix row with a host, the label x.svc fits no pattern: it is the host's
    // org.sample.host that matches org.sample.*, and it is reported as the parent.
    const std::vector<LevelCase> table{
        {"cli", "tool.curl", "/opt/bin/curl", {}, {}, 10, MatchLevel::exactPath, "proxy(Tokyo)", false, {}},
        {"cli inside a bundle", "x", "/Apps/Foo.app/Contents/MacOS/helper-cli", {}, {}, 20, MatchLevel::exactPath, "direct", false, {}},
        {"script", "python3:/home/u/tool.py", "/usr/lib/python3.11/bin/python3", "/home/u/tool.py", {}, 18,
         MatchLevel::exactPath, "proxy(Tokyo)", false, {}},
        {"script in a folder", "python3:/srv/scripts/a.py", "/usr/lib/python3.11/bin/python3", "/srv/scripts/a.py", {}, 19,
         MatchLevel::parentInherit, "block", false, "dir.scripts"},
        {"main executable", "com.foo", "/Apps/Foo.app/Contents/MacOS/Foo", {}, {}, 11, MatchLevel::parentInherit,
         "proxy(Tokyo)", true, "com.foo"},
        {"child rule", "com.bar", "/Apps/Foo.app/Contents/Library/Bar.app/Contents/MacOS/Bar", {}, {}, 12,
         MatchLevel::childRule, "block", false, "com.foo"},
        {"embedded without child", "com.baz", "/Apps/Foo.app/Contents/Library/Baz.app/Contents/MacOS/Baz", {}, {}, 11,
         MatchLevel::parentInherit, "proxy(Tokyo)", true, "com.foo"},
        {"identifier", "com.chat", "/Apps/Chat/chat", {}, {}, 13, MatchLevel::topLevelBundleID, "direct", false, {}},
        {"spawned by host", "helper", "/opt/helper", {}, ide, 14, MatchLevel::hostInherit, "proxy(Tokyo)", false, "com.ide"},
        {"xpc of host", "svc", xpc, {}, mail, 15, MatchLevel::hostInherit, "block", false, "com.mail"},
        {"host rule not for spawned", "proc", "/usr/lib/proc", {}, mail, {}, MatchLevel::defaultRule, "direct", false, {}},
        // Only the nearest host is an XPC service's own; one further up inherits only as a spawner.
        {"xpc under a further host", "svc2", "/opt/Agent.app/Contents/XPCServices/Svc.xpc/Contents/MacOS/Svc", {},
         HostIdentity{"com.none", "/opt/none", {mail}}, {}, MatchLevel::defaultRule, "direct", false, {}},
        {"disclaimed host", "tool", "/opt/tool", {}, HostIdentity{"com.none", "/opt/none", {ide}}, 14,
         MatchLevel::hostInherit, "proxy(Tokyo)", false, "com.ide"},
        {"prefix", "org.sample.app", "/opt/app", {}, {}, 16, MatchLevel::bundlePrefix, "block", true, {}},
        {"prefix through xpc host", "x.svc", "/opt/Host.app/Contents/XPCServices/S.xpc/S", {},
         HostIdentity{"org.sample.host", "/opt/Host.app/Contents/MacOS/Host", {}}, 16, MatchLevel::bundlePrefix, "block",
         true, "org.sample.host"},
        {"missing proxy", "com.gone", {}, {}, {}, 17, MatchLevel::topLevelBundleID, "block", false, {}},
        {"disabled proxy", "com.offproxy", {}, {}, {}, 21, MatchLevel::topLevelBundleID, "block", false, {}},
        {"no rule", "unknown.app", "/opt/unknown", {}, {}, {}, MatchLevel::defaultRule, "direct", false, {}},
        {"child by its own file", "renderer", "/opt/Editor/renderer", {}, {}, 23, MatchLevel::childRule, "block", false, "editor"},
        {"desktop entry's program", "editor", "/opt/Editor/editor", {}, {}, 22, MatchLevel::topLevelBundleID, "proxy(Tokyo)",
         false, {}},
        {"child's name from another file", "renderer", "/usr/bin/renderer", {}, {}, {}, MatchLevel::defaultRule, "direct",
         false, {}},
        {"flatpak's child in its sandbox", "org.ex.Editor", "/app/bin/sync-helper", {}, {}, 25, MatchLevel::childRule, "block",
         false, "org.ex.Editor"},
        {"flatpak's main program", "org.ex.Editor", "/app/bin/editor", {}, {}, 24, MatchLevel::topLevelBundleID,
         "proxy(Tokyo)", false, {}},
        {"another app's program at that path", "org.ex.Other", "/app/bin/sync-helper", {}, {}, {}, MatchLevel::defaultRule,
         "direct", false, {}},
    };
    for (const auto& c : table) {
        // Views into the strings of `c`, which outlives the call. An empty optional stays empty,
        // so "no path known" is not turned into an empty path.
        std::optional<std::string_view> exe, script;
        if (c.executable) exe = *c.executable;
        if (c.script) script = *c.script;
        FlowDecision d = on([&](RuleStore& s) { return s.matchRule(c.label, exe, script, c.host); });
        EXPECT_EQ(d.matchedRuleID, c.rule ? std::optional<UUID>(id(*c.rule)) : std::nullopt) << c.name;
        EXPECT_EQ(d.matchLevel, c.level) << c.name;
        EXPECT_EQ(d.route.logLabel(), c.route) << c.name;
        EXPECT_EQ(d.killSwitch, c.killSwitch) << c.name;
        EXPECT_EQ(d.parentBundleID, c.parentBundleID) << c.name;
        EXPECT_EQ(d.bundleID, c.label) << c.name;
    }
    // The log tells apart what the decision does not: an XPC service and a spawned program both
    // come out as hostInherit, and only the text says which way was taken.
    EXPECT_TRUE(logged("[svc] Level 4: inherits from host com.mail (XPC service), mode=block"));
    EXPECT_TRUE(logged("[tool] Level 4: inherits from host com.ide (spawned through a disclaim), mode=proxy"));
    EXPECT_TRUE(logged("[proc] Host com.mail has a rule that does not extend to spawned processes \u2014 falling through"));
    // Comes from the same flow as the com.ide line above: the nearest host has no rule, so the
    // search went on to the next one.
    EXPECT_TRUE(logged("[tool] Host com.none has no enabled rule \u2014 falling through"));
    EXPECT_TRUE(logged("[com.bar] Level 1: matched explicit child rule under com.foo, mode=block"));
    EXPECT_TRUE(logged("[renderer] Level 1: matched child rule by its path under editor, mode=block"));
    EXPECT_TRUE(logged("[org.ex.Editor] Level 1: matched child rule by its path in the app's sandbox, mode=block"));
    EXPECT_TRUE(logged("[tool.curl] Level 0: exact path match for CLI rule, path=/opt/bin/curl, mode=proxy"));
    EXPECT_TRUE(logged("[x.svc] Prefix rule org.sample.* covers org.sample.host, mode=block"));
    EXPECT_TRUE(logged("[unknown.app] Level 5: using default mode=direct"));
    EXPECT_TRUE(logged("[unknown.app] No parent found for path: /opt/unknown"));
    EXPECT_TRUE(logged("[com.gone] references missing/disabled proxy, blocking"));
}

// The first flow of a program, read from the snapshot before anyone has identified it, finds a child
// rule by the child's own file as the index does.
TEST_F(MatchingFixture, TheSnapshotCoversAChildRulesOwnFile) {
    const SnapshotState state = env->ownSnapshot.state();
    // Asked by path alone, with no label, since at this point nobody has identified the program.
    const PathVerdict renderer = state.pathVerdict("/opt/Editor/renderer");
    EXPECT_EQ(renderer.coverage, RuleCoverage::specific);
    EXPECT_TRUE(renderer.isExactPath);
    EXPECT_EQ(state.pathVerdict("/opt/Editor/other").coverage, RuleCoverage::none) << "only the child's own file";
}

// Two things are counted apart: three matches write three log lines but make one report, and
// apply() clears the memory of what was reported, so the next match makes the second.
TEST_F(MatchingFixture, MissingProxyIsReportedOnceAndLoggedEveryTime) {
    for (int i = 0; i < 3; ++i) on([](RuleStore& s) { return s.matchRule("com.gone", std::nullopt, std::nullopt, std::nullopt); });
    ASSERT_EQ(env->ruleProxyMissing.size(), 1u);
    EXPECT_EQ(env->ruleProxyMissing[0].first, "com.gone");
    EXPECT_EQ(env->ruleProxyMissing[0].second, "com.gone");
    EXPECT_EQ(timesLogged("[com.gone] references missing/disabled proxy, blocking"), 3);
    apply();  // a new configuration reports again
    on([](RuleStore& s) { return s.matchRule("com.gone", std::nullopt, std::nullopt, std::nullopt); });
    EXPECT_EQ(env->ruleProxyMissing.size(), 2u);
}

// ---- Precedence: identities that two levels both cover ----

// Every level again, arranged so that one identity reaches two of them at once.
struct PrecedenceFixture : StoreFixture {
    // The pairs are made to collide: 45 and 46 share the identifier com.helper, once as a child of
    // 42 and once on its own, and the folder of 43 contains the script of 44.
    void SetUp() override {
        config.proxies.wrappedValue = {proxy(1, "Tokyo")};
        auto add = [&](AppRuleDTO rule) { config.rules.push_back(std::move(rule)); };
        auto withPath = [](AppRuleDTO rule, AppType type, std::string path) {
            rule.appType = type;
            rule.appPath = std::move(path);
            return rule;
        };
        // Covers this one file only. A python3 inside Py.app is not touched by it, which lets the
        // rows with bundledPython get as far as rules 41 and 42.
        add(withPath(appRule(40, "tool.python3", OutboundReference::direct()), AppType::cli, "/opt/py/bin/python3"));
        add(withPath(appRule(41, "script.tool", OutboundReference::block()), AppType::script, "/home/u/tool.py"));
        auto bundle = appRule(42, "com.py", tokyo);
        bundle.appPath = "/Apps/Py.app";
        add(bundle);
        add(withPath(appRule(43, "dir.scripts", OutboundReference::block()), AppType::directory, "/srv/scripts"));
        add(withPath(appRule(44, "script.special", OutboundReference::direct()), AppType::script,
                     "/srv/scripts/special.py"));
        auto child = appRule(45, "com.helper", OutboundReference::block());
        child.parentRuleID = id(42);
        add(child);
        add(appRule(46, "com.helper", OutboundReference::direct()));
        add(appRule(47, "com.chat", OutboundReference::direct()));
        auto ide = appRule(48, "com.ide", tokyo);
        ide.spawnedProcessesInherit = true;
        add(ide);
        auto shell = appRule(49, "com.shell", OutboundReference::block());
        // Both the shell and the IDE extend to spawned programs, so a worker under both could take
        // either rule and only distance decides.
        shell.spawnedProcessesInherit = true;
        add(shell);
        add(appRule(50, "org.sample.*", OutboundReference::block()));
        config.defaultTarget = OutboundReference::direct();
        apply();
    }
};

// Read together, the rows give the order: the interpreter's exact path, the script's exact path,
// child rule or containing bundle, the label's own rule, hosts from the nearest outwards, prefix
// rule, default. A change that swaps two of these steps breaks the row that pairs them.
TEST_F(PrecedenceFixture, TheHigherLevelWinsWhereTwoCoverTheIdentity) {
    const std::string python = "/opt/py/bin/python3";
    const std::string bundledPython = "/Apps/Py.app/Contents/MacOS/python3";
    const HostIdentity ide{"com.ide", "/Apps/IDE.app/Contents/MacOS/IDE", {}};
    const HostIdentity shellUnderIDE{"com.shell", "/opt/shell", {ide}};
    struct Case {
        const char* name;
        std::string label;
        std::optional<std::string> executable;
        std::optional<std::string> script;
        std::optional<HostIdentity> host;
        // Not optional, unlike in the level table: in each row at least one rule covers the
        // identity.
        std::uint8_t rule;
        MatchLevel level;
        std::optional<std::string> parentBundleID;
    };
    const Case table[] = {
        {"the interpreter's exact path over the script's", "python3:/home/u/tool.py", python, "/home/u/tool.py", {}, 40,
         MatchLevel::exactPath, {}},
        {"the script's exact path over the interpreter's bundle", "python3:/home/u/tool.py", bundledPython,
         "/home/u/tool.py", {}, 41, MatchLevel::exactPath, {}},
        {"the script's exact path over its folder", "python3:/srv/scripts/special.py", "/opt/other/python3",
         "/srv/scripts/special.py", {}, 44, MatchLevel::exactPath, {}},
        {"the interpreter's bundle over the script's folder", "python3:/srv/scripts/a.py", bundledPython,
         "/srv/scripts/a.py", {}, 42, MatchLevel::parentInherit, "com.py"},
        {"an exact path over the label's main rule", "com.chat", python, {}, {}, 40, MatchLevel::exactPath, {}},
        {"a child rule over the label's main rule", "com.helper", "/Apps/Py.app/Contents/Helpers/helper", {}, {}, 45,
         MatchLevel::childRule, "com.py"},
        {"the containing bundle over the label's main rule", "com.chat", "/Apps/Py.app/Contents/Helpers/chat", {}, {},
         42, MatchLevel::parentInherit, "com.py"},
        {"the label's main rule over the host's", "com.chat", "/opt/chat", {}, ide, 47, MatchLevel::topLevelBundleID, {}},
        {"the nearest host over a further one", "worker", "/opt/worker", {}, shellUnderIDE, 49, MatchLevel::hostInherit,
         "com.shell"},
        {"the host over a prefix rule", "org.sample.tool", "/opt/tool", {}, ide, 48, MatchLevel::hostInherit, "com.ide"},
        {"a prefix rule over the default", "org.sample.tool", "/opt/tool", {}, {}, 50, MatchLevel::bundlePrefix, {}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> exe, script;
        if (c.executable) exe = *c.executable;
        if (c.script) script = *c.script;
        FlowDecision d = on([&](RuleStore& s) { return s.matchRule(c.label, exe, script, c.host); });
        EXPECT_EQ(d.matchedRuleID, id(c.rule));
        EXPECT_EQ(d.matchLevel, c.level);
        EXPECT_EQ(d.parentBundleID, c.parentBundleID);
    }
}

// ---- Default verdict and Discovery ----

TEST_F(MatchingFixture, DefaultRuleAndDiscoveryFallback) {
    // No rule names "app", so whatever comes back is the default or the Discovery fallback.
    auto decide = [&] { return on([](RuleStore& s) { return s.verdict("app"); }); };
    config.defaultTarget = OutboundReference::block();
    apply();
    EXPECT_EQ(decide().route, FlowRoute::block());
    EXPECT_TRUE(logged("[app] \u2192 Block (default rule)"));
    config.defaultTarget = OutboundReference::entry(id(1));
    apply();
    EXPECT_EQ(decide().route.logLabel(), "proxy(Tokyo)");
    EXPECT_TRUE(logged("[app] \u2192 Proxy via Tokyo (default rule)"));
    config.defaultTarget = OutboundReference::entry(id(3));
    apply();
    EXPECT_TRUE(decide().route.directEntryRecord());
    EXPECT_TRUE(logged("[app] \u2192 Direct via enp3s0 (Wired, default rule)"));

    // Entry 77 is not configured. A default that leads nowhere must block, because going direct
    // would let the traffic out past the proxy it was meant for.
    config.defaultTarget = OutboundReference::entry(id(77));
    apply();
    FlowDecision gone = decide();
    // Asked a second time only to show that the report below is still made once.
    decide();
    EXPECT_EQ(gone.route, FlowRoute::block());
    EXPECT_EQ(gone.matchLevel, MatchLevel::defaultRule);
    EXPECT_TRUE(logged("[app] references missing/disabled proxy (default rule), blocking"));
    ASSERT_EQ(env->ruleProxyMissing.size(), 1u);
    // A rule would put its label here, as com.gone does; the default belongs to no app, so the
    // field is empty.
    EXPECT_EQ(env->ruleProxyMissing[0].first, std::nullopt);

    config.defaultTarget = OutboundReference::direct();
    apply();
    // These switches are read from the environment at each decision, so they act without another
    // apply(), unlike changes to `config`.
    env->discoveryMode = true;
    env->fallbackKind = DiscoveryFallbackKind::proxy;
    // The fallback is set to proxy while none has been chosen yet, and that blocks instead of
    // using the direct default.
    FlowDecision noProxy = decide();
    EXPECT_EQ(noProxy.route, FlowRoute::block());
    EXPECT_EQ(noProxy.matchLevel, MatchLevel::discoveryFallback);
    env->fallbackProxyID = id(2);  // disabled
    FlowDecision disabled = decide();
    EXPECT_EQ(disabled.route, FlowRoute::block());
    EXPECT_TRUE(logged("[app] references missing/disabled proxy (Discovery fallback), blocking"));
    // Has to be checked before the fallback moves to proxy 1, since that step writes just such a
    // line and the log is not cleared.
    EXPECT_FALSE(loggedContaining("Discovery fallback \u2192 proxy"));
    // One report after the two blocked decisions above.
    EXPECT_EQ(env->discoveryFallbackMissing, 1);
    env->fallbackProxyID = id(1);
    EXPECT_EQ(decide().route.logLabel(), "proxy(Tokyo)");
    EXPECT_TRUE(logged("[app] Discovery fallback \u2192 proxy Tokyo"));
    env->fallbackKind = DiscoveryFallbackKind::block;
    EXPECT_EQ(decide().route, FlowRoute::block());
    EXPECT_TRUE(logged("[app] Discovery fallback \u2192 block"));
}

// ---- Target Hosts ----

struct HostFilterFixture : StoreFixture {
    void SetUp() override {
        config.proxies.wrappedValue = {proxy(1, "Tokyo")};
        auto web = appRule(30, "com.web", OutboundReference::direct());
        // The rule applies to this host only. It sends traffic direct while the default is a
        // proxy, so a filter miss is visible in the route.
        web.targetHosts = "a.b";
        config.rules.push_back(web);
        auto parent = appRule(31, "com.suite", tokyo);
        parent.appPath = "/Apps/Suite.app";
        config.rules.push_back(parent);
        auto child = appRule(32, "com.suite.helper", tokyo);
        child.parentRuleID = id(31);
        // A leading minus excludes the port: 443 misses this rule and 80 hits it.
        child.targetPorts = "-443";
        config.rules.push_back(child);
        auto prefix = appRule(33, "org.fam.*", OutboundReference::block());
        prefix.targetHosts = "*.blocked.test";
        prefix.killSwitch = true;
        config.rules.push_back(prefix);
        auto bad = appRule(34, "com.bad", OutboundReference::direct());
        // An underscore makes the filter unusable. For a direct rule this disables the rule as a
        // whole, so that a typing error does not send everything direct.
        bad.targetHosts = "a_b";
        config.rules.push_back(bad);
        config.defaultTarget = tokyo;
        apply();
    }
    // Asks with neither script nor host process. The views made inside point into the by-value
    // parameters, which live until on() has returned the decision.
    FlowDecision decide(std::string label, std::optional<std::string> host, std::optional<std::uint16_t> port,
                        std::optional<std::string> hint = std::nullopt, std::optional<std::string> exe = std::nullopt) {
        return on([&](RuleStore& s) {
            std::optional<std::string_view> h, n, e;
            if (host) h = *host;
            if (hint) n = *hint;
            if (exe) e = *exe;
            return s.matchHostFilters(label, e, std::nullopt, std::nullopt, h, port, n);
        });
    }
};

// The filter wants a name and the flow has only an address with nothing attributed to it, so it
// counts as a miss and no rule is reported as matched.
TEST_F(HostFilterFixture, AddressWithoutNamesFallsToTheDefault) {
    FlowDecision d = decide("com.web", "1.2.3.4", 443);
    EXPECT_EQ(d.matchLevel, MatchLevel::filterMissFallback);
    EXPECT_EQ(d.route.logLabel(), "proxy(Tokyo)");
    EXPECT_EQ(d.matchedRuleID, std::nullopt);
    EXPECT_EQ(d.fellFromRuleID, id(30));
    // Equal to the rule that missed, since rule 30 has no parent; a child rule gives a different
    // id here.
    EXPECT_EQ(d.fellFromTrafficRuleID, id(30));
    EXPECT_TRUE(logged("[com.web] filter miss on rule " + id(30).uuidString() +
                       " for 1.2.3.4:443 (attributed=-); falling to default mode=proxy"));
    EXPECT_TRUE(logged("[com.web] \u2192 Proxy via Tokyo (default rule)"));
}

TEST_F(HostFilterFixture, AttributedNameHitsAndIsCarried) {
    // Keyed by label and address. The match ignores case and is reported in lower case. The other
    // candidates in the log leave out both spellings of a.b and stop after three, so w.f is not
    // listed.
    env->attributions[{"com.web", "1.2.3.4"}] = {"x.c", "A.B", "y.d", "a.b", "z.e", "w.f"};
    FlowDecision d = decide("com.web", "1.2.3.4", 443);
    EXPECT_EQ(d.matchLevel, MatchLevel::topLevelBundleID);
    EXPECT_EQ(d.matchedVia, "a.b");
    EXPECT_EQ(d.route, FlowRoute::direct());
    EXPECT_TRUE(logged("[com.web] filter hit rule " + id(30).uuidString() +
                       " for 1.2.3.4:443 via=a.b (other candidates=x.c,y.d,z.e)"));
}

TEST_F(HostFilterFixture, NamedDestinationHintAndMissingPort) {
    std::size_t before = lines().size();
    FlowDecision named = decide("com.web", "a.b", 443);
    EXPECT_EQ(named.matchLevel, MatchLevel::topLevelBundleID);
    // Empty because the destination itself is the name that matched; the field is filled only when
    // a name had to be found for an address.
    EXPECT_EQ(named.matchedVia, std::nullopt);
    EXPECT_EQ(lines().size(), before + 1);  // only the Level 3 line
    FlowDecision hinted = decide("com.web", "1.2.3.4", 443, "a.b");
    EXPECT_EQ(hinted.matchedVia, "a.b");
    // The hint was enough, so the stored attributions were not consulted at all.
    EXPECT_EQ(env->attributionReads, 0);
    // Without a port the filter is not applied yet: the rule stays matched even though this
    // address would miss it on port 443.
    EXPECT_EQ(decide("com.web", "1.2.3.4", std::nullopt).matchLevel, MatchLevel::topLevelBundleID);
}

TEST_F(HostFilterFixture, ChildRuleMissRemembersItsParent) {
    FlowDecision d = decide("com.suite.helper", "h.test", 443, std::nullopt, "/Apps/Suite.app/Contents/Helpers/h");
    EXPECT_EQ(d.matchLevel, MatchLevel::filterMissFallback);
    EXPECT_EQ(d.fellFromRuleID, id(32));
    // The miss belongs to child rule 32, but the traffic is counted for its parent 31.
    EXPECT_EQ(d.fellFromTrafficRuleID, id(31));
    EXPECT_EQ(d.filterMissParentBundleID, "com.suite");
    FlowDecision other = decide("com.suite.helper", "h.test", 80, std::nullopt, "/Apps/Suite.app/Contents/Helpers/h");
    EXPECT_EQ(other.matchLevel, MatchLevel::childRule);
}

TEST_F(HostFilterFixture, PrefixRuleMissFallsToItselfAndKeepsItsKillSwitch) {
    FlowDecision d = decide("org.fam.app", "free.test", 443);
    EXPECT_EQ(d.matchLevel, MatchLevel::filterMissFallback);
    // The default here is the Tokyo proxy, so a block can come only from rule 33: a prefix rule
    // that misses its filter falls back to its own action.
    EXPECT_EQ(d.route, FlowRoute::block());
    EXPECT_TRUE(d.killSwitch);
    EXPECT_EQ(d.fellFromRuleID, id(33));
    EXPECT_TRUE(loggedContaining("); falling to prefix rule mode=block"));
}

TEST_F(HostFilterFixture, DisabledDirectRuleAlwaysFallsAndGoneDefaultBlocks) {
    FlowDecision d = decide("com.bad", "x.test", 443);
    EXPECT_EQ(d.matchLevel, MatchLevel::filterMissFallback);
    EXPECT_TRUE(logged("[com.bad] rule " + id(34).uuidString() + " disabled (bad direct filter); falling to default mode=proxy"));
    // Removes the proxy the default points to, directly in the store and without apply(). The next
    // filter miss then finds no target and blocks.
    on([](RuleStore& s) { s.deleteProxy(id(1)); });
    FlowDecision blocked = decide("com.web", "1.2.3.4", 443);
    EXPECT_EQ(blocked.route, FlowRoute::block());
    EXPECT_TRUE(logged("[com.web] references missing/disabled proxy (default rule), blocking"));
}

TEST_F(HostFilterFixture, UDPContextsAndVerdicts) {
    // Decided without host and port, so the filter is still undecided and the UDP context has to
    // carry it along for the destinations that follow.
    FlowDecision web = decide("com.web", std::nullopt, std::nullopt);
    auto direct = on([&](RuleStore& s) { return s.filteredDirectUDPContext(web); });
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->defaultMode, ProxyMode::proxy);
    EXPECT_TRUE(direct->filter.has_value());
    auto verdict = on([&](RuleStore& s) { return s.refreshDecision(web); });
    // Holds only while a filter miss would go to the proxy; once the default is direct, the same
    // decision gives the empty verdict further down.
    EXPECT_EQ(verdict.intercept, (InterceptVerdict{true, true, false}));
    EXPECT_TRUE(verdict.takesSystemProxyRequests);

    FlowDecision fam = decide("org.fam.app", std::nullopt, std::nullopt);
    auto block = on([&](RuleStore& s) { return s.filteredBlockUDPContext(fam); });
    ASSERT_TRUE(block);
    EXPECT_EQ(block->defaultMode, ProxyMode::block);  // the prefix rule is its own fallback

    FlowDecision suite = decide("com.suite", std::nullopt, std::nullopt, std::nullopt, "/Apps/Suite.app/Contents/MacOS/S");
    auto pump = on([&](RuleStore& s) { return s.udpFilterContext(suite, id(1)); });
    // Rule 31 has no host filter, so the context carries an empty one and its default route is the
    // proxy the flow already uses.
    EXPECT_EQ(pump.filter, CompiledFilter::empty());
    EXPECT_EQ(pump.defaultRoute, FilteredProxyUDPRoutePolicy::DefaultRoute::through(id(1)));

    // With a direct default, the direct rule's flows stay direct whatever their destination.
    on([](RuleStore& s) { s.syncDefaultRule(OutboundReference::direct()); });
    // `web` was decided under the old default and is used again as it is: the context is worked
    // out against the store's present default, not the one in force when the flow was decided.
    EXPECT_FALSE(on([&](RuleStore& s) { return s.filteredDirectUDPContext(web); }));
    EXPECT_EQ(on([&](RuleStore& s) { return s.refreshDecision(web); }).intercept, InterceptVerdict{});
    EXPECT_FALSE(on([&](RuleStore& s) { return s.reevaluateFallback(web); }));
}

} // namespace
} // namespace muvelo
