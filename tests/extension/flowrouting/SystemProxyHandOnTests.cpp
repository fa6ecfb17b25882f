#include "extension/flowrouting/SystemProxyHandOn.h"

#include "shared/network/LocalInterfaceAddressStore.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "tests/support/RuntimeTestSupport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;
using platform::provider::testing::TestFlowOptions;
using platform::runtime::testsupport::blockOn;

FlowDecision handOnTestDecision(FlowRoute route, std::optional<MatchLevel> level) {
    FlowDecision decision;
    decision.route = std::move(route);
    decision.bundleID = "org.example.app";
    decision.matchLevel = level;
    return decision;
}

struct HandOnWorld final : FlowDecider, RouteHandlers, SystemProxyHandlers, RouteReach {
    FakeIPAllocator fakeIPs;
    LocalInterfaceAddressStore addresses{
        [](const std::vector<std::string>&) { return LocalInterfaceAddressSnapshot::fromTexts({}, {}, {}); }};
    PrivateNetworkReach reach = PrivateNetworkReach::bypass();
    bool bypassPrivate = true;
    FlowDecision first = handOnTestDecision(FlowRoute::direct(), MatchLevel::defaultRule);
    FlowDecision second = handOnTestDecision(FlowRoute::direct(), MatchLevel::defaultRule);
    std::optional<InboundProxyRequest> request;
    mutable std::vector<FlowDecisionRequest> asked;
    std::string outcome;  // "unread", "hand-on", "proxy", "direct", "blocked"
    std::optional<TCPRelayHandOff> handOff;
    std::vector<std::string> blockedRows;
    // When given, the route handlers hand the flow alone to it.
    std::function<asio::awaitable<void>(std::string handler, SystemProxyHandOn::TCPFlow flow)> keepFlow;

