// What relayed TCP flows leave behind in the traffic ledger and the proxy health trackers: bytes and
// one connection per flow under the way it really left, delivery samples of proxied flows, the group
// tester's note of a failed connect, and IPv6 marks from the third failure to an IPv6 destination.

#include "extension/tcp/DirectPassThrough.h"
#include "extension/tcp/TCPFlowHandler.h"

#include "extension/connector/ProxyConnectFailure.h"
#include "extension/connector/ProxyConnector.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"
#include "shared/traffic/TrafficLedger.h"
#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/SOCKS5.h"
#include "tests/extension/tcp/LoopbackSink.h"
#include "tests/extension/tcp/RelayTestWorld.h"
#include "tests/support/RuntimeTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;
using platform::runtime::testsupport::blockOn;
namespace net = platform::net;

using RelayAccountingSink = tcptest::LoopbackSink;
using tcptest::dialLoopback;
using tcptest::TCPProxyConnect;
using tcptest::extensionEventMatching;
using tcptest::failingConnect;
using tcptest::flowOptions;
using tcptest::RelayWorld;

// The route is taken by value and moved into the decision, so a caller can pass a temporary. The
// tests look for this bundle identifier again later, as the process of a ledger row and as the
// bundleID of the "Invalid Port" event.
FlowDecision relayAccountingDecision(FlowRoute route) {
    FlowDecision decision;
    decision.route = std::move(route);
    decision.bundleID = "com.example.counted";
    return decision;
}

// Two calls with one id give two separate profiles with equal content. Tests do this for the route
// and the handler, then read health back by that id. The profile says `direct` on failure, so a
// test that wants a failed connect to end the flow passes `block` in the handler's own options.
SharedProxyProfile relayAccountingProxy(const UUID& id) {
    ProxyProfileDTO proxy;
    proxy.id = id;
    proxy.name = "Counted";
    proxy.failureBehavior = ProxyFailureBehavior::direct;
    return SharedProxyProfile(std::move(proxy));
}

