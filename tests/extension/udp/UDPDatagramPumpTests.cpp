// The datagram pump of a proxied UDP flow, inside a real flow session: where each datagram goes (the
// device's own DNS answers, the remote DNS server through the relay, fake addresses sent under their
// names, private destinations straight out), how replies come back, what the rule's filter drops,
// how relays that fail, close or stay silent end the flow and mark the proxy, and the per-flow limits
// on relays and on datagrams waiting for one.

#include "tests/extension/udp/UDPDatagramPumpTestSupport.h"

#include "extension/connector/ProxyConnector.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/testing/ManualClock.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/Bytes.h"
#include "tests/support/DNSQueries.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <algorithm>
#include <future>

#include <cerrno>

namespace muvelo {
namespace {

using namespace pumptest;
using testsupport::dnsQuery;
using testsupport::eventually;
using Datagram = pp::testing::TestUDPAppSide::Datagram;

Bytes answered(Bytes query) {
    query[2] |= 0x80;
    return query;
}

struct PumpTest : ::testing::Test, PumpWorld {};

// One flow whose datagrams take every way the pump knows, in the order the app sends them. The relay
// is built once and shared by all destinations; each reply reaches the app as coming from the address
// the app sent to.
TEST_F(PumpTest, EachDatagramGoesItsWayAndRepliesComeBackFromWhereTheAppSent) {
    transporttest::UDPEcho echo;
    const std::string fake = allocator.allocate("game.example", {app}, std::nullopt, Date::now())->text();
    udpHealth.markUnhealthy(proxy.id, "Edge", UDPFailureKind::silentRelay, Date::now());
    start();

    struct Step {
        const char* name;
        Bytes payload;
        pp::HostEndpoint to;
        std::optional<RelayedDatagram> relayed;  // what the relay is asked to carry; none: nothing
        std::optional<RelayedDatagram> reply;    // what the relay answers with
        pp::HostEndpoint replySource;            // where the app sees the answer come from
    };
    const Bytes stun1 = dnsQuery(0x1111, "stun.example.com", 1);
    const Bytes stun2 = dnsQuery(0x2222, "stun.example.com", 1);
    const Bytes game = testsupport::ascii("move");
    const Bytes plain = testsupport::ascii("hello");
    const std::vector<Step> steps = {
        // Answered on the device: a fake address, from the server the app asked.
        {"A question for a public name", dnsQuery(0xBEEF, "origin.example.com", 1), {"192.0.2.53", "53"}, {}, {},
         {"192.0.2.53", "53"}},
        // Redirected to the remote DNS server through the relay; each answer returns from the server
        // its own query went to, not from the first server asked.
        {"a STUN name to one server", stun1, {"192.0.2.53", "53"}, RelayedDatagram{stun1, "9.9.9.9", 53},
         RelayedDatagram{answered(stun1), "9.9.9.9", 53}, {"192.0.2.53", "53"}},
        {"a STUN name to another server", stun2, {"192.0.2.54", "53"}, RelayedDatagram{stun2, "9.9.9.9", 53},
         RelayedDatagram{answered(stun2), "9.9.9.9", 53}, {"192.0.2.54", "53"}},
        {"a public address", plain, {"203.0.113.7", "4000"}, RelayedDatagram{plain, "203.0.113.7", 4000},
         RelayedDatagram{plain, "203.0.113.7", 4000}, {"203.0.113.7", "4000"}},
        // Sent under its name; the reply from the name comes back from the fake address.
        {"a fake address", game, {fake, "5000"}, RelayedDatagram{game, "game.example", 5000},
         RelayedDatagram{game, "game.example", 5000}, {fake, "5000"}},
        // Loopback never goes through the proxy.
        {"loopback", plain, {"127.0.0.1", std::to_string(echo.port())}, {}, {}, {"127.0.0.1", std::to_string(echo.port())}},
    };
    std::size_t relayed = 0;
    std::size_t received = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        udp.app->send(step.payload, step.to);
        if (step.relayed) {
            ASSERT_TRUE(peer.waitForReceived(++relayed));
            EXPECT_EQ(peer.received().back(), *step.relayed);
            peer.reply(step.reply->host, step.reply->port, step.reply->payload);
        }
        ASSERT_TRUE(udp.app->waitForReceived(++received, std::chrono::seconds(60)));
        const Datagram got = udp.app->received().back();
        EXPECT_EQ(got.endpoint, step.replySource);
        if (step.reply) {
            EXPECT_EQ(got.data, step.reply->payload);
        }
    }
    EXPECT_EQ(peer.received().size(), relayed);
    EXPECT_EQ(relays.builds(), 1);

