#include "extension/udp/UDPRoutePlanner.h"

#include "extension/decision/PrivateNetworkReach.h"
#include "shared/model/ProxyProfileDTO.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

SharedProxyProfile plannerProxy(ProxyType type, SupportedProtocols protocols) {
    ProxyProfileDTO proxy;
    proxy.name = "Edge";
    proxy.host = "proxy.example.net";
    proxy.port = 1080;
    proxy.type = type;
    proxy.supportedProtocols = protocols;
    return SharedProxyProfile(std::move(proxy));
}

FlowDecision plannerDecision(FlowRoute route, std::optional<MatchLevel> level = std::nullopt, bool killSwitch = false) {
    FlowDecision decision;
    decision.route = std::move(route);
    decision.matchLevel = level;
    decision.bundleID = "com.udp.app";
    decision.killSwitch = killSwitch;
    return decision;
}

DirectEntryDTO plannerEntry(bool fallsBack) {
    DirectEntryDTO entry;
    entry.name = "Wired";
    entry.outboundInterface.name = "eth1";
    entry.outboundInterface.fallsBackToDefault = fallsBack;
    return entry;
}

// The carriage of each route, with DNS redirection off (the app's UDP as its rule says) and on (a
// proxy that cannot carry the flow's UDP serves its DNS over TCP).
TEST(UDPRoutePlanner, CarriageByRouteProxyKindFilterAndRedirection) {
    ProxySettings settings;
    settings.bypassPrivateNetworks = false;
    const auto both = SupportedProtocols::both;
    const auto https = plannerProxy(ProxyType::https, both);
    const auto tcpOnlySOCKS = plannerProxy(ProxyType::socks5, SupportedProtocols::tcpOnly);
    const auto vless = plannerProxy(ProxyType::vless, both);
    const auto shadowsocks = plannerProxy(ProxyType::shadowsocks, both);
    auto refused = [](UDPRefusal::Blocked blocked) { return UDPCarriage{UDPCarriage::Refused{UDPRefusal{blocked}}}; };
    auto refusedBy = [](auto reason) { return UDPCarriage{UDPCarriage::Refused{UDPRefusal{reason}}}; };
    auto dnsOverTCP = [&](const SharedProxyProfile& proxy) {
        return UDPCarriage{UDPCarriage::DNSOverTCP{proxy, privateNetworkReach(FlowRoute::proxy(proxy)), settings}};
    };
    struct Case {
        const char* name;
        FlowDecision decision;
        bool filtered;
        UDPCarriage redirectOff;
        UDPCarriage redirectOn;
    };
    const std::vector<Case> cases = {
        {"direct rule", plannerDecision(FlowRoute::direct()), false, {UDPCarriage::PassThrough{}},
         {UDPCarriage::PassThrough{}}},
        {"direct rule with Target Hosts", plannerDecision(FlowRoute::direct()), true, {UDPCarriage::FilteredDirect{false}},
         {UDPCarriage::FilteredDirect{false}}},
        {"block rule", plannerDecision(FlowRoute::block()), false, refused({false}), refused({true})},
        {"block rule with Target Hosts", plannerDecision(FlowRoute::block()), true, {UDPCarriage::FilteredBlock{settings}},
         {UDPCarriage::FilteredBlock{settings}}},
        {"https proxy carrying both", plannerDecision(FlowRoute::proxy(https)), false,
         refusedBy(UDPRefusal::ProxyTypeHasNoUDP{ProxyType::https}), dnsOverTCP(https)},
        {"ssh proxy", plannerDecision(FlowRoute::proxy(plannerProxy(ProxyType::ssh, both))), false,
         refusedBy(UDPRefusal::ProxyTypeHasNoUDP{ProxyType::ssh}), dnsOverTCP(plannerProxy(ProxyType::ssh, both))},
        {"TCP-only https proxy: its protocols are tested first",
         plannerDecision(FlowRoute::proxy(plannerProxy(ProxyType::https, SupportedProtocols::tcpOnly))), false,
         refusedBy(UDPRefusal::ProxyIsTCPOnly{"Edge"}),
         dnsOverTCP(plannerProxy(ProxyType::https, SupportedProtocols::tcpOnly))},
        {"TCP-only socks5 proxy", plannerDecision(FlowRoute::proxy(tcpOnlySOCKS)), false,
         refusedBy(UDPRefusal::ProxyIsTCPOnly{"Edge"}), dnsOverTCP(tcpOnlySOCKS)},
        {"discovery fallback to a UDP proxy",
         plannerDecision(FlowRoute::proxy(shadowsocks), MatchLevel::discoveryFallback), false,
         refusedBy(UDPRefusal::DiscoveryFallback{}), dnsOverTCP(shadowsocks)},
        {"UDP proxy", plannerDecision(FlowRoute::proxy(vless)), false,
         {UDPCarriage::Proxy{vless, ProxyFailureBehavior::block, settings}},
         {UDPCarriage::Proxy{vless, ProxyFailureBehavior::block, settings}}},
        {"direct entry falling back", plannerDecision(FlowRoute::directEntry(plannerEntry(true))), false,
         {UDPCarriage::DirectEntry{plannerEntry(true), true, settings}},
         {UDPCarriage::DirectEntry{plannerEntry(true), true, settings}}},
        {"direct entry under a kill switch",
         plannerDecision(FlowRoute::directEntry(plannerEntry(true)), std::nullopt, true), false,
         {UDPCarriage::DirectEntry{plannerEntry(true), false, settings}},
         {UDPCarriage::DirectEntry{plannerEntry(true), false, settings}}},
    };
    for (const auto& c : cases) {
        for (bool redirects : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (redirects ? ", redirect on" : ", redirect off"));
            UDPRoutePlanner::Inputs inputs{settings, redirects, c.filtered, 7};
            const auto plan = UDPRoutePlanner::planFromDecision(c.decision, inputs);
            EXPECT_EQ(plan.carriage, redirects ? c.redirectOn : c.redirectOff) << plan.carriage.routeDescription();
            EXPECT_EQ(plan.generation, 7u);
            EXPECT_EQ(plan.decision, c.decision);
            EXPECT_EQ(plan.label, "Direct UDP pass-through");
            // Only a direct route files no fake addresses.
            EXPECT_EQ(plan.holder.has_value(), !c.decision.route.isDirect());
        }
    }
}

