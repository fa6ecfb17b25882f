#include "extension/tcp/DirectPassThrough.h"
#include "extension/tcp/FlowEndpoints.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "extension/tcp/TCPFlowHandler.h"

#include "extension/connector/ProxyConnector.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/net/testing/FakeConnection.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/Executor.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/runtime/ConnectionLogger.h"
#include "tests/extension/tcp/LoopbackSink.h"
#include "tests/extension/tcp/RelayTestWorld.h"
#include "tests/support/ClientHellos.h"
#include "tests/support/RuntimeTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace muvelo {
namespace {

using tcptest::TCPProxyConnect;

using platform::provider::testing::TestFlowDriver;
using platform::runtime::testsupport::blockOn;
namespace net = platform::net;
using Action = ConnectionLogDTO::ConnectionAction;
using FailureReason = ConnectionLogDTO::FailureReason;

using FlowPathsSink = tcptest::LoopbackSink;

void flowPathsClearLog() {
    for (;;) {
        auto drained = blockOn(tcptest::bareRows().drainLogs(
            [](const std::vector<ConnectionLogDTO>& logs) { return logs.size(); }));
        if (drained == 0) return;
    }
}

// A connection bound to an interface that has just gone: once started it waits with the device's
// error, as a socket bound to a vanished interface does.
class FlowPathsGoneInterfaceConnection final : public net::Connection {
public:
    void setStateUpdateHandler(StateHandler handler) override { fake_->setStateUpdateHandler(std::move(handler)); }
    void setViabilityUpdateHandler(std::function<void(bool)> handler) override { fake_->setViabilityUpdateHandler(std::move(handler)); }
    void setBetterPathUpdateHandler(std::function<void(bool)> handler) override { fake_->setBetterPathUpdateHandler(std::move(handler)); }
    void setPathUpdateHandler(std::function<void(net::ConnectionPath)> handler) override { fake_->setPathUpdateHandler(std::move(handler)); }
    void start(platform::runtime::SerialQueue queue) override {
        fake_->start(std::move(queue));
        fake_->emitState(net::ConnectionState::waiting(net::NWError::posix(ENETDOWN)));
    }
    net::ConnectionState state() const override { return fake_->state(); }
    void send(std::optional<Bytes> content, net::ContentContext context, bool isComplete, net::SendCompletion completion) override {
        fake_->send(std::move(content), context, isComplete, std::move(completion));
    }
    void receive(std::size_t minimum, std::size_t maximum, net::ReceiveCompletion completion) override {
        fake_->receive(minimum, maximum, std::move(completion));
    }
    void cancel() override { fake_->cancel(); }
    void forceCancel() override { fake_->forceCancel(); }
    const net::Endpoint& endpoint() const override { return fake_->endpoint(); }
    const net::Parameters& parameters() const override { return fake_->parameters(); }
    std::optional<net::ConnectionPath> currentPath() const override { return std::nullopt; }
    std::optional<net::TLSMetadata> tlsMetadata() const override { return std::nullopt; }
    std::optional<net::TCPMetadata> tcpMetadata() const override { return std::nullopt; }
    std::shared_ptr<net::PendingDataTransferReport> startDataTransferReport() override { return nullptr; }

private:
    static net::testing::FakeConnectionBehavior neverReady() {
        net::testing::FakeConnectionBehavior behavior;
        behavior.neverReady = true;
        return behavior;
    }
    std::shared_ptr<net::testing::FakeConnection> fake_ = std::make_shared<net::testing::FakeConnection>(neverReady());
};

// What the log holds now.
std::vector<ConnectionLogDTO> flowPathsRowsNow() {
    return blockOn(tcptest::bareRows().drainLogs([](const std::vector<ConnectionLogDTO>& logs) { return logs; }));
}

FlowDecision flowPathsDecision(FlowRoute route) {
    FlowDecision decision;
    decision.route = std::move(route);
    decision.bundleID = "com.example.app";
    return decision;
}

ProxyProfileDTO flowPathsProxy(ProxyFailureBehavior behaviour) {
    ProxyProfileDTO proxy;
    proxy.name = "Office";
    proxy.failureBehavior = behaviour;
    return proxy;
}

TEST(DirectPassThroughTest, RelaysPrefixAndDataToALoopbackSinkAndItsAnswerBackAfterTheAppsEnd) {
    flowPathsClearLog();
    FlowPathsSink sink("answer from the sink");
    TestFlowDriver driver;
    auto tcp = driver.tcp(tcptest::flowOptions("127.0.0.1", std::to_string(sink.port())));
    DirectPassThroughRequest request;
    request.flow = tcp.flow;
    request.decision = flowPathsDecision(FlowRoute::direct());
    request.prefixBytes = Bytes{'P', 'R', 'E', ':'};
    auto done = std::async(std::launch::async, [request, env = tcptest::bareDirectEnvironment()] {
        blockOn(handleDirectPassThrough(request, env));
    });
    ASSERT_TRUE(tcp.app->waitForOpen());
    tcp.app->send("hello sink");
    tcp.app->finish();
    EXPECT_EQ(sink.received(), "PRE:hello sink");
    done.get();
    EXPECT_EQ(tcp.app->receivedText(), "answer from the sink");
    EXPECT_TRUE(tcp.app->writeClosing().closed);
    EXPECT_FALSE(tcp.app->writeClosing().error);
    auto rows = tcptest::connectionLogRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, Action::direct);
    EXPECT_EQ(rows[0].destination, "127.0.0.1:" + std::to_string(sink.port()));
    EXPECT_EQ(rows[0].bundleID, "com.example.app");
}