    // The first datagram's row: answered on the device, with the question and its fake address.
    const auto logged = rowsLogged(1);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].action, ConnectionLogDTO::ConnectionAction::answeredLocally);
    EXPECT_EQ(logged[0].destination, "192.0.2.53:53");
    EXPECT_EQ(logged[0].proxyName, std::nullopt);
    ASSERT_TRUE(logged[0].dnsLookup);
    EXPECT_EQ(logged[0].dnsLookup->name, "origin.example.com");
    EXPECT_EQ(logged[0].dnsLookup->type, "A");
    EXPECT_EQ(logged[0].matchLevel, "Level 0");

    // The relay's first answer cleared the proxy's mark.
    const auto recorded = eventsUntil("UDP Relay Health Mark Cleared");
    EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(),
                            [](const auto& e) { return e.title == "UDP Relay Health Mark Cleared"; }));
    EXPECT_FALSE(udpHealth.isUnhealthy(proxy.id, Date::now()));
    EXPECT_EQ(linesWith("\U0001F310 DNS redirected: 192.0.2.53:53 \u2192 9.9.9.9:53"), 1u);
    EXPECT_EQ(linesWith("\U0001F3AD Fake-IP UDP: " + fake + " \u2192 game.example (domain sent upstream)"), 1u);
    EXPECT_FALSE(pump->isIdle());
}

// A window the session hands over at once, to several destinations through one built relay, reaches
// the relay whole and in the order the app wrote it, each datagram under its own destination.
TEST_F(PumpTest, AWindowReachesTheRelayWholeAndInOrder) {
    const std::string fake = allocator.allocate("game.example", {app}, std::nullopt, Date::now())->text();
    start();
    pump->carryDatagrams({testsupport::ascii("first")}, {{"203.0.113.7", "4000"}});
    ASSERT_TRUE(peer.waitForReceived(1));
    const Bytes stun = dnsQuery(0x3333, "stun.example.com", 1);
    std::vector<Bytes> window;
    std::vector<pp::HostEndpoint> to;
    std::vector<RelayedDatagram> expected{{testsupport::ascii("first"), "203.0.113.7", 4000}};
    for (int i = 0; i < 4; ++i) {
        const Bytes n = testsupport::ascii("n" + std::to_string(i));
        window.push_back(n);
        to.push_back({"203.0.113.7", "4000"});
        expected.push_back({n, "203.0.113.7", 4000});
        window.push_back(n);
        to.push_back({fake, "5000"});
        expected.push_back({n, "game.example", 5000});
    }
    window.push_back(stun);
    to.push_back({"192.0.2.53", "53"});
    expected.push_back({stun, "9.9.9.9", 53});
    pump->carryDatagrams(std::move(window), std::move(to));
    ASSERT_TRUE(peer.waitForReceived(expected.size()));
    EXPECT_EQ(peer.received(), expected);
    EXPECT_EQ(relays.builds(), 1);
}

