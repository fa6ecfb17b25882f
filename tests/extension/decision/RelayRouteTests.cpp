/*
 * Checks how a kept flow decision is compared with a new one and with the current configuration,
 * how a decision turns into texts, attributions and a failure behaviour, and how single datagrams
 * of a filtered proxy are sent. Small builders supply proxies, entries and decisions with
 * predictable identifiers. For the comparison, RelayCurrent holds a configuration that a case may
 * edit, and its lookups hand the result to RelayRouteChange::between. The comparison and datagram
 * tests are tables run by one loop, with the case name traced on failure.
 */
#include "extension/decision/RelayRoute.h"

#include "shared/model/FlowAttribution.h"
#include "shared/traffic/TrafficAttribution.h"

#include <gtest/gtest.h>

#include <map>

namespace muvelo {
namespace {

// The other fifteen bytes are zero, so identifiers differ only by n. Proxies, entries, groups and
// rules all draw from this function, so a number used twice in one test gives two objects the same
// identifier.
UUID relayID(std::uint8_t n) {
    UUID::Bytes16 bytes{};
    bytes[15] = n;
    return UUID(bytes);
}

ProxyProfileDTO relayProxy(std::uint8_t n, std::string name) {
    ProxyProfileDTO p;
    p.id = relayID(n);
    p.name = std::move(name);
    p.host = "proxy.example.net";
    // Each n also gets its own port, such as 1001 for n = 1.
    p.port = 1000 + n;
    p.isEnabled = true;
    return p;
}

DirectEntryDTO relayEntry(std::uint8_t n, std::string name) {
    DirectEntryDTO e;
    e.id = relayID(n);
    e.name = std::move(name);
    e.outboundInterface.name = "wg0";
    e.isEnabled = true;
    return e;
}

// Without groups the decision stands for a rule that names its outbound directly. Groups are
// listed from the outermost inwards.
FlowDecision relayDecision(FlowRoute route, std::vector<ProxyGroupDTO> groups = {}) {
    FlowDecision d;
    d.route = std::move(route);
    d.groups = std::move(groups);
    return d;
}

// The current configuration as the store's lookups see it.
struct RelayCurrent {
    // Keyed by identifier, so renaming does not lose a proxy. A missing key stands for one that
    // was removed or turned off.
    std::map<UUID, ProxyProfileDTO> proxies;
    std::map<UUID, DirectEntryDTO> entries;
    RelayRouteChange::ProxyLookup proxyLookup() const {
        // The lambda holds a pointer to this object and reads the map when called, so the object
        // must outlive the lookup. Only the identifier of the given profile is used; the result is
        // a copy of the current one.
        return [this](const ProxyProfileDTO& p) -> std::optional<ProxyProfileDTO> {
            auto it = proxies.find(p.id);
            if (it == proxies.end()) return std::nullopt;
            return it->second;
        };
    }
    RelayRouteChange::DirectEntryLookup entryLookup() const {
        return [this](const DirectEntryDTO& e) -> std::optional<DirectEntryDTO> {
            auto it = entries.find(e.id);
            if (it == entries.end()) return std::nullopt;
            return it->second;
        };
    }
};

TEST(RelayRouteChange, BetweenKeptAndNewDecisions) {
    const ProxyProfileDTO tokyo = relayProxy(1, "Tokyo");
    const ProxyProfileDTO osaka = relayProxy(2, "Osaka");
    ProxyProfileDTO front1 = relayProxy(3, "Front1");
    ProxyProfileDTO front2 = relayProxy(4, "Front2");
    // The chain is built from its far end: front2 goes into front1 before front1 goes into
    // chained, so that chained carries both hops.
    front1.front = ProxyFront::proxy(front2, {});
    ProxyProfileDTO chained = relayProxy(5, "Chained");
    chained.frontProxyID = front1.id;
    chained.front = ProxyFront::proxy(front1, {});
    const DirectEntryDTO office = relayEntry(6, "Office");
    ProxyGroupDTO group;
    group.id = relayID(7);
    group.name = "Auto";

    struct Case {
        const char* name;
        FlowDecision kept;
        FlowDecision now;
        // May be null, which leaves the configuration as it was filled.
        std::function<void(RelayCurrent&)> edit;
        std::optional<RelayRouteChange> change;
        // Compared only when a change is reported, so cases without one leave it empty.
        std::string description;
    };
    // Takes the profile by value, so the shared fixtures stay as they are for the other cases.
    auto renamed = [](ProxyProfileDTO p, std::string name) {
        p.name = std::move(name);
        return p;
    };
    // The table separates three causes. Two equal decisions still yield a change when the current
    // proxy, entry or front behind them is gone or edited, but a new name alone does not count.
    // Different outbounds yield Outbound. When both decisions went through the same group, a
    // switch from Tokyo to Osaka is the group's own doing and yields nothing, whereas losing the
    // group does yield a change although the proxy is the same.
    const std::vector<Case> cases = {
        {"renamed proxy", relayDecision(FlowRoute::proxy(SharedProxyProfile(tokyo))),
         relayDecision(FlowRoute::proxy(SharedProxyProfile(tokyo))),
         [&](RelayCurrent& c) { c.proxies[tokyo.id] = renamed(tokyo, "Tokyo 2"); }, std::nullopt, ""},
        {"proxy off", relayDecision(FlowRoute::proxy(SharedProxyProfile(tokyo))),
         relayDecision(FlowRoute::proxy(SharedProxyProfile(tokyo))), [&](RelayCurrent& c) { c.proxies.erase(tokyo.id); },
         RelayRouteChange{RelayRouteChange::ProxyGone{"Tokyo"}}, "proxy \"Tokyo\" was removed or turned off"},
        {"port edited", relayDecision(FlowRoute::proxy(SharedProxyProfile(tokyo))),
         relayDecision(FlowRoute::proxy(SharedProxyProfile(tokyo))),
         [&](RelayCurrent& c) {
             // Name and port both change, and the expected text uses the current name "Tokyo B". A
             // removed proxy can only be reported under its kept name.
             auto p = renamed(tokyo, "Tokyo B");
             p.port = 9;
             c.proxies[tokyo.id] = p;
         },
         RelayRouteChange{RelayRouteChange::ProxyChanged{"Tokyo B"}}, "proxy \"Tokyo B\" was changed"},
        {"rule points elsewhere", relayDecision(FlowRoute::proxy(SharedProxyProfile(tokyo))),
         relayDecision(FlowRoute::proxy(SharedProxyProfile(osaka))), nullptr,
         RelayRouteChange{RelayRouteChange::Outbound{"proxy(Tokyo)", "proxy(Osaka)"}},
         "its route changed from proxy(Tokyo) to proxy(Osaka)"},
        {"group left for a proxy", relayDecision(FlowRoute::proxy(SharedProxyProfile(tokyo)), {group}),
         relayDecision(FlowRoute::proxy(SharedProxyProfile(tokyo))), nullptr,
         RelayRouteChange{RelayRouteChange::Outbound{"policy group \"Auto\"", "proxy(Tokyo)"}},
         "its route changed from policy group \"Auto\" to proxy(Tokyo)"},
        {"group member switch", relayDecision(FlowRoute::proxy(SharedProxyProfile(tokyo)), {group}),
         relayDecision(FlowRoute::proxy(SharedProxyProfile(osaka)), {group}), nullptr, std::nullopt, ""},
        {"entry falls back", relayDecision(FlowRoute::directEntry(office)), relayDecision(FlowRoute::directEntry(office)),
         [&](RelayCurrent& c) {
             auto e = office;
             // The interface name stays wg0; this setting alone is enough to count as a change.
             e.outboundInterface.fallsBackToDefault = true;
             c.entries[office.id] = e;
         },
         RelayRouteChange{RelayRouteChange::DirectEntryChanged{"Office"}}, "direct entry \"Office\" was changed"},
        {"entry removed", relayDecision(FlowRoute::directEntry(office)), relayDecision(FlowRoute::directEntry(office)),
         [&](RelayCurrent& c) { c.entries.erase(office.id); },
         RelayRouteChange{RelayRouteChange::DirectEntryGone{"Office"}},
         "direct entry \"Office\" was removed or turned off"},
        {"second front gone", relayDecision(FlowRoute::proxy(SharedProxyProfile(chained))),
         relayDecision(FlowRoute::proxy(SharedProxyProfile(chained))), [&](RelayCurrent& c) { c.proxies.erase(front2.id); },
         RelayRouteChange{RelayRouteChange::ProxyGone{"Front2"}}, "proxy \"Front2\" was removed or turned off"},
        {"direct stays", relayDecision(FlowRoute::direct()), relayDecision(FlowRoute::direct()),
         [&](RelayCurrent& c) { c.proxies.clear(); }, std::nullopt, ""},
        {"block stays", relayDecision(FlowRoute::block()), relayDecision(FlowRoute::block()), nullptr, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh configuration for each case keeps one case's edit from reaching the next.
        RelayCurrent current;
        for (const auto& p : {tokyo, osaka, front1, front2, chained}) current.proxies[p.id] = p;
        current.entries[office.id] = office;
        // The edit must come after the maps are filled and before the comparison. Calling an empty
        // std::function would throw.
        if (c.edit) c.edit(current);
        auto change = RelayRouteChange::between(c.kept, c.now, current.proxyLookup(), current.entryLookup());
        EXPECT_EQ(change, c.change);
        if (change) {
            EXPECT_EQ(change->description(), c.description);
        }
    }
}

TEST(FlowDecisionTexts, AttributionsAndFailureBehaviour) {
    ProxyProfileDTO hop2 = relayProxy(2, "Hop2");
    ProxyProfileDTO hop1 = relayProxy(1, "Hop1");
    hop1.front = ProxyFront::proxy(hop2, {});
    ProxyProfileDTO own = relayProxy(3, "Own");
    // Own sits behind Hop1, which sits behind Hop2. The text therefore starts with the deepest
    // front, "Hop2 → Hop1", and leaves out Own itself.
    own.front = ProxyFront::proxy(hop1, {});
    own.frontProxyID = hop1.id;
    own.failureBehavior = ProxyFailureBehavior::direct;
    ProxyGroupDTO outer;
    outer.id = relayID(8);
    outer.name = "Outer";
    ProxyGroupDTO inner;
    inner.id = relayID(9);
    inner.name = "Inner";

    FlowDecision d = relayDecision(FlowRoute::proxy(SharedProxyProfile(own)), {outer, inner});
    d.matchedRuleID = relayID(20);
    d.parentRuleID = relayID(21);
    d.matchLevel = MatchLevel::childRule;
    EXPECT_EQ(d.route.frontProxiesText(), "Hop2 → Hop1");
    EXPECT_EQ(d.proxyGroupsText(), "Outer → Inner");
    TrafficAttribution traffic = d.trafficAttribution();
    // Traffic is booked on the parent rule 21 although its kind stays childRule, while the flow
    // attribution below keeps the matched rule 20.
    EXPECT_EQ(traffic.ruleID, relayID(21));
    EXPECT_EQ(traffic.ruleKind, TrafficRuleKind::childRule);
    EXPECT_EQ(traffic.process, "unknown");
    EXPECT_EQ(traffic.outcome, TrafficOutcome::proxied);
    EXPECT_EQ(traffic.exitID, own.id);
    // The exit is the proxy finally used, but the target is the outermost group. The full way
    // through the groups is kept in groupPath.
    EXPECT_EQ(traffic.targetID, outer.id);
    EXPECT_EQ(traffic.groupPath, (std::vector<UUID>{outer.id, inner.id}));
    FlowAttribution flow = d.flowAttribution();
    EXPECT_EQ(flow.ruleID, relayID(20));
    EXPECT_EQ(flow.bundleID, "unknown");
    // Through a front proxy a proxied flow never falls back to direct.
    EXPECT_EQ(d.tcpFailureBehavior(), ProxyFailureBehavior::block);

    ProxyProfileDTO plain = relayProxy(4, "Plain");
    plain.failureBehavior = ProxyFailureBehavior::direct;
    FlowDecision simple = relayDecision(FlowRoute::proxy(SharedProxyProfile(plain)));
    EXPECT_EQ(simple.tcpFailureBehavior(), ProxyFailureBehavior::direct);
    EXPECT_EQ(simple.route.frontProxiesText(), std::nullopt);
    EXPECT_EQ(simple.proxyGroupsText(), std::nullopt);
    // The kill switch overrides the proxy's own wish to fall back to direct, which was honoured
    // just above.
    simple.killSwitch = true;
    EXPECT_EQ(simple.tcpFailureBehavior(), ProxyFailureBehavior::block);

    FlowDecision missed = relayDecision(FlowRoute::block());
    missed.matchLevel = MatchLevel::filterMissFallback;
    // The two identifiers serve different records: 30 appears in the flow attribution, 31 as the
    // filter miss in the traffic attribution, whose rule kind becomes defaultRule.
    missed.fellFromRuleID = relayID(30);
    missed.fellFromTrafficRuleID = relayID(31);
    missed.bundleID = "com.web";
    EXPECT_EQ(missed.flowAttribution().ruleID, relayID(30));
    TrafficAttribution blocked = missed.trafficAttribution();
    EXPECT_EQ(blocked.ruleKind, TrafficRuleKind::defaultRule);
    EXPECT_EQ(blocked.filterMissRuleID, relayID(31));
    EXPECT_EQ(blocked.outcome, TrafficOutcome::blocked);
    // A blocked flow has no outbound, so both identifiers stay empty.
    EXPECT_EQ(blocked.exitID, std::nullopt);
    EXPECT_EQ(blocked.targetID, std::nullopt);
    EXPECT_EQ(logLabel(MatchLevel::defaultRule), "Level 5");
    EXPECT_EQ(logLabel(std::nullopt), std::nullopt);
}

TEST(FilteredProxyUDPRoutePolicy, DatagramWays) {
    using namespace FilteredProxyUDPRoutePolicy;
    const UUID own = relayID(1);
    const UUID other = relayID(2);
    struct Case {
        const char* name;
        // Holds, in order, whether the proxy has filter terms, its own outbound's identifier if
        // known, and the default route that a miss falls to.
        Context context;
        std::uint16_t port;
        bool hit;
        DatagramWay way;
    };
    // A datagram leaves the flow's route only when there are filter terms, the port is not 53 and
    // the filter misses. The default route then decides: direct goes direct, the proxy's own
    // outbound is relayed its own way, and block or another outbound drops it. Without an own
    // identifier nothing can equal it, so that case drops too.
    const std::vector<Case> cases = {
        {"no filter terms", {false, own, DefaultRoute::block()}, 443, false, DatagramWay::flowRoute},
        {"DNS always follows the flow", {true, own, DefaultRoute::block()}, 53, false, DatagramWay::flowRoute},
        {"hit", {true, own, DefaultRoute::block()}, 443, true, DatagramWay::flowRoute},
        {"miss to own proxy", {true, own, DefaultRoute::through(own)}, 443, false, DatagramWay::relayOwnWay},
        {"miss to another outbound", {true, own, DefaultRoute::through(other)}, 443, false, DatagramWay::drop},
        {"miss without own outbound", {true, std::nullopt, DefaultRoute::through(own)}, 443, false, DatagramWay::drop},
        {"miss direct", {true, own, DefaultRoute::direct()}, 443, false, DatagramWay::direct},
        {"miss block", {true, own, DefaultRoute::block()}, 443, false, DatagramWay::drop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The filter's answer is passed as a function, so wayOf can decide without asking for it.
        EXPECT_EQ(wayOf(c.context, c.port, [&] { return c.hit; }), c.way);
    }
}

} // namespace
} // namespace muvelo