TEST(DirectPassThroughTest, EarlyClosesOfTheDirectPath) {
    struct Case {
        std::string name;
        std::string port;
        FakeIPFlowDisposition disposition;
        bool entryAbsentWithoutFallback;
        int expectedErrno;
        std::optional<FailureReason> row;
    };
    DirectEntryDTO entry;
    entry.name = "Wired";
    entry.outboundInterface.name = "eth-gone";
    const std::vector<Case> cases = {
        {"port out of range", "65536", FakeIPFlowDisposition::notCandidate(), false, ECONNABORTED, std::nullopt},
        {"port not a number", "https", FakeIPFlowDisposition::notCandidate(), false, ECONNABORTED, std::nullopt},
        {"unmapped fake address", "443", FakeIPFlowDisposition::handleRecoverableUnmapped(), false, ECONNREFUSED,
         FailureReason::danglingFakeIP},
        {"entry interface gone, no fallback", "443", FakeIPFlowDisposition::notCandidate(), true, ENETUNREACH,
         FailureReason::directEntryInterfaceUnavailable},
        {"mapped name, entry interface gone", "443", FakeIPFlowDisposition::handleMapped("example.com"), true,
         ENETUNREACH, FailureReason::directEntryInterfaceUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flowPathsClearLog();
        TestFlowDriver driver;
        auto tcp = driver.tcp(tcptest::flowOptions("198.19.0.7", c.port));
        DirectPassThroughRequest request;
        request.flow = tcp.flow;
        request.decision = flowPathsDecision(FlowRoute::direct());
        request.fakeIPDisposition = c.disposition;
        if (c.entryAbsentWithoutFallback) {
            request.egress = DirectPassThroughEgress::directEntry(entry, false);
        }
        blockOn(handleDirectPassThrough(request, tcptest::bareDirectEnvironment()));
        ASSERT_TRUE(tcp.app->waitForWriteClosed());
        EXPECT_EQ(tcp.app->writeClosing().posixCode(), c.expectedErrno);
        EXPECT_FALSE(tcp.app->opened());  // nothing was dialled or opened
        if (c.row) {
            auto rows = tcptest::connectionLogRows(1);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].action, Action::failed);
            EXPECT_EQ(rows[0].failureReason, c.row);
        }
    }
    EXPECT_TRUE(flowPathsRowsNow().empty());
}

