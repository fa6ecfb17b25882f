#include "extension/udp/UDPFlowEntry.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/model/ProxyProfileDTO.h"
#include "tests/platform/runtime/RuntimeTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;
using Kind = UDPFlowEntry::Carriage::Kind;

SharedProxyProfile udpEntryProxy(ProxyType type, SupportedProtocols protocols, std::string name = "Edge") {
    ProxyProfileDTO proxy;
    proxy.name = std::move(name);
    proxy.host = "proxy.example.net";
    proxy.port = 1080;
    proxy.type = type;
    proxy.supportedProtocols = protocols;
    return SharedProxyProfile(std::move(proxy));
}

FlowDecision udpEntryDecision(FlowRoute route, std::optional<MatchLevel> level = std::nullopt) {
    FlowDecision decision;
    decision.route = std::move(route);
    decision.matchLevel = level;
    decision.bundleID = "com.udp.app";
    return decision;
}

TEST(UDPFlowEntry, CarriageByRouteProxyKindAndFilter) {
    struct Case {
        const char* name;
        FlowDecision decision;
        bool filtered;
        UDPFlowEntry::Carriage expected;
    };
    const auto both = SupportedProtocols::both;
    const std::vector<Case> cases = {
        {"direct rule", udpEntryDecision(FlowRoute::direct()), false, {Kind::passThrough, std::nullopt}},
        {"direct rule with Target Hosts", udpEntryDecision(FlowRoute::direct()), true, {Kind::notCarriedHere, std::nullopt}},
        {"block rule", udpEntryDecision(FlowRoute::block()), false,
         {Kind::refused, UDPRefusal{UDPRefusal::Blocked{false}}}},
        {"block rule with Target Hosts", udpEntryDecision(FlowRoute::block()), true, {Kind::notCarriedHere, std::nullopt}},
        {"https proxy carrying both", udpEntryDecision(FlowRoute::proxy(udpEntryProxy(ProxyType::https, both))), false,
         {Kind::refused, UDPRefusal{UDPRefusal::ProxyTypeHasNoUDP{ProxyType::https}}}},
        {"ssh proxy", udpEntryDecision(FlowRoute::proxy(udpEntryProxy(ProxyType::ssh, both))), false,
         {Kind::refused, UDPRefusal{UDPRefusal::ProxyTypeHasNoUDP{ProxyType::ssh}}}},
        {"TCP-only https proxy: its protocols are tested first",
         udpEntryDecision(FlowRoute::proxy(udpEntryProxy(ProxyType::https, SupportedProtocols::tcpOnly))), false,
         {Kind::refused, UDPRefusal{UDPRefusal::ProxyIsTCPOnly{"Edge"}}}},
        {"TCP-only socks5 proxy",
         udpEntryDecision(FlowRoute::proxy(udpEntryProxy(ProxyType::socks5, SupportedProtocols::tcpOnly))), false,
         {Kind::refused, UDPRefusal{UDPRefusal::ProxyIsTCPOnly{"Edge"}}}},
        {"discovery fallback to a UDP proxy",
         udpEntryDecision(FlowRoute::proxy(udpEntryProxy(ProxyType::shadowsocks, both)), MatchLevel::discoveryFallback),
         false, {Kind::refused, UDPRefusal{UDPRefusal::DiscoveryFallback{}}}},
        {"UDP proxy: its relay is not in this build",
         udpEntryDecision(FlowRoute::proxy(udpEntryProxy(ProxyType::vless, both))), false,
         {Kind::notCarriedHere, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(UDPFlowEntry::carriage(c.decision, c.filtered), c.expected) << c.name;
}

TEST(UDPFlowEntry, RefusalLogLines) {
    struct Case {
        UDPRefusal refusal;
        std::string tag;
        std::string line;
    };
    const std::vector<Case> cases = {
        {UDPRefusal{UDPRefusal::Blocked{true}}, "com.app", "[com.app] UDP flow blocked"},
        {UDPRefusal{UDPRefusal::Blocked{false}}, "", "[] UDP flow blocked"},
        {UDPRefusal{UDPRefusal::ProxyIsTCPOnly{"Tokyo"}}, "a",
         "[a] UDP flow dropped (proxy \"Tokyo\" is TCP-only, non-DNS UDP not supported)"},
        {UDPRefusal{UDPRefusal::ProxyTypeHasNoUDP{ProxyType::socks5TLS}}, "a", "[a] UDP not supported for proxy type: socks5TLS"},
        {UDPRefusal{UDPRefusal::ProxyTypeHasNoUDP{ProxyType::trustTunnel}}, "a",
         "[a] UDP not supported for proxy type: trustTunnel"},
        {UDPRefusal{UDPRefusal::DiscoveryFallback{}}, "a",
         "[a] Discovery UDP dropped (no explicit rule, avoids QUIC timeout storm)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.refusal.logLine(c.tag), c.line);
    EXPECT_NE((UDPRefusal{UDPRefusal::Blocked{true}}), (UDPRefusal{UDPRefusal::Blocked{false}}));
}

// A taken flow goes to the pass-through session or is refused, as the app sees it; a decision that
// fails refuses the flow too.
TEST(UDPFlowEntry, HandsTheFlowToItsCarrierOrRefusesIt) {
    platform::log::testing::LogCapture logs{"info"};
    struct Case {
        const char* name;
        std::optional<FlowRoute> route;  // none: the decision fails
        bool passedThrough;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"direct", FlowRoute::direct(), true, ""},
        {"blocked", FlowRoute::block(), false, "[com.udp.app] UDP flow blocked"},
        {"proxy without a relay", FlowRoute::proxy(udpEntryProxy(ProxyType::vless, SupportedProtocols::both)), false,
         "[com.udp.app] UDP flow refused: its route (proxy(Edge)) has no UDP carrier in this build"},
        {"decision fails", std::nullopt, false, ""},
    };
    TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.sink().clear();
        std::vector<std::pair<std::string, std::string>> started;
        UDPFlowEntry::Environment environment;
        environment.decide = [route = c.route](UDPFlowEntry::UDPFlowPtr) -> asio::awaitable<FlowDecision> {
            if (!route) throw std::runtime_error("no identity");
            co_return udpEntryDecision(*route);
        };
        environment.hasTargetFilter = [](const FlowDecision&) { return false; };
        environment.startPassThrough = [&started](UDPFlowEntry::UDPFlowPtr, std::string bundleID, std::string label) {
            started.emplace_back(std::move(bundleID), std::move(label));
        };
        UDPFlowEntry entry(std::move(environment));
        auto udp = driver.udp();
        platform::runtime::testsupport::blockOn(entry.handle(udp.flow));
        if (c.passedThrough) {
            EXPECT_EQ(started, (std::vector<std::pair<std::string, std::string>>{{"com.udp.app", "Direct UDP pass-through"}}));
            EXPECT_FALSE(udp.app->writeClosing().closed);
        } else {
            EXPECT_TRUE(started.empty());
            EXPECT_TRUE(udp.app->waitForWriteClosed());
            EXPECT_TRUE(udp.app->writeClosing().closed);
        }
        if (*c.line) {
            const auto texts = logs.texts();
            EXPECT_NE(std::find(texts.begin(), texts.end(), c.line), texts.end()) << (texts.empty() ? "" : texts.back());
        }
    }
}

} // namespace
} // namespace muvelo