// A miss of the rule's Target Hosts filter goes the rule's default way; DNS is never filtered.
TEST(PumpFilter, AMissGoesTheDefaultRouteOfTheRule) {
    using DefaultRoute = FilteredProxyUDPRoutePolicy::DefaultRoute;
    struct Case {
        const char* name;
        DefaultRoute defaultRoute;
        bool ownProxy;  // `through` names the pump's own proxy
        std::string line;
        ConnectionLogDTO::ConnectionAction action;
    };
    const std::vector<Case> cases = {
        {"block", DefaultRoute::block(), false, "UDP blocked \u2192 203.0.113.9:7 (filter-miss, default=block)",
         ConnectionLogDTO::ConnectionAction::block},
        {"another proxy", DefaultRoute::through(UUID::random()), false,
         "UDP dropped \u2192 203.0.113.9:7 (filter-miss falls to different proxy", ConnectionLogDTO::ConnectionAction::block},
        {"this proxy", DefaultRoute::block(), true, "UDP \u2192 203.0.113.9:7", ConnectionLogDTO::ConnectionAction::proxy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PumpWorld world;
        RuleStore::UDPFilterContext context;
        context.pumpProxyID = world.proxy.id;
        context.filter = *AlwaysRealIPDomains::compile("allowed.example");
        context.defaultRoute = c.ownProxy ? DefaultRoute::through(world.proxy.id) : c.defaultRoute;
        world.filter = context;
        world.start();
        world.udp.app->send(testsupport::ascii("x"), {"203.0.113.9", "7"});
        world.udp.app->send(dnsQuery(0x3333, "stun.example.com", 1), {"203.0.113.9", "53"});
        ASSERT_TRUE(world.waitForLine(c.line));
        // The DNS datagram is carried whatever the filter says.
        ASSERT_TRUE(world.peer.waitForReceived(c.ownProxy ? 2 : 1)) << world.transcript();
        // Through this proxy both go, in either order: the two may leave on different tasks.
        const auto received = world.peer.received();
        EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const auto& d) { return d.port == 53; }));
        const auto logged = world.rowsLogged(1);
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged[0].action, c.action);
        EXPECT_EQ(logged[0].matchLevel, "Filter Miss");
    }
}

// A fake address that names nothing, or that was handed to another app, is not carried: the flow
// ends so that the app resolves again, and its row says why.
TEST(PumpFakeAddresses, AFakeAddressTheFlowDoesNotOwnEndsTheFlow) {
    struct Case {
        const char* name;
        std::optional<std::string> holder;  // none: the address names nothing
        std::string line;
        ConnectionLogDTO::FailureReason reason;
    };
    const std::vector<Case> cases = {
        {"unmapped", std::nullopt, "Unmapped fake IP ", ConnectionLogDTO::FailureReason::danglingFakeIP},
        {"another app's", std::string("com.other.app"), " was never handed to this app",
         ConnectionLogDTO::FailureReason::fakeIPNotHeld},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PumpWorld world;
        std::string fake = "198.19.200.1";
        if (c.holder) fake = world.allocator.allocate("other.example", {*c.holder}, std::nullopt, Date::now())->text();
        world.start();
        world.udp.app->send(testsupport::ascii("x"), {fake, "443"});
        ASSERT_TRUE(world.udp.app->waitForWriteClosed(std::chrono::seconds(60)));
        EXPECT_EQ(world.udp.app->writeClosing().error, std::nullopt);
        EXPECT_EQ(world.linesWith(c.line), 1u);
        EXPECT_TRUE(world.peer.received().empty());
        // The failure takes the place of the first datagram's row.
        const auto logged = world.rowsLogged(2);
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_EQ(logged[1].id, logged[0].id);
        EXPECT_EQ(logged[1].action, ConnectionLogDTO::ConnectionAction::failed);
        EXPECT_EQ(logged[1].failureReason, c.reason);
        EXPECT_EQ(logged[1].destination, fake + ":443");
    }
}

