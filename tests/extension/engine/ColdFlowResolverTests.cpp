/*
 * Exercises how the first flow of a process, known only by its audit token, is matched with the
 * app rules. ColdProcesses answers the resolver's probes from maps, and ColdResolverFixture sets
 * up the rules and joins both in a resolver. Tests fill the maps, resolve a token and compare
 * coverage, fallback and open questions. The later ones put the same resolver behind
 * PendingFlowsCache through ColdSenders, so that its result becomes a flow plan. Tests that edit
 * config call apply() before they resolve.
 */
#include "extension/engine/ColdFlowResolver.h"

#include "tests/support/RuleStoreSupport.h"
#include "extension/identity/AppInventory.h"
#include "platform/runtime/Executor.h"
#include "platform/system/AuditToken.h"
#include "tests/support/AuditTokens.h"

#include <map>
#include <set>

namespace muvelo {
namespace {

using namespace testing_support;
using Pid = ColdFlowResolver::ProcessID;

// Processes as the probes see them; what a map lacks the probe cannot tell.
struct ColdProcesses {
    // A pid missing here counts as a process that has gone.
    std::map<Pid, std::string> paths;
    // The script an interpreter is running, by the interpreter's pid.
    std::map<Pid, std::string> scripts;
    // Maps a process to the one responsible for it, the first place the host chain looks; parents
    // is used when a process is responsible for itself.
    std::map<Pid, Pid> responsible;
    std::map<Pid, Pid> parents;
    std::map<Pid, std::string> kernelIdentifiers;
    std::set<Pid> platformBinaries;
    std::map<std::string, std::string> knownApps;  // app bundle path -> bundle identifier
    std::map<Pid, std::string> installedApps;      // desktop entry, Flatpak or Snap of a program outside bundles
    // Counts lookups through find() and isPlatformBinary, hits and misses alike. Reading the pid
    // from the token and looking up knownApps are not counted.
    int probeCalls = 0;

    template <class V>
    std::optional<V> find(const std::map<Pid, V>& map, Pid pid) {
        ++probeCalls;
        auto it = map.find(pid);
        if (it == map.end()) return std::nullopt;
        return it->second;
    }
    ColdFlowResolver::Probes probes() {
        ColdFlowResolver::Probes p;
        // The word is dereferenced without a check, so this relies on a token long enough to hold
        // the process ID.
        p.pid = [](std::span<const std::uint8_t> token) {
            const Bytes bytes(token.begin(), token.end());
            return static_cast<Pid>(*platform::system::auditToken::word(bytes, platform::system::auditToken::processID));
        };
        // The probes keep a pointer to this object and look into the maps when called. Tests can
        // therefore fill the maps after SetUp without building the probes again.
        p.executablePath = [this](Pid pid) { return find(paths, pid); };
        p.scriptPath = [this](Pid pid) { return find(scripts, pid); };
        p.responsiblePID = [this](Pid pid) { return find(responsible, pid); };
        p.parentPID = [this](Pid pid) { return find(parents, pid); };
        p.kernelIdentifier = [this](Pid pid) { return find(kernelIdentifiers, pid); };
        p.isPlatformBinary = [this](Pid pid) {
            ++probeCalls;
            return platformBinaries.contains(pid);
        };
        return p;
    }
};

struct ColdResolverFixture : StoreFixture {
    ColdProcesses processes;
    ColdFlowResolver::Probes probes;
    std::vector<std::string> traces;
    bool inventoryReady = true;