// Runs the same exchange over four ways out and checks the single row each one leaves. The two
// direct paths go through handleDirectPassThrough, the other two through TCPFlowHandler. Each case
// ends at a loopback sink with the same answer, so a difference between rows comes from the way
// the flow left and not from its data.
TEST(TCPRelayAccounting, EachRelayBooksItsBytesAndOneConnectionUnderTheWayItLeft) {
    enum class Path { direct, directEntry, proxied, fallback };
    struct Case {
        std::string name;
        Path path;
        TrafficOutcome outcome;
        // Whether the row names an exit. The fallback case starts from a proxy route like the
        // proxied one, yet expects none, because its bytes did not go through that proxy.
        bool hasExit;
    };
    const std::vector<Case> cases{
        {"direct", Path::direct, TrafficOutcome::direct, false},
        {"direct entry", Path::directEntry, TrafficOutcome::directEntry, true},
        {"proxied", Path::proxied, TrafficOutcome::proxied, true},
        {"direct fallback of a failed proxy", Path::fallback, TrafficOutcome::directFallback, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case starts with an empty ledger, which the checks below for
        // exactly one row and one host row depend on.
        RelayWorld world;
        const UUID configuration = UUID::random();
        world.ledger.setConfigurationID(configuration);
        RelayAccountingSink sink("answer!");
        TestFlowDriver driver;
        auto tcp = driver.tcp(flowOptions("127.0.0.1", std::to_string(sink.port())));
        const UUID proxyID = UUID::random();
        DirectEntryDTO entry;
        entry.id = UUID::random();
        entry.name = "Wired";
        entry.outboundInterface.name = "eth-absent";

        // Declared after the world, the sink and the driver, so it is destroyed before them. If a
        // failed ASSERT leaves the test early, the destructor of a future from std::async waits
        // for its task, and the objects the relay uses still exist meanwhile.
        std::future<void> done;
        FlowDecision decision;
        // Goes out ahead of what the app sends and is counted with it: the sink must see "PRE:"
        // directly before "twelve bytes".
        const Bytes prefix{'P', 'R', 'E', ':'};
        if (c.path == Path::direct || c.path == Path::directEntry) {
            decision = relayAccountingDecision(c.path == Path::direct ? FlowRoute::direct() : FlowRoute::directEntry(entry));
            DirectPassThroughRequest request;
            request.flow = tcp.flow;
            request.decision = decision;
            request.traffic = decision.trafficAttribution();
            // Given with capitals and a trailing dot, and expected in the host row as
            // "sink.example", so the name has to be normalised on its way into the ledger.
            request.trafficHost = "Sink.Example.";
            request.prefixBytes = prefix;
            if (c.path == Path::directEntry) request.egress = DirectPassThroughEgress::directEntry(entry, true);
            // The relay needs a thread of its own because this thread plays the app, which sends,
            // finishes and reads while the relay runs. Request and environment are captured by
            // value: `request` is local to this block, which ends before the task does.
            done = std::async(std::launch::async, [request, env = world.directEnvironment()] {
                blockOn(handleDirectPassThrough(request, env));
            });
        } else {
            decision = relayAccountingDecision(FlowRoute::proxy(relayAccountingProxy(proxyID)));
            // Both branches end at the sink. The proxied case dials it through `connect`; in the
            // fallback case `connect` fails, and the handler, told to go direct on failure, dials
            // the flow's own destination, which is the sink's address and port.
            auto connect = c.path == Path::proxied
                               ? dialLoopback(sink.port())
                               : failingConnect(std::make_exception_ptr(ProxyConnectorError::connectionFailed("refused")));
            auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                                   .decision = decision,
                                                   .proxy = relayAccountingProxy(proxyID),
                                                   .failureBehavior = ProxyFailureBehavior::direct,
                                                   .prefixBytes = prefix,
                                                   .traffic = decision.trafficAttribution(),
                                                   .trafficHost = "Sink.Example."},
                                                  world.handlerEnvironment(connect));
            done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
        }
        ASSERT_TRUE(tcp.app->waitForOpen());
        tcp.app->send("twelve bytes");
        tcp.app->finish();
        EXPECT_EQ(sink.received(), "PRE:twelve bytes");
        // Waits until the relay has ended before the ledger is read, so the counts are final. It
        // also rethrows an exception from the relay, which would otherwise be lost with the task.
        done.get();
        EXPECT_EQ(tcp.app->receivedText(), "answer!");

        const auto rows = world.ledger.rows();
        ASSERT_EQ(rows.size(), 1u);
        // Sent is 16: 4 bytes of "PRE:" and 12 of "twelve bytes". Received is 7, the length of
        // "answer!". The connection count stays at 1 in the fallback case too, so the failed proxy
        // attempt is not counted as a second one.
        EXPECT_EQ(rows[0].counts, (TrafficCounts{16, 7, 1}));
        // For the fallback the attribution handed in was made from a proxy route, so the handler
        // has to change the outcome to directFallback once it leaves the proxy.
        EXPECT_EQ(rows[0].attribution.outcome, c.outcome);
        EXPECT_EQ(rows[0].attribution.exitID.has_value(), c.hasExit);
        EXPECT_EQ(rows[0].attribution.process, "com.example.counted");
        EXPECT_EQ(rows[0].attribution.configurationID, configuration);
        const auto hosts = world.ledger.hostRows();
        ASSERT_EQ(hosts.size(), 1u);
        EXPECT_EQ(hosts[0].host, "sink.example");
        // The meter of a flow must be gone when its relay ends; one left here would keep a
        // finished flow counted as live.
        EXPECT_EQ(world.ledger.liveMeterCount(), 0u);
        EXPECT_TRUE(world.ledger.sealArmed());
    }
}

// `request.traffic` is left unset. The byte still has to reach the sink, so relaying does not
// depend on attribution, but the ledger gets no row and its seal stays unarmed, unlike after the
// counted flows above.
TEST(TCPRelayAccounting, AFlowWithoutAttributionIsNotCounted) {
    RelayWorld world;
    RelayAccountingSink sink("x");
    TestFlowDriver driver;
    auto tcp = driver.tcp(flowOptions("127.0.0.1", std::to_string(sink.port())));
    DirectPassThroughRequest request;
    request.flow = tcp.flow;
    request.decision = relayAccountingDecision(FlowRoute::direct());
    auto done = std::async(std::launch::async, [request, env = world.directEnvironment()] {
        blockOn(handleDirectPassThrough(request, env));
    });
    ASSERT_TRUE(tcp.app->waitForOpen());
    tcp.app->send("y");
    tcp.app->finish();
    EXPECT_EQ(sink.received(), "y");
    done.get();
    EXPECT_TRUE(world.ledger.rows().empty());
    EXPECT_FALSE(world.ledger.sealArmed());
}