TEST(DirectPassThroughTest, AnEntryWhoseInterfaceIsGoneFallsBackToTheDefaultInterfaceOnce) {
    flowPathsClearLog();
    FlowPathsSink sink("fallback answer");
    TestFlowDriver driver;
    auto tcp = driver.tcp(tcptest::flowOptions("127.0.0.1", std::to_string(sink.port())));
    DirectEntryDTO entry;
    entry.name = "Wired";
    entry.outboundInterface.name = "eth-off";
    DirectPassThroughRequest request;
    request.flow = tcp.flow;
    request.decision = flowPathsDecision(FlowRoute::directEntry(entry));
    request.egress = DirectPassThroughEgress::directEntry(entry, true);
    auto env = tcptest::bareDirectEnvironment();
    tcptest::dialerOf(env).interfaceLookup = [](std::string name) -> asio::awaitable<OutboundInterfaceLookup> {
        co_return OutboundInterfaceLookup{OutboundInterfaceLookup::OffPath{net::Interface{name, 999, {}}}};
    };
    std::vector<std::optional<net::Interface>> dialled;
    std::mutex dialledLock;
    tcptest::dialerOf(env).connect = [&](const std::string& host, std::uint16_t port, const std::optional<net::Interface>& bound) {
        {
            std::lock_guard guard(dialledLock);
            dialled.push_back(bound);
        }
        if (bound) {
            return std::shared_ptr<net::Connection>(std::make_shared<FlowPathsGoneInterfaceConnection>());
        }
        return makeDirectTCPConnection(host, port, std::nullopt);
    };
    auto done = std::async(std::launch::async, [request, env] { blockOn(handleDirectPassThrough(request, env)); });
    ASSERT_TRUE(tcp.app->waitForOpen());
    tcp.app->send("through the default route");
    tcp.app->finish();
    EXPECT_EQ(sink.received(), "through the default route");
    done.get();
    EXPECT_EQ(tcp.app->receivedText(), "fallback answer");
    ASSERT_EQ(dialled.size(), 2u);
    EXPECT_TRUE(dialled[0].has_value());
    EXPECT_FALSE(dialled[1].has_value());
    auto rows = tcptest::connectionLogRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].directEntryName, "Wired");
    EXPECT_FALSE(rows[0].outboundInterfaceName);
}

TEST(TCPFlowHandlerTest, FallsBackToADirectConnectionWhenTheProxyFails) {
    flowPathsClearLog();
    FlowPathsSink sink("direct answer");
    TestFlowDriver driver;
    auto tcp = driver.tcp(tcptest::flowOptions("127.0.0.1", std::to_string(sink.port())));
    std::atomic<int> attempts{0};
    TCPProxyConnect failing = [&attempts](SharedProxyProfile, std::string, std::uint16_t) -> asio::awaitable<ProxiedTCPConnection> {
        ++attempts;
        throw ProxyConnectorError::connectionFailed("connection refused");
        co_return ProxiedTCPConnection{};
    };
    auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                           .decision = flowPathsDecision(FlowRoute::direct()),
                                           .proxy = SharedProxyProfile(flowPathsProxy(ProxyFailureBehavior::direct)),
                                           .failureBehavior = ProxyFailureBehavior::direct,
                                           .prefixBytes = Bytes{'>', ' '}},
                                          tcptest::bareHandlerEnvironment(failing));
    auto done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
    ASSERT_TRUE(tcp.app->waitForOpen());
    tcp.app->send("app bytes");
    tcp.app->finish();
    EXPECT_EQ(sink.received(), "> app bytes");
    done.get();
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_EQ(tcp.app->receivedText(), "direct answer");
    EXPECT_FALSE(tcp.app->writeClosing().error);
    auto rows = tcptest::connectionLogRows(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, Action::direct);
    EXPECT_EQ(rows[0].directFallbackReason, FailureReason::proxyConnectFailed);
}

// The fallback's line about a fake-mapped name names where its answer came from.
TEST(TCPFlowHandlerTest, AFakeMappedFallbackLogsTheOriginOfItsResolution) {
    using Origin = DirectDNSResolver::Resolution::Origin;
    const std::vector<std::pair<Origin, std::string>> cases{
        {Origin::askedByApp, "the resolver the app asked"},
        {Origin::observed, "a recently observed resolver"},
        {Origin::interface, "a DNS server of that interface"},
    };
    for (const auto& [origin, text] : cases) {
        SCOPED_TRACE(text);
        flowPathsClearLog();
        platform::log::testing::LogCapture logs("info");
        FlowPathsSink sink("mapped answer");
        TestFlowDriver driver;
        auto tcp = driver.tcp(tcptest::flowOptions("198.18.0.7", std::to_string(sink.port())));
        auto env = tcptest::bareHandlerEnvironment(tcptest::failingConnect(
            std::make_exception_ptr(ProxyConnectorError::connectionFailed("connection refused"))));
        tcptest::fallbackOf(env).resolution = [origin](std::string, std::optional<net::Interface>)
            -> asio::awaitable<std::optional<DirectDNSResolver::Resolution>> {
            co_return DirectDNSResolver::Resolution{"127.0.0.1", "192.168.1.1:53", origin};
        };
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = flowPathsDecision(FlowRoute::direct()),
                                               .proxy = SharedProxyProfile(flowPathsProxy(ProxyFailureBehavior::direct)),
                                               .failureBehavior = ProxyFailureBehavior::direct,
                                               .fakeIPDisposition = FakeIPFlowDisposition::handleMapped("mapped.test")},
                                              env);
        auto done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
        ASSERT_TRUE(tcp.app->waitForOpen());
        tcp.app->send("app bytes");
        tcp.app->finish();
        EXPECT_EQ(sink.received(), "app bytes");
        done.get();
        bool named = false;
        for (const auto& line : logs.texts()) {
            if (line.find("Resolved fake-mapped mapped.test \u2192 127.0.0.1 via 192.168.1.1:53 (" + text + ";") !=
                std::string::npos)
                named = true;
        }
        EXPECT_TRUE(named);
        flowPathsClearLog();
    }
}

