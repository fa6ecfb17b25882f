/*
 * Runs a TCP flow relay against scripted seams and checks which handler receives the flow and what
 * the hand-off carries. In the tests built on `RelayWorld`, a test allocates a fake address,
 * scripts decisions and probe outcomes, relays one flow to completion and then reads back what the
 * seams recorded. A second set of seams leaves the handler's run suspended, so that ownership of
 * the flow can be inspected while it waits. The last test needs no relay: it converts a hand-off
 * straight into a pass-through request and compares the fields.
 */
#include "extension/flowrouting/TCPFlowRelay.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "tests/support/RuntimeTestSupport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::HostEndpoint;
using platform::provider::testing::TestFlowDriver;
using platform::provider::testing::TestFlowOptions;
using platform::runtime::testsupport::blockOn;

// One fixed instant serves the allocation, the relay's clock in `RelayWorld` and the later holder
// lookups, so no result depends on the wall clock or on time passing between the steps.
const Date relayTestNow = Date::fromTimeIntervalSince1970(1'800'000'000);

// The bundle ID and path here are the same two strings that `browserHolderKey` is built from.
// Change one without the other and an address handed to that key no longer counts as held by the
// app these decisions name. The level matters only to the route probe test, which passes
// `filterMissFallback` explicitly.
FlowDecision relayTestDecision(FlowRoute route, std::optional<MatchLevel> level = MatchLevel::topLevelBundleID) {
    FlowDecision decision;
    decision.route = std::move(route);
    decision.bundleID = "com.example.browser";
    decision.executablePath = "/usr/bin/browser";
    decision.matchLevel = level;
    return decision;
}

// The host differs from the one interface address `RelayWorld` reports, so this profile stands for
// a remote proxy until a test overwrites `host`, as the local hand-off test does.
ProxyProfileDTO relayTestProxy(std::string name) {
    ProxyProfileDTO profile;
    profile.name = std::move(name);
    profile.host = "203.0.113.50";
    profile.port = 1080;
    return profile;
}

// A relay with scripted decisions and probe outcomes that records what each handler was given.
struct RelayWorld final : FlowDecider, FirstBytesProbe, RouteHandlers, RelayBookkeeping {
    // Shared with the relay rather than private to the fixture: tests allocate from it beforehand,
    // then query it afterwards for the holders and local proxy hand-offs that the relay filed.
    FakeIPAllocator fakeIPs;
    LocalInterfaceAddressStore addresses{[](const std::vector<std::string>&) {
        return LocalInterfaceAddressSnapshot::fromTexts({"192.168.1.20"}, {}, {});
    }};
    // Decisions by the name asked for (stated host, else address name, else "").
    std::map<std::string, FlowDecision> decisions;
    // Requests in the order they were made, which lets a test tell the first decision from a later
    // one on a corrected name. It is mutable because `decideFlow` is const.
    mutable std::vector<FlowDecisionRequest> asked;
    // Scripted result of reading the first bytes to check a mapping. Left empty, it plays a flow
    // that could not be opened at all, which is different from an outcome that names no site.
    std::optional<SNIProbeOutcome> mappingProbe;
    int mappingProbes = 0;
    // What `probeNeed` answers. A test that wants the route probe sets this to `reDecide` and not
    // `target`, because `probe` would take a first `target` call for the mapping check.
    SNIProbeNeed routeProbeKind = SNIProbeNeed::none;
    std::optional<SNIProbeOutcome> routeProbe;
    int routeProbes = 0;
    // The answer `countsDirectFlow` gives, whatever decision it is asked about.
    bool fallbackCounts = true;
    std::vector<std::tuple<std::string, std::optional<std::string>>> refusedRows;
    int blockedCounted = 0;
    // Stays empty when no handler ran, so an empty value is how a test recognises a flow the relay
    // closed itself. `handOff` is filled at the same moment and must not be read before that is
    // ruled out.
    std::optional<std::string> handlerName;
    std::optional<TCPRelayHandOff> handOff;

    RelayWorld() { addresses.refresh(); }

    // The relay works on this object through references: all four seams are the world itself. The
    // world therefore has to outlive the relay, which the tests ensure by declaring it first.
    TCPFlowRelay make() {
        return TCPFlowRelay({.decider = *this,
                             .probe = *this,
                             .handlers = *this,
                             .bookkeeping = *this,
                             .fakeIPs = fakeIPs,
                             .localAddresses = addresses,
                             .now = [] { return relayTestNow; }});
    }

    std::uint64_t routingGeneration() const override { return 7; }
    // The key follows the order stated host, address name, empty string. A flow to a plain address
    // with neither name is looked up under "", so such tests script `decisions[""]`. A name nobody
    // scripted makes `at` throw instead of yielding a default decision, so an unexpected question
    // cannot pass unnoticed.
    asio::awaitable<FlowDecision> decideFlow(TCPFlowRelay::TCPFlow, FlowDecisionRequest request) const override {
        asked.push_back(request);
        const std::string key = request.statedHost.value_or(request.addressName.value_or(""));
        co_return decisions.at(key);
    }

    asio::awaitable<SNIProbeNeed> probeNeed(TCPFlowRelay::TCPFlow, FlowDecision) override { co_return routeProbeKind; }
    asio::awaitable<std::optional<SNIProbeOutcome>> probe(TCPFlowRelay::TCPFlow, FlowDecision given, SNIProbeNeed kind,
                                                          bool) override {
        // Both kinds of probe arrive through this one method and are told apart by kind and order:
        // the first `target` call, with both counters still zero, is the mapping check, and
        // whatever else comes is the route probe. A second `target` call therefore counts as a
        // route probe, and a `reDecide` call does so even when it comes first.
        if (kind == SNIProbeNeed::target && mappingProbes == 0 && routeProbes == 0) {
            ++mappingProbes;
            auto outcome = mappingProbe;
            // The mapping check only asks what the flow names, so the decision it was given is
            // passed back unchanged and test cases need not script one.
            if (outcome) outcome->newDecision = given;
            co_return outcome;
        }
        ++routeProbes;
        co_return routeProbe;
    }

    // The three handlers are plain functions that return the awaitable of `record`. The hand-off
    // is moved into that coroutine's own parameter, so it stays valid although these functions
    // have returned before the coroutine is resumed.
    asio::awaitable<void> runProxied(TCPRelayHandOff given) override { return record("proxy", std::move(given)); }
    asio::awaitable<void> runDirect(TCPRelayHandOff given) override { return record("direct", std::move(given)); }
    asio::awaitable<void> runBlocked(TCPRelayHandOff given) override { return record("blocked", std::move(given)); }

    asio::awaitable<bool> countsDirectFlow(FlowDecision) override { co_return fallbackCounts; }
    asio::awaitable<void> recordRefusedFakeAddressFlow(FlowDecision, std::string destination,
                                                       std::optional<std::string> sni) override {
        // Keeps the destination and the server name as the relay reported them, with no
        // normalising, so tests can check the raw text.
        refusedRows.emplace_back(destination, sni);
        co_return;
    }
    void countBlockedFlow(const FlowDecision&, const std::optional<std::string>&) override { ++blockedCounted; }

    asio::awaitable<void> record(std::string name, TCPRelayHandOff given) {
        handlerName = std::move(name);
        handOff = std::move(given);
        co_return;
    }

    // Allocates at the fixed test time and dereferences the result at once, so it expects the
    // allocation to succeed. With no holders given, the address is mapped to the domain but no app
    // counts as having been handed it, which is what sends a flow into the mapping check.
    std::string fakeAddress(const std::string& domain, std::set<std::string> holders = {}) {
        return fakeIPs.allocate(domain, holders, std::nullopt, relayTestNow)->text();
    }
};

// `remoteHostname` plays the hostname the system supplies for a flow, separate from the address it
// connects to. The default port is the reason expected destinations below end in ":443".
TestFlowDriver::TCP relayTestFlow(TestFlowDriver& driver, const std::string& host,
                                  std::optional<std::string> remoteHostname = std::nullopt, std::string port = "443") {
    TestFlowOptions options;
    options.remoteEndpoint = {host, std::move(port)};
    options.origin.remoteHostname = std::move(remoteHostname);
    return driver.tcp(options);
}

// The NUL separators are appended as single characters on purpose. Written inside one ordinary
// string literal, the conversion to `std::string` would stop at the first NUL and leave only the
// bundle ID. The key has 38 characters: 19, a NUL, 16, a NUL and the final "@".
const std::string browserHolderKey = std::string("com.example.browser") + '\0' + "/usr/bin/browser" + '\0' + "@";

// Covers the evidence that can settle a fake address whose app may never have been handed it. An
// agreeing name keeps the mapping and makes the app a holder, a different name moves the flow to
// that name and leaves the app a non-holder, and no usable name closes the flow. The first bytes
// are read only when neither the system's hostname nor an existing holder has settled the matter.
TEST(TCPFlowRelay, MappingCheckSettlesWhatAFakeAddressFlowNames) {
    struct Case {
        std::string name;
        // Whether the app is already a holder of the address before the flow arrives. If so, the
        // mapping stands without a probe even when the system supplies no name or only an address
        // literal.
        bool handed;
        std::optional<std::string> systemName;
        std::optional<SNIProbeOutcome> probe;
        // Expected:
        int probes;
        std::string handler;  // "" = refused and closed
        // Set only when the flow is moved to another name. An empty value on a flow that reached a
        // handler means it is still carried as mapped.example.
        std::optional<std::string> carriedAs;
        // Each expected line must contain an "@" where the address and port belong, since the
        // address is only known once it has been allocated.
        std::vector<std::string> lines;
        bool holderAfter;
        // The server name as read from the flow, in its original spelling: "MAPPED.example."
        // confirms mapped.example after normalising, yet is handed on with its capitals and final
        // dot.
        std::optional<std::string> knownSNI;
    };
    // Leaves `newDecision` unset because `RelayWorld::probe` fills it in. Both names may be given
    // at once, which the case where the server name outranks Host relies on.
    const auto outcome = [](std::optional<std::string> sni, std::optional<std::string> host) {
        SNIProbeOutcome o;
        o.prefixBytes = Bytes{0x16, 0x03, 0x01};
        o.sni = std::move(sni);
        o.httpHost = std::move(host);
        return std::optional<SNIProbeOutcome>(std::move(o));
    };
    // The two names get different routes, proxy for mapped.example and block for other.example, so
    // the handler column alone shows which name the flow was finally decided by. An address
    // literal counts as no name: with a holder it is ignored, and as the server name of an app
    // that is not a holder it leads to refusal.
    const std::vector<Case> cases = {
        {"system name agrees up to case and dot", false, "Mapped.Example.", std::nullopt, 0, "proxy", std::nullopt, {},
         true, std::nullopt},
        {"system name is an address literal, app holds it", true, "198.19.7.7", std::nullopt, 0, "proxy", std::nullopt,
         {}, true, std::nullopt},
        {"app holds it, no system name", true, std::nullopt, std::nullopt, 0, "proxy", std::nullopt, {}, true,
         std::nullopt},
        {"system name names another site", false, "Other.Example.", std::nullopt, 0, "blocked", "other.example",
         {"[com.example.browser] Fake IP @ is filed under mapped.example, but the system's hostname for the flow is "
          "other.example \u2014 carrying the flow as other.example"},
         false, std::nullopt},
        {"first bytes confirm by server name", false, std::nullopt, outcome("MAPPED.example.", std::nullopt), 1, "proxy",
         std::nullopt, {}, true, "MAPPED.example."},
        {"first bytes confirm by Host", false, std::nullopt, outcome(std::nullopt, "mapped.example"), 1, "proxy",
         std::nullopt, {}, true, std::nullopt},
        {"server name decides over Host", false, std::nullopt, outcome("other.example", "mapped.example"), 1, "blocked",
         "other.example",
         {"[com.example.browser] Fake IP @ is filed under mapped.example, but its ClientHello's SNI is other.example "
          "\u2014 carrying the flow as other.example"},
         false, "other.example"},
        {"Host names another site", false, std::nullopt, outcome(std::nullopt, "other.example"), 1, "blocked",
         "other.example",
         {"[com.example.browser] Fake IP @ is filed under mapped.example, but its HTTP request's Host is other.example "
          "\u2014 carrying the flow as other.example"},
         false, std::nullopt},
        {"flow cannot be opened", false, std::nullopt, std::nullopt, 1, "", std::nullopt,
         {"[com.example.browser] Fake IP @ maps to mapped.example but this app was never handed it, the system supplied "
          "no hostname for the flow, and the flow could not be opened to read what it names \u2014 closing flow"},
         false, std::nullopt},
        {"server name is an address literal", false, std::nullopt, outcome("192.0.2.1", std::nullopt), 1, "",
         std::nullopt,
         {"[com.example.browser] Fake IP @ maps to mapped.example but this app was never handed it, the system supplied "
          "no hostname for the flow, and its first bytes name no site \u2014 closing flow"},
         false, std::nullopt},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture capture("flow=info");
        RelayWorld world;
        const std::string address =
            world.fakeAddress("mapped.example", c.handed ? std::set<std::string>{browserHolderKey} : std::set<std::string>{});
        world.decisions["mapped.example"] = relayTestDecision(FlowRoute::proxy(SharedProxyProfile(relayTestProxy("p1"))));
        world.decisions["other.example"] = relayTestDecision(FlowRoute::block());
        world.mappingProbe = c.probe;
        auto relay = world.make();
        TestFlowDriver driver;
        auto tcp = relayTestFlow(driver, address, c.systemName);

        blockOn(relay.relay({tcp.flow, FakeIPFlowDisposition::handleMapped("mapped.example"), false}));

        EXPECT_EQ(world.mappingProbes, c.probes);
        EXPECT_EQ(world.handlerName.value_or(""), c.handler);
        std::vector<std::string> lines;
        // Only the first "@" is replaced. For address A, "Fake IP @ maps to" becomes "Fake IP
        // A:443 maps to". A line without the mark would make `replace` throw, because `find` then
        // returns `npos`.
        for (auto line : c.lines) lines.push_back(line.replace(line.find('@'), 1, address + ":443"));
        EXPECT_EQ(capture.texts(), lines);
        // Asked after the relay has finished, so this sees what the relay filed as well as what
        // the test handed out. The agreeing cases start with no holder and are expected to end
        // with one.
        EXPECT_EQ(world.fakeIPs.isHeld(address, {browserHolderKey}, relayTestNow), c.holderAfter);
        // A refused flow never reaches a handler, so `handOff` is empty and the remaining checks
        // have to be skipped. The relay itself closes both directions with ECONNREFUSED and
        // records one row for the refusal.
        if (c.handler.empty()) {
            ASSERT_EQ(world.refusedRows.size(), 1u);
            EXPECT_EQ(std::get<0>(world.refusedRows[0]), address + ":443");
            EXPECT_EQ(std::get<1>(world.refusedRows[0]), c.probe ? c.probe->sni : std::nullopt);
            ASSERT_TRUE(tcp.flow->readCloseRecord().error);
            EXPECT_EQ(tcp.flow->readCloseRecord().error->code(), ECONNREFUSED);
            ASSERT_TRUE(tcp.flow->writeCloseRecord().error);
            EXPECT_EQ(tcp.flow->writeCloseRecord().error->code(), ECONNREFUSED);
            continue;
        }
        ASSERT_TRUE(world.handOff);
        EXPECT_TRUE(world.refusedRows.empty());
        EXPECT_EQ(world.handOff->probe.carriedAs, c.carriedAs);
        EXPECT_EQ(world.handOff->disposition, FakeIPFlowDisposition::handleMapped(c.carriedAs.value_or("mapped.example")));
        EXPECT_EQ(world.handOff->trafficHost, c.carriedAs.value_or("mapped.example"));
        EXPECT_EQ(world.handOff->probe.sni, c.knownSNI);
        // Bytes already taken from the flow cannot be read from it again, so the handler has to
        // learn both that the flow is open and which prefix was consumed. Without a probe the flow
        // is handed over unopened with an empty prefix.
        EXPECT_EQ(world.handOff->probe.flowAlreadyOpen, c.probe.has_value());
        EXPECT_EQ(world.handOff->probe.prefixBytes, c.probe ? c.probe->prefixBytes : Bytes{});
    }
}

// Follows the two decisions behind a corrected name. "OTHER.example." is normalised to
// other.example and asked about as a stated host, no longer as an address name, with the first
// decision passed along as preliminary. The second answer, block, is the one that routes, counts
// and labels the flow.
TEST(TCPFlowRelay, CorrectedNameIsDecidedAgainAndItsRuleRoutesTheFlow) {
    RelayWorld world;
    const std::string address = world.fakeAddress("mapped.example");
    world.decisions["mapped.example"] = relayTestDecision(FlowRoute::proxy(SharedProxyProfile(relayTestProxy("p1"))));
    world.decisions["other.example"] = relayTestDecision(FlowRoute::block());
    auto relay = world.make();
    TestFlowDriver driver;
    auto tcp = relayTestFlow(driver, address, std::string("OTHER.example."));

    blockOn(relay.relay({tcp.flow, FakeIPFlowDisposition::handleMapped("mapped.example"), false}));

    ASSERT_EQ(world.asked.size(), 2u);
    EXPECT_EQ(world.asked[0].addressName, "mapped.example");
    EXPECT_FALSE(world.asked[0].statedHost);
    EXPECT_EQ(world.asked[1].statedHost, "other.example");
    EXPECT_FALSE(world.asked[1].addressName);
    EXPECT_FALSE(world.asked[1].statedPort);
    EXPECT_EQ(world.asked[1].preliminary, world.decisions["mapped.example"]);
    EXPECT_EQ(world.handlerName, "blocked");
    EXPECT_EQ(world.blockedCounted, 1);
    ASSERT_TRUE(world.handOff->route);
    // The route carries the generation reported by `routingGeneration`, which is fixed at 7 in
    // this fixture.
    EXPECT_EQ(world.handOff->route->decidedAt, 7u);
    EXPECT_EQ(world.handOff->route->decision, world.handOff->decision);
    EXPECT_EQ(world.handOff->decision.route, FlowRoute::block());
    EXPECT_EQ(world.handOff->trafficHost, "other.example");
}

// Every route has its handler now; a blocked one is counted once and handed to its handler, which
// owns the flow: the relay does not close it itself.
TEST(TCPFlowRelay, BlockedRouteIsCountedAndLeftToItsHandler) {
    RelayWorld world;
    // A bare address that is no fake IP candidate gives the decider no name, hence the empty key.
    world.decisions[""] = relayTestDecision(FlowRoute::block());
    auto relay = world.make();
    TestFlowDriver driver;
    auto tcp = relayTestFlow(driver, "93.184.216.34");
    blockOn(relay.relay({tcp.flow, FakeIPFlowDisposition::notCandidate(), false}));
    EXPECT_EQ(world.handlerName, "blocked");
    EXPECT_EQ(world.blockedCounted, 1);
    EXPECT_FALSE(tcp.flow->writeCloseRecord().error);
}

// Starts from a filter miss on a held address, so the mapping check needs no probe and the one
// probe seen is the route probe. A newly read name replaces the filed one only if it really
// differs after normalising and its new decision is no longer a filter miss.
TEST(TCPFlowRelay, RouteProbeReDecidesAndReFilesOnlyOutsideTheFilterMiss) {
    struct Case {
        std::string name;
        std::optional<std::string> sni;
        std::optional<MatchLevel> newLevel;
        std::optional<std::string> carriedAs;
    };
    const std::vector<Case> cases = {
        {"another name its rule covers", "cdn.other.example", MatchLevel::topLevelBundleID, "cdn.other.example"},
        {"another name still a filter miss", "cdn.other.example", MatchLevel::filterMissFallback, std::nullopt},
        {"the same name in capitals", "MAPPED.EXAMPLE.", MatchLevel::topLevelBundleID, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayWorld world;
        const std::string address = world.fakeAddress("mapped.example", {browserHolderKey});
        world.decisions["mapped.example"] =
            relayTestDecision(FlowRoute::proxy(SharedProxyProfile(relayTestProxy("p1"))), MatchLevel::filterMissFallback);
        world.routeProbeKind = SNIProbeNeed::reDecide;
        SNIProbeOutcome outcome;
        // Direct differs from the scripted proxy route, so reaching the direct handler proves that
        // the probe's decision replaced the first one.
        outcome.newDecision = relayTestDecision(FlowRoute::direct(), c.newLevel);
        outcome.sni = c.sni;
        outcome.prefixBytes = Bytes{1, 2, 3};
        world.routeProbe = outcome;
        auto relay = world.make();
        TestFlowDriver driver;
        auto tcp = relayTestFlow(driver, address);
        blockOn(relay.relay({tcp.flow, FakeIPFlowDisposition::handleMapped("mapped.example"), false}));

        EXPECT_EQ(world.routeProbes, 1);
        EXPECT_EQ(world.handlerName, "direct");  // the probe's decision is taken in every case
        EXPECT_EQ(world.handOff->probe.carriedAs, c.carriedAs);
        EXPECT_EQ(world.handOff->disposition,
                  FakeIPFlowDisposition::handleMapped(c.carriedAs.value_or("mapped.example")));
        EXPECT_TRUE(world.handOff->probe.flowAlreadyOpen);
        EXPECT_EQ(world.handOff->probe.prefixBytes, (Bytes{1, 2, 3}));
    }
}

// The last field of the relay's input, true here, marks the app's own measurement. It overrides
// the scripted proxy route: the flow goes to the direct handler with no route attached, and
// neither traffic nor a row is recorded for it.
TEST(TCPFlowRelay, OwnMeasurementToAFakeAddressGoesDirectWithoutRouteOrCount) {
    platform::log::testing::LogCapture capture("flow=info");
    RelayWorld world;
    const std::string address = world.fakeAddress("probe.example", {browserHolderKey});
    world.decisions["probe.example"] = relayTestDecision(FlowRoute::proxy(SharedProxyProfile(relayTestProxy("p1"))));
    auto relay = world.make();
    TestFlowDriver driver;
    auto tcp = relayTestFlow(driver, address);
    blockOn(relay.relay({tcp.flow, FakeIPFlowDisposition::handleMapped("probe.example"), true}));
    EXPECT_EQ(world.handlerName, "direct");
    EXPECT_FALSE(world.handOff->route);
    EXPECT_FALSE(world.handOff->countsTraffic);
    EXPECT_FALSE(world.handOff->writesRow);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"[com.example.browser] The app's own measurement to probe.example "
                                                        "holds a fake address \u2014 carrying it directly to that name's "
                                                        "real address"});
}

