#include "extension/udp/UDPFlowEntry.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>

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

// A taken flow goes to a session with its plan (a pass-through, a proxied app's datagram relays, or
// its DNS over TCP while the proxy's UDP is marked unhealthy), or is refused and counted as blocked; a
// decision that fails aborts the flow.
TEST(UDPFlowEntry, HandsTheFlowToItsCarrierOrRefusesIt) {
    platform::log::testing::LogCapture logs{"info"};
    struct Case {
        const char* name;
        std::optional<FlowRoute> route;  // none: the decision fails
        DNSRedirectMode redirect;
        const char* carrier;  // "pass-through", "session", "refused" or "aborted"
        const char* line;
        bool unhealthy = false;  // the proxy's UDP is marked unhealthy
    };
    const auto vless = FlowRoute::proxy(udpEntryProxy(ProxyType::vless, SupportedProtocols::both));
    const std::vector<Case> cases = {
        {"direct", FlowRoute::direct(), DNSRedirectMode::proxyAppsOnly, "pass-through", ""},
        {"blocked", FlowRoute::block(), DNSRedirectMode::proxyAppsOnly, "refused", "[com.udp.app] UDP flow blocked"},
        {"proxy, DNS redirected", vless, DNSRedirectMode::proxyAppsOnly, "session",
         "[com.udp.app] UDP flow with DNS redirect (proxy mode, VLESS UDP via Edge)"},
        {"proxy marked unhealthy, DNS redirected", vless, DNSRedirectMode::proxyAppsOnly, "session",
         "[com.udp.app] UDP flow with DNS redirect (proxy mode, DNS-over-TCP via Edge)", true},
        {"proxy marked unhealthy, DNS not redirected", vless, DNSRedirectMode::off, "session", "", true},
        {"proxy, DNS not redirected", vless, DNSRedirectMode::off, "session", ""},
        {"decision fails", std::nullopt, DNSRedirectMode::proxyAppsOnly, "aborted", ""},
    };
    TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.sink().clear();
        const auto& proxied = std::get_if<FlowRoute::Proxy>(&vless.value)->_0;
        ProxyUDPHealthTracker::shared().clearMark(proxied->id);
        if (c.unhealthy)
            ProxyUDPHealthTracker::shared().markUnhealthy(proxied->id, proxied->name, UDPFailureKind::closedRelay, Date::now());
        std::vector<std::pair<TrafficOutcome, std::optional<std::string>>> refused;
        std::vector<UDPFlowSession::Options> sessions;
        UDPFlowEntry::Environment environment;
        environment.decide = [route = c.route](UDPFlowEntry::UDPFlowPtr) -> asio::awaitable<FlowDecision> {
            if (!route) throw std::runtime_error("no identity");
            co_return udpEntryDecision(*route);
        };
        environment.ruleContexts = [](const FlowDecision&) -> asio::awaitable<UDPRouteContexts> { co_return UDPRouteContexts{}; };
        environment.settings = [redirect = c.redirect] {
            ProxySettings settings;
            settings.dnsRedirectMode = redirect;
            return settings;
        };
        environment.countRefused = [&refused](const TrafficAttribution& attribution, std::optional<std::string> host) {
            refused.emplace_back(attribution.outcome, std::move(host));
        };
        environment.traffic = [](const FlowDecision&, std::optional<std::string>) { return nullptr; };
        std::vector<ConnectionLogDTO> rows;
        environment.logRow = [&rows](ConnectionLogDTO row) { rows.push_back(std::move(row)); };
        environment.makeCarrier = [](const PlannedUDPRoute&, UDPFlowSession&) { return nullptr; };
        environment.startSession = [&sessions](UDPFlowSession::Options options) { sessions.push_back(std::move(options)); };
        UDPFlowEntry entry(std::move(environment));
        auto udp = driver.udp();
        platform::runtime::testsupport::blockOn(entry.handle(udp.flow, platform::provider::HostEndpoint{"192.0.2.53", "53"}));
        const std::string carrier = c.carrier;
        if (carrier == "pass-through" || carrier == "session") {
            ASSERT_EQ(sessions.size(), 1u);
            EXPECT_EQ(sessions[0].flow, udp.flow);
            EXPECT_EQ(sessions[0].bundleID, "com.udp.app");
            EXPECT_TRUE(sessions[0].replanner);  // a routed flow follows the routing
            EXPECT_EQ(std::holds_alternative<UDPCarriage::PassThrough>(sessions[0].route.carriage.value),
                      carrier == "pass-through");
            EXPECT_FALSE(udp.app->writeClosing().closed);
        } else {
            EXPECT_TRUE(sessions.empty());
            EXPECT_TRUE(udp.app->waitForWriteClosed());
            EXPECT_EQ(udp.app->writeClosing().posixCode(), carrier == "refused" ? ECONNREFUSED : ECONNABORTED);
        }
        if (carrier == "refused") {
            EXPECT_EQ(refused, (std::vector<std::pair<TrafficOutcome, std::optional<std::string>>>{
                                   {TrafficOutcome::blocked, std::string("192.0.2.53")}}));
            // Blocked while DNS is redirected: one row, with no destination known.
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].action, ConnectionLogDTO::ConnectionAction::block);
            EXPECT_EQ(rows[0].protocolType, "UDP");
            EXPECT_EQ(rows[0].destination, "-");
            EXPECT_EQ(rows[0].bundleID, "com.udp.app");
        } else {
            EXPECT_TRUE(refused.empty());
            EXPECT_TRUE(rows.empty());
        }
        if (carrier == "session") {
            const bool overTCP = c.redirect != DNSRedirectMode::off && c.unhealthy;
            EXPECT_EQ(std::holds_alternative<UDPCarriage::DNSOverTCP>(sessions[0].route.carriage.value), overTCP);
            EXPECT_EQ(std::holds_alternative<UDPCarriage::Proxy>(sessions[0].route.carriage.value), !overTCP);
        }
        if (*c.line) {
            const auto texts = logs.texts();
            EXPECT_NE(std::find(texts.begin(), texts.end(), c.line), texts.end()) << (texts.empty() ? "" : texts.back());
        }
        ProxyUDPHealthTracker::shared().clearMark(proxied->id);
    }
}