TEST(TCPFlowHandlerTest, AProxyFailureUnderBlockRefusesWithTheMatchingError) {
    struct Case {
        std::string name;
        std::exception_ptr error;
        int expectedErrno;
        FailureReason reason;
    };
    const std::vector<Case> cases = {
        {"refused", std::make_exception_ptr(ProxyConnectorError::connectionFailed("refused")), ECONNREFUSED,
         FailureReason::proxyConnectFailed},
        {"timed out", std::make_exception_ptr(ProxyConnectorError(ProxyConnectorError::Case::timeout)), ETIMEDOUT,
         FailureReason::proxyTimedOut},
        {"interface gone", std::make_exception_ptr(OutboundInterfaceError::unavailable("wg0")), ENETUNREACH,
         FailureReason::outboundInterfaceUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flowPathsClearLog();
        TestFlowDriver driver;
        auto tcp = driver.tcp(tcptest::flowOptions("192.0.2.10", "443"));
        TCPProxyConnect failing = tcptest::failingConnect(c.error);
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = flowPathsDecision(FlowRoute::direct()),
                                               .proxy = SharedProxyProfile(flowPathsProxy(ProxyFailureBehavior::direct)),
                                               .failureBehavior = ProxyFailureBehavior::block},
                                              tcptest::bareHandlerEnvironment(failing));
        blockOn(handler->start());
        ASSERT_TRUE(tcp.app->waitForWriteClosed());
        EXPECT_EQ(tcp.app->writeClosing().posixCode(), c.expectedErrno);
        auto rows = tcptest::connectionLogRows(1);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].action, Action::failed);
        EXPECT_EQ(rows[0].failureReason, c.reason);
        EXPECT_EQ(rows[0].proxyName, "Office");
    }
}

TEST(TCPFlowHandlerTest, AnInboundAppIsAnsweredWithTheRefusalItsHandshakeExpects) {
    TestFlowDriver driver;
    auto tcp = driver.tcp(tcptest::flowOptions("127.0.0.1", "1080"));
    TCPProxyConnect failing = [](SharedProxyProfile, std::string, std::uint16_t) -> asio::awaitable<ProxiedTCPConnection> {
        throw ProxyConnectorError::connectionFailed("refused");
        co_return ProxiedTCPConnection{};
    };
    InboundProxyRequest request;
    request.kind = InboundProxyRequest::Kind::socks5Connect;
    request.host = "example.com";
    request.port = 443;
    auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                           .decision = flowPathsDecision(FlowRoute::direct()),
                                           .proxy = SharedProxyProfile(flowPathsProxy(ProxyFailureBehavior::block)),
                                           .failureBehavior = ProxyFailureBehavior::block,
                                           .inbound = request},
                                          tcptest::bareHandlerEnvironment(failing));
    blockOn(handler->start());
    ASSERT_TRUE(tcp.app->waitForWriteClosed());
    // 05 05 00 01 0.0.0.0:0: connection refused.
    EXPECT_EQ(tcp.app->received(), (Bytes{0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    flowPathsClearLog();
}

// A flow to `destination`:443 routed to a proxy whose leg is a local pair: `far` is the proxy's end,
// open once this is made; the handler runs in `done`.
struct ProxyLegOverLocalPair {
    explicit ProxyLegOverLocalPair(const char* destination) : tcp(driver.tcp(tcptest::flowOptions(destination, "443"))) {
        auto [near, farEnd] = net::makeLocalPair();
        far = farEnd;
        std::shared_ptr<net::Connection> upstream = near;
        TCPProxyConnect connect = [upstream](SharedProxyProfile, std::string, std::uint16_t) -> asio::awaitable<ProxiedTCPConnection> {
            co_await waitForDirectUpstream(upstream, platform::runtime::Seconds(20), std::nullopt, false);
            co_return ProxiedTCPConnection{{upstream, {}}};
        };
        auto farReady = std::async(std::launch::async, [far = far] {
            blockOn(waitForDirectUpstream(far, platform::runtime::Seconds(20), std::nullopt, false));
        });
        auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                               .decision = flowPathsDecision(FlowRoute::direct()),
                                               .proxy = SharedProxyProfile(flowPathsProxy(ProxyFailureBehavior::block)),
                                               .failureBehavior = ProxyFailureBehavior::block},
                                              tcptest::bareHandlerEnvironment(connect));
        done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
        farReady.get();
    }
    TestFlowDriver driver;
    TestFlowDriver::TCP tcp;
    std::shared_ptr<net::Connection> far;
    std::future<void> done;
};