TEST(TCPRelayAccounting, ProxiedFlowsGiveDeliverySamples) {
    RelayWorld world;
    const UUID proxyID = UUID::random();
    auto decision = relayAccountingDecision(FlowRoute::proxy(relayAccountingProxy(proxyID)));
    // One complete proxied flow per call, with its own sink and driver. World, decision and proxy
    // id are shared between calls, so the samples of both flows add up under one proxy.
    auto relay = [&](std::string reply, std::size_t readLimit) {
        RelayAccountingSink sink(std::move(reply), readLimit);
        TestFlowDriver driver;
        auto tcp = driver.tcp(flowOptions("127.0.0.1", std::to_string(sink.port())));
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = decision,
                                               .proxy = relayAccountingProxy(proxyID),
                                               .failureBehavior = ProxyFailureBehavior::block},
                                              world.handlerEnvironment(dialLoopback(sink.port())));
        auto done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
        EXPECT_TRUE(tcp.app->waitForOpen());
        tcp.app->send("ping");
        sink.received();
        // The app finishes only after its side has seen the close. This order makes the far end
        // close first, which is what the second call below needs in order to count as a close
        // without data; finishing earlier would let the app end the flow itself.
        EXPECT_TRUE(tcp.app->waitForWriteClosed());
        tcp.app->finish();
        done.get();
    };
    relay("pong", 4);  // answered
    relay("", 4);      // accepted, then closed without a byte
    // Two flows that connected, one of them closed without a byte, and no failed connect give {2,
    // 1, 0}. The third number is the one a failed connect raises, as {0, 0, 1} shows in the test
    // of failed connects.
    EXPECT_EQ(world.delivery.health(proxyID, Date::now()), (ProxyDeliveryHealth{2, 1, 0}));
}

TEST(TCPRelayAccounting, BytesTheProxySentWithItsHandshakeAreAnAnswer) {
    RelayWorld world;
    const UUID proxyID = UUID::random();
    auto decision = relayAccountingDecision(FlowRoute::proxy(relayAccountingProxy(proxyID)));
    // The destination's first bytes came with the proxy's handshake; then it takes the request and
    // closes without another byte.
    RelayAccountingSink sink("", 4);
    const std::uint16_t port = sink.port();
    // The callback puts "early" into the connection before the handler gets it. These bytes never
    // pass through the sink's socket, so the handler has to hand `receivedAhead` to the app
    // itself; reading the socket would not bring them.
    TCPProxyConnect connect = dialLoopback(port, [](ProxiedTCPConnection& connected) {
        connected.receivedAhead = Bytes{'e', 'a', 'r', 'l', 'y'};
    });
    TestFlowDriver driver;
    // The flow names an IPv6 destination although the connection really goes to the loopback sink.
    // IPv6 health follows the destination the flow asked for, not the address that was dialled.
    auto tcp = driver.tcp(flowOptions("2001:db8::9", "443"));
    auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                           .decision = decision,
                                           .proxy = relayAccountingProxy(proxyID),
                                           .failureBehavior = ProxyFailureBehavior::block,
                                           .traffic = decision.trafficAttribution()},
                                          world.handlerEnvironment(connect));
    auto done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
    ASSERT_TRUE(tcp.app->waitForOpen());
    tcp.app->send("ping");
    EXPECT_EQ(sink.received(), "ping");
    ASSERT_TRUE(tcp.app->waitForWriteClosed());
    tcp.app->finish();
    done.get();
    EXPECT_EQ(tcp.app->receivedText(), "early");
    // One connected flow and no close without data. If only bytes read from the socket counted as
    // an answer, this flow would give {1, 1, 0}.
    EXPECT_EQ(world.delivery.health(proxyID, Date::now()), (ProxyDeliveryHealth{1, 0, 0})) << "carried data, no zero-data close";
    const auto rows = world.ledger.rows();
    ASSERT_EQ(rows.size(), 1u);
    // Sent is 4 for "ping" and received is 5 for "early", so bytes that came with the handshake
    // are booked like bytes read later.
    EXPECT_EQ(rows[0].counts, (TrafficCounts{4, 5, 1}));
    for (int i = 0; i < 3; ++i) world.ipv6.recordFailure(proxyID, "Counted", Date::now());
    EXPECT_TRUE(world.ipv6.observe(proxyID, Date::now()).isUnhealthy) << "the earlier success reset the count to zero";
}

