/*
 * Runs the flow decision engine against a fake process table, fake bundles, a made-up socket list
 * and a manual clock, and checks both its answers and what it leaves behind. The fixture publishes
 * a small rule set and wires sender identity, app identifier, loop guard and engine together; a
 * test then adds processes, makes a flow whose audit token names one of them and blocks on the
 * decision. Match counts and events are drained by reading them, while log lines pile up until
 * cleared, so the order of deciding, reading and clearing matters. Several tests compare decisions
 * taken off the published snapshot with those taken through the store.
 */
#include "extension/engine/FlowDecisionEngine.h"

#include "tests/support/RuleStoreSupport.h"
#include "extension/engine/RoutingLoopGuard.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/ConnectionHolder.h"
#include "extension/identity/SenderIdentity.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/testing/ManualClock.h"
#include "platform/system/testing/FakeProcessTable.h"
#include "shared/model/FlowAttribution.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/AuditTokens.h"
#include "tests/support/FakeBundles.h"

#include <netinet/in.h>

namespace muvelo {
namespace {

using namespace testing_support;
using platform::provider::FlowMetaData;
using platform::provider::HostEndpoint;
using platform::provider::testing::TestFlowDriver;
using platform::provider::testing::TestFlowOptions;
using platform::system::Bundle;
using platform::system::ProcessID;
using platform::system::SocketInfo;
using platform::system::SocketTable;
using platform::system::testing::FakeProcess;
using platform::system::testing::FakeProcessTable;

using EngineBundles = testsupport::FakeBundles;

// Blocks the calling thread until the coroutine has finished and hands back its result, so the
// tests can read as plain sequential steps.
template <class T>
T engineRun(asio::awaitable<T> body) {
    return platform::runtime::testsupport::blockOn(std::move(body));
}

// The declaration order of the members matters. The identifier holds a pointer to the sender, the
// guard points to the sender, events and clock, and the engine is built on the identifier and the
// guard. Members are destroyed in reverse order, so the engine goes before the objects it was
// built on.
struct EngineFixture : StoreFixture {
    FakeProcessTable fake;
    EngineBundles bundles;
    // The lookups build their table from this vector at each call, so a test may replace or clear
    // it after SetUp and the next lookup sees the change.
    std::vector<SocketInfo> sockets;
    platform::runtime::testing::ManualClock clock;
    std::unique_ptr<SenderIdentity> sender;
    std::unique_ptr<AppIdentifier> identifier;
    ExtensionEventLogger events{10};
    std::unique_ptr<RoutingLoopGuard> guard;
    std::unique_ptr<FlowDecisionEngine> engine;
    TestFlowDriver driver;

    // The numbers given to proxy, directEntry and appRule are the ids the tests expect later: 1 is
    // the Tokyo proxy, 2 the Office direct entry, and 10, 11, 13, 16 and 30 are the rules. A test
    // that adds its own entries has to pick numbers that are not taken.
    void SetUp() override {
        config.proxies.wrappedValue = {proxy(1, "Tokyo")};
        auto office = directEntry(2, "Office");
        office.outboundInterface.name = "wg0";
        config.directEntries = {office};
        const auto tokyo = OutboundReference::entry(id(1));
        auto curl = appRule(10, "tool.curl", tokyo);
        curl.appType = AppType::cli;
        curl.appPath = "/opt/bin/curl";
        auto foo = appRule(11, "com.foo", tokyo);
        foo.appPath = "/Apps/Foo.app";
        auto chat = appRule(13, "com.chat", OutboundReference::direct());
        auto sample = appRule(16, "org.sample.*", OutboundReference::block());
        auto web = appRule(30, "com.web", tokyo);
        // The one rule of this base set with target hosts: com.web takes the proxy for
        // example.com, and for another host the rule is passed over.
        web.targetHosts = "example.com";
        config.rules = {curl, foo, chat, sample, web};
        // None of the base rules targets the Office entry, so with this set the label
        // "direct-entry(Office via wg0)" on a decision shows that the default was taken and not a
        // rule.
        config.defaultTarget = OutboundReference::entry(id(2));
        // Hands the configuration to the store. Editing config alone changes nothing for the
        // engine, so a test that edits it calls this again before it decides.
        apply();

        SenderIdentity::Sources s;
        s.table = &fake.table();
        s.sockets = [this] { return SocketTable(sockets); };
        sender = std::make_unique<SenderIdentity>(s);
        AppIdentifier::Sources a;
        a.table = &fake.table();
        a.bundles = &bundles;
        a.sender = sender.get();
        // No signing information is offered: no identifier for a pid, and each guest counts as
        // unsigned. A program's label can then come only from the fake bundles or, without a
        // bundle, from the file name of its executable.
        a.signingIdentifierOfPID = [](std::int32_t) { return std::optional<std::string>(); };
        a.guestCodeStatus = [](const Bytes&) { return platform::system::errSecCSUnsigned; };
        a.holderScan.table = &fake.table();
        a.holderScan.sockets = [this] { return SocketTable(sockets); };
        a.holderScan.uptimeNanoseconds = [] { return std::uint64_t{0}; };
        a.ownPID = 1;
        a.clock = &clock;
        identifier = std::make_unique<AppIdentifier>(a, platform::runtime::Executor::shared().executor());
        RoutingLoopGuard::Sources g;
        g.sender = sender.get();
        // Turns the table's result into the optional the guard expects; a pid whose path the table
        // cannot give becomes nullopt.
        g.executablePath = [this](std::int32_t pid) -> std::optional<std::string> {
            auto path = fake.table().executablePath(pid);
            if (!path) return std::nullopt;
            return *path.value;
        };
        g.events = &events;
        g.clock = &clock;
        guard = std::make_unique<RoutingLoopGuard>(g);
        // The last argument is the published snapshot, from which the engine may decide without
        // visiting the store. Tests that want each decision to come from the store build a second
        // engine with null in this place.
        engine = std::make_unique<FlowDecisionEngine>(*identifier, store, *guard, nullptr, &env->ownSnapshot);
    }