// A relay that cannot be built, or that ends before it answered anything, ends the flow.
TEST(PumpRelayFailures, AFirstRelayThatFailsEndsTheFlow) {
    struct Case {
        const char* name;
        ScriptedRelays::Step step;
        ProxyFailureBehavior behaviour;
        std::optional<int> closingError;  // the POSIX error the app's flow is closed with
        std::string line;
        std::string eventTitle;
        std::string eventDetails;
        // What the group tester hears of it: an ignored weight and a relay that did answer, nothing.
        std::optional<ProxyFailureWeight> reported;
    };
    auto stream = std::make_shared<net::testing::FakeConnection>();
    // A session the server ends before the pump watches it (an AnyTLS server that refused the
    // password), and one that ends once the first datagram went (a 405 to CONNECT-UDP).
    auto endedAtOnce = std::make_shared<ScriptedSession>();
    endedAtOnce->endWith(std::make_exception_ptr(AnyTLSError::sessionClosed("the server closed the connection")));
    auto endedLater = std::make_shared<ScriptedSession>();
    const std::vector<Case> cases = {
        {"the association is refused",
         {ScriptedRelays::Step::Kind::fail, std::make_exception_ptr(SOCKS5Error::udpAssociateFailed(SOCKS5Reply(7))), nullptr},
         ProxyFailureBehavior::block, ECONNREFUSED, "UDP proxy connection failed: ", "UDP Proxy Failed", "",
         ProxyFailureWeight::soft},
        {"no client for the kind, on a route that would fall back",
         {ScriptedRelays::Step::Kind::fail, std::make_exception_ptr(ProxyConnectorError::kindUnavailable(ProxyType::trojan)), nullptr},
         ProxyFailureBehavior::direct, ECONNREFUSED, "UDP proxy failed, closing flow (direct fallback not supported for UDP)",
         "UDP Proxy Failed",
         "This build cannot open Trojan proxies (UDP cannot fall back to a direct connection; the flow was closed)",
         std::nullopt},
        {"the proxy cannot be reached",
         {ScriptedRelays::Step::Kind::fail, std::make_exception_ptr(SOCKS5Error::controlConnectionFailed("refused")), nullptr},
         ProxyFailureBehavior::block, ECONNREFUSED, "UDP proxy connection failed: ", "UDP Proxy Failed", "",
         ProxyFailureWeight::hard},
        {"a stream relay closed by the proxy", {ScriptedRelays::Step::Kind::stream, nullptr, stream},
         ProxyFailureBehavior::block, std::nullopt, "UDP relay closed by the proxy, stopping pump", "", "", std::nullopt},
        {"a session relay ended as it was watched", {ScriptedRelays::Step::Kind::session, nullptr, nullptr, endedAtOnce},
         ProxyFailureBehavior::block, std::nullopt, "UDP relay connection failed: ", "UDP Session Error", "", std::nullopt},
        {"a session relay ended after its first datagram",
         {ScriptedRelays::Step::Kind::session, nullptr, nullptr, endedLater}, ProxyFailureBehavior::block, std::nullopt,
         "UDP relay connection failed: ", "UDP Session Error", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PumpWorld world;
        world.failureBehavior = c.behaviour;
        world.relays.then(c.step);
        world.start();
        world.udp.app->send(testsupport::ascii("x"), {"203.0.113.7", "4000"});
        if (c.step.connection) {
            ASSERT_TRUE(eventually([&] { return !c.step.connection->sentBytes().empty(); }));
            c.step.connection->deliverEndOfStream();
        }
        if (c.step.session == endedLater) {
            ASSERT_TRUE(eventually([&] { return endedLater->sentCount() == 1; }));
            endedLater->endWith(std::make_exception_ptr(HTTP2Error::connectUDPUnsupported()));
        }
        ASSERT_TRUE(world.udp.app->waitForWriteClosed(std::chrono::seconds(60))) << world.transcript();
        EXPECT_EQ(world.udp.app->writeClosing().posixCode(), c.closingError);
        EXPECT_TRUE(world.waitForLine(c.line));
        if (!c.eventTitle.empty()) {
            const auto recorded = world.eventsUntil(c.eventTitle);
            auto it = std::find_if(recorded.begin(), recorded.end(), [&](const auto& e) { return e.title == c.eventTitle; });
            ASSERT_NE(it, recorded.end());
            if (!c.eventDetails.empty()) {
                EXPECT_EQ(it->details, c.eventDetails);
            }
        }
        const auto reported = world.reportedGroupFailures();
        if (c.reported) {
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0].first, world.proxy.id);
            EXPECT_EQ(reported[0].second, *c.reported);
        } else {
            EXPECT_TRUE(reported.empty());
        }
        if (c.step.session) {
            // The builder hears of the end (to mark a server without UDP); a relay that had ended as it
            // was watched is neither announced nor written to, and nothing is written after the stop.
            EXPECT_TRUE(eventually([&] { return world.relays.unansweredEnds().size() == 1; }));
            EXPECT_EQ(world.linesWith("UDP relay ready via"), c.step.session == endedAtOnce ? 0u : 1u);
            EXPECT_EQ(world.linesWith("Encapsulate error"), 0u) << world.transcript();
        }
        if (c.step.kind == ScriptedRelays::Step::Kind::stream) {
            // A stream relay that ended before forwarding anything marks the proxy, once.
            EXPECT_TRUE(world.udpHealth.isUnhealthy(world.proxy.id, Date::now()));
            EXPECT_EQ(world.linesWith("UDP relay ended before it forwarded anything"), 1u);
        }
    }
}