TEST(TCPFlowRelay, TrafficHostAndDirectCountingByRoute) {
    struct Case {
        std::string name;
        std::string host;
        std::optional<std::string> systemName;
        FlowRoute route;
        bool fallbackCounts;
        std::optional<std::string> trafficHost;
        bool counts;
        bool writesRow;
    };
    DirectEntryDTO entry;
    entry.name = "wired";
    const std::vector<Case> cases = {
        {"system name trimmed and lowered", "93.184.216.34", std::string(" \tWWW.Example.COM.. "), FlowRoute::direct(),
         true, "www.example.com", true, true},
        {"only dots falls to the address", "93.184.216.34", std::string(" ..."), FlowRoute::direct(), false,
         "93.184.216.34", false, false},
        {"unmapped fake address", "198.19.200.1", std::nullopt, FlowRoute::directEntry(entry), true, std::nullopt, true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayWorld world;
        world.fallbackCounts = c.fallbackCounts;
        world.decisions[""] = relayTestDecision(c.route);
        auto relay = world.make();
        TestFlowDriver driver;
        auto tcp = relayTestFlow(driver, c.host, c.systemName);
        blockOn(relay.relay({tcp.flow, FakeIPFlowDisposition::notCandidate(), false}));
        ASSERT_TRUE(world.handOff);
        EXPECT_EQ(world.handOff->trafficHost, c.trafficHost);
        EXPECT_EQ(world.handOff->countsTraffic, c.counts);
        EXPECT_EQ(world.handOff->writesRow, c.writesRow);
    }
}

TEST(TCPFlowRelay, ProxyOnThisMachineRecordsTheLocalHandOff) {
    RelayWorld world;
    const std::string address = world.fakeAddress("loop.example", {browserHolderKey});
    auto local = relayTestProxy("local");
    // This is the address `RelayWorld` reports as the machine's own, which is what makes the proxy
    // count as local. The relay then files the real name and proxy port under the fake address,
    // and the lookup below reads them back.
    local.host = "192.168.1.20";
    local.port = 7890;
    world.decisions["loop.example"] = relayTestDecision(FlowRoute::proxy(SharedProxyProfile(local)));
    auto relay = world.make();
    TestFlowDriver driver;
    auto tcp = relayTestFlow(driver, address);
    blockOn(relay.relay({tcp.flow, FakeIPFlowDisposition::handleMapped("loop.example"), false}));
    EXPECT_EQ(world.handlerName, "proxy");
    const auto handoff = world.fakeIPs.localProxyHandoff(address, relayTestNow);
    ASSERT_TRUE(handoff);
    EXPECT_EQ(handoff->name, "loop.example");
    EXPECT_EQ(handoff->proxyPort, 7890);
}

// Decides every flow by one route, probes with a pending read, and hands every route to `run`.
class KeepFlowSeams final : public FlowDecider, public FirstBytesProbe, public RouteHandlers, public RelayBookkeeping {
public:
    using Run = std::function<asio::awaitable<void>(TCPFlowRelay::TCPFlow kept)>;
    // Keeps references to the route and the weak pointer, so both must outlive this object. The
    // run is stored by value, and it has to stay alive while a run is suspended, because a lambda
    // coroutine reaches its captures through the stored closure.
    KeepFlowSeams(const FlowRoute& route, Run run, std::weak_ptr<PendingFlowRead>& pendingRead)
        : route_(route), run_(std::move(run)), pendingRead_(pendingRead) {}

    std::uint64_t routingGeneration() const override { return 7; }
    asio::awaitable<FlowDecision> decideFlow(TCPFlowRelay::TCPFlow, FlowDecisionRequest) const override {
        co_return relayTestDecision(route_);
    }
    asio::awaitable<SNIProbeNeed> probeNeed(TCPFlowRelay::TCPFlow, FlowDecision) override { co_return SNIProbeNeed::reDecide; }
    asio::awaitable<std::optional<SNIProbeOutcome>> probe(TCPFlowRelay::TCPFlow, FlowDecision given, SNIProbeNeed,
                                                          bool) override {
        SNIProbeOutcome outcome;
        outcome.newDecision = std::move(given);
        outcome.prefixBytes = Bytes{0x16, 0x03, 0x01};
        outcome.sni = "www.example.com";
        outcome.pendingRead = PendingFlowRead::create();
        outcome.flowAlreadyOpen = true;
        // Only a weak reference is kept, so the test can see when the last owner lets go of the
        // pending read without extending its life.
        pendingRead_ = outcome.pendingRead;
        co_return outcome;
    }
    // Returns the run's awaitable instead of awaiting it. The rest of the hand-off, including the
    // pending read, is thereby gone once this function and its caller's copy end. As a coroutine
    // awaiting the run, it would hold its parameter in its frame for the whole wait and defeat the
    // test.
    asio::awaitable<void> runProxied(TCPRelayHandOff handOff) override { return run_(std::move(handOff.flow)); }
    asio::awaitable<void> runDirect(TCPRelayHandOff handOff) override { return run_(std::move(handOff.flow)); }
    asio::awaitable<void> runBlocked(TCPRelayHandOff handOff) override { return run_(std::move(handOff.flow)); }
    asio::awaitable<bool> countsDirectFlow(FlowDecision) override { co_return true; }
    asio::awaitable<void> recordRefusedFakeAddressFlow(FlowDecision, std::string, std::optional<std::string>) override {
        co_return;
    }
    void countBlockedFlow(const FlowDecision&, const std::optional<std::string>&) override {}

private:
    const FlowRoute& route_;
    Run run_;
    std::weak_ptr<PendingFlowRead>& pendingRead_;
};

TEST(TCPFlowRelay, HandlerRunKeepsTheFlowAloneWhileItWaits) {
    // A handler that builds and hands on: once it returned its run, nothing of the flow's
    // preparation may stay behind in the relay for as long as that run waits.
    const std::vector<std::pair<std::string, FlowRoute>> routes = {
        {"direct", FlowRoute::direct()},
        {"proxy", FlowRoute::proxy(SharedProxyProfile(relayTestProxy("p1")))},
        {"blocked", FlowRoute::block()},
    };
    for (const auto& [name, chosen] : routes) {
        SCOPED_TRACE(name);
        const FlowRoute route = chosen;
        asio::io_context io;
        // A timer set to the latest possible time does not expire during the test, so the run
        // stays suspended until `cancel` is called.
        asio::steady_timer hold(io, asio::steady_timer::time_point::max());
        bool waiting = false, ended = false;
        const auto run = [&hold, &waiting, &ended](TCPFlowRelay::TCPFlow kept) -> asio::awaitable<void> {
            waiting = true;
            try {
                co_await hold.async_wait(asio::use_awaitable);
            } catch (const std::system_error&) {
            }
            kept.reset();
            ended = true;
        };
        std::weak_ptr<PendingFlowRead> pendingRead;

        KeepFlowSeams seams(route, run, pendingRead);
        FakeIPAllocator fakeIPs;
        LocalInterfaceAddressStore addresses{
            [](const std::vector<std::string>&) { return LocalInterfaceAddressSnapshot::fromTexts({}, {}, {}); }};
        TCPFlowRelay relay({.decider = seams,
                            .probe = seams,
                            .handlers = seams,
                            .bookkeeping = seams,
                            .fakeIPs = fakeIPs,
                            .localAddresses = addresses});

        TestFlowDriver driver;
        auto tcp = relayTestFlow(driver, "93.184.216.34");
        const std::weak_ptr<platform::provider::AppProxyTCPFlow> flow = tcp.flow;
        // The test moves its own reference into the relay and keeps only a weak one, so the count
        // read below holds no share of the test's. The relay is spawned and polled because
        // blocking on it would wait for a run that is deliberately held up.
        asio::co_spawn(io, relay.relay({std::move(tcp.flow), FakeIPFlowDisposition::notCandidate(), false}),
                       asio::detached);
        io.poll();
        // Has to come first: a weak pointer that was never assigned also reports expired, so the
        // next check means nothing until the relay has got as far as the handler's run.
        ASSERT_TRUE(waiting);
        EXPECT_TRUE(pendingRead.expired());
        EXPECT_EQ(flow.use_count(), 1) << "something besides the handler's run keeps the flow";

        hold.cancel();
        // The context can be polled again without a restart because the pending wait counted as
        // outstanding work, which kept the first `poll` from stopping it.
        io.poll();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(flow.expired());
    }
}

// Gives nearly every field of the hand-off a value of its own, so a dropped or swapped field shows
// up. For example, the traffic host, the mapped name, the server name and the inbound target are
// four different names.
TEST(TCPFlowRelay, DirectHandOffBecomesThePassThroughRequest) {
    struct Case {
        std::string name;
        FlowRoute route;
        bool countsTraffic;
        bool writesRow;
        bool fallsBackToDefault;
        // Expected: the direct entry's name, when the egress is one.
        std::optional<std::string> entryName;
    };
    DirectEntryDTO entry;
    entry.name = "wired";
    // Counting and row writing are set apart in the last case, which shows that neither is derived
    // from the other. In the second case the fallback flag is on for a plain direct route, where
    // the egress is still expected not to be a direct entry.
    const std::vector<Case> cases = {
        {"direct, counted", FlowRoute::direct(), true, true, false, std::nullopt},
        {"direct, not counted", FlowRoute::direct(), false, false, true, std::nullopt},
        {"direct entry falling back", FlowRoute::directEntry(entry), true, true, true, "wired"},
        {"direct entry held to its interface", FlowRoute::directEntry(entry), false, true, false, "wired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFlowDriver driver;
        auto tcp = relayTestFlow(driver, "93.184.216.34");
        TCPRelayHandOff handOff;
        handOff.flow = tcp.flow;
        handOff.decision = relayTestDecision(c.route);
        handOff.route = RelayRoute{handOff.decision, 7};
        handOff.countsTraffic = c.countsTraffic;
        handOff.writesRow = c.writesRow;
        handOff.trafficHost = "www.example.com";
        handOff.disposition = FakeIPFlowDisposition::handleMapped("mapped.example");
        handOff.probe.prefixBytes = Bytes{0x16, 0x03, 0x01};
        handOff.probe.sni = "sni.example";
        handOff.probe.pendingRead = PendingFlowRead::create();
        handOff.probe.flowAlreadyOpen = true;
        handOff.fallsBackToDefault = c.fallsBackToDefault;
        InboundProxyRequest inbound;
        inbound.host = "target.example";
        inbound.port = 443;
        handOff.inbound = inbound;
        // Copied before the move, since the moved-from hand-off can no longer be relied on. The
        // copy shares the same flow and pending read, so comparing those pointers checks identity
        // and not just equal content.
        const TCPRelayHandOff given = handOff;

        const DirectPassThroughRequest request = directPassThroughRequestOf(std::move(handOff));

        EXPECT_EQ(request.flow, given.flow);
        EXPECT_EQ(request.decision, given.decision);
        EXPECT_EQ(request.route, given.route);
        EXPECT_EQ(request.traffic.has_value(), c.countsTraffic);
        if (c.countsTraffic && request.traffic) {
            EXPECT_EQ(*request.traffic, given.decision.trafficAttribution());
        }
        EXPECT_EQ(request.writesRow, c.writesRow);
        EXPECT_EQ(request.trafficHost, given.trafficHost);
        EXPECT_EQ(request.fakeIPDisposition, given.disposition);
        EXPECT_EQ(request.prefixBytes, given.probe.prefixBytes);
        EXPECT_EQ(request.sniHostname, given.probe.sni);
        EXPECT_EQ(request.pendingFirstRead, given.probe.pendingRead);
        EXPECT_TRUE(request.flowAlreadyOpen);
        EXPECT_EQ(request.inbound, given.inbound);
        const auto* egress = std::get_if<DirectPassThroughEgress::DirectEntry>(&request.egress.value);
        // Stops the test on a mismatch, so inside the block below an egress entry implies that
        // `entryName` has a value and may be dereferenced.
        ASSERT_EQ(egress != nullptr, c.entryName.has_value());
        if (egress) {
            EXPECT_EQ(egress->entry.name, *c.entryName);
            EXPECT_EQ(egress->fallsBack, c.fallsBackToDefault);
        }
    }
}

} // namespace
} // namespace muvelo