    // Puts a running program into the fake table. The bundle identifier is recorded under the
    // executable's path and not under the pid, so processes sharing a path share their bundle, and
    // a later call without an identifier keeps the one recorded before. Each descriptor pairs a
    // number with its link text: "socket:[77]" makes the process a holder of the socket with inode
    // 77.
    void addProcess(ProcessID pid, std::string exe, std::optional<std::string> bundleID = std::nullopt,
                    std::vector<std::pair<int, std::string>> descriptors = {}) {
        // Has to come before the path is moved into the process below, since the path is the key
        // here.
        if (bundleID) bundles.executables[exe] = *bundleID;
        FakeProcess p;
        p.pid = pid;
        p.executable = std::move(exe);
        p.parent = 1;
        p.descriptors = std::move(descriptors);
        fake.add(p);
    }
    // Makes a TCP flow to the host. Without a pid it carries no audit token. The pid need not have
    // been added: a token for an unknown pid stands for a process that has exited. The port is
    // text, so a test can also pass one that is not a number, such as "https".
    std::shared_ptr<platform::provider::AppProxyTCPFlow> tcpFlow(std::optional<ProcessID> pid, std::string host,
                                                                std::string port = "443") {
        TestFlowOptions options;
        if (pid) options.metaData.sourceAppAuditToken = testsupport::fakeAuditToken(*pid, 1);
        options.remoteEndpoint = HostEndpoint{std::move(host), std::move(port)};
        return driver.tcp(options).flow;
    }
    // Asks the snapshot-backed engine and waits. The default request states no host, port or
    // address name and holds no earlier decision.
    FlowDecision decide(std::shared_ptr<platform::provider::AppProxyFlow> flow, FlowDecisionRequest request = {}) {
        return engineRun(engine->decide(std::move(flow), std::move(request)));
    }
    // Takes the counts from the store, which also resets them. A call whose result is dropped is
    // there to clear what earlier flows have counted.
    std::unordered_map<UUID, std::int64_t> counts() {
        return on([](RuleStore& s) { return s.takeMatchCounts(); });
    }
    // The lines the engine itself writes (the identifier and the store write their own).
    std::vector<std::string> engineLines() const {
        // Lines are told apart by their text: the arrow marks a decision, the openings mark the
        // other lines. If the engine gains a line in another wording, it has to be added here, or
        // the tests that expect silence will not notice it.
        std::vector<std::string> mine;
        for (const auto& line : lines()) {
            if (line.find(" → ") != std::string::npos || line.starts_with("TCP flow from") ||
                line.starts_with("Flow has no audit token") || line.starts_with("Source of the flow"))
                mine.push_back(line);
        }
        return mine;
    }
    // An IPv4 TCP listener on the port, as the socket table reports it.
    static SocketInfo tcpListener(std::uint64_t inode, std::uint16_t port) {
        SocketInfo listener;
        listener.inode = inode;
        listener.kind = SocketInfo::kindTCP;
        listener.protocol = IPPROTO_TCP;
        listener.family = AF_INET;
        // Ports in the socket table are in network byte order: 1080 is 0x0438, which a
        // little-endian machine stores in this field as 0x3804. A port written without the swap
        // would not be found by a lookup for 1080.
        listener.localPort = htons(port);
        listener.tcpState = SocketInfo::listen;
        return listener;
    }
    // Events written since the previous call.
    std::vector<ExtensionEventDTO> eventList() {
        return engineRun(events.buffer().take(10)).elements;
    }
};

// Takes one flow through each way a program can meet a rule or miss them all. The last two rows
// get the same route for different reasons: com.web has a rule whose target hosts do not cover
// other.org, giving filterMissFallback, while unknown.app has no rule, giving defaultRule.
TEST_F(EngineFixture, EachLevelThroughTheEngine) {
    struct Case {
        const char* name;
        ProcessID pid;
        std::string executable;
        std::optional<std::string> bundleID;
        std::string host;
        // The number of the expected rule's id. Without a value, no rule may be named in the
        // decision and nothing may be counted.
        std::optional<std::uint8_t> rule;
        std::optional<MatchLevel> level;
        std::string route;
        std::string line;  // the decision line
    };
    const std::vector<Case> cases = {
        {"exact path", 101, "/opt/bin/curl", std::nullopt, "203.0.113.1", 10, MatchLevel::exactPath, "proxy(Tokyo)",
         "[curl] [CLI] to 203.0.113.1:443 → Proxy via Tokyo"},
        {"bundle's main executable", 102, "/Apps/Foo.app/Contents/MacOS/Foo", "com.foo", "203.0.113.2", 11,
         MatchLevel::parentInherit, "proxy(Tokyo)", "[com.foo] to 203.0.113.2:443 → Proxy via Tokyo"},
        {"bundle identifier", 103, "/Apps/Chat/chat", "com.chat", "203.0.113.3", 13, MatchLevel::topLevelBundleID,
         "direct", "[com.chat] to 203.0.113.3:443 → Direct"},
        {"prefix", 104, "/opt/app", "org.sample.app", "203.0.113.4", 16, MatchLevel::bundlePrefix, "block",
         "[org.sample.app] to 203.0.113.4:443 → Block"},
        {"target host hit", 105, "/opt/web", "com.web", "example.com", 30, MatchLevel::topLevelBundleID,
         "proxy(Tokyo)", "[com.web] to example.com:443 → Proxy via Tokyo"},
        {"target host miss", 106, "/opt/web", "com.web", "other.org", std::nullopt, MatchLevel::filterMissFallback,
         "direct-entry(Office via wg0)", "[com.web] to other.org:443 → Direct via wg0 (Office)"},
        {"no rule", 107, "/opt/unknown", "unknown.app", "203.0.113.7", std::nullopt, MatchLevel::defaultRule,
         "direct-entry(Office via wg0)", "[unknown.app] to 203.0.113.7:443 → Direct via wg0 (Office)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addProcess(c.pid, c.executable, c.bundleID);
        // Without this, a line left by an earlier case could satisfy the check for this one.
        logs.sink().clear();
        FlowDecision d = decide(tcpFlow(c.pid, c.host));
        EXPECT_EQ(d.route.logLabel(), c.route);
        EXPECT_EQ(d.matchLevel, c.level);
        EXPECT_EQ(d.matchedRuleID, c.rule ? std::optional<UUID>(id(*c.rule)) : std::nullopt);
        EXPECT_EQ(d.executablePath, c.executable);
        // A program without a bundle is labelled with the text after the last slash of its path:
        // in "/opt/bin/curl" that slash is at index 8, so the substring from 9 is "curl".
        EXPECT_EQ(d.bundleID, c.bundleID.value_or(std::string(c.executable.substr(c.executable.rfind('/') + 1))));
        // The question holds what the request stated, not the flow's own endpoint. The request was
        // empty, so the question stays empty.
        EXPECT_EQ(d.question, FlowQuestion{});
        EXPECT_TRUE(logged(c.line)) << testing::PrintToString(lines());
        // Reading also resets, so the next case starts from zero and can expect exactly one match
        // of its own rule.
        auto counted = counts();
        if (c.rule) {
            EXPECT_EQ(counted, (std::unordered_map<UUID, std::int64_t>{{id(*c.rule), 1}}));
        } else {
            EXPECT_TRUE(counted.empty());
        }
    }
}

// What a user sees by default: each decided flow as one line naming the program, where it goes
// and its route; nothing else of the decision (how it matched is for the info level).
TEST_F(EngineFixture, AtTheDefaultLevelEachDecisionIsOneLine) {
    struct Case {
        const char* name;
        ProcessID pid;
        std::string executable;
        std::optional<std::string> bundleID;
        std::string host;
        std::string line;
    };
    // An IPv6 address is put in brackets so that its colons cannot be confused with the one before
    // the port: 2001:db8::7 with port 443 reads "[2001:db8::7]:443".
    const std::vector<Case> cases = {
        {"proxy", 201, "/opt/bin/curl", std::nullopt, "203.0.113.1", "[curl] [CLI] to 203.0.113.1:443 → Proxy via Tokyo"},
        {"direct", 202, "/Apps/Chat/chat", "com.chat", "203.0.113.3", "[com.chat] to 203.0.113.3:443 → Direct"},
        {"block", 203, "/opt/app", "org.sample.app", "203.0.113.4", "[org.sample.app] to 203.0.113.4:443 → Block"},
        {"direct entry", 204, "/opt/unknown", "unknown.app", "2001:db8::7",
         "[unknown.app] to [2001:db8::7]:443 → Direct via wg0 (Office)"},
        // Names past any DNS name's length, the port's text beyond them too or only in part.
        {"long name", 205, "/Apps/Chat/chat", "com.chat", std::string(400, 'a') + ".example",
         "[com.chat] to " + std::string(400, 'a') + ".example:443 → Direct"},
        {"long name, port in part", 206, "/Apps/Chat/chat", "com.chat", std::string(310, 'b') + ".example",
         "[com.chat] to " + std::string(310, 'b') + ".example:443 → Direct"},
    };
    // The identifier says once that this table has no responsible-process lookup.
    addProcess(200, "/opt/bin/curl");
    // This flow uses up that one-time line before the captures begin; otherwise it could turn up
    // in the first case's capture. Its own decision is of no interest.
    decide(tcpFlow(200, "203.0.113.9"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addProcess(c.pid, c.executable, c.bundleID);
        // Starts after the process is added and lasts for this one iteration, so it sees just the
        // lines of the flow decided next.
        platform::log::testing::LogCapture view("");
        decide(tcpFlow(c.pid, c.host));
        std::vector<std::string> shown;
        for (const auto& entry : view.entries()) {
            EXPECT_EQ(entry.level, platform::log::Level::notice) << entry.text;
            shown.push_back(entry.text);
        }
        // Comparing the whole list catches an extra line as well as a missing or altered one.
        EXPECT_EQ(shown, std::vector<std::string>{c.line});
    }
}

// Uses a port other than the helper's default, so the 8443 in the line must have come from the
// flow's endpoint.
TEST_F(EngineFixture, NewFlowLineNamesPathAndEndpoint) {
    addProcess(120, "/opt/bin/curl");
    decide(tcpFlow(120, "203.0.113.9", "8443"));
    EXPECT_TRUE(logged("TCP flow from curl [CLI] to 203.0.113.9:8443 path=/opt/bin/curl name=-"));
}

// The flow goes to a bare address, so rule 30, which asks for example.com, can match only through
// the stated host. A stated host also displaces the address name: the question keeps "example.com"
// and 8080 and leaves the third field empty. The last part shows the opposite case, where nothing
// is stated and the address name is kept.
TEST_F(EngineFixture, StatedHostAndPortDecideAndKeepNoAddressName) {
    addProcess(130, "/opt/web", "com.web");
    FlowDecisionRequest request;
    request.statedHost = "example.com";
    request.statedPort = 8080;
    request.addressName = "fake.example";
    // The endpoint's port text is a number: the stated host and port are used.
    FlowDecision d = decide(tcpFlow(130, "198.18.0.5"), request);
    EXPECT_EQ(d.matchLevel, MatchLevel::topLevelBundleID);
    EXPECT_EQ(d.question, (FlowQuestion{"example.com", std::uint16_t{8080}, std::nullopt}));

    // A port that is not a number: no destination at all, whatever was stated.
    FlowDecision noPort = decide(tcpFlow(130, "198.18.0.5", "https"), request);
    // Without a destination there is no host that could miss the rule's target hosts, so the
    // fallback for a miss must not be reported. The question still records what was stated,
    // because it does not depend on the endpoint.
    EXPECT_NE(noPort.matchLevel, MatchLevel::filterMissFallback);
    EXPECT_EQ(noPort.question, (FlowQuestion{"example.com", std::uint16_t{8080}, std::nullopt}));

    FlowDecisionRequest named;
    named.addressName = "fake.example";
    EXPECT_EQ(decide(tcpFlow(130, "198.18.0.5"), named).question, (FlowQuestion{std::nullopt, std::nullopt, "fake.example"}));
}

// A flow may be decided a second time once more is known about it, with the earlier decision
// passed as preliminary. When both land on the same rule, the second adds no count: two decisions
// for rule 30 leave a count of 1.
TEST_F(EngineFixture, MatchCountedOncePerFlow) {
    addProcess(140, "/opt/web", "com.web");
    auto flow = tcpFlow(140, "example.com");
    FlowDecision first = decide(flow);
    ASSERT_EQ(first.matchedRuleID, id(30));
    FlowDecisionRequest again;
    again.statedHost = "example.com";
    again.preliminary = first;
    FlowDecision second = decide(flow, again);
    EXPECT_EQ(second.matchedRuleID, id(30));
    EXPECT_EQ(counts(), (std::unordered_map<UUID, std::int64_t>{{id(30), 1}}));

    // Landing on another rule counts that rule.
    addProcess(141, "/Apps/Chat/chat", "com.chat");
    FlowDecisionRequest other;
    // The held decision names rule 30 but this sender lands on 13. The rules differ, so 13 is
    // counted. The 30 from before is not seen again, because the check above has already taken it.
    other.preliminary = first;
    EXPECT_EQ(decide(tcpFlow(141, "203.0.113.1"), other).matchedRuleID, id(13));
    EXPECT_EQ(counts(), (std::unordered_map<UUID, std::int64_t>{{id(13), 1}}));
}

// Matches decided off the store add up; a rule's count restarts after each take.
TEST_F(EngineFixture, MatchCountsHandedOverInBatchesAddUp) {
    addProcess(150, "/Apps/Chat/chat", "com.chat");
    addProcess(151, "/Apps/Foo.app/Contents/MacOS/Foo", "com.foo");
    addProcess(152, "/opt/app", "org.sample.app");
    struct Round {
        std::vector<ProcessID> senders;
        std::unordered_map<UUID, std::int64_t> counted;
    };
    // Each round lists senders and the counts they must leave. In the third, 151 appears twice and
    // 152 and 150 once, giving 2 for rule 11 and 1 each for 16 and 13. The empty last round shows
    // that nothing is left over after a take.
    const std::vector<Round> rounds = {
        {{150, 150, 151}, {{id(13), 2}, {id(11), 1}}},
        {{152}, {{id(16), 1}}},
        {{151, 152, 151, 150}, {{id(11), 2}, {id(16), 1}, {id(13), 1}}},
        {{}, {}},
    };
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        for (ProcessID pid : rounds[i].senders) decide(tcpFlow(pid, "203.0.113.50"));
        EXPECT_EQ(counts(), rounds[i].counted) << "round " << i;
    }
}

// Covers the ways a sender can stay unknown: no token at all, or a token whose process is not in
// the table. Without an earlier decision the default applies and the reason is logged; with one,
// that decision stands.
TEST_F(EngineFixture, UnidentifiedSources) {
    // No audit token and nothing held: the default rule, with both lines.
    FlowDecision d = decide(tcpFlow(std::nullopt, "203.0.113.1"));
    EXPECT_EQ(d.route.logLabel(), "direct-entry(Office via wg0)");
    EXPECT_EQ(d.bundleID, std::nullopt);
    EXPECT_EQ(d.executablePath, std::nullopt);
    EXPECT_EQ(d.hostProcess, std::nullopt);
    EXPECT_TRUE(logged("Flow has no audit token"));
    EXPECT_TRUE(logged("[unidentified source] to 203.0.113.1:443 → Direct via wg0 (Office, default rule)"));
    EXPECT_TRUE(counts().empty());

    // A held decision comes back unchanged and nothing is written.
    FlowDecision held;
    // Neither the block route nor the label "held" could come out of the default for an unknown
    // sender, so equality below can be met only by returning the held decision itself.
    held.route = FlowRoute::block();
    held.bundleID = "held";
    FlowDecisionRequest request;
    request.preliminary = held;
    // The first flow of this test wrote lines that engineLines would pick up, so they are dropped
    // before silence is checked.
    logs.sink().clear();
    EXPECT_EQ(decide(tcpFlow(std::nullopt, "203.0.113.1"), request), held);
    EXPECT_EQ(decide(tcpFlow(999, "203.0.113.1"), request), held);
    EXPECT_TRUE(engineLines().empty()) << testing::PrintToString(lines());

    // A process that has gone, with no holder of its connection.
    logs.sink().clear();
    FlowDecision gone = decide(tcpFlow(998, "203.0.113.1"));
    EXPECT_EQ(gone.bundleID, std::nullopt);
    // The test's process table cannot list processes, so the holder search is inconclusive.
    EXPECT_TRUE(logged("Could not look for the process holding the connection to 203.0.113.1:443 (opened by pid 998, "
                       "which has exited): the process list could not be read"))
        << testing::PrintToString(lines());
    EXPECT_TRUE(logged("Source of the flow cannot be identified: its process (pid 998) has exited"));
}

// A flow whose program nobody could find, while a rule holds its app with the kill switch, may be that
// app's: it never takes a default that leaves directly, and a proxy default never falls back to direct.
TEST_F(EngineFixture, UnidentifiedSourcesWhileKillSwitchRulesHoldApps) {
    auto held = appRule(40, "com.held", OutboundReference::entry(id(1)));
    held.killSwitch = true;
    // Keeps the base rules, so that each case starts from them plus one variant of the held rule
    // and does not pile up the variants of earlier cases.
    const auto rules = config.rules;
    struct Case {
        const char* name;
        bool ruleEnabled;
        OutboundReference ruleTarget;
        OutboundReference defaultTarget;
        std::string route;
        // The expected killSwitch flag of the decision. It is also set when the default is a
        // proxy: the route stays the proxy, but the flow must be blocked, not sent direct, if that
        // proxy fails.
        bool heldFromDirect;
        std::string line;
    };
    // An app counts as held only if its kill switch rule is enabled and does not itself send the
    // app direct. The first two rows differ just in the default, Office entry or plain direct;
    // both would leave directly, so both turn into a block. The last two rows each lack one of the
    // conditions and keep the default.
    const std::vector<Case> cases = {
        {"direct entry default", true, OutboundReference::entry(id(1)), OutboundReference::entry(id(2)), "block", true,
         "[unidentified source] to 203.0.113.1:443 → Block (its program could not be found while Kill Switch rules "
         "hold apps)"},
        {"direct default", true, OutboundReference::entry(id(1)), OutboundReference::direct(), "block", true,
         "[unidentified source] to 203.0.113.1:443 → Block (its program could not be found while Kill Switch rules "
         "hold apps)"},
        {"proxy default", true, OutboundReference::entry(id(1)), OutboundReference::entry(id(1)), "proxy(Tokyo)", true,
         "[unidentified source] to 203.0.113.1:443 → Proxy via Tokyo (default rule)"},
        // No app is held: the default, as for any flow without a rule.
        {"kill switch rule disabled", false, OutboundReference::entry(id(1)), OutboundReference::entry(id(2)),
         "direct-entry(Office via wg0)", false,
         "[unidentified source] to 203.0.113.1:443 → Direct via wg0 (Office, default rule)"},
        {"kill switch on a direct rule", true, OutboundReference::direct(), OutboundReference::entry(id(2)),
         "direct-entry(Office via wg0)", false,
         "[unidentified source] to 203.0.113.1:443 → Direct via wg0 (Office, default rule)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        held.isEnabled = c.ruleEnabled;
        held.target = c.ruleTarget;
        config.rules = rules;
        config.rules.push_back(held);
        config.defaultTarget = c.defaultTarget;
        apply();
        logs.sink().clear();
        // No token at all, and a token whose process has gone.
        for (const std::optional<ProcessID> sender : {std::optional<ProcessID>(), std::optional<ProcessID>(996)}) {
            const FlowDecision d = decide(tcpFlow(sender, "203.0.113.1"));
            EXPECT_EQ(d.route.logLabel(), c.route);
            EXPECT_EQ(d.killSwitch, c.heldFromDirect);
            if (c.heldFromDirect) {
                EXPECT_EQ(d.tcpFailureBehavior(), ProxyFailureBehavior::block);
            }
            EXPECT_EQ(d.bundleID, std::nullopt);
        }
        EXPECT_TRUE(logged(c.line)) << testing::PrintToString(lines());
    }
}

// The identity read when a flow began decides it, also once its process has ended and left nothing
// to read (a program that sends and exits).
TEST_F(EngineFixture, AFlowKeepsTheIdentityReadAtItsStartAfterItsProcessEnded) {
    // Pid 160 is not added to the table, so nothing can be read for it and the first decision
    // finds no label. This proves that the later match rests on the attached identity alone.
    auto flow = tcpFlow(160, "203.0.113.1");
    EXPECT_EQ(decide(flow).bundleID, std::nullopt) << "nothing of pid 160 can be read";
    AppIdentity curl;
    curl.executablePath = "/opt/bin/curl";
    // The identity is attached to this flow object, so the same object has to be decided again;
    // another flow with the same pid would not carry it. The path alone is enough for rule 10 and
    // for the label "curl".
    attachSenderIdentity(*flow, std::make_shared<const LabelledIdentity>(curl));
    const FlowDecision d = decide(flow);
    EXPECT_EQ(d.matchedRuleID, id(10));
    EXPECT_EQ(d.route.logLabel(), "proxy(Tokyo)");
    EXPECT_EQ(d.bundleID, "curl");
    EXPECT_EQ(engineRun(engine->redecide(flow, d)), d);
}

// A flow whose maker has exited is its socket's holder's (a child that inherited it): found by the app's
// own end the flow names, not by whoever else is connecting to the same place.
TEST_F(EngineFixture, AGoneMakersFlowIsJudgedByWhoHoldsItsOwnEnd) {
    const auto endOf = [](std::uint64_t inode, const char* local, std::uint16_t port, std::uint16_t state) {
        SocketInfo socket;
        socket.inode = inode;
        socket.kind = SocketInfo::kindTCP;
        socket.protocol = IPPROTO_TCP;
        socket.family = AF_INET;
        socket.addressFlags = SocketInfo::usesIPv4;
        socket.state = state;
        socket.tcpState = state == SocketInfo::stateConnected ? SocketInfo::established : SocketInfo::synSent;
        // Both addresses have to be valid literals, because the parse result is dereferenced
        // directly.
        socket.localAddress = ConnectionHolder::Destination::parse(local, port)->address;
        socket.localPort = htons(port);
        socket.foreignAddress = ConnectionHolder::Destination::parse("203.0.113.1", 443)->address;
        socket.foreignPort = htons(443);
        return socket;
    };
    sockets = {endOf(71, "198.51.100.1", 40000, SocketInfo::stateConnected),
               endOf(72, "198.51.100.1", 40002, SocketInfo::stateConnecting)};
    addProcess(170, "/opt/bin/curl", std::nullopt, {{4, "socket:[71]"}});
    addProcess(171, "/Apps/Chat/chat", "com.chat", {{3, "socket:[72]"}});
    TestFlowOptions options;
    options.metaData.sourceAppAuditToken = testsupport::fakeAuditToken(169, 1);
    options.origin.localEndpoint = HostEndpoint{"198.51.100.1", "40000"};
    options.remoteEndpoint = HostEndpoint{"203.0.113.1", "443"};
    const FlowDecision d = decide(driver.tcp(options).flow);
    EXPECT_EQ(d.matchedRuleID, id(10)) << testing::PrintToString(lines());
    EXPECT_EQ(d.bundleID, "curl");
}

// A second look at a running flow: redecide takes no request, only the flow and its earlier
// decision. The flow's endpoint is an address, so landing on rule 30 again depends on the stated
// host kept in the earlier decision's question.
TEST_F(EngineFixture, RedecideNeitherBalancesCountsNorLogs) {
    addProcess(150, "/opt/web", "com.web");
    auto flow = tcpFlow(150, "203.0.113.1");
    FlowDecisionRequest request;
    request.statedHost = "example.com";
    FlowDecision first = decide(flow, request);
    ASSERT_EQ(first.matchedRuleID, id(30));
    // Takes the count of the first decision, so that the later check for an empty map speaks only
    // of redecide.
    counts();
    logs.sink().clear();
    FlowDecision again = engineRun(engine->redecide(flow, first));
    EXPECT_EQ(again, first);
    EXPECT_TRUE(counts().empty());
    EXPECT_TRUE(engineLines().empty()) << testing::PrintToString(lines());

    // A sender that cannot be identified keeps its previous decision.
    EXPECT_EQ(engineRun(engine->redecide(tcpFlow(997, "203.0.113.1"), first)), first);
}

// Flows whose rule sends them direct, blocks them or sends them to a proxy whose route needs no
// run-time state are decided from the store's snapshot without visiting the store; every flow must
// get the same decision and the same count either way.
TEST_F(EngineFixture, SnapshotAndStoreDecideAlike) {
    auto filteredDirect = appRule(50, "com.filtered", OutboundReference::direct());
    filteredDirect.targetHosts = "example.com, *.svc.example";
    // This identifier also falls under the base rule org.sample.*. A flow that misses the target
    // host here can therefore fall to the prefix rule, not straight to the default.
    auto filteredBlock = appRule(51, "org.sample.filtered", OutboundReference::block());
    filteredBlock.targetHosts = "blocked.example";
    filteredBlock.killSwitch = true;
    auto blockKill = appRule(52, "com.kill", OutboundReference::block());
    blockKill.killSwitch = true;
    auto disabledFilter = appRule(53, "com.broken", OutboundReference::direct());
    disabledFilter.targetHosts = "exa[mple";  // not a valid pattern
    config.rules.push_back(filteredDirect);
    config.rules.push_back(filteredBlock);
    config.rules.push_back(blockKill);
    config.rules.push_back(disabledFilter);
    // Proxy targets: plain, chained behind a front, through a select group, through groups whose
    // member is chosen per flow or by tests, missing, and served by this machine.
    using Ref = OutboundReference;
    auto front = proxy(4, "Front");
    auto chained = proxy(5, "Chained");
    chained.frontProxyID = id(4);
    auto local = proxy(6, "Local");
    local.host = "127.0.0.1";
    local.port = 1081;
    config.proxies.wrappedValue.insert(config.proxies.wrappedValue.end(), {front, chained, local});
    auto pick = group(70, "Pick", ProxyGroupKind::select, {Ref::entry(id(1)), Ref::entry(id(5))});
    // The group picks the chained proxy, which itself goes through Front. Publishing a route for
    // 70 thus means resolving two steps: group to member, then member to front.
    pick.selection = Ref::entry(id(5));
    auto tested = group(71, "Tested", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::entry(id(4))});
    auto balanced = group(72, "Balanced", ProxyGroupKind::loadBalance, {Ref::entry(id(1)), Ref::entry(id(4))});
    config.proxyGroups.wrappedValue = {pick, tested, balanced};
    auto viaChain = appRule(54, "com.chained", Ref::entry(id(5)));
    auto viaPick = appRule(55, "com.picked", Ref::entry(id(70)));
    auto viaTested = appRule(56, "com.tested", Ref::entry(id(71)));
    auto viaBalanced = appRule(57, "com.balanced", Ref::entry(id(72)));
    auto missing = appRule(58, "com.missing", Ref::entry(id(99)));
    auto viaLocal = appRule(59, "com.local", Ref::entry(id(6)));
    auto filteredProxy = appRule(60, "com.filteredproxy", Ref::entry(id(1)));
    filteredProxy.targetHosts = "example.com";
    filteredProxy.killSwitch = true;
    for (auto* rule : {&viaChain, &viaPick, &viaTested, &viaBalanced, &missing, &viaLocal, &filteredProxy})
        config.rules.push_back(*rule);
    // Marks the port of the Local proxy as one served by this machine. It has to agree with the
    // port given to that proxy above; the snapshot is checked for it below.
    env->localPorts = {1081};
    apply();
    // Only routes that need no run-time state are published for the caller's thread.
    const SnapshotState published = env->ownSnapshot.state();
    // Entries 1, 5 and 70 are settled by the configuration alone. For 71 and 72 the member is
    // picked at run time, 99 does not exist and 2 is a direct entry, so they have no published
    // proxy route and such flows go to the store.
    for (const auto& [entry, expected] : std::vector<std::pair<std::uint8_t, bool>>{
             {1, true}, {5, true}, {70, true}, {71, false}, {72, false}, {99, false}, {2, false}})
        EXPECT_EQ(published.entryRoute(id(entry)) != nullptr, expected) << int(entry);
    EXPECT_TRUE(published.isLocalProxyPort(1081));
    // Null in place of the snapshot makes this engine ask the store for each flow.
    FlowDecisionEngine throughStore(*identifier, store, *guard, nullptr, nullptr);
    platform::log::testing::ScopedLogLevels quiet("default");

    struct Case {
        const char* name;
        std::string executable;
        std::optional<std::string> bundleID;
        std::string host;
        std::string port;
        std::optional<std::string> statedHost;
        std::optional<std::string> addressName;
        std::optional<std::uint8_t> preliminaryRule;
    };
    const std::vector<Case> cases = {
        {"direct rule", "/Apps/Chat/chat", "com.chat", "203.0.113.3", "443", {}, {}, {}},
        {"blocking prefix rule", "/opt/app", "org.sample.app", "203.0.113.4", "443", {}, {}, {}},
        {"block with kill switch", "/opt/kill", "com.kill", "203.0.113.5", "443", {}, {}, {}},
        {"target host hit", "/opt/filtered", "com.filtered", "example.com", "443", {}, {}, {}},
        {"target host suffix hit", "/opt/filtered", "com.filtered", "a.svc.example", "80", {}, {}, {}},
        {"target host miss to the default", "/opt/filtered", "com.filtered", "other.org", "443", {}, {}, {}},
        {"miss to the prefix rule", "/opt/sample", "org.sample.filtered", "other.org", "443", {}, {}, {}},
        {"hit with kill switch", "/opt/sample", "org.sample.filtered", "blocked.example", "443", {}, {}, {}},
        {"hit through the address name", "/opt/filtered", "com.filtered", "198.18.0.7", "443", {}, "example.com", {}},
        {"stated host miss", "/opt/filtered", "com.filtered", "198.18.0.7", "443", "other.org", "example.com", {}},
        {"address without names", "/opt/filtered", "com.filtered", "198.18.0.8", "443", {}, {}, {}},
        {"disabled rule", "/opt/broken", "com.broken", "example.com", "443", {}, {}, {}},
        {"no port", "/opt/filtered", "com.filtered", "other.org", "https", {}, {}, {}},
        {"already counted", "/Apps/Chat/chat", "com.chat", "203.0.113.3", "443", {}, {}, 13},
        {"proxy rule", "/opt/bin/curl", std::nullopt, "203.0.113.1", "443", {}, {}, {}},
        {"proxy behind a front", "/opt/chained", "com.chained", "203.0.113.8", "443", {}, {}, {}},
        {"proxy through a select group", "/opt/picked", "com.picked", "203.0.113.9", "443", {}, {}, {}},
        {"group chosen by tests", "/opt/tested", "com.tested", "203.0.113.10", "443", {}, {}, {}},
        {"balanced group", "/opt/balanced", "com.balanced", "balanced.example", "443", {}, {}, {}},
        {"missing proxy", "/opt/missing", "com.missing", "203.0.113.11", "443", {}, {}, {}},
        {"proxy served by this machine", "/opt/local", "com.local", "203.0.113.12", "443", {}, {}, {}},
        {"proxy rule's target host hit", "/opt/filteredproxy", "com.filteredproxy", "example.com", "443", {}, {}, {}},
        {"proxy rule's target host miss", "/opt/filteredproxy", "com.filteredproxy", "other.org", "443", {}, {}, {}},
        {"proxy rule already counted", "/opt/chained", "com.chained", "203.0.113.8", "443", {}, {}, 54},
        {"no rule", "/opt/unknown", "unknown.app", "203.0.113.7", "443", {}, {}, {}},
    };
    // Raised before each use, so the cases run with pids from 201 on, and each sender is
    // identified for itself.
    ProcessID pid = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        addProcess(++pid, c.executable, c.bundleID);
        FlowDecisionRequest request;
        request.statedHost = c.statedHost;
        request.addressName = c.addressName;
        if (c.preliminaryRule) {
            FlowDecision held;
            // Only the rule's id is filled in, since that is what decides whether a match has been
            // counted before. Rows naming 13 and 54 land on those same rules again.
            held.matchedRuleID = id(*c.preliminaryRule);
            request.preliminary = held;
        }
        // The order here is fixed: clear, decide with the first engine, take its counts, then
        // decide with the second. Taking the counts later would add both engines' matches together
        // and hide a difference.
        counts();
        FlowDecision quick = decide(tcpFlow(pid, c.host, c.port), request);
        auto quickCounts = counts();
        FlowDecision visited = engineRun(throughStore.decide(tcpFlow(pid, c.host, c.port), request));
        EXPECT_EQ(quick, visited) << quick.route.logLabel() << " / " << visited.route.logLabel();
        EXPECT_EQ(quickCounts, counts());
    }
}

// An app without a rule takes the default: off the snapshot where the default blocks or takes a
// proxy whose route is published, from the store otherwise; either way the same decision, for an
// address, a name and an address with its name, with nothing counted.
TEST_F(EngineFixture, SnapshotAndStoreDecideTheDefaultAlike) {
    using Ref = OutboundReference;
    auto local = proxy(6, "Local");
    local.host = "127.0.0.1";
    local.port = 1081;
    config.proxies.wrappedValue.push_back(local);
    auto pick = group(70, "Pick", ProxyGroupKind::select, {Ref::entry(id(1)), Ref::entry(id(6))});
    pick.selection = Ref::entry(id(1));
    auto tested = group(71, "Tested", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::entry(id(6))});
    auto balanced = group(72, "Balanced", ProxyGroupKind::loadBalance, {Ref::entry(id(1)), Ref::entry(id(6))});
    config.proxyGroups.wrappedValue = {pick, tested, balanced};
    env->localPorts = {1081};
    FlowDecisionEngine throughStore(*identifier, store, *guard, nullptr, nullptr);
    platform::log::testing::ScopedLogLevels quiet("default");