// The flow counts as a live session from the pump's start to its stop, and the count is gone when the
// flow's end returns; after it nothing the pump started is left running (a relay still being built
// included), so the world's stats, loggers and relays may go.
// A relay that sends what cannot be decoded: each such datagram is dropped and the flow goes on; the
// proxy's error is told once per window of the throttle, not once per datagram.
TEST_F(PumpTest, UndecodableRelayDatagramsAreDroppedAndToldOncePerWindow) {
    start();
    udp.app->send(testsupport::ascii("hello"), {"203.0.113.7", "4000"});
    ASSERT_TRUE(peer.waitForReceived(1));
    const Bytes garbage{0, 0, 0, 9, 1, 2, 3};  // no such address type
    // A fragment of a larger datagram from 203.0.113.7:4000: never handed to the app as if whole.
    const Bytes fragment{0, 0, 1, 0x01, 203, 0, 113, 7, 0x0F, 0xA0, 'x'};
    std::vector<ExtensionEventDTO> recorded;
    auto decapsulationEvents = [&] {
        auto batch = platform::runtime::testsupport::blockOn(
            events.drainEvents([](const std::vector<ExtensionEventDTO>& logs) { return logs; }));
        recorded.insert(recorded.end(), batch.begin(), batch.end());
        return std::count_if(recorded.begin(), recorded.end(),
                             [](const auto& e) { return e.title == "UDP Decapsulation Error"; });
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 20; ++i) peer.replyRaw(garbage);
        peer.replyRaw(fragment);
        peer.reply("203.0.113.7", 4000, testsupport::ascii("fine"));
        ASSERT_TRUE(udp.app->waitForReceived(static_cast<std::size_t>(round), std::chrono::seconds(60)));
        EXPECT_EQ(udp.app->received().size(), static_cast<std::size_t>(round));
        EXPECT_EQ(udp.app->received().back().data, testsupport::ascii("fine"));
        EXPECT_EQ(pump->droppedUndecodable(), static_cast<std::size_t>(21 * round));
        EXPECT_EQ(linesWith("Decapsulate error"), static_cast<std::size_t>(round)) << transcript();
        EXPECT_TRUE(eventually([&] { return decapsulationEvents() == round; }));
        manual.advance(LogThrottle::interval + platform::runtime::Seconds(1));
    }
}

TEST_F(PumpTest, CountsItsSessionUntilItStopsAndLeavesNoWorkBehind) {
    const auto active = [this] { return platform::runtime::testsupport::blockOn(stats.activeConnections()); };
    relays.then({ScriptedRelays::Step::Kind::neverReady, nullptr, nullptr});
    start();
    ASSERT_TRUE(eventually([&] { return active() == 1; }));
    udp.app->send(testsupport::ascii("x"), {"203.0.113.9", "9000"});
    ASSERT_TRUE(eventually([&] { return relays.builds() == 1; }));
    session->end(FlowCloseReason::finished(), "test over");
    EXPECT_EQ(active(), 0);
    EXPECT_TRUE(pump->join(std::chrono::minutes(2)));
    EXPECT_EQ(relays.abandoned(), 1);
}