TEST(TCPFlowHandlerTest, AnUpstreamThatClosesWithoutDataIsLoggedAgainAsAFailureUnderItsOwnId) {
    flowPathsClearLog();
    // The proxy leg: a local pair whose far end takes the request and closes without a byte.
    ProxyLegOverLocalPair leg("192.0.2.20");
    auto& tcp = leg.tcp;
    auto& far = leg.far;
    ASSERT_TRUE(tcp.app->waitForOpen());
    tcp.app->send("request");
    auto got = blockOn(net::receiveContent(*far, 7, 7));
    ASSERT_TRUE(got.data);
    EXPECT_EQ(std::string(got.data->begin(), got.data->end()), "request");
    far->cancel();
    // The app still ends its side; nothing ever came back.
    ASSERT_TRUE(tcp.app->waitForWriteClosed());
    tcp.app->finish();
    leg.done.get();
    EXPECT_EQ(tcp.app->receivedText(), "");
    auto rows = tcptest::connectionLogRows(2);
    ASSERT_EQ(rows.size(), 2u);
    // Detached tasks append the rows, so they may arrive in either order.
    if (rows[0].action == Action::failed) std::swap(rows[0], rows[1]);
    EXPECT_EQ(rows[0].action, Action::proxy);
    EXPECT_EQ(rows[1].action, Action::failed);
    EXPECT_EQ(rows[1].failureReason, FailureReason::upstreamClosedWithoutData);
    EXPECT_NE(rows[0].id, rows[1].id);
    EXPECT_EQ(rows[0].destination, rows[1].destination);
}

TEST(TCPFlowHandlerTest, AProxiedFlowToAnAddressIsLoggedWithTheServerNameItsFirstBytesCarry) {
    struct Case {
        const char* name;
        Bytes firstBytes;
        std::optional<std::string> expected;
    };
    const std::string plain = "GET / HTTP/1.1\r\n\r\n";
    const std::vector<Case> cases = {
        {"a ClientHello naming its server", testsupport::openSSLHelloExampleCom(), "example.com"},
        {"a ClientHello naming none", testsupport::openSSLHelloWithoutServerName(), std::nullopt},
        {"bytes of another protocol", Bytes(plain.begin(), plain.end()), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        flowPathsClearLog();
        ProxyLegOverLocalPair leg("192.0.2.21");
        auto& tcp = leg.tcp;
        auto& far = leg.far;
        ASSERT_TRUE(tcp.app->waitForOpen());
        tcp.app->send(c.firstBytes);
        const auto size = c.firstBytes.size();
        auto got = blockOn(net::receiveContent(*far, size, size));
        ASSERT_TRUE(got.data);
        EXPECT_EQ(*got.data, c.firstBytes);
        auto rows = tcptest::connectionLogRows(1);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].action, Action::proxy);
        EXPECT_EQ(rows[0].destination, "192.0.2.21:443");
        EXPECT_EQ(rows[0].sniHostname, c.expected);
        // An answer, so that the relay ends with no second row (a close without data) to follow.
        blockOn(net::sendContent(*far, Bytes{'!'}, net::ContentContext::defaultMessage, false));
        ASSERT_TRUE(tcp.app->waitForReceived(1));
        far->cancel();
        ASSERT_TRUE(tcp.app->waitForWriteClosed());
        tcp.app->finish();
        leg.done.get();
        EXPECT_EQ(tcp.app->receivedText(), "!");
    }
}