    struct Default {
        const char* name;
        Ref target;
        std::string route;
    };
    // The two groups whose member is chosen at run time state no route, as either member could be
    // picked; there only the equality of the engines is checked. A default naming the missing
    // entry 99 must block and not leave directly.
    const std::vector<Default> defaults = {
        {"proxy", Ref::entry(id(1)), "proxy(Tokyo)"},
        {"block", Ref::block(), "block"},
        {"select group", Ref::entry(id(70)), "proxy(Tokyo)"},
        {"group chosen by tests", Ref::entry(id(71)), ""},
        {"balanced group", Ref::entry(id(72)), ""},
        {"missing proxy", Ref::entry(id(99)), "block"},
        {"direct entry", Ref::entry(id(2)), "direct-entry(Office via wg0)"},
        {"direct", Ref::direct(), "direct"},
    };
    struct Destination {
        std::string host;
        std::optional<std::string> addressName;
    };
    const std::vector<Destination> destinations = {
        {"203.0.113.7", {}}, {"unknown.example", {}}, {"198.18.0.9", "unknown.example"}};
    ProcessID pid = 400;
    for (const auto& d : defaults) {
        SCOPED_TRACE(d.name);
        config.defaultTarget = d.target;
        apply();
        for (const auto& destination : destinations) {
            SCOPED_TRACE(destination.host);
            ++pid;  // apart: the order of a call's arguments is the compiler's
            // Path and identifier carry the pid, so each flow comes from a program not seen
            // before. Eight defaults with three destinations each use pids 401 to 424.
            addProcess(pid, "/opt/unruled" + std::to_string(pid), "unruled.app" + std::to_string(pid));
            FlowDecisionRequest request;
            request.addressName = destination.addressName;
            counts();
            FlowDecision quick = decide(tcpFlow(pid, destination.host), request);
            EXPECT_TRUE(counts().empty());
            FlowDecision visited = engineRun(throughStore.decide(tcpFlow(pid, destination.host), request));
            EXPECT_EQ(quick, visited) << quick.route.logLabel() << " / " << visited.route.logLabel();
            EXPECT_EQ(quick.matchLevel, MatchLevel::defaultRule);
            if (!d.route.empty()) {
                EXPECT_EQ(quick.route.logLabel(), d.route);
            }
        }
    }
}

// A local proxy program whose own egress its rule would send into its own listener.
TEST_F(EngineFixture, ProxyServerProcessGoesDirectAndIsLearnedOnce) {
    auto local = proxy(3, "Local");
    local.host = "127.0.0.1";
    local.port = 1080;
    config.proxies.wrappedValue.push_back(local);
    auto server = appRule(40, "org.proxy.server", OutboundReference::entry(id(3)));
    config.rules.push_back(server);
    env->localPorts = {1080};
    apply();

    // Links port 1080 to the process in two steps: the listener on that port has inode 77, and pid
    // 160 holds a descriptor to "socket:[77]".
    sockets = {tcpListener(77, 1080)};
    addProcess(160, "/usr/bin/proxy-server", "org.proxy.server", {{3, "socket:[77]"}});

    FlowDecision d = decide(tcpFlow(160, "203.0.113.1"));
    EXPECT_TRUE(d.route.isDirect());
    // The rule is set aside, not matched: the decision names no rule and no level, and nothing is
    // counted. Label and path are still filled in, so the flow can be attributed.
    EXPECT_EQ(d.matchedRuleID, std::nullopt);
    EXPECT_EQ(d.matchLevel, std::nullopt);
    EXPECT_EQ(d.bundleID, "org.proxy.server");
    EXPECT_EQ(d.executablePath, "/usr/bin/proxy-server");
    EXPECT_TRUE(d.groups.empty());
    EXPECT_TRUE(logged("[org.proxy.server] Serves a local proxy — routing its egress back in would loop → Direct"));
    EXPECT_TRUE(counts().empty());
    // The first detection stores the executable's path, which is what lets later flows be
    // recognised without another look at the listeners.
    EXPECT_TRUE(on([](RuleStore& s) { return s.isProxyServer("/usr/bin/proxy-server"); }));
    auto list = eventList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "Routing Loop Prevented");
    EXPECT_EQ(list[0].details, "org.proxy.server serves Local on port 1080; its own connections are forced direct so "
                               "they cannot be routed back into it.");
    EXPECT_EQ(list[0].proxyName, "Local");