    // The rules differ in how they can match: by app path, by a script's exact path, by a folder,
    // by an identifier prefix or by identifier alone.
    void SetUp() override {
        // The rules below that proxy refer to entry 1, so it has to be in the configuration before
        // they are applied.
        config.proxies.wrappedValue = {proxy(1, "Tokyo")};
        const auto tokyo = OutboundReference::entry(id(1));
        auto proxied = appRule(10, "com.proxied", tokyo);
        proxied.appPath = "/Apps/Proxied.app";
        auto blocked = appRule(11, "com.blocked", OutboundReference::block());
        blocked.appPath = "/Apps/Blocked.app";
        auto plain = appRule(12, "com.plain", OutboundReference::direct());
        plain.appPath = "/Apps/Plain.app";
        auto job = appRule(13, "tool.job", tokyo);
        // A command-line rule for one file. It has to win over the rule for the whole /usr/bin
        // folder when python3 runs this script.
        job.appType = AppType::cli;
        job.appPath = "/srv/job.py";
        auto usrBin = appRule(14, "tool.usrbin", OutboundReference::block());
        usrBin.appType = AppType::cli;
        usrBin.appPath = "/usr/bin";
        auto host = appRule(15, "com.host", tokyo);
        host.appPath = "/Apps/Host.app";
        auto parent = appRule(16, "com.parent", tokyo);
        parent.appPath = "/Apps/Parent.app";
        // Only this rule extends to processes the app starts; the Host rule above leaves the
        // setting alone, and the cases below depend on that difference.
        parent.spawnedProcessesInherit = true;
        // The only rule with a wildcard. It has no path, so it acts through the fallback and not
        // through path coverage.
        auto sample = appRule(17, "org.sample.*", OutboundReference::block());
        config.defaultTarget = OutboundReference::direct();
        // The last two rules have no path either and can match only by identifier.
        config.rules = {proxied, blocked, plain, job, usrBin, host, parent, sample,
                        appRule(18, "com.signed", tokyo), appRule(19, "com.inactive", OutboundReference::direct())};
        apply();
        probes = processes.probes();
    }