TEST(TCPFlowHandlerTest, AZeroDataCloseFromAnIdleAppEndsTheFlowCleanly) {
    flowPathsClearLog();
    FlowPathsSink sink("");
    TestFlowDriver driver;
    auto tcp = driver.tcp(tcptest::flowOptions("127.0.0.1", std::to_string(sink.port())));
    TCPProxyConnect direct = [](SharedProxyProfile, std::string host, std::uint16_t port) -> asio::awaitable<ProxiedTCPConnection> {
        auto connection = makeDirectTCPConnection(host, port, std::nullopt);
        co_await waitForDirectUpstream(connection, platform::runtime::Seconds(20), std::nullopt, false);
        co_return ProxiedTCPConnection{{connection, {}}};
    };
    auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                           .decision = flowPathsDecision(FlowRoute::direct()),
                                           .proxy = SharedProxyProfile(flowPathsProxy(ProxyFailureBehavior::block)),
                                           .failureBehavior = ProxyFailureBehavior::block},
                                          tcptest::bareHandlerEnvironment(direct));
    auto done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
    ASSERT_TRUE(tcp.app->waitForOpen());
    tcp.app->finish();
    EXPECT_EQ(sink.received(), "");
    done.get();
    EXPECT_TRUE(tcp.app->writeClosing().closed);
    EXPECT_FALSE(tcp.app->writeClosing().error);
    EXPECT_EQ(tcp.app->receivedText(), "");
    // No data either way: no row was ever written, and none is re-logged as a failure.
    EXPECT_TRUE(flowPathsRowsNow().empty());
}

TEST(TCPFlowHandlerTest, ATunnelStopCutsARunningProxyHandshakeAndAbortsTheFlow) {
    // A registry of the test's own: the stop leaves the other tests' alone.
    TCPConnectionRegistry registry;
    flowPathsClearLog();
    TestFlowDriver driver;
    auto tcp = driver.tcp(tcptest::flowOptions("192.0.2.30", "443"));
    auto entered = std::make_shared<std::promise<void>>();
    TCPProxyConnect hanging = [entered](SharedProxyProfile, std::string, std::uint16_t) -> asio::awaitable<ProxiedTCPConnection> {
        entered->set_value();
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_return ProxiedTCPConnection{};
    };
    TCPFlowHandler::Seams seams = tcptest::bareHandlerEnvironment(hanging);
    seams.connections = &registry;
    auto handler = TCPFlowHandler::create({.flow = tcp.flow,
                                           .decision = flowPathsDecision(FlowRoute::direct()),
                                           .proxy = SharedProxyProfile(flowPathsProxy(ProxyFailureBehavior::direct)),
                                           .failureBehavior = ProxyFailureBehavior::direct},
                                          std::move(seams));
    auto done = std::async(std::launch::async, [handler] { blockOn(handler->start()); });
    entered->get_future().wait();
    // The handshake may enter the registry just after the stop began: it is then cut at its entry.
    registry.tearDown();
    done.get();
    ASSERT_TRUE(tcp.app->waitForWriteClosed());
    // Not a proxy failure: no direct fallback, no row, the flow aborted.
    EXPECT_EQ(tcp.app->writeClosing().posixCode(), ECONNABORTED);
    EXPECT_TRUE(flowPathsRowsNow().empty());
}