    // Its next flows are loops by path: no listener needed, no second event.
    sockets.clear();
    EXPECT_TRUE(decide(tcpFlow(160, "203.0.113.2")).route.isDirect());
    EXPECT_TRUE(eventList().empty());

    // Another program routed to the same local port, not listening on it, follows its rule.
    auto other = appRule(41, "org.client", OutboundReference::entry(id(3)));
    config.rules.push_back(other);
    apply();
    addProcess(161, "/usr/bin/client", "org.client");
    FlowDecision client = decide(tcpFlow(161, "203.0.113.3"));
    EXPECT_EQ(client.route.logLabel(), "proxy(Local)");
    // Sharing the target port with the server is not enough to be taken for a loop; this client is
    // not a known server and keeps its rule, which is counted.
    EXPECT_EQ(client.matchedRuleID, id(41));
    EXPECT_EQ(counts(), (std::unordered_map<UUID, std::int64_t>{{id(41), 1}})) << "counted once, the loops not at all";
}

// The same off the published snapshot (no debug lines): the loop test still runs for a route to a
// proxy this machine serves, and only a flow that is no loop is counted.
TEST_F(EngineFixture, ALocalProxyRouteIsTestedForALoopOffTheSnapshotToo) {
    auto local = proxy(3, "Local");
    local.host = "127.0.0.1";
    local.port = 1080;
    config.proxies.wrappedValue.push_back(local);
    config.rules.push_back(appRule(40, "org.proxy.server", OutboundReference::entry(id(3))));
    config.rules.push_back(appRule(41, "org.client", OutboundReference::entry(id(3))));
    env->localPorts = {1080};
    apply();
    platform::log::testing::ScopedLogLevels quiet("default");
    // A precondition of the test: if no route were published for proxy 3, the flows would go
    // through the store and the snapshot path would not be tested at all.
    ASSERT_NE(env->ownSnapshot.state().entryRoute(id(3)), nullptr) << "decided off the snapshot";

    sockets = {tcpListener(78, 1080)};
    addProcess(170, "/usr/bin/proxy-server", "org.proxy.server", {{3, "socket:[78]"}});
    addProcess(171, "/usr/bin/client", "org.client");
    // Clears earlier counts, so the check after the loop would show even a single wrongly counted
    // match.
    counts();

    EXPECT_TRUE(decide(tcpFlow(170, "203.0.113.1")).route.isDirect());
    EXPECT_TRUE(counts().empty()) << "a loop is not the rule's match";
    ASSERT_EQ(eventList().size(), 1u);
    EXPECT_TRUE(on([](RuleStore& s) { return s.isProxyServer("/usr/bin/proxy-server"); }));

    const FlowDecision client = decide(tcpFlow(171, "203.0.113.3"));
    EXPECT_EQ(client.route.logLabel(), "proxy(Local)");
    EXPECT_EQ(client.matchedRuleID, id(41));
    EXPECT_EQ(counts(), (std::unordered_map<UUID, std::int64_t>{{id(41), 1}}));
}