// A failed connect is reported in two places: the group tester gets a note with a weight, and the
// delivery tracker gets a failure unless the weight is `ignored`. A refusal by the destination
// shows that the proxy was working, so it leaves the proxy's health alone, while a timeout counts
// even though its weight is only `soft`.
TEST(TCPRelayAccounting, FailedConnectsReachTheGroupTesterAndCountAgainstTheProxyOnlyWhenItsFault) {
    struct Case {
        std::string name;
        std::exception_ptr error;
        ProxyFailureWeight weight;
        bool countsAgainstProxy;
    };
    using W = ProxyFailureWeight;
    const std::vector<Case> cases{
        {"destination refused", std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::connectionRefused)), W::ignored, false},
        {"timed out", std::make_exception_ptr(SOCKS5Error(SOCKS5Error::Case::timeout)), W::soft, true},
        {"unknown failure", std::make_exception_ptr(ProxyConnectorError::connectionFailed("reset")), W::hard, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayWorld world;
        const UUID proxyID = UUID::random();
        TestFlowDriver driver;
        auto tcp = driver.tcp(flowOptions("192.0.2.44", "443"));
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = relayAccountingDecision(FlowRoute::proxy(relayAccountingProxy(proxyID))),
                                               .proxy = relayAccountingProxy(proxyID),
                                               .failureBehavior = ProxyFailureBehavior::block},
                                              world.handlerEnvironment(failingConnect(c.error)));
        // Can run on the test's own thread: the connect fails and `block` ends the flow, so
        // nothing has to be sent by the app for start() to return.
        blockOn(handler->start());
        ASSERT_TRUE(tcp.app->waitForWriteClosed());
        // Compares the whole list, so a second note for the same failure would fail the test as
        // well as a wrong weight.
        EXPECT_EQ(world.notes(), (std::vector<std::pair<UUID, ProxyFailureWeight>>{{proxyID, c.weight}}));
        const auto health = world.delivery.health(proxyID, Date::now());
        if (c.countsAgainstProxy) {
            EXPECT_EQ(health, (ProxyDeliveryHealth{0, 0, 1}));
        } else {
            // An ignored failure leaves the proxy without any health value, which differs from a
            // value of zeros.
            EXPECT_EQ(health, std::nullopt);
        }
    }
}