// A relay that takes datagram after datagram and returns none: ten over more than three seconds
// mark the proxy silent and end the flow.
TEST_F(PumpTest, ARelayThatNeverAnswersIsJudgedSilent) {
    clock = &manual;
    start();
    for (int i = 1; i <= 10; ++i) {
        if (i > 1) manual.advance(std::chrono::milliseconds(400));
        udp.app->send(testsupport::ascii("ping"), {"203.0.113.7", "4000"});
        ASSERT_TRUE(peer.waitForReceived(static_cast<std::size_t>(i)));
    }
    ASSERT_TRUE(udp.app->waitForWriteClosed(std::chrono::seconds(60)));
    EXPECT_EQ(linesWith("Relay took 10 datagrams over 3.6s and returned none \u2014 marking proxy \"Edge\" UDP-unhealthy "
                        "for 60s"),
              1u);
    EXPECT_TRUE(udpHealth.isUnhealthy(proxy.id, manual.wallNow()));
    const auto recorded = eventsUntil("UDP Relay Marked Unhealthy");
    EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(), [](const auto& e) {
        return e.title == "UDP Relay Marked Unhealthy" && e.details &&
               e.details->find("the relay returned none of 10 eligible datagrams over 3.6 seconds") != std::string::npos;
    }));
}

// DNS handed to a relay that returns nothing for five seconds: the proxy is marked silent and the flow
// ends, so that the app's next DNS flow is planned while the mark lasts.
TEST_F(PumpTest, DNSThatARelayNeverAnswersMarksTheProxy) {
    clock = &manual;
    start();
    udp.app->send(dnsQuery(0x5151, "stun.example.com", 1), {"192.0.2.53", "53"});
    ASSERT_TRUE(peer.waitForReceived(1));
    manual.advance(std::chrono::milliseconds(4900));
    EXPECT_FALSE(udp.app->writeClosing().closed);
    // The watchdog is armed once the query has left for the relay, which a loaded machine may finish
    // only after the first step: step on (never past the idle timeout) until the flow ends.
    std::chrono::milliseconds stepped{0};
    ASSERT_TRUE(testsupport::eventually([&] {
        if (stepped < std::chrono::seconds(10)) {
            manual.advance(std::chrono::milliseconds(100));
            stepped += std::chrono::milliseconds(100);
        }
        return udp.app->writeClosing().closed;
    })) << transcript();
    EXPECT_EQ(linesWith("UDP relay returned no DNS response in 5.0s \u2014 marking proxy UDP-unhealthy; DNS will fall "
                        "back to DNS-over-TCP"),
              1u);
    EXPECT_TRUE(udpHealth.isUnhealthy(proxy.id, manual.wallNow()));
}

