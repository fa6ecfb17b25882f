/*
 * Checks how clashes with other proxies and VPNs are found and reported, from plain values with no
 * real network involved. Route tables are first reduced to one interface per IP version; a
 * snapshot of that and the system proxy settings gives a list of conflicts; the alert state
 * machine turns successive lists into notifications and log actions. Two small predicates stand
 * for knowledge of the real machine: which interfaces are tunnels and which addresses are its own.
 * Most cases are rows in tables, named so that a failure says which one broke.
 */
#include "app/automation/CoexistenceConflict.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using D = RouteEntry::Destination;
using K = CoexistenceAlertStateMachine::Action::Kind;

// Decides by prefix, so "tun4" and "wg0" are tunnels while "eth0" is not.
bool tunnelNamed(std::string_view name) {
    return name.starts_with("tun") || name.starts_with("wg");
}
bool ownAddress(std::string_view host) {
    return host == "192.168.1.20";
}

// Two half routes together cover every address and are more specific than a default route. Halves
// on a tunnel win over the default: tun4 beats eth0. Halves on another interface, eth5, are used
// just when there is no default.
TEST(CoexistenceRoutes, DefaultRouteChoiceTable) {
    struct Case {
        const char* name;
        std::vector<RouteEntry> routes;
        // Picks the address family to look at; routes of the other one must not affect the answer.
        bool ipv6;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"tunnel halves beat the default", {{D::v4Default, "eth0"}, {D::v4LowerHalf, "tun4"}, {D::v4UpperHalf, "tun4"}}, false, "tun4"},
        {"other halves lose to the default", {{D::v4LowerHalf, "eth5"}, {D::v4UpperHalf, "eth5"}, {D::v4Default, "eth0"}}, false, "eth0"},
        {"other halves without a default", {{D::v4LowerHalf, "eth5"}, {D::v4UpperHalf, "eth5"}}, false, "eth5"},
        {"a default through a tunnel", {{D::v4Default, "wg0"}}, false, "wg0"},
        {"IPv6 halves apart from IPv4", {{D::v4Default, "eth0"}, {D::v6LowerHalf, "tun2"}, {D::v6UpperHalf, "tun2"}}, true, "tun2"},
        {"IPv6 halves do not count for IPv4", {{D::v4Default, "eth0"}, {D::v6LowerHalf, "tun2"}}, false, "eth0"},
        {"nothing", {}, false, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(defaultRouteInterface(c.ipv6, c.routes, tunnelNamed), c.expected) << c.name;
}

SystemProxySnapshot::Endpoint at(std::string host, std::int64_t port) {
    return {std::move(host), port};
}

// Each proxy setting ends up either as a conflict or as an endpoint on this computer, and each row
// checks both lists so that none is lost or counted twice.
TEST(CoexistenceDetection, ProxyClassificationTable) {
    struct Case {
        const char* name;
        SystemProxySnapshot proxy;
        std::vector<std::string> conflicts; // signatures
        std::vector<SystemProxyConflictEndpoint> onThisComputer;
    };
    using EP = SystemProxyConflictEndpoint;
    // Each snapshot sets just the fields its row is about; the rest keep their defaults.
    SystemProxySnapshot loopbackHTTP, trimmed, both, mixed, portZero, own, unspecified, pac;
    loopbackHTTP.http = at("127.0.0.1", 7890);
    trimmed.http = at("  Proxy.EXAMPLE  ", 3128);
    both.http = at("10.0.0.2", 3128);
    both.socks = at("10.0.0.2", 1080);
    mixed.http = at("localhost", 8080);
    mixed.https = at("10.0.0.2", 8443);
    portZero.http = at("localhost", 0);
    own.http = at("192.168.1.20", 8080);
    unspecified.http = at("0.0.0.0", 8080);
    pac.pacEnabled = true;
    const std::vector<Case> cases = {
        {"a loopback proxy", loopbackHTTP, {}, {EP{SystemProxyKind::http, "127.0.0.1", 7890}}},
        {"trimmed and lower-cased", trimmed, {"system-proxy:http=proxy.example:3128"}, {}},
        {"two kinds, HTTP first", both, {"system-proxy:http=10.0.0.2:3128,socks=10.0.0.2:1080"}, {}},
        {"only the remote one", mixed, {"system-proxy:https=10.0.0.2:8443"}, {EP{SystemProxyKind::http, "localhost", 8080}}},
        {"port zero", portZero, {"system-proxy:http=localhost:0"}, {}},
        {"one of this computer's addresses", own, {}, {EP{SystemProxyKind::http, "192.168.1.20", 8080}}},
        {"the unspecified address", unspecified, {"system-proxy:http=0.0.0.0:8080"}, {}},
        {"automatic configuration without an address", pac, {"system-proxy-pac"}, {}},
    };
    for (const Case& c : cases) {
        // The IPv4 interface is no tunnel and there is none for IPv6, so every signature collected
        // comes from the proxy settings.
        SystemNetworkSnapshot snapshot{c.proxy, "eth0", std::nullopt};
        std::vector<std::string> signatures;
        for (const auto& conflict : CoexistenceDetection::detectConflicts(snapshot, ownAddress, tunnelNamed)) {
            signatures.push_back(conflict.signature());
        }
        EXPECT_EQ(signatures, c.conflicts) << c.name;
        EXPECT_EQ(CoexistenceDetection::systemProxiesOnThisComputer(snapshot, ownAddress), c.onThisComputer) << c.name;
    }
}

// The order is proxy, then automatic configuration, then tunnel. With tunnels for both families
// there is still one tunnel conflict, for the IPv4 interface tun3.
TEST(CoexistenceDetection, ConflictsComeInDisplayOrderAndTheFirstTunnelFamilyWins) {
    SystemProxySnapshot proxy;
    proxy.pacEnabled = true;
    proxy.https = at("10.0.0.2", 8443);
    const auto conflicts = CoexistenceDetection::detectConflicts({proxy, "tun3", "tun5"}, ownAddress, tunnelNamed);
    ASSERT_EQ(conflicts.size(), 3u);
    EXPECT_EQ(conflicts[0].kind, CoexistenceConflict::Kind::systemProxy);
    EXPECT_EQ(conflicts[1], CoexistenceConflict::pac());
    EXPECT_EQ(conflicts[2], CoexistenceConflict::fullTunnel("tun3"));
    // With eth0 for IPv4, the IPv6 tunnel tun5 is reported instead.
    EXPECT_EQ(CoexistenceDetection::detectConflicts({{}, "eth0", "tun5"}, ownAddress, tunnelNamed),
              std::vector<CoexistenceConflict>{CoexistenceConflict::fullTunnel("tun5")});
    // The signature leaves the interface name out, so a dismissal stored by signature still fits
    // when the tunnel comes back under another name.
    EXPECT_EQ(CoexistenceConflict::fullTunnel("wg1").signature(), "tun");
}

// The record remembers the last list and answers by comparing: a new list is a change, the same
// again is nothing, and an empty one is reported as cleared once. A missing list forgets without a
// report, so the same endpoints count as changed afterwards.
TEST(CoexistenceDetection, OnThisComputerRecordNotesEachNewListOnce) {
    using EP = SystemProxyConflictEndpoint;
    using O = SystemProxyOnThisComputerRecord::Outcome::Kind;
    const std::vector<EP> one{EP{SystemProxyKind::http, "127.0.0.1", 7890}, EP{SystemProxyKind::socks, "::1", 7891}};
    SystemProxyOnThisComputerRecord record;
    EXPECT_EQ(record.update(one).kind, O::changed);
    EXPECT_EQ(record.update(one).kind, O::nothing);
    EXPECT_EQ(record.update(std::vector<EP>{}).kind, O::cleared);
    EXPECT_EQ(record.update(std::vector<EP>{}).kind, O::nothing);
    EXPECT_EQ(record.update(one).kind, O::changed);
    EXPECT_EQ(record.update(std::nullopt).kind, O::nothing); // the proxy stopped: forgotten silently
    EXPECT_EQ(record.update(one).kind, O::changed);
    // The IPv6 address stands in square brackets so that its own colons are not confused with the
    // one before the port.
    EXPECT_EQ(SystemProxyOnThisComputerRecord::message(one),
              "HTTP 127.0.0.1:7890, SOCKS [::1]:7891. Requests that apps send through it follow the app's rule, or the "
              "configuration's default when it is Block or Proxy; the rest go through the system proxy.");
}

// A new conflict is logged even when dismissed, but notified just when it is not. A delivered
// notification is withdrawn when nothing visible remains: with a and b shown, losing a causes no
// action, as b is still there.
TEST(CoexistenceAlerts, TransitionTable) {
    const CoexistenceConflict a = CoexistenceConflict::pac();
    const CoexistenceConflict b = CoexistenceConflict::fullTunnel("tun0");
    using Actions = std::vector<CoexistenceAlertStateMachine::Action>;
    // One call to the machine: what was detected and dismissed going in, then the actions, in
    // order, and the conflicts left visible coming out.
    struct Step {
        std::vector<CoexistenceConflict> detected;
        std::set<std::string> dismissed;
        Actions expected;
        std::vector<CoexistenceConflict> visible;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Dismissals are kept as signatures, not as whole conflicts.
    const std::set<std::string> none, aDismissed{a.signature()};
    const std::vector<Case> cases = {
        {"new, not dismissed", {{{a}, none, {{K::postNotification, {a}}, {K::logNewConflicts, {a}}}, {a}}}},
        {"new, dismissed", {{{a}, aDismissed, {{K::logNewConflicts, {a}}}, {}}}},
        {"the same again", {{{a}, none, {{K::postNotification, {a}}, {K::logNewConflicts, {a}}}, {a}}, {{a}, none, {}, {a}}}},
        {"now dismissed",
         {{{a}, none, {{K::postNotification, {a}}, {K::logNewConflicts, {a}}}, {a}},
          {{a}, aDismissed, {{K::clearDeliveredNotification, {}}}, {}}}},
        {"one of two goes",
         {{{a, b}, none, {{K::postNotification, {a, b}}, {K::logNewConflicts, {a, b}}}, {a, b}}, {{b}, none, {}, {b}}}},
        {"the last goes",
         {{{a}, none, {{K::postNotification, {a}}, {K::logNewConflicts, {a}}}, {a}},
          {{}, none, {{K::clearDeliveredNotification, {}}, {K::logAllCleared, {}}}, {}}}},
        {"a dismissed one goes",
         {{{a}, aDismissed, {{K::logNewConflicts, {a}}}, {}}, {{}, aDismissed, {{K::logAllCleared, {}}}, {}}}},
        {"a second comes up",
         {{{a}, none, {{K::postNotification, {a}}, {K::logNewConflicts, {a}}}, {a}},
          {{a, b}, none, {{K::postNotification, {b}}, {K::logNewConflicts, {b}}}, {a, b}}}},
        {"gone and back is new again",
         {{{a}, none, {{K::postNotification, {a}}, {K::logNewConflicts, {a}}}, {a}},
          {{}, none, {{K::clearDeliveredNotification, {}}, {K::logAllCleared, {}}}, {}},
          {{a}, none, {{K::postNotification, {a}}, {K::logNewConflicts, {a}}}, {a}}}},
    };
    for (const Case& c : cases) {
        // Fresh for each case but shared by its steps, since each step's outcome depends on what
        // the machine remembers from the one before.
        CoexistenceAlertStateMachine machine;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto step = machine.advance(c.steps[i].detected, c.steps[i].dismissed);
            EXPECT_EQ(step.actions, c.steps[i].expected) << c.name << ", step " << i;
            EXPECT_EQ(step.visible, c.steps[i].visible) << c.name << ", step " << i;
        }
    }
}

} // namespace
} // namespace muvelo