TEST(TCPFlowHandlerTest, TheProxyIsAskedForTheBestNameItMayUse) {
    ProxySettings remote;
    remote.dnsResolutionMode = DNSResolutionMode::remote;
    ProxySettings local;
    local.dnsResolutionMode = DNSResolutionMode::local;
    const platform::provider::HostEndpoint endpoint{"203.0.113.5", "443"};
    struct Case {
        std::string name;
        ProxySettings settings;
        std::optional<std::string> remoteHostname, knownSNI, mapped;
        std::string host;
        bool addressUsed;
    };
    const std::vector<Case> cases = {
        {"mapped domain first", local, "other.example", std::nullopt, "mapped.example", "mapped.example", false},
        {"unusable mapped domain skipped", remote, "flow.example", std::nullopt, "bad name", "flow.example", false},
        {"remote: flow name before SNI", remote, "flow.example", "sni.example", std::nullopt, "flow.example", false},
        {"remote: SNI when no flow name", remote, std::nullopt, "sni.example", std::nullopt, "sni.example", false},
        {"local: the dialled address", local, "flow.example", "sni.example", std::nullopt, "203.0.113.5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = TCPFlowHandler::targetHost(endpoint, c.remoteHostname, c.knownSNI, c.settings, c.mapped);
        EXPECT_EQ(target.host, c.host);
        EXPECT_EQ(target.addressUsed, c.addressUsed);
    }
}

TEST(FlowEndpointsTest, DirectEntryEgressFollowsTheDestinationsClass) {
    LocalInterfaceAddressStore addresses([](const std::vector<std::string>& excluding) {
        return LocalInterfaceAddressSnapshot::fromTexts({"192.168.1.20", "10.9.9.9"}, {"192.168.1.0/24"}, excluding);
    });
    addresses.refresh();
    DirectEntryDTO plain;
    DirectEntryDTO routing;
    routing.routesPrivateNetworks = true;
    struct Case {
        std::string host;
        bool bypass;
        bool routes;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"localhost", false, true, false},        {"api.localhost.", false, true, false},
        {"[::1]", false, true, false},            {"10.9.9.9", false, true, false},
        {"127.0.0.1", false, false, false},       {"169.254.10.20", false, false, false},
        {"fe80::1", false, false, false},         {"0.0.0.0", false, false, false},
        {"10.1.2.3", false, false, true},         {"192.168.1.10", false, false, true},
        {"10.1.2.3", true, false, false},         {"203.0.113.9", true, false, true},
        {"example.com", true, false, true},       {"192.168.1.10", true, true, false},
        {"192.168.2.10", true, true, true},       {"::ffff:10.1.2.3", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + (c.bypass ? " bypass" : "") + (c.routes ? " routes" : ""));
        EXPECT_EQ(isDirectEntryEgressAllowed(c.host, c.routes ? routing : plain, c.bypass, addresses), c.allowed);
    }
}