// Two things decide whether a rejection marks the proxy: the kind of error and the family of the
// destination. The first and last cases use the same SOCKS5 reply and differ only in the address;
// the first and third share the address and differ in the reply.
TEST(TCPRelayAccounting, IPv6RejectionsMarkTheProxyFromTheThirdAndDataToIPv6ClearsIt) {
    struct Case {
        std::string name;
        std::string destination;
        std::exception_ptr error;
        bool marks;
    };
    const std::vector<Case> cases{
        {"SOCKS5 host unreachable to IPv6", "2001:db8::1", std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::hostUnreachable)), true},
        {"HTTP 502 to IPv6", "2001:db8::1", std::make_exception_ptr(HTTPProxyError::connectionFailed(502, "Bad Gateway")), true},
        {"SOCKS5 refused to IPv6", "2001:db8::1", std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::connectionRefused)), false},
        {"HTTP 403 to IPv6", "2001:db8::1", std::make_exception_ptr(HTTPProxyError::connectionFailed(403, "Forbidden")), false},
        {"host unreachable to IPv4", "192.0.2.8", std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::hostUnreachable)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayWorld world;
        const UUID proxyID = UUID::random();
        auto decision = relayAccountingDecision(FlowRoute::proxy(relayAccountingProxy(proxyID)));
        // World and proxy id outlive the loop body, so the failures add up, while each attempt is
        // a new flow. The fourth attempt checks that the mark stays once it is set.
        for (int attempt = 1; attempt <= 4; ++attempt) {
            TestFlowDriver driver;
            auto tcp = driver.tcp(flowOptions(c.destination, "443"));
            auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                                   .decision = decision,
                                                   .proxy = relayAccountingProxy(proxyID),
                                                   .failureBehavior = ProxyFailureBehavior::block},
                                                  world.handlerEnvironment(failingConnect(c.error)));
            blockOn(handler->start());
            const bool marked = world.ipv6.observe(proxyID, Date::now()).isUnhealthy;
            // With `marks` true the expected values over the four attempts are false, false, true,
            // true; with `marks` false they are false throughout.
            EXPECT_EQ(marked, c.marks && attempt >= 3) << "attempt " << attempt;
        }
        // Without a mark there is nothing to clear, so those cases end here.
        if (!c.marks) continue;

        // Data carried to an IPv6 destination through the proxy clears the mark.
        RelayAccountingSink sink("back");
        TestFlowDriver driver;
        auto tcp = driver.tcp(flowOptions(c.destination, "443"));
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = decision,
                                               .proxy = relayAccountingProxy(proxyID),
                                               .failureBehavior = ProxyFailureBehavior::block},
                                              world.handlerEnvironment(dialLoopback(sink.port())));
        auto done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
        ASSERT_TRUE(tcp.app->waitForOpen());
        tcp.app->send("hi");
        tcp.app->finish();
        EXPECT_EQ(sink.received(), "hi");
        done.get();
        // Equal to a default observation: the whole state of the proxy is cleared, not just its
        // unhealthy flag.
        EXPECT_EQ(world.ipv6.observe(proxyID, Date::now()), ProxyIPv6HealthObservation{});
        // recordSuccess gives a value only when it has a mark to clear. None is left, since the
        // relayed flow has cleared it already.
        EXPECT_EQ(world.ipv6.recordSuccess(proxyID, "Counted"), std::nullopt) << "the mark is gone already";
    }
}

// Here the connect succeeds each time and the flow fails afterwards, so the handler has to report
// the IPv6 failure from the end of the relay and not from a connect error.
TEST(TCPRelayAccounting, QuickZeroDataClosesToIPv6CountTowardTheMark) {
    RelayWorld world;
    const UUID proxyID = UUID::random();
    auto decision = relayAccountingDecision(FlowRoute::proxy(relayAccountingProxy(proxyID)));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        RelayAccountingSink sink("", 4);
        TestFlowDriver driver;
        auto tcp = driver.tcp(flowOptions("2001:db8::7", "443"));
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = decision,
                                               .proxy = relayAccountingProxy(proxyID),
                                               .failureBehavior = ProxyFailureBehavior::block},
                                              world.handlerEnvironment(dialLoopback(sink.port())));
        auto done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
        ASSERT_TRUE(tcp.app->waitForOpen());
        tcp.app->send("ping");
        sink.received();
        ASSERT_TRUE(tcp.app->waitForWriteClosed());
        tcp.app->finish();
        done.get();
        // The first two closes leave the proxy unmarked and the third marks it, the same threshold
        // as for rejected connects.
        EXPECT_EQ(world.ipv6.observe(proxyID, Date::now()).isUnhealthy, attempt == 3) << "attempt " << attempt;
    }
    // The same three flows feed the delivery tracker as well: three connected, three closed
    // without data, and no failed connect because each dial worked.
    EXPECT_EQ(world.delivery.health(proxyID, Date::now()), (ProxyDeliveryHealth{3, 3, 0}));
}

