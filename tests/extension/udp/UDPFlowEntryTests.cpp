#include "extension/udp/UDPFlowEntry.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/model/ProxyProfileDTO.h"
#include "tests/platform/runtime/RuntimeTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;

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

// A taken flow goes to the pass-through session, to a session whose DNS is served (a proxied app
// while DNS redirection is on), or is refused, as the app sees it; a decision that fails refuses the
// flow too.
TEST(UDPFlowEntry, HandsTheFlowToItsCarrierOrRefusesIt) {
    platform::log::testing::LogCapture logs{"info"};
    struct Case {
        const char* name;
        std::optional<FlowRoute> route;  // none: the decision fails
        DNSRedirectMode redirect;
        const char* carrier;  // "pass-through", "session" or "" (refused)
        const char* line;
    };
    const auto vless = FlowRoute::proxy(udpEntryProxy(ProxyType::vless, SupportedProtocols::both));
    const std::vector<Case> cases = {
        {"direct", FlowRoute::direct(), DNSRedirectMode::proxyAppsOnly, "pass-through", ""},
        {"blocked", FlowRoute::block(), DNSRedirectMode::proxyAppsOnly, "", "[com.udp.app] UDP flow blocked"},
        {"proxy, DNS redirected", vless, DNSRedirectMode::proxyAppsOnly, "session",
         "[com.udp.app] UDP flow with DNS redirect (proxy mode, DNS-over-TCP via Edge)"},
        {"proxy without a relay, DNS not redirected", vless, DNSRedirectMode::off, "",
         "[com.udp.app] UDP flow refused: its route (proxy(Edge)) has no UDP carrier in this build"},
        {"decision fails", std::nullopt, DNSRedirectMode::proxyAppsOnly, "", ""},
    };
    TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.sink().clear();
        std::vector<std::pair<std::string, std::string>> started;
        std::vector<UDPFlowSession::Options> sessions;
        UDPFlowEntry::Environment environment;
        environment.decide = [route = c.route](UDPFlowEntry::UDPFlowPtr) -> asio::awaitable<FlowDecision> {
            if (!route) throw std::runtime_error("no identity");
            co_return udpEntryDecision(*route);
        };
        environment.hasTargetFilter = [](const FlowDecision&) { return false; };
        environment.settings = [redirect = c.redirect] {
            ProxySettings settings;
            settings.dnsRedirectMode = redirect;
            return settings;
        };
        environment.startPassThrough = [&started](UDPFlowEntry::UDPFlowPtr, std::string bundleID, std::string label) {
            started.emplace_back(std::move(bundleID), std::move(label));
        };
        environment.makeCarrier = [](const PlannedUDPRoute&, UDPFlowSession&) { return nullptr; };
        environment.startSession = [&sessions](UDPFlowSession::Options options) { sessions.push_back(std::move(options)); };
        UDPFlowEntry entry(std::move(environment));
        auto udp = driver.udp();
        platform::runtime::testsupport::blockOn(entry.handle(udp.flow, platform::provider::HostEndpoint{"192.0.2.53", "53"}));
        const std::string carrier = c.carrier;
        if (carrier == "pass-through") {
            EXPECT_EQ(started, (std::vector<std::pair<std::string, std::string>>{{"com.udp.app", "Direct UDP pass-through"}}));
        } else {
            EXPECT_TRUE(started.empty());
        }
        if (carrier == "session") {
            ASSERT_EQ(sessions.size(), 1u);
            EXPECT_EQ(sessions[0].flow, udp.flow);
            EXPECT_EQ(sessions[0].bundleID, "com.udp.app");
            EXPECT_TRUE(std::holds_alternative<UDPCarriage::DNSOverTCP>(sessions[0].route.carriage.value));
        } else {
            EXPECT_TRUE(sessions.empty());
        }
        if (carrier.empty()) {
            EXPECT_TRUE(udp.app->waitForWriteClosed());
            EXPECT_TRUE(udp.app->writeClosing().closed);
        } else {
            EXPECT_FALSE(udp.app->writeClosing().closed);
        }
        if (*c.line) {
            const auto texts = logs.texts();
            EXPECT_NE(std::find(texts.begin(), texts.end(), c.line), texts.end()) << (texts.empty() ? "" : texts.back());
        }
    }
}

} // namespace
} // namespace muvelo