// A program the app detected as a proxy server goes direct off the snapshot too, whatever its rule
// says: the snapshot leaves such a flow to the store, which knows it for a loop.
TEST_F(EngineFixture, ADetectedProxyServerGoesDirectOffTheSnapshotToo) {
    config.proxyServerPaths = {"/usr/bin/detected-server"};
    config.rules.push_back(appRule(42, "org.detected.server", OutboundReference::entry(id(1))));
    apply();
    platform::log::testing::ScopedLogLevels quiet("default");
    ASSERT_NE(env->ownSnapshot.state().entryRoute(id(1)), nullptr) << "decided off the snapshot";
    addProcess(180, "/usr/bin/detected-server", "org.detected.server");
    counts();

    const FlowDecision d = decide(tcpFlow(180, "203.0.113.1"));
    EXPECT_TRUE(d.route.isDirect()) << d.route.logLabel();
    EXPECT_EQ(d.matchedRuleID, std::nullopt);
    EXPECT_TRUE(counts().empty()) << "a loop is not the rule's match";
}

// A decision shares its label and executable path with the identifier's cached identity instead of
// copying them; it must keep reading them after that identity was evicted and the store has
// published other rules (a use after free here is what the sanitizer build catches).
TEST_F(EngineFixture, DecisionOutlivesItsCachedIdentityAndTheRules) {
    struct Case {
        const char* name;
        ProcessID pid;
        std::string executable;
        std::optional<std::string> bundleID;
        std::string host;
        std::string label;
        std::string route;
    };
    const std::vector<Case> cases = {
        // Decided from the published snapshot on the caller's thread.
        {"direct rule", 301, "/Applications/Chat Client With A Long Name.app/Contents/MacOS/chat", "com.chat",
         "203.0.113.31", "com.chat", "direct"},
        {"proxy rule", 302, "/Apps/Foo.app/Contents/MacOS/Foo", "com.foo", "203.0.113.32", "com.foo", "proxy(Tokyo)"},
        // Decided by the store: no rule, or Target Hosts on an address.
        {"default rule", 303, "/usr/local/libexec/an-unlisted-helper-program", std::nullopt, "203.0.113.33",
         "an-unlisted-helper-program", "direct-entry(Office via wg0)"},
        {"filtered rule on an address", 304, "/opt/web", "com.web", "203.0.113.34", "com.web",
         "direct-entry(Office via wg0)"},
    };
    std::vector<FlowDecision> decisions;
    for (const auto& c : cases) {
        addProcess(c.pid, c.executable, c.bundleID);
        decisions.push_back(decide(tcpFlow(c.pid, c.host)));
        // Another flow of the same sender reads the same cached texts: nothing is copied per flow.
        FlowDecision again = decide(tcpFlow(c.pid, c.host));
        ASSERT_TRUE(again.bundleID && decisions.back().bundleID) << c.name;
        // Compares addresses, not texts: two decisions for one sender must point to the same
        // stored label. Equal texts at different addresses would mean a copy was made for each
        // flow.
        EXPECT_EQ(&*again.bundleID, &*decisions.back().bundleID) << c.name;
        EXPECT_EQ(&*again.executablePath, &*decisions.back().executablePath) << c.name;
    }
    // Taken before anything is evicted, as the reference for the comparison at the end.
    const std::vector<FlowDecision> copies = decisions;

    // Evict every identity above and publish rules that send everything elsewhere.
    for (std::size_t i = 0; i < AppIdentifier::identityCapacity; ++i) {
        const auto pid = static_cast<ProcessID>(5000 + i);
        addProcess(pid, "/opt/filler/app" + std::to_string(i));
        ASSERT_TRUE(engineRun(identifier->identify(testsupport::fakeAuditToken(pid, 1), std::nullopt)));
    }
    config.rules = {};
    // Osaka takes over id 1 from Tokyo. A kept decision that looked up its proxy's name again
    // would now say Osaka, so "proxy(Tokyo)" below shows that it holds its own route.
    config.proxies.wrappedValue = {proxy(1, "Osaka")};
    config.defaultTarget = OutboundReference::block();
    apply();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Confirms that the eviction really happened, without which the reads below would prove
        // nothing. It has to precede the fresh decision for the same pid, which identifies that
        // sender again.
        EXPECT_FALSE(identifier->cachedIdentity(testsupport::fakeAuditToken(c.pid, 1)));
        const FlowDecision& d = decisions[i];
        EXPECT_EQ(d.bundleID, c.label);
        EXPECT_EQ(d.executablePath, c.executable);
        EXPECT_EQ(d.route.logLabel(), c.route);
        EXPECT_EQ(d.flowAttribution().bundleID, c.label);
        EXPECT_EQ(d, copies[i]);
        // Decided afresh, the same sender now meets the new rules under the same label.
        FlowDecision fresh = decide(tcpFlow(c.pid, c.host));
        EXPECT_EQ(fresh.route.logLabel(), "block");
        EXPECT_EQ(fresh.bundleID, c.label);
    }
}

} // namespace
} // namespace muvelo