TEST(FlowEndpointsTest, ReadersAndProbeNeeds) {
    EXPECT_EQ(normalizedFlowHostname("  Example.COM.. "), "example.com");
    EXPECT_EQ(normalizedFlowHostname("   "), std::nullopt);
    struct PortCase {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    for (const auto& c : std::vector<PortCase>{{"0", 0}, {"+443", 443}, {"-0", 0}, {"-1", std::nullopt},
                                               {"65535", 65535}, {"65536", std::nullopt}, {"", std::nullopt},
                                               {"8o", std::nullopt}, {"000080", 80}, {"99999999999", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseFlowPort(c.text), c.port);
    }
    TestFlowDriver driver;
    auto literal443 = driver.tcp(tcptest::flowOptions("203.0.113.5", "443"));
    auto literal80 = driver.tcp(tcptest::flowOptions("203.0.113.5", "80"));
    auto fake80 = driver.tcp(tcptest::flowOptions("198.19.3.4", "80"));
    auto proxied = flowPathsDecision(FlowRoute::proxy(SharedProxyProfile(flowPathsProxy(ProxyFailureBehavior::block))));
    auto missed = flowPathsDecision(FlowRoute::direct());
    missed.matchLevel = MatchLevel::filterMissFallback;
    EXPECT_EQ(sniProbeNeed(proxied, *literal443.flow, DNSResolutionMode::remote), SNIProbeNeed::target);
    EXPECT_EQ(sniProbeNeed(proxied, *literal443.flow, DNSResolutionMode::local), SNIProbeNeed::none);
    EXPECT_EQ(sniProbeNeed(proxied, *literal80.flow, DNSResolutionMode::remote), SNIProbeNeed::none);
    EXPECT_EQ(sniProbeNeed(missed, *literal443.flow, DNSResolutionMode::local), SNIProbeNeed::reDecide);
    EXPECT_EQ(sniProbeNeed(missed, *fake80.flow, DNSResolutionMode::local), SNIProbeNeed::reDecide);
    EXPECT_EQ(sniProbeNeed(proxied, *fake80.flow, DNSResolutionMode::remote), SNIProbeNeed::none);
}

TEST(FlowEndpointsTest, ABlockedFlowIsLoggedWithTheServerNameItSentAndRefused) {
    struct Case {
        std::string name;
        std::string firstBytes;
        std::optional<std::string> given;
        std::optional<std::string> expected;
    };
    // A ClientHello with the server name "a.example" (record, handshake, SNI extension only).
    const std::string hello = [] {
        const std::string name = "a.example";
        std::string sni;
        sni += '\x00'; sni += '\x00';  // type server_name
        const auto listLength = name.size() + 3;
        sni += static_cast<char>((listLength + 2) >> 8); sni += static_cast<char>((listLength + 2) & 0xff);
        sni += static_cast<char>(listLength >> 8); sni += static_cast<char>(listLength & 0xff);
        sni += '\x00';
        sni += static_cast<char>(name.size() >> 8); sni += static_cast<char>(name.size() & 0xff);
        sni += name;
        std::string body = std::string("\x03\x03", 2) + std::string(32, '\x11') + std::string(1, '\x00') +
                           std::string("\x00\x02\x13\x01", 4) + std::string("\x01\x00", 2);
        body += static_cast<char>(sni.size() >> 8); body += static_cast<char>(sni.size() & 0xff);
        body += sni;
        std::string handshake = std::string(1, '\x01') + std::string(1, '\x00');
        handshake += static_cast<char>(body.size() >> 8); handshake += static_cast<char>(body.size() & 0xff);
        handshake += body;
        std::string record = std::string("\x16\x03\x01", 3);
        record += static_cast<char>(handshake.size() >> 8); record += static_cast<char>(handshake.size() & 0xff);
        return record + handshake;
    }();
    const std::vector<Case> cases = {
        {"ClientHello", hello, std::nullopt, "a.example"},
        {"plain HTTP beats the given name", "GET / HTTP/1.1\r\nHost: b.example\r\n\r\n", "given.example", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flowPathsClearLog();
        TestFlowDriver driver;
        auto tcp = driver.tcp(tcptest::flowOptions("192.0.2.40", "443"));
        tcp.app->send(c.firstBytes);
        auto decision = flowPathsDecision(FlowRoute::block());
        FakeIPAllocator fakeIPs;
        blockOn(closeBlockedTCPFlow(tcp.flow, decision, c.given, false, fakeIPs,
                                    tcptest::bareRows(), platform::runtime::Seconds(20)));
        EXPECT_EQ(tcp.app->writeClosing().posixCode(), ECONNREFUSED);
        // An app still waiting for its proxy's answer learns that the rules refused it, and why.
        const auto refusal = tcp.flow->refusal();
        ASSERT_TRUE(refusal);
        EXPECT_TRUE(refusal->blocked);
        EXPECT_NE(refusal->reason.find("block"), std::string::npos) << refusal->reason;
        EXPECT_NE(refusal->reason.find("192.0.2.40:443"), std::string::npos) << refusal->reason;
        auto rows = tcptest::connectionLogRows(1);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].action, Action::block);
        EXPECT_EQ(rows[0].sniHostname, c.expected);
        EXPECT_EQ(rows[0].destination, "192.0.2.40:443");
    }
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

TEST(DirectPassThroughTest, AnAppFlowWhoseOpenNeverCompletesIsGivenUpAtTheDeadline) {
    TestFlowDriver driver;
    auto options = tcptest::flowOptions("127.0.0.1", "9");
    options.script.open = platform::provider::testing::FlowScript::Open::never;
    auto tcp = driver.tcp(options);
    DirectPassThroughRequest request;
    request.flow = tcp.flow;
    request.decision = flowPathsDecision(FlowRoute::direct());
    auto env = tcptest::bareDirectEnvironment();
    env.openTimeout = platform::runtime::Seconds(0.05);
    std::atomic<int> dialled{0};
    tcptest::dialerOf(env).connect = [&dialled](const std::string& host, std::uint16_t port, const std::optional<net::Interface>& bound) {
        ++dialled;
        return makeDirectTCPConnection(host, port, bound);
    };
    blockOn(handleDirectPassThrough(request, env));
    ASSERT_TRUE(tcp.app->waitForWriteClosed());
    EXPECT_TRUE(tcp.app->writeClosing().error);
    EXPECT_EQ(dialled.load(), 0);  // no upstream for a flow that never opened
}

} // namespace
} // namespace muvelo