// While the proxy's IPv6 is unhealthy, an AAAA question the relay would carry is answered on the
// device with no answers, each under its own ID and with its question echoed, and is not relayed;
// with DNS redirection off as well as for a name that gets no fake address.
TEST(PumpAAAAFilter, AnAAAAQuestionIsAnsweredEmptyWhileTheProxysIPv6IsUnhealthy) {
    struct Case {
        const char* name;
        DNSRedirectMode redirect;
    };
    const std::string question = "04 7374756e 07 6578616d706c65 03 636f6d 00 001c 0001";  // stun.example.com AAAA IN
    for (const Case& c : {Case{"redirection on, a name without a fake address", DNSRedirectMode::proxyAppsOnly},
                          Case{"redirection off", DNSRedirectMode::off}}) {
        SCOPED_TRACE(c.name);
        PumpWorld world;
        for (int i = 0; i < ProxyIPv6HealthTracker::failureThreshold; ++i)
            world.ipv6.recordFailure(world.proxy.id, "Edge", Date::now());
        world.settings.dnsRedirectMode = c.redirect;
        world.start();
        const pp::HostEndpoint resolver{"192.0.2.53", "53"};
        for (std::uint16_t id : {0x6161, 0x6162}) world.udp.app->send(dnsQuery(id, "stun.example.com", 28), resolver);
        // Sent after them and carried by the relay: once it is there, the questions were decided.
        const Bytes after = testsupport::ascii("after");
        world.udp.app->send(after, {"203.0.113.7", "4000"});
        ASSERT_TRUE(world.peer.waitForReceived(1));
        ASSERT_TRUE(world.udp.app->waitForReceived(2, std::chrono::seconds(60)));
        EXPECT_EQ(world.peer.received(), (std::vector<RelayedDatagram>{{after, "203.0.113.7", 4000}}));
        const auto received = world.udp.app->received();
        ASSERT_EQ(received.size(), 2u);
        for (std::size_t i = 0; i < received.size(); ++i) {
            const std::string id = i == 0 ? "6161" : "6162";
            EXPECT_EQ(received[i].endpoint, resolver);
            EXPECT_EQ(testsupport::toHex(received[i].data),
                      testsupport::toHex(testsupport::hex(id + " 8180 0001 0000 0000 0000" + question)));
        }
        EXPECT_EQ(world.linesWith("AAAA filtered (proxy IPv6-unhealthy): answering NODATA locally"), 1u);
    }
}

// At most 32 relays per flow and 64 datagrams waiting for one; what goes over is counted and dropped,
// with one line each. A quiet flow lets its relays go, builds included.
TEST_F(PumpTest, RelaysAndWaitingDatagramsAreBoundedPerFlow) {
    clock = &manual;
    proxy.type = ProxyType::vmess;  // one relay per destination
    for (int i = 0; i < 40; ++i) relays.then({ScriptedRelays::Step::Kind::neverReady, nullptr, nullptr});
    start();
    for (int i = 1; i <= 34; ++i) udp.app->send(testsupport::ascii("x"), {"203.0.113." + std::to_string(i), "9000"});
    ASSERT_TRUE(eventually([&] { return pump->droppedOverRelayLimit() == 2; }));
    // Builds start on tasks of their own.
    EXPECT_TRUE(eventually([&] { return relays.builds() == 32; })) << relays.builds();
    // Each line is written after the count it goes with.
    ASSERT_TRUE(waitForLine("This flow has 32 VMess UDP relays, one per destination"));
    EXPECT_EQ(linesWith("This flow has 32 VMess UDP relays, one per destination"), 1u);
    for (int i = 0; i < 64; ++i) udp.app->send(testsupport::ascii("y"), {"203.0.113.1", "9000"});
    ASSERT_TRUE(eventually([&] { return pump->droppedOverPendingLimit() == 1; }));
    ASSERT_TRUE(waitForLine("Pending queue full (64) while establishing the UDP relay"));
    EXPECT_EQ(linesWith("Pending queue full (64) while establishing the UDP relay"), 1u);
    EXPECT_FALSE(pump->isIdle());

    manual.advance(std::chrono::seconds(60));  // the settings' UDP idle timeout
    ASSERT_TRUE(waitForLine("UDP flow quiet for 60 s; 32 relay(s) let go of; the flow stays open"));
    EXPECT_TRUE(eventually([&] { return relays.abandoned() == 32; }));
    EXPECT_TRUE(pump->isIdle());
    EXPECT_FALSE(udp.app->writeClosing().closed);
}