// While a proxy's UDP is marked unhealthy its new flows get DNS over TCP with redirection on and the
// pump again once the mark is cleared; with redirection off the mark is not asked.
TEST(UDPRoutePlanner, AProxyMarkedUDPUnhealthyServesDNSOverTCPUntilTheMarkIsCleared) {
    ProxyUDPHealthTracker health;
    const auto socks = plannerProxy(ProxyType::socks5, SupportedProtocols::both);
    const auto decision = plannerDecision(FlowRoute::proxy(socks));
    auto plan = [&](bool redirects) {
        UDPRoutePlanner::Inputs inputs{{}, redirects, false, 1, &health};
        return UDPRoutePlanner::planFromDecision(decision, inputs).carriage;
    };
    const UDPCarriage pump{UDPCarriage::Proxy{socks, ProxyFailureBehavior::block, {}}};
    const UDPCarriage dnsOverTCP{UDPCarriage::DNSOverTCP{socks, privateNetworkReach(FlowRoute::proxy(socks)), {}}};
    EXPECT_EQ(plan(true), pump);
    ASSERT_TRUE(health.markUnhealthy(socks->id, socks->name, UDPFailureKind::closedRelay, Date::now()));
    EXPECT_EQ(plan(true), dnsOverTCP);
    EXPECT_EQ(plan(false), pump);
    health.clearMark(socks->id);
    EXPECT_EQ(plan(true), pump);
}

TEST(UDPRoutePlanner, CarriageDescriptions) {
    const auto socks = plannerProxy(ProxyType::socks5, SupportedProtocols::both);
    struct Case {
        UDPCarriage carriage;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{UDPCarriage::Proxy{socks, ProxyFailureBehavior::block, {}}}, "SOCKS5 proxy Edge"},
        {{UDPCarriage::DNSOverTCP{socks, PrivateNetworkReach::bypass(), {}}}, "DNS over TCP via Edge"},
        {{UDPCarriage::DirectEntry{plannerEntry(false), false, {}}}, "direct entry Wired"},
        {{UDPCarriage::FilteredDirect{true}}, "direct rule with Target Hosts"},
        {{UDPCarriage::FilteredBlock{}}, "block rule with Target Hosts"},
        {{UDPCarriage::Refused{}}, "not carried"},
        {{UDPCarriage::PassThrough{}}, "direct"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.carriage.routeDescription(), c.text);
    // A settings copy that differs in one field makes another carriage: a re-plan then changes carriers.
    ProxySettings other;
    other.remoteDNSPort = 5353;
    EXPECT_NE((UDPCarriage{UDPCarriage::Proxy{socks, ProxyFailureBehavior::block, {}}}),
              (UDPCarriage{UDPCarriage::Proxy{socks, ProxyFailureBehavior::block, other}}));
}

} // namespace
} // namespace muvelo