// A proxy's UDP mark that has run out is cleared by the flow that finds it, with one event naming the
// cooldown that ended, and that flow gets the pump; while the mark lasts flows go over TCP.
TEST(UDPFlowEntry, AnExpiredUDPMarkIsClearedOnceWithItsEvent) {
    platform::runtime::testing::ManualClock clock;
    ProxyUDPHealthTracker health(clock);
    ExtensionEventLogger events;
    const auto trojan = FlowRoute::proxy(udpEntryProxy(ProxyType::trojan, SupportedProtocols::both, "Relay"));
    const auto& proxy = std::get_if<FlowRoute::Proxy>(&trojan.value)->_0;
    ASSERT_TRUE(health.markFailure(proxy->id, proxy->name, UDPFailureKind::closedRelay));
    const double cooldown = health.reset().front().cooldown;
    health.markFailure(proxy->id, proxy->name, UDPFailureKind::closedRelay);

    TestFlowDriver driver;
    auto planOnce = [&] {
        UDPFlowEntry::Environment environment;
        environment.decide = [&](UDPFlowEntry::UDPFlowPtr) -> asio::awaitable<FlowDecision> { co_return udpEntryDecision(trojan); };
        environment.settings = [] {
            ProxySettings settings;
            settings.dnsRedirectMode = DNSRedirectMode::proxyAppsOnly;
            return settings;
        };
        environment.udpHealth = &health;
        environment.events = &events;
        UDPFlowEntry entry(std::move(environment));
        auto udp = driver.udp();
        return platform::runtime::testsupport::blockOn(entry.plan(udp.flow));
    };
    auto events_now = [&] {
        return platform::runtime::testsupport::blockOn(
            events.drainEvents([](const std::vector<ExtensionEventDTO>& logs) { return logs; }));
    };

    auto during = planOnce();
    ASSERT_TRUE(during);
    EXPECT_TRUE(std::holds_alternative<UDPCarriage::DNSOverTCP>(during->carriage.value));
    EXPECT_TRUE(events_now().empty());

    clock.advance(platform::runtime::Seconds(cooldown));
    for (int flow = 0; flow < 2; ++flow) {
        auto after = planOnce();
        ASSERT_TRUE(after);
        EXPECT_TRUE(std::holds_alternative<UDPCarriage::Proxy>(after->carriage.value));
    }
    const auto recorded = events_now();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].title, "UDP Relay Health Mark Cleared");
    EXPECT_EQ(recorded[0].proxyName, "Relay");
    EXPECT_NE(recorded[0].details.value_or("").find("the cooldown expired and UDP is being retried; cleared the previous " +
                                                    std::to_string(static_cast<long long>(cooldown)) + "-second cooldown."),
              std::string::npos);
}

} // namespace
} // namespace muvelo
