#include "extension/udp/UDPRoutePlanner.h"

#include "extension/decision/PrivateNetworkReach.h"
#include "extension/dns/AlwaysRealIPDomains.h"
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

using DefaultRoute = FilteredProxyUDPRoutePolicy::DefaultRoute;

RuleStore::UDPFilterContext udpFilter(std::optional<UUID> pumpID, const char* hosts) {
    RuleStore::UDPFilterContext context;
    context.pumpProxyID = pumpID;
    context.filter = hosts ? *AlwaysRealIPDomains::compile(hosts) : CompiledFilter{};
    context.defaultRoute = DefaultRoute::direct();
    return context;
}

// The carriage of each route, with DNS redirection off (the app's UDP as its rule says) and on (a
// proxy that cannot carry the flow's UDP serves its DNS over TCP), carrying the rule's UDP contexts.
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
    RuleStore::FilteredDirectUDPContext filteredDirect;
    filteredDirect.filter = AlwaysRealIPDomains::compile("games.example");
    filteredDirect.defaultMode = ProxyMode::proxy;
    RuleStore::FilteredBlockUDPContext filteredBlock;
    filteredBlock.filter = *AlwaysRealIPDomains::compile("ads.example");
    filteredBlock.defaultMode = ProxyMode::direct;
    const auto vlessFilter = udpFilter(vless->id, "video.example");
    const auto vlessNoTerms = udpFilter(vless->id, nullptr);
    const auto entryFilter = udpFilter(plannerEntry(true).id, "office.example");
    const auto entryNoTerms = udpFilter(plannerEntry(true).id, nullptr);
    auto contexts = [](auto set) {
        UDPRouteContexts c;
        set(c);
        return c;
    };
    struct Case {
        const char* name;
        FlowDecision decision;
        UDPRouteContexts contexts;
        UDPCarriage redirectOff;
        UDPCarriage redirectOn;
    };
    const std::vector<Case> cases = {
        {"direct rule", plannerDecision(FlowRoute::direct()), {}, {UDPCarriage::PassThrough{}},
         {UDPCarriage::PassThrough{}}},
        {"direct rule with Target Hosts", plannerDecision(FlowRoute::direct()),
         contexts([&](UDPRouteContexts& c) { c.filteredDirect = filteredDirect; }),
         {UDPCarriage::FilteredDirect{filteredDirect, false}}, {UDPCarriage::FilteredDirect{filteredDirect, false}}},
        {"block rule", plannerDecision(FlowRoute::block()), {}, refused({false}), refused({true})},
        {"block rule with Target Hosts", plannerDecision(FlowRoute::block()),
         contexts([&](UDPRouteContexts& c) { c.filteredBlock = filteredBlock; }),
         {UDPCarriage::FilteredBlock{filteredBlock, settings}}, {UDPCarriage::FilteredBlock{filteredBlock, settings}}},
        {"https proxy carrying both", plannerDecision(FlowRoute::proxy(https)), {},
         refusedBy(UDPRefusal::ProxyTypeHasNoUDP{ProxyType::https}), dnsOverTCP(https)},
        {"ssh proxy", plannerDecision(FlowRoute::proxy(plannerProxy(ProxyType::ssh, both))), {},
         refusedBy(UDPRefusal::ProxyTypeHasNoUDP{ProxyType::ssh}), dnsOverTCP(plannerProxy(ProxyType::ssh, both))},
        {"TCP-only https proxy: its protocols are tested first",
         plannerDecision(FlowRoute::proxy(plannerProxy(ProxyType::https, SupportedProtocols::tcpOnly))), {},
         refusedBy(UDPRefusal::ProxyIsTCPOnly{"Edge"}),
         dnsOverTCP(plannerProxy(ProxyType::https, SupportedProtocols::tcpOnly))},
        {"TCP-only socks5 proxy", plannerDecision(FlowRoute::proxy(tcpOnlySOCKS)), {},
         refusedBy(UDPRefusal::ProxyIsTCPOnly{"Edge"}), dnsOverTCP(tcpOnlySOCKS)},
        {"discovery fallback to a UDP proxy",
         plannerDecision(FlowRoute::proxy(shadowsocks), MatchLevel::discoveryFallback), {},
         refusedBy(UDPRefusal::DiscoveryFallback{}), dnsOverTCP(shadowsocks)},
        {"UDP proxy under Target Hosts", plannerDecision(FlowRoute::proxy(vless)),
         contexts([&](UDPRouteContexts& c) { c.filter = vlessFilter; }),
         {UDPCarriage::Proxy{vless, vlessFilter, ProxyFailureBehavior::block, settings}},
         {UDPCarriage::Proxy{vless, vlessFilter, ProxyFailureBehavior::block, settings}}},
        {"UDP proxy: its filter is kept without terms", plannerDecision(FlowRoute::proxy(vless)),
         contexts([&](UDPRouteContexts& c) { c.filter = vlessNoTerms; }),
         {UDPCarriage::Proxy{vless, vlessNoTerms, ProxyFailureBehavior::block, settings}},
         {UDPCarriage::Proxy{vless, vlessNoTerms, ProxyFailureBehavior::block, settings}}},
        {"direct entry falling back", plannerDecision(FlowRoute::directEntry(plannerEntry(true))),
         contexts([&](UDPRouteContexts& c) { c.filter = entryNoTerms; }),
         {UDPCarriage::DirectEntry{plannerEntry(true), true, std::nullopt, settings}},
         {UDPCarriage::DirectEntry{plannerEntry(true), true, std::nullopt, settings}}},
        {"direct entry under Target Hosts and a kill switch",
         plannerDecision(FlowRoute::directEntry(plannerEntry(true)), std::nullopt, true),
         contexts([&](UDPRouteContexts& c) { c.filter = entryFilter; }),
         {UDPCarriage::DirectEntry{plannerEntry(true), false, entryFilter, settings}},
         {UDPCarriage::DirectEntry{plannerEntry(true), false, entryFilter, settings}}},
    };
    for (const auto& c : cases) {
        for (bool redirects : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (redirects ? ", redirect on" : ", redirect off"));
            UDPRoutePlanner::Inputs inputs{settings, redirects, c.contexts, 7};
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

// An app without a bundle identifier files a proxied flow's fake addresses under "unknown"; a blocked
// one under no app key at all.
TEST(UDPRoutePlanner, HolderOfAnAppWithoutBundleIdentifier) {
    const auto socks = plannerProxy(ProxyType::socks5, SupportedProtocols::both);
    for (const FlowRoute& route : {FlowRoute::proxy(socks), FlowRoute::block()}) {
        FlowDecision decision = plannerDecision(route);
        decision.bundleID.reset();
        const auto plan = UDPRoutePlanner::planFromDecision(decision, {});
        ASSERT_TRUE(plan.holder);
        FlowDecision unknown = decision;
        unknown.bundleID = "unknown";
        EXPECT_EQ(plan.holder->keys, route.isBlock() ? FakeIPHolder::make(decision).keys : FakeIPHolder::make(unknown).keys);
        EXPECT_EQ(plan.holder->keys.empty(), route.isBlock());
    }
}

// While a proxy's UDP is marked unhealthy its new flows get DNS over TCP with redirection on, whatever
// kind carries its UDP; with redirection off the mark does not matter.
TEST(UDPRoutePlanner, AProxyMarkedUDPUnhealthyServesDNSOverTCPWhileRedirecting) {
    for (ProxyType type : {ProxyType::socks5, ProxyType::socks5TLS, ProxyType::trojan, ProxyType::shadowsocks,
                           ProxyType::vmess, ProxyType::vless, ProxyType::hysteria2, ProxyType::tuic, ProxyType::anytls,
                           ProxyType::h2Connect, ProxyType::masque}) {
        SCOPED_TRACE(std::string(displayName(type)));
        const auto proxy = plannerProxy(type, SupportedProtocols::both);
        const auto decision = plannerDecision(FlowRoute::proxy(proxy));
        auto plan = [&](bool redirects, bool unhealthy) {
            UDPRoutePlanner::Inputs inputs{{}, redirects, {}, 1, unhealthy, {}};
            return UDPRoutePlanner::planFromDecision(decision, inputs).carriage;
        };
        // Without the rule store's answer the pump carries every datagram.
        RuleStore::UDPFilterContext everyDatagram;
        everyDatagram.pumpProxyID = proxy->id;
        const UDPCarriage pump{UDPCarriage::Proxy{proxy, everyDatagram, ProxyFailureBehavior::block, {}}};
        const UDPCarriage dnsOverTCP{UDPCarriage::DNSOverTCP{proxy, privateNetworkReach(FlowRoute::proxy(proxy)), {}}};
        EXPECT_EQ(plan(true, false), pump);
        EXPECT_EQ(plan(true, true), dnsOverTCP);
        EXPECT_EQ(plan(false, true), pump);
    }
}

TEST(UDPRoutePlanner, CarriageDescriptions) {
    const auto socks = plannerProxy(ProxyType::socks5, SupportedProtocols::both);
    struct Case {
        UDPCarriage carriage;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{UDPCarriage::Proxy{socks, {}, ProxyFailureBehavior::block, {}}}, "SOCKS5 proxy Edge"},
        {{UDPCarriage::DNSOverTCP{socks, PrivateNetworkReach::bypass(), {}}}, "DNS over TCP via Edge"},
        {{UDPCarriage::DirectEntry{plannerEntry(false), false, std::nullopt, {}}}, "direct entry Wired"},
        {{UDPCarriage::FilteredDirect{{}, true}}, "direct rule with Target Hosts"},
        {{UDPCarriage::FilteredBlock{}}, "block rule with Target Hosts"},
        {{UDPCarriage::Refused{}}, "not carried"},
        {{UDPCarriage::PassThrough{}}, "direct"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.carriage.routeDescription(), c.text);
    // A settings copy that differs in one field makes another carriage: a re-plan then changes carriers.
    ProxySettings other;
    other.remoteDNSPort = 5353;
    EXPECT_NE((UDPCarriage{UDPCarriage::Proxy{socks, {}, ProxyFailureBehavior::block, {}}}),
              (UDPCarriage{UDPCarriage::Proxy{socks, {}, ProxyFailureBehavior::block, other}}));
    // Nor are two entry carriages of which only one sorts by Target Hosts.
    EXPECT_NE((UDPCarriage{UDPCarriage::DirectEntry{plannerEntry(false), false, std::nullopt, {}}}),
              (UDPCarriage{UDPCarriage::DirectEntry{plannerEntry(false), false, udpFilter(std::nullopt, "a.example"), {}}}));
}

} // namespace
} // namespace muvelo