// The flow lets its relays go once it was quiet for the idle timeout (60 s): the app's own datagram
// and the relay's reply each count as activity alone, the two directions apart. The idle look is the
// only wake on the clock, so after each step it is due when the flow would have been quiet that long.
TEST_F(PumpTest, TheAppsDatagramsAndTheRelaysRepliesEachKeepTheFlowsRelays) {
    clock = &manual;
    start();
    const pp::HostEndpoint to{"203.0.113.7", "4000"};
    udp.app->send(testsupport::ascii("first"), to);
    ASSERT_TRUE(peer.waitForReceived(1));
    struct Step {
        const char* name;
        int advance;       // seconds
        int quietIn;       // seconds until the flow has been quiet for 60
        bool sendsThen;    // a datagram of the app's after the step
        bool answersThen;  // a reply through the relay after the step
    };
    const Step steps[] = {
        {"40 s after the first datagram", 40, 20, true, false},
        {"50 s after the app's second datagram", 50, 10, false, true},
        {"45 s after the reply", 45, 15, false, false},
    };
    std::size_t sent = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        manual.advance(std::chrono::seconds(step.advance));
        ASSERT_TRUE(eventually([&] { return manual.timeUntilNextWake() == std::chrono::seconds(step.quietIn); }))
            << transcript();
        if (step.sendsThen) {
            udp.app->send(testsupport::ascii("again"), to);
            ASSERT_TRUE(peer.waitForReceived(++sent));
        }
        if (step.answersThen) {
            peer.reply("203.0.113.7", 4000, testsupport::ascii("answer"));
            ASSERT_TRUE(udp.app->waitForReceived(1, std::chrono::seconds(60)));
        }
    }
    EXPECT_EQ(linesWith("UDP flow quiet for"), 0u);
    manual.advance(std::chrono::seconds(15));
    ASSERT_TRUE(waitForLine("UDP flow quiet for 60 s; 1 relay(s) let go of")) << transcript();
    EXPECT_EQ(relays.builds(), 1);
}

// The pump runs on its session's queue, which every carrier of the flow is handed.
TEST_F(PumpTest, RunsOnItsSessionsQueue) {
    start();
    EXPECT_TRUE(session->queue().syncOrInline([&] { return pump->queue().isCurrent(); }));
}

// A stop from another event loop's thread, which must not wait on the pump's loop, ends the running at
// once and the relays on the pump's queue; a join after it waits for that teardown. The idle check
// there answers at once, as the queue last left the relays.
TEST_F(PumpTest, AStopFromAnotherLoopTearsDownOnThePumpsQueue) {
    namespace rt = platform::runtime;
    start();
    udp.app->send(testsupport::ascii("x"), {"203.0.113.9", "9000"});
    // Built: no task of the pump's runs on, so only the stop itself holds a join.
    ASSERT_TRUE(waitForLine("UDP relay ready via")) << transcript();
    const auto pumpLoop = rt::EventLoop::loopOf(pump->queue().executor());
    ASSERT_TRUE(pumpLoop);
    asio::any_io_executor other = rt::EventLoop::next();
    for (std::size_t i = 0; i < rt::EventLoop::count() && other == *pumpLoop; ++i) other = rt::EventLoop::next();
    ASSERT_NE(other, *pumpLoop);

    // The pump's loop is held busy until the stop was made elsewhere.
    std::promise<void> holding;
    std::promise<void> release;
    asio::post(*pumpLoop, [&] {
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    std::promise<std::pair<bool, bool>> seen;
    asio::post(other, [&] {
        const bool idleBefore = pump->isIdle();
        pump->stop("moved away");
        seen.set_value({idleBefore, pump->isIdle()});
    });
    const auto [idleBefore, idleAfter] = seen.get_future().get();
    EXPECT_FALSE(idleBefore) << "a relay is ready";
    EXPECT_FALSE(idleAfter) << "the teardown has not run";
    EXPECT_FALSE(pump->join(std::chrono::milliseconds(200))) << "the teardown waits for the pump's queue";
    EXPECT_EQ(linesWith("UDP datagram pump stopped"), 0u);
    release.set_value();

    ASSERT_TRUE(pump->join(std::chrono::minutes(2)));
    EXPECT_EQ(linesWith("UDP datagram pump stopped (moved away)"), 1u) << transcript();
    // The stop was the pump's one: the session's end later finds it stopped.
    session->end(FlowCloseReason::finished(), "test over");
    EXPECT_EQ(linesWith("UDP datagram pump stopped"), 1u);
}

} // namespace
} // namespace muvelo