    SystemProxyHandOn make() {
        return SystemProxyHandOn({.decider = *this,
                                  .routes = *this,
                                  .endpoint = *this,
                                  .reach = *this,
                                  .fakeIPs = fakeIPs,
                                  .localAddresses = addresses,
                                  .now = [] { return Date::fromTimeIntervalSince1970(1'800'000'000); }});
    }

    asio::awaitable<void> handOnUnread(SystemProxyHandOn::TCPFlow flow, SystemProxyTarget) override {
        if (keepFlow) return keepFlow("unread", std::move(flow));
        return note("unread");
    }
    asio::awaitable<std::optional<InboundProxyRequest>> readRequest(SystemProxyHandOn::TCPFlow, SystemProxyTarget) override {
        co_return request;
    }
    asio::awaitable<void> handOn(SystemProxyHandOn::TCPFlow flow, SystemProxyTarget, InboundProxyRequest,
                                 RelayRoute) override {
        if (keepFlow) return keepFlow("hand-on", std::move(flow));
        return note("hand-on");
    }
    asio::awaitable<void> recordBlocked(FlowDecision, std::string, std::string destination) override {
        blockedRows.push_back(destination);
        co_return;
    }
    asio::awaitable<void> refuseHandshake(SystemProxyHandOn::TCPFlow, InboundProxyRequest) override {
        return note("blocked");
    }
    asio::awaitable<void> note(std::string what) {
        outcome = std::move(what);
        co_return;
    }
    PrivateNetworkReach reachOf(const FlowRoute&) const override { return reach; }
    bool bypassesPrivateNetworks() const override { return bypassPrivate; }

    std::uint64_t routingGeneration() const override { return 3; }
    asio::awaitable<FlowDecision> decideFlow(SystemProxyHandOn::TCPFlow, FlowDecisionRequest r) const override {
        asked.push_back(r);
        co_return asked.size() == 1 ? first : second;
    }
    asio::awaitable<void> runProxied(TCPRelayHandOff h) override { return handedTo("proxy", std::move(h)); }
    asio::awaitable<void> runDirect(TCPRelayHandOff h) override { return handedTo("direct", std::move(h)); }
    asio::awaitable<void> runBlocked(TCPRelayHandOff h) override { return handedTo("blocked handler", std::move(h)); }

    asio::awaitable<void> handedTo(std::string handler, TCPRelayHandOff h) {
        if (keepFlow) return keepFlow(std::move(handler), std::move(h.flow));
        return noteHandedTo(std::move(handler), std::move(h));
    }
    asio::awaitable<void> noteHandedTo(std::string handler, TCPRelayHandOff h) {
        outcome = std::move(handler);
        handOff = std::move(h);
        co_return;
    }
};

InboundProxyRequest handOnConnect(std::string host, std::uint16_t port) {
    InboundProxyRequest request;
    request.kind = InboundProxyRequest::Kind::httpConnect;
    request.host = std::move(host);
    request.port = port;
    request.upstreamPrefix = Bytes{'h', 'i'};
    return request;
}

TEST(SystemProxyHandOn, HandsOnRelaysOrRefusesByTheTwoDecisions) {
    ProxyProfileDTO profile;
    profile.name = "edge";
    const auto proxy = FlowRoute::proxy(SharedProxyProfile(profile));
    struct Case {
        std::string name;
        FlowDecision first;
        FlowDecision second;
        std::optional<InboundProxyRequest> request;
        std::string outcome;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no rule and a direct default", handOnTestDecision(FlowRoute::direct(), MatchLevel::defaultRule), {}, {},
         "unread",
         "[org.example.app] System proxy 127.0.0.1:8080: handed on to it unread \u2014 no rule is written for this app "
         "and its default is direct"},
        {"proxy default", handOnTestDecision(proxy, MatchLevel::defaultRule),
         handOnTestDecision(proxy, MatchLevel::defaultRule), handOnConnect("www.example.com", 443), "proxy",
         "[org.example.app] System proxy 127.0.0.1:8080: www.example.com:443 \u2192 " + proxy.logLabel() +
             ", by the default"},
        {"second decision falls to direct", handOnTestDecision(proxy, MatchLevel::topLevelBundleID),
         handOnTestDecision(FlowRoute::direct(), MatchLevel::filterMissFallback), handOnConnect("www.example.com", 443),
         "hand-on",
         "[org.example.app] System proxy 127.0.0.1:8080: www.example.com:443 handed on to it \u2014 no rule is written "
         "for this app and what it falls to is direct"},
        {"destination on this machine", handOnTestDecision(proxy, MatchLevel::topLevelBundleID),
         handOnTestDecision(proxy, MatchLevel::topLevelBundleID), handOnConnect("localhost", 9000), "hand-on",
         "[org.example.app] System proxy 127.0.0.1:8080: localhost:9000 handed on to it \u2014 a destination the rules "
         "leave alone"},
        {"private destination the route does not reach", handOnTestDecision(proxy, MatchLevel::topLevelBundleID),
         handOnTestDecision(proxy, MatchLevel::topLevelBundleID), handOnConnect("192.168.1.10", 80), "hand-on",
         "[org.example.app] System proxy 127.0.0.1:8080: 192.168.1.10:80 handed on to it \u2014 a destination the "
         "rules leave alone"},
        {"blocked app", handOnTestDecision(FlowRoute::block(), MatchLevel::topLevelBundleID),
         handOnTestDecision(FlowRoute::block(), MatchLevel::topLevelBundleID), handOnConnect("2001:db8::1", 443),
         "blocked",
         "[org.example.app] System proxy 127.0.0.1:8080: [2001:db8::1]:443 \u2192 block, by the app's rule"},
        {"handshake never completed", handOnTestDecision(proxy, MatchLevel::topLevelBundleID), {}, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture capture("flow=info");
        HandOnWorld world;
        world.first = c.first;
        world.second = c.second;
        world.request = c.request;
        auto handOn = world.make();
        TestFlowDriver driver;
        TestFlowOptions options;
        options.remoteEndpoint = {"127.0.0.1", "8080"};
        auto tcp = driver.tcp(options);
        blockOn(handOn.run(tcp.flow));
        EXPECT_EQ(world.outcome, c.outcome);
        EXPECT_EQ(capture.texts(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        if (c.outcome == "blocked") {
            EXPECT_EQ(world.blockedRows, std::vector<std::string>{"2001:db8::1:443"});
        }
        if (c.outcome == "proxy") {
            ASSERT_EQ(world.asked.size(), 2u);
            EXPECT_FALSE(world.asked[0].readsEndpoint);
            EXPECT_EQ(world.asked[1].statedHost, "www.example.com");
            EXPECT_EQ(world.asked[1].statedPort, 443);
            ASSERT_TRUE(world.handOff);
            EXPECT_EQ(world.handOff->inbound, c.request);
            EXPECT_EQ(world.handOff->probe.prefixBytes, c.request->upstreamPrefix);
            EXPECT_TRUE(world.handOff->probe.flowAlreadyOpen);
            EXPECT_EQ(world.handOff->route->decidedAt, 3u);
            EXPECT_EQ(world.handOff->trafficHost, "www.example.com");
        }
    }
}

TEST(SystemProxyHandOn, ARunningRelayKeepsTheFlowAlone) {
    // Once the hand-on, the hand-on unread or the route's handler answered its run, nothing of the
    // decisions or the handshake may stay behind for as long as that run waits.
    ProxyProfileDTO profile;
    const auto proxy = FlowRoute::proxy(SharedProxyProfile(profile));
    struct Case {
        std::string name;
        FlowDecision first;
        FlowDecision second;
    };
    const std::vector<Case> cases = {
        {"unread", handOnTestDecision(FlowRoute::direct(), MatchLevel::defaultRule), {}},
        {"hand-on", handOnTestDecision(proxy, MatchLevel::topLevelBundleID),
         handOnTestDecision(FlowRoute::direct(), MatchLevel::filterMissFallback)},
        {"proxy", handOnTestDecision(proxy, MatchLevel::defaultRule), handOnTestDecision(proxy, MatchLevel::defaultRule)},
        {"direct", handOnTestDecision(FlowRoute::direct(), MatchLevel::topLevelBundleID),
         handOnTestDecision(FlowRoute::direct(), MatchLevel::topLevelBundleID)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::steady_timer hold(io, asio::steady_timer::time_point::max());
        bool waiting = false, ended = false;
        std::string ran;
        const auto keep = [&](std::string name, SystemProxyHandOn::TCPFlow kept) -> asio::awaitable<void> {
            ran = std::move(name);
            waiting = true;
            try {
                co_await hold.async_wait(asio::use_awaitable);
            } catch (const std::system_error&) {
            }
            kept.reset();
            ended = true;
        };
        HandOnWorld world;
        world.first = c.first;
        world.second = c.second;
        world.request = handOnConnect("www.example.com", 443);
        world.request->upstreamPrefix = Bytes(4096, 'x');
        world.reach = PrivateNetworkReach::routeAll();
        world.bypassPrivate = false;
        world.keepFlow = keep;
        SystemProxyHandOn running = world.make();

        TestFlowDriver driver;
        TestFlowOptions options;
        options.remoteEndpoint = {"127.0.0.1", "8080"};
        auto tcp = driver.tcp(options);
        const std::weak_ptr<platform::provider::AppProxyTCPFlow> flow = tcp.flow;
        asio::co_spawn(io, running.run(std::move(tcp.flow)), asio::detached);
        io.poll();
        ASSERT_TRUE(waiting);
        EXPECT_EQ(ran, c.name);
        EXPECT_EQ(flow.use_count(), 1) << "something besides the relay's run keeps the flow";

        hold.cancel();
        io.poll();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(flow.expired());
    }
}

TEST(SystemProxyHandOn, FakeAddressInTheHandshakeIsDecidedByItsName) {
    HandOnWorld world;
    ProxyProfileDTO profile;
    const auto proxy = FlowRoute::proxy(SharedProxyProfile(profile));
    world.first = handOnTestDecision(proxy, MatchLevel::topLevelBundleID);
    world.second = world.first;
    const auto address =
        world.fakeIPs.allocate("named.example", {}, std::nullopt, Date::fromTimeIntervalSince1970(1'800'000'000))->text();
    world.request = handOnConnect(address, 443);
    auto handOn = world.make();
    TestFlowDriver driver;
    TestFlowOptions options;
    options.remoteEndpoint = {"127.0.0.1", "8080"};
    auto tcp = driver.tcp(options);
    blockOn(handOn.run(tcp.flow));
    ASSERT_EQ(world.asked.size(), 2u);
    EXPECT_EQ(world.asked[1].statedHost, "named.example");
    EXPECT_EQ(world.handOff->inbound->host, "named.example");
}

TEST(SystemProxyHandOn, EndpointWithoutA16BitPortIsAbortedUndecided) {
    for (const std::string port : {"http", "65536", "-1"}) {
        SCOPED_TRACE(port);
        HandOnWorld world;
        auto handOn = world.make();
        TestFlowDriver driver;
        TestFlowOptions options;
        options.remoteEndpoint = {"127.0.0.1", port};
        auto tcp = driver.tcp(options);
        blockOn(handOn.run(tcp.flow));
        EXPECT_TRUE(world.asked.empty());
        ASSERT_TRUE(tcp.flow->readCloseRecord().error);
        EXPECT_EQ(tcp.flow->readCloseRecord().error->code(), ECONNABORTED);
        ASSERT_TRUE(tcp.flow->writeCloseRecord().error);
        EXPECT_EQ(tcp.flow->writeCloseRecord().error->code(), ECONNABORTED);
    }
}

} // namespace
} // namespace muvelo