TEST(TCPRelayAccounting, EventsOfAnInvalidPortAndOfAnIPv6Mark) {
    RelayWorld world;
    const UUID proxyID = UUID::random();
    // extensionEventMatching is given no world to search in, so the proxy's name is what ties an
    // event to this test. The random id in it keeps events of other tests, which use plain
    // "Counted", from matching.
    const std::string proxyName = "Counted " + proxyID.uuidString();
    ProxyProfileDTO profile;
    profile.id = proxyID;
    profile.name = proxyName;
    SharedProxyProfile proxy(profile);
    auto decision = relayAccountingDecision(FlowRoute::proxy(proxy));
    {
        TestFlowDriver driver;
        // The flow carries its port as text, and "https" is not a number. The handler has to end
        // the flow with ECONNABORTED and write an event that quotes the text as it came.
        auto tcp = driver.tcp(flowOptions("192.0.2.9", "https"));
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = decision,
                                               .proxy = proxy,
                                               .failureBehavior = ProxyFailureBehavior::block},
                                              world.handlerEnvironment(dialLoopback(1)));
        blockOn(handler->start());
        EXPECT_EQ(tcp.app->writeClosing().posixCode(), ECONNABORTED);
    }
    auto invalid = extensionEventMatching([&](const ExtensionEventDTO& e) { return e.proxyName == proxyName; });
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->title, "Invalid Port");
    EXPECT_EQ(invalid->category, "extension");
    EXPECT_EQ(invalid->level, "error");
    EXPECT_EQ(invalid->details, "Port: https");
    EXPECT_EQ(invalid->bundleID, "com.example.counted");

    // One exception object serves all three flows. The third failure to an IPv6 destination is the
    // one that sets the mark, so the event looked for below can exist only after the loop.
    auto error = std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::hostUnreachable));
    for (int attempt = 0; attempt < 3; ++attempt) {
        TestFlowDriver driver;
        auto tcp = driver.tcp(flowOptions("2001:db8::3", "443"));
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = decision,
                                               .proxy = proxy,
                                               .failureBehavior = ProxyFailureBehavior::block},
                                              world.handlerEnvironment(failingConnect(error)));
        blockOn(handler->start());
    }
    auto marked = extensionEventMatching([&](const ExtensionEventDTO& e) {
        return e.proxyName == proxyName && e.title != "TCP Proxy Failed";
    });
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->title, "Proxy IPv6 Marked Unhealthy");
}

// Both direct paths dial a taken-over request's name the same way: its own address when the
// fake-address pool holds it and it resolves outside the tunnel, else the name itself.
TEST(DirectDialHostOfBothPaths, AFakeMappedNameIsDialledByItsDirectAddress) {
    struct Case {
        std::string name;
        bool fallback;  // the proxied path's direct fallback, else the direct pass-through
        bool mapped;
        bool resolves;
        std::string dialled;
    };
    const std::vector<Case> cases{
        {"pass-through, mapped and resolved", false, true, true, "127.0.0.1"},
        {"pass-through, mapped, no answer", false, true, false, "mapped.example"},
        {"pass-through, not mapped", false, false, true, "mapped.example"},
        {"fallback, mapped and resolved", true, true, true, "127.0.0.1"},
        {"fallback, mapped, no answer", true, true, false, "mapped.example"},
        {"fallback, not mapped", true, false, true, "mapped.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayWorld world;
        RelayAccountingSink sink("ok");
        const std::uint16_t port = sink.port();
        TestFlowDriver driver;
        auto tcp = driver.tcp(flowOptions("127.0.0.1", "1080"));
        InboundProxyRequest inbound;
        inbound.kind = InboundProxyRequest::Kind::httpForward;
        inbound.host = "mapped.example";
        inbound.port = port;
        // Shared pointers, because the lambdas that write here are copied into the environment and
        // run during the relay. The test reads both values after done.get(), when the relay is
        // over.
        auto dialled = std::make_shared<std::vector<std::string>>();
        auto resolveAsked = std::make_shared<int>(0);
        tcptest::DirectConnectionMaker dial = [dialled](const std::string& host, std::uint16_t to, const std::optional<net::Interface>&) {
            dialled->push_back(host);
            return makeDirectTCPConnection("127.0.0.1", to, std::nullopt);
        };
        const bool mapped = c.mapped;
        const bool resolves = c.resolves;
        auto isMapped = [mapped](const std::string& name) { return mapped && name == "mapped.example"; };
        // Counts a question before deciding on the answer, so a lookup that finds nothing is
        // counted too.
        auto answer = [resolves, resolveAsked]() -> std::optional<DirectDNSResolver::Resolution> {
            ++*resolveAsked;
            if (!resolves) return std::nullopt;
            DirectDNSResolver::Resolution resolution;
            resolution.ipv4 = "127.0.0.1";
            resolution.resolver = "192.0.2.53";
            return resolution;
        };
        std::future<void> done;
        if (!c.fallback) {
            auto env = world.directEnvironment();
            tcptest::DirectDialerStandIn& dialer = tcptest::dialerOf(env);
            dialer.connect = dial;
            dialer.fakeMapped = isMapped;
            // The coroutine reads `answer` through the lambda object, since captures are not
            // copied into the coroutine frame. Whatever holds this lambda must therefore last
            // until the awaitable has finished.
            dialer.resolution = [answer](std::string, std::optional<net::Interface>)
                -> asio::awaitable<std::optional<DirectDNSResolver::Resolution>> { co_return answer(); };
            DirectPassThroughRequest request;
            request.flow = tcp.flow;
            request.decision = relayAccountingDecision(FlowRoute::direct());
            request.inbound = inbound;
            done = std::async(std::launch::async, [request, env] { blockOn(handleDirectPassThrough(request, env)); });
        } else {
            // The connect has to fail here: only then does the handler, with `direct` as its
            // failure behaviour, reach the fallback dialer that this case is about.
            auto env = world.handlerEnvironment(
                failingConnect(std::make_exception_ptr(ProxyConnectorError::connectionFailed("refused"))));
            tcptest::DirectDialerStandIn& fallback = tcptest::fallbackOf(env);
            fallback.connect = dial;
            fallback.fakeMapped = isMapped;
            fallback.resolution = [answer](std::string, std::optional<net::Interface>)
                -> asio::awaitable<std::optional<DirectDNSResolver::Resolution>> { co_return answer(); };
            const UUID proxyID = UUID::random();
            auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                                   .decision = relayAccountingDecision(FlowRoute::proxy(relayAccountingProxy(proxyID))),
                                                   .proxy = relayAccountingProxy(proxyID),
                                                   .failureBehavior = ProxyFailureBehavior::direct,
                                                   .inbound = inbound},
                                                  env);
            done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
        }
        ASSERT_TRUE(tcp.app->waitForOpen());
        tcp.app->send("GET / HTTP/1.1\r\n\r\n");
        tcp.app->finish();
        sink.received();
        done.get();
        // Comparing the whole list also proves that there was one dial. In the case "mapped, no
        // answer" it holds just "mapped.example", so no earlier attempt at an address came before
        // it.
        EXPECT_EQ(*dialled, std::vector<std::string>{c.dialled});
        EXPECT_EQ(*resolveAsked, c.mapped ? 1 : 0) << "only a name of the pool is resolved here";
    }
}