    // Builds a new resolver for each call, so inventoryReady takes effect with the value it has at
    // that moment. The sources hold pointers into the fixture, which has to outlive the resolver.
    ColdFlowResolver resolver() {
        ColdFlowResolver::Sources sources;
        sources.table = &env->ownSnapshot;
        sources.probes = &probes;
        sources.knownAppIdentifier = [this](std::string_view appPath) -> std::optional<std::string> {
            auto it = processes.knownApps.find(std::string(appPath));
            if (it == processes.knownApps.end()) return std::nullopt;
            return it->second;
        };
        sources.enclosingAppBundlePath = [](std::string_view path) { return enclosingAppBundlePath(path); };
        // Goes through find(), so this lookup counts as a probe as well.
        sources.installedAppIdentifier = [this](Pid pid, std::string_view) { return processes.find(processes.installedApps, pid); };
        sources.appInventoryReady = inventoryReady;
        sources.trace = [this](const std::string& line) { traces.push_back(line); };
        return ColdFlowResolver(std::move(sources));
    }
    ColdResolution resolve(const Bytes& token, std::optional<std::string_view> carried = std::nullopt) {
        return resolver().resolve(token, carried);
    }
};

// One process and the result it should get. A negative pid makes the loop pass 20 zero bytes in
// place of a full token.
struct ColdCase {
    const char* name;
    Pid pid;
    std::optional<std::string> carried;
    RuleCoverage coverage;
    bool exact;
    bool hasPath;
    bool identityOpen;
    bool awaits;
    const char* trace;  // empty: no line
};

// Each process isolates one step of the resolver: own path, script, host, installed app or signing
// identifier. Pid 99 is in no map and stands for a process that has gone.
TEST_F(ColdResolverFixture, FirstFlowVerdictsByPathScriptIdentifierAndHost) {
    auto& p = processes;
    p.paths = {{20, "/Apps/Proxied.app/Contents/MacOS/Proxied"},
               {21, "/Apps/Plain.app/Contents/MacOS/Plain"},
               {22, "/usr/bin/python3"},
               {23, "/usr/bin/ruby"},
               {24, "/Library/XPC/Helper.xpc/Contents/MacOS/Helper"},
               {25, "/Apps/Host.app/Contents/MacOS/Host"},
               {26, "/opt/tool/run"},
               {27, "/Apps/Other.app/Contents/MacOS/Other"},
               {28, "/Apps/Parent.app/Contents/MacOS/Parent"},
               {29, "/Apps/New.app/Contents/MacOS/New"},
               {30, "/Apps/Newer.app/Contents/MacOS/Newer"},
               {31, "/Apps/Stand.app/Contents/MacOS/Stand"},
               {32, "/opt/tool/other"},
               {33, "/opt/mytool/bin/mytool"},
               {34, "/opt/mytool/bin/helper"}};
    // Both interpreters lie in /usr/bin, which has a block rule. Only the first script has a rule
    // of its own, so only there is the match exact.
    p.scripts = {{22, "/srv/job.py"}, {23, "/srv/unruled.rb"}};
    // 24 and 32 both belong to Host, whose rule does not extend to spawned processes: the XPC
    // service takes it all the same, the plain program does not. 26 reaches Parent in two steps,
    // 26 to 27 to 28, and Parent's rule does extend.
    p.responsible = {{24, 25}, {26, 27}, {27, 28}, {32, 25}};
    // Bundles not listed here are unknown apps; New.app, Newer.app and Stand.app below depend on
    // being absent.
    p.knownApps = {{"/Apps/Host.app", "com.host"}, {"/Apps/Parent.app", "com.parent"}};
    // Both processes carry an identifier with a rule, which is used only when nothing earlier
    // decides: 31 belongs to an unknown app, 34 to an installed app without a rule.
    p.kernelIdentifiers = {{31, "com.signed"}, {34, "com.signed"}};
    p.installedApps = {{33, "com.signed"}, {34, "org.unruled"}};
    // Newer.app is as unknown as New.app, but as a platform binary it does not wait for the
    // background pass. Its identity still stays open.
    p.platformBinaries = {30};
    const std::vector<ColdCase> cases = {
        {"token too short: the gone branch", -1, std::nullopt, RuleCoverage::none, false, false, true, false, ""},
        {"gone, a.out carried", 99, "a.out", RuleCoverage::none, false, false, true, false, ""},
        {"gone, inactive identifier rule", 99, "com.inactive", RuleCoverage::none, false, false, true, false, ""},
        {"gone, active identifier rule", 99, "com.signed", RuleCoverage::specific, false, false, false, false,
         "[sync] com.signed: the process has gone; the rule for its identifier takes the flow"},
        {"path under a proxy rule", 20, std::nullopt, RuleCoverage::specific, false, true, false, false, ""},
        {"path under a direct rule", 21, std::nullopt, RuleCoverage::directRule, false, true, false, false, ""},
        {"exact script beats the interpreter's folder", 22, std::nullopt, RuleCoverage::specific, true, true, false,
         false, "[sync] the script's rule decides the first flow: /srv/job.py"},
        {"unruled script keeps the interpreter's folder", 23, std::nullopt, RuleCoverage::specific, false, true, false,
         false, ""},
        {"XPC service takes its first host's rule", 24, std::nullopt, RuleCoverage::specific, false, true, false, false,
         ""},
        {"second host's rule applies when it extends to spawned processes", 26, std::nullopt, RuleCoverage::specific,
         false, true, false, false, ""},
        {"a host's rule that does not extend leaves the process uncovered", 32, std::nullopt, RuleCoverage::none,
         false, true, false, false, ""},
        {"unknown app waits for the background pass", 29, std::nullopt, RuleCoverage::none, false, true, true, true,
         "[sync] the app at /Apps/New.app is not known yet; its first flow waits for the background pass"},
        {"a platform binary does not wait", 30, std::nullopt, RuleCoverage::none, false, true, true, false, ""},
        {"signing identifier stands in for an unknown app", 31, std::nullopt, RuleCoverage::specific, false, true,
         false, false, "[sync] com.signed stands in for the app at /Apps/Stand.app"},
        {"a program an installed app's entry starts takes that app's rule", 33, std::nullopt, RuleCoverage::specific,
         false, true, false, false, ""},
        {"an installed app without a rule leaves its program to its signing identifier", 34, std::nullopt,
         RuleCoverage::specific, false, true, false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Traces pile up in the fixture, so each case starts with an empty list.
        traces.clear();
        Bytes token = c.pid < 0 ? Bytes(20, 0) : testsupport::fakeAuditToken(c.pid);
        std::optional<std::string_view> carried;
        // The view points into the case's own string, which lives as long as the table.
        if (c.carried) carried = *c.carried;
        ColdResolution r = resolve(token, carried);
        EXPECT_EQ(r.verdict.coverage, c.coverage);
        EXPECT_EQ(r.verdict.isExactPath, c.exact);
        EXPECT_EQ(r.resolvedPath.has_value(), c.hasPath);
        EXPECT_EQ(r.identityOpen, c.identityOpen);
        EXPECT_EQ(r.awaitsResolution, c.awaits);
        // A case with a trace expects exactly that one line, so an extra line fails it too.
        if (*c.trace) {
            EXPECT_EQ(traces, std::vector<std::string>{c.trace});
        } else {
            // front() is evaluated only when the check fails, and then the list has at least one
            // line.
            EXPECT_TRUE(traces.empty()) << traces.front();
        }
    }
}

TEST_F(ColdResolverFixture, PrefixFallbackByIdentifierWithoutColonOrStar) {
    // No path rule covers /opt/sample, so these processes have no coverage and the fallback
    // decides their mode.
    processes.paths = {{40, "/opt/sample/tool"}, {41, "/opt/sample/other"}, {42, "/opt/sample/third"}};
    // The first two identifiers both begin with the rule's "org.sample."; the second must be
    // refused for its colon alone. The third contains a star.
    processes.kernelIdentifiers = {{40, "org.sample.tool"}, {41, "org.sample.tool:1"}, {42, "org.sample*x"}};
    ColdResolution hit = resolve(testsupport::fakeAuditToken(40));
    EXPECT_TRUE(hit.fallback.isPrefixRule);
    EXPECT_EQ(hit.fallback.mode, ProxyMode::block);
    // A refused identifier falls back to the default target, which SetUp made direct, and not to
    // the block rule.
    for (Pid pid : {41, 42}) {
        ColdResolution miss = resolve(testsupport::fakeAuditToken(pid));
        EXPECT_FALSE(miss.fallback.isPrefixRule) << pid;
        EXPECT_EQ(miss.fallback.mode, ProxyMode::direct) << pid;
    }
    // A carried identifier is used before the kernel's.
    EXPECT_TRUE(resolve(testsupport::fakeAuditToken(41), "org.sample.app").fallback.isPrefixRule);
}

TEST_F(ColdResolverFixture, WithoutPrefixRulesTheFallbackProbesNothing) {
    // This list replaces the fixture's rules and has no wildcard. An identifier could no longer
    // change the fallback, so the resolver should not spend a probe on finding one.
    config.rules = {appRule(10, "com.proxied", OutboundReference::entry(id(1)))};
    apply();
    // Pid 50 is in no map, so the search for its path finds nothing and the process counts as
    // gone.
    ColdResolution r = resolve(testsupport::fakeAuditToken(50), "com.other");
    EXPECT_EQ(r.fallback, (SnapshotFallback{ProxyMode::direct, env->ownSnapshot.state().defaultPrivateReach(), false, false}));
    // Only the executable path was asked for (the process has gone).
    EXPECT_EQ(processes.probeCalls, 1);
}

TEST_F(ColdResolverFixture, HostChainFollowsResponsibilityAtMostThreeDeep) {
    struct ChainCase {
        const char* name;
        std::map<Pid, Pid> responsible;
        std::map<Pid, Pid> parents;
        std::vector<Pid> chain;
    };
    // In the third row 10 is responsible for itself, so the search goes on from its parent 20; 20
    // is only passed through, and its responsible process 21 becomes the host. In the second row
    // 14 would be the fourth host and is cut off.
    const std::vector<ChainCase> cases = {
        {"none", {}, {}, {}},
        {"three at most", {{10, 11}, {11, 12}, {12, 13}, {13, 14}}, {}, {11, 12, 13}},
        {"its own responsible process goes through the parent", {{10, 10}, {20, 21}}, {{10, 20}}, {21}},
        {"a pid met again ends the chain", {{10, 11}, {11, 10}}, {}, {11}},
        {"pids 0 and 1 are never hosts", {{10, 1}}, {}, {}},
        {"no parent ends the chain", {{10, 10}}, {}, {}},
    };
    for (const auto& c : cases) {
        // Assigning whole maps removes the links of the previous case, which could otherwise
        // lengthen this chain.
        processes.responsible = c.responsible;
        processes.parents = c.parents;
        EXPECT_EQ(resolver().hostProcessChain(10), c.chain) << c.name;
    }
}

// The answer has three values: true, false, and empty while it cannot be given yet.
TEST(ColdResolution, SystemProxyRequestsAreUndecidedOnlyWhileTheIdentityIsOpen) {
    struct Case {
        const char* name;
        RuleCoverage coverage;
        ProxyMode mode;
        bool prefix;
        bool awaits;
        bool open;
        bool flag;
        std::optional<bool> answer;
    };
    // The rows show which condition wins. Coverage gives true even with an open identity, and so
    // does the caller's flag on an app still awaited. Without either, a proxy default or a prefix
    // rule, waiting or an open identity leaves the answer empty; only a settled direct app gives
    // false.
    const std::vector<Case> cases = {
        {"covered", RuleCoverage::directRule, ProxyMode::direct, false, false, true, false, true},
        {"default proxies", RuleCoverage::none, ProxyMode::proxy, false, false, false, false, true},
        {"prefix rule", RuleCoverage::none, ProxyMode::direct, true, false, false, false, true},
        {"caller's flag on an undecided app", RuleCoverage::none, ProxyMode::direct, false, true, true, true, true},
        {"awaiting", RuleCoverage::none, ProxyMode::direct, false, true, false, false, std::nullopt},
        {"identity open", RuleCoverage::none, ProxyMode::direct, false, false, true, false, std::nullopt},
        {"settled direct", RuleCoverage::none, ProxyMode::direct, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // A new result for each row, so that no field carries over from the one before.
        ColdResolution r;
        r.verdict.coverage = c.coverage;
        r.fallback.mode = c.mode;
        r.fallback.isPrefixRule = c.prefix;
        r.awaitsResolution = c.awaits;
        r.identityOpen = c.open;
        EXPECT_EQ(r.takesSystemProxyRequests(c.flag), c.answer) << c.name;
    }
}

// The rules of a cache whose plans come from the cold resolution alone.
struct NoRules final : PendingFlowRules {
    // Finishes at once with an empty decision, so no rule match from here can replace the cold
    // result.
    asio::awaitable<FlowDecision> matchRule(std::string, std::string, std::string, std::optional<HostIdentity>) override {
        co_return FlowDecision{};
    }
    asio::awaitable<ResolvedFlowVerdict> refreshDecision(FlowDecision) override { co_return ResolvedFlowVerdict{}; }
    asio::awaitable<bool> routingLoop(FlowDecision, std::int32_t, std::string) override { co_return false; }
    bool isProxyServerPath(std::string_view) override { return false; }
    bool discoveryIntercepts() override { return false; }
};

// Senders the fixture's resolver judges at once, never identified later.
struct ColdSenders final : PendingFlowSenders {
    explicit ColdSenders(ColdResolverFixture& fixture) : fixture(fixture) {}
    // A plain reference: the cache that owns this object must not outlive the fixture. The tests
    // keep their caches local to the loop body.
    ColdResolverFixture& fixture;
    asio::awaitable<std::optional<AppIdentity>> identify(Bytes, std::optional<std::string>) override { co_return std::nullopt; }
    // The bundle lookup passed in is ignored, because the fixture's resolver brings its own
    // sources.
    ColdResolution coldResolve(std::span<const std::uint8_t> token, std::optional<std::string_view> signing,
                               const AppBundleLookup&) override {
        return fixture.resolve(Bytes(token.begin(), token.end()), signing);
    }
    std::optional<std::string> enclosingAppBundlePath(std::string_view path) override {
        // The qualifier is needed: inside this class the bare name means the member, which would
        // call itself without end.
        return muvelo::enclosingAppBundlePath(path);
    }
};

// The pending-flow cache over the resolver: the first flow of an app is planned by the app's own
// rule, not by the default.
TEST_F(ColdResolverFixture, FirstFlowOfAnAppIsPlannedByItsRule) {
    struct PlanCase {
        const char* name;
        std::optional<OutboundReference> defaultTarget;  // none: direct
        Pid pid;
        bool tcp;
        bool udp;
        bool dns;
    };
    processes.paths = {{60, "/Apps/Proxied.app/Contents/MacOS/Proxied"},
                       {61, "/Apps/Blocked.app/Contents/MacOS/Blocked"},
                       {62, "/Apps/Plain.app/Contents/MacOS/Plain"},
                       {63, "/opt/unruled/tool"}};
    // With a direct default only the proxied and the blocked app are taken. With a proxy default
    // the app with the direct rule has its TCP taken as well, but neither its UDP nor its DNS.
    const std::vector<PlanCase> cases = {
        {"proxy rule, default direct", std::nullopt, 60, true, true, true},
        {"block rule, default direct", std::nullopt, 61, true, true, true},
        {"direct rule, default direct", std::nullopt, 62, false, false, false},
        {"no rule, default direct", std::nullopt, 63, false, false, false},
        {"proxy rule, default proxy", OutboundReference::entry(id(1)), 60, true, true, true},
        {"direct rule, default proxy: its UDP stays with the system", OutboundReference::entry(id(1)), 62, true, false,
         false},
        {"no rule, default proxy", OutboundReference::entry(id(1)), 63, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The target is set in every row, because the one from the previous row would otherwise
        // stay in config.
        config.defaultTarget = c.defaultTarget.value_or(OutboundReference::direct());
        apply();
        // A new cache for each case, so that no plan from an earlier one can be reused.
        PendingFlowsCache cache({std::make_shared<NoRules>(), std::make_shared<ColdSenders>(*this),
                                 platform::runtime::Executor::shared().executor()});
        const Bytes token = testsupport::fakeAuditToken(c.pid);
        // The last argument selects the kind of flow: false plans TCP, true plans UDP.
        const FlowPlan tcp = cache.plan(token, std::nullopt, false);
        const FlowPlan udp = cache.plan(token, std::nullopt, true);
        EXPECT_EQ(tcp.shouldHandle, c.tcp);
        EXPECT_EQ(udp.shouldHandle, c.udp);
        EXPECT_EQ(tcp.servesDNS, c.dns);
    }
}

// A first flow whose program cannot be read (no token, or its process gone) is nobody's that the rules
// can tell, and may be a held app's while a rule holds its app with the kill switch: then both its TCP
// and its UDP are taken, so that their decision keeps them off the direct path; without such a rule the
// default plans it as before.
TEST_F(ColdResolverFixture, AFlowOfNoKnownProgramIsTakenWhileKillSwitchRulesHoldApps) {
    // Only 63 has a path. Pid 70 is left out on purpose, so that its valid token leads to a
    // process that has gone.
    processes.paths = {{63, "/opt/unruled/tool"}};
    // The fixture's rules are kept aside, so that each case adds its held rule to the same list
    // and not to that of the case before.
    const auto rules = config.rules;
    struct KillCase {
        const char* name;
        bool killSwitch;
        OutboundReference target;
        Pid pid;  // 0: no token
        bool mayHold;
        bool udp;
    };
    // Three things must come together before a flow may be a held app's: a program that cannot be
    // read, the kill switch set, and a rule that does not go direct. The last three rows each lack
    // one of them.
    const std::vector<KillCase> cases = {
        {"no token, a proxied app held", true, OutboundReference::entry(id(1)), 0, true, true},
        {"its process gone, a proxied app held", true, OutboundReference::entry(id(1)), 70, true, true},
        {"a program the rules can read, an app held", true, OutboundReference::entry(id(1)), 63, false, false},
        {"no token, nothing held", false, OutboundReference::entry(id(1)), 0, false, false},
        {"no token, the kill switch on a direct rule", true, OutboundReference::direct(), 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule has no path, so it cannot cover a program by where it lies.
        auto held = appRule(30, "com.held", c.target);
        held.killSwitch = c.killSwitch;
        config.rules = rules;
        config.rules.push_back(held);
        apply();
        // Pid 0 becomes an empty token, from which no process can be read at all.
        const Bytes token = c.pid ? testsupport::fakeAuditToken(c.pid) : Bytes{};
        EXPECT_EQ(resolve(token).killSwitchMayHold, c.mayHold);
        PendingFlowsCache cache({std::make_shared<NoRules>(), std::make_shared<ColdSenders>(*this),
                                 platform::runtime::Executor::shared().executor()});
        const FlowPlan tcp = cache.plan(token, std::nullopt, false);
        const FlowPlan udp = cache.plan(token, std::nullopt, true);
        // TCP of an unreadable program is taken in every row, even when nothing is held; the kill
        // switch changes only what happens to UDP. The readable program 63 has no rule and follows
        // the direct default.
        EXPECT_EQ(tcp.shouldHandle, c.pid != 63);
        EXPECT_EQ(udp.shouldHandle, c.udp);
        if (c.mayHold) {
            EXPECT_FALSE(tcp.servesDNS) << "nobody's DNS is answered with fake addresses";
        }
    }
}

} // namespace
} // namespace muvelo