// Checks the classification by itself, with no flow. Replies saying that the destination could not
// be reached are true; a refusal, a rule of the proxy, a timeout or an unknown failure is false.
// Among the HTTP statuses 502, 503 and 504 are true and 500 is not. This agrees with the IPv6
// marks above, where host unreachable and 502 mark the proxy and a refused connection does not.
TEST(TCPRelayAccounting, RejectionsOfTheDestinationAsUnreachable) {
    struct Case {
        std::exception_ptr error;
        bool unreachable;
    };
    const std::vector<Case> cases{
        {std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::generalFailure)), true},
        {std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::connectionNotAllowed)), false},
        {std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::networkUnreachable)), true},
        {std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::hostUnreachable)), true},
        {std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::connectionRefused)), false},
        {std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::ttlExpired)), true},
        {std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::commandNotSupported)), false},
        {std::make_exception_ptr(SOCKS5Error::connectionFailed(SOCKS5Reply::addressTypeNotSupported)), true},
        {std::make_exception_ptr(SOCKS5Error(SOCKS5Error::Case::timeout)), false},
        {std::make_exception_ptr(HTTPProxyError::connectionFailed(502, "")), true},
        {std::make_exception_ptr(HTTPProxyError::connectionFailed(503, "")), true},
        {std::make_exception_ptr(HTTPProxyError::connectionFailed(504, "")), true},
        {std::make_exception_ptr(HTTPProxyError::connectionFailed(500, "")), false},
        {std::make_exception_ptr(HTTPProxyError(HTTPProxyError::Case::timeout)), false},
        {std::make_exception_ptr(ProxyConnectorError::connectionFailed("x")), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The cases have no names, so a failure prints the index, counted from 0: 4 is
        // connectionRefused and 5 is ttlExpired. A case added in the middle shifts the numbers
        // after it.
        EXPECT_EQ(rejectsTargetAsUnreachable(cases[i].error), cases[i].unreachable) << i;
    }
}

} // namespace
} // namespace muvelo
