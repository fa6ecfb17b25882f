// The connector's HTTP/3 proxies against the tests' HTTP/3 proxy: what the opener makes of a profile and
// says, the pool's reuse and idle closing on an injected clock, the one retry on a connection that closed
// under the request, MASQUE sessions from the pool, and the connector's openings on the set they are handed.

#include "extension/connector/ProxyConnectorHTTP3.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "extension/connector/QUICOpening.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "shared/logging/PubLog.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "tests/support/Eventually.h"
#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/ReportedMoves.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TestPKI.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::log::testing::LogCapture;
using platform::runtime::testsupport::blockOn;
using platform::runtime::testsupport::waitUntil;

// Runs pkiDirectory() for its effect while the program's globals are set up, before any test
// starts. The comma discards its result, so the value is simply true.
const bool http3TrustsTheTestCA = (test::pkiDirectory(), true);

// The proxy is declared before the server because the server is built with a pointer to it.
// Members are destroyed in reverse, so the server goes first and does not outlive what it points
// to.
struct ConnectorH3Proxy {
    test::HTTP3TestProxy proxy;
    test::QuicTestServer server;
    explicit ConnectorH3Proxy(test::HTTP3TestProxyConfig config = {}, uint64_t maxDatagramFrameSize = 65535)
        : proxy(std::move(config)), server(serverConfig(maxDatagramFrameSize), &proxy) {
        // Closes the circle: the server already knows the proxy, and the proxy can learn of the
        // server only once both exist.
        proxy.attach(server);
    }
    // Static because it is called from the initialiser list, before the object is complete. A
    // datagram size of 0 makes a server that announces no QUIC datagrams.
    static test::QuicTestServerConfig serverConfig(uint64_t maxDatagramFrameSize) {
        test::QuicTestServerConfig c;
        c.certificateFile = test::pkiPath("server-chain.pem");
        c.keyFile = test::pkiPath("server.key");
        c.alpn = "h3";
        c.maxStreamsBidi = 16;
        c.maxStreamsUni = 4;
        c.maxDatagramFrameSize = maxDatagramFrameSize;
        return c;
    }
    // Every call makes a new id, and so a new proxy to a pool. A test that wants a connection
    // reused has to keep one profile and pass it each time. The TLS name is set because the host
    // is a bare address.
    ProxyProfileDTO profile(ProxyType type = ProxyType::masque) const {
        ProxyProfileDTO p;
        p.id = UUID::random();
        p.name = "H3 proxy";
        p.type = type;
        p.host = "127.0.0.1";
        p.port = server.port();
        p.tls.serverName = "localhost";
        return p;
    }
};

// A pool of its own, with the real opener and a clock the test moves.
struct InjectedPool {
    // Seconds, starting at 1000. It is shared with the pool's clock function, which holds its own
    // reference, and atomic so that the test may move it while the pool reads it.
    std::shared_ptr<std::atomic<double>> clock = std::make_shared<std::atomic<double>>(1000);
    std::shared_ptr<QUICProxyPools::HTTP3Pool> pool;
    InjectedPool() {
        // The opener passes no network watcher, and log lines go to the same proxy log that
        // LogCapture reads in the tests.
        pool = std::make_shared<QUICProxyPools::HTTP3Pool>(
            "HTTP/3", [](ProxyProfileDTO p, double t) { return openHTTP3Connection(std::move(p), t, nullptr, nullptr); }, [](std::string line) { PubLog::proxy().info(line); },
            [clock = clock] { return Date{clock->load()}; });
    }
    // Tests declare the pool after the proxy, so this runs first and the connections are closed
    // while their server still exists.
    ~InjectedPool() { pool->closeAll(); }
};

TimeoutSettings http3Timeouts() {
    TimeoutSettings t;
    t.tcpConnectTimeout = 10;
    t.socks5HandshakeTimeout = 10;
    return t;
}

// For short texts: everything is sent before the first read. Reading stops at the length sent, or
// earlier on an error or the end of the stream, and the caller's comparison then shows what was
// missing.
std::string http3EchoOver(const std::shared_ptr<net::Connection>& local, const std::string& text) {
    EXPECT_EQ(net::test::send(*local, Bytes(text.begin(), text.end())), std::nullopt);
    std::string back;
    while (back.size() < text.size()) {
        auto r = net::test::receive(*local, 1, 4096);
        back += net::test::text(r.data);
        // Checked after the data is added, as the last bytes can arrive together with the end of
        // the stream.
        if (r.error || r.isComplete) break;
    }
    return back;
}

// Gives "no error" when nothing was thrown, so an unexpected success fails a comparison with a
// readable text.
std::string http3FailureText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(ProxyConnectorHTTP3, TheOpenerMakesTheSettingsOfTheKindAndSaysHowItHops) {
    ProxyProfileDTO masque;
    masque.type = ProxyType::masque;
    masque.host = "proxy.example";
    masque.port = 443;
    // The range includes both ends, so 20000-20009 is ten ports. No interval is given, and the
    // text below shows the default of 30 seconds.
    masque.masque = MASQUEOptions{HopPortSet::parse("20000-20009"), std::nullopt};
    auto settings = http3ConnectionSettings(masque, std::nullopt);
    EXPECT_TRUE(settings.carriesUDP);
    EXPECT_FALSE(settings.sendsUserAgent);
    ASSERT_TRUE(settings.hopping);
    EXPECT_EQ(QUICOpening::hoppingText(*settings.hopping), "hopping over 10 ports every 30s");
    masque.masque->hopInterval = HopInterval::parse("10-60");
    EXPECT_EQ(QUICOpening::hoppingText(*http3Hopping(masque)), "hopping over 10 ports every 10-60s");
    // The interval is still set at this point, so it is the single port that rules hopping out.
    masque.masque->ports = HopPortSet::parse("443");
    EXPECT_FALSE(http3Hopping(masque)) << "one port is no hopping";

    ProxyProfileDTO trust = masque;
    trust.type = ProxyType::trustTunnel;
    trust.masque.reset();
    settings = http3ConnectionSettings(trust, std::nullopt);
    EXPECT_FALSE(settings.carriesUDP);
    EXPECT_TRUE(settings.sendsUserAgent);

    // Checked before anything is dialled: the port, and no front proxy for QUIC.
    ProxyProfileDTO far = masque;
    // One above 65535 would do as well: the profile can hold a number that no UDP port can have,
    // and the opener has to refuse it.
    far.port = 70000;
    EXPECT_THROW(blockOn(openHTTP3Connection(far, 5, nullptr, nullptr)), ProxyTransportConnectionError);

    ConnectorH3Proxy h3;
    // Starts before the opening, and the lines are compared as a whole list, so any further line
    // at this level would fail the test too.
    LogCapture capture("proxy=info");
    auto moves = std::make_shared<test::ReportedMoves>();
    auto connection = blockOn(openHTTP3Connection(h3.profile(), 10, moves, nullptr));
    const std::string at = "127.0.0.1:" + std::to_string(h3.server.port());
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "Opening an HTTP/3 connection to " + at + " for H3 proxy (MASQUE, one port, timeout: 10.0s)",
                                   "HTTP/3 connection to " + at + " ready"}));
    // The connection watches the network with the watcher it was handed: a move under it ends it.
    test::expectEndOnMove(*moves, *connection, UpstreamMove::notViable, "the network it was on is no longer usable");
    connection->close("closed by Muvelo");
}

TEST(ProxyConnectorHTTP3, APooledConnectionIsReusedAndClosedOnceIdleForAMinute) {
    ConnectorH3Proxy h3;
    InjectedPool injected;
    const ProxyProfileDTO profile = h3.profile();
    // Both streams are opened for the same profile, so the second must find the first one's
    // connection; the server's own count confirms it from the other side.
    auto first = blockOn(openHTTP3ConnectStream(profile, "echo.invalid", 7, http3Timeouts(), *injected.pool));
    auto second = blockOn(openHTTP3ConnectStream(profile, "echo.invalid", 7, http3Timeouts(), *injected.pool));
    EXPECT_EQ(http3EchoOver(first, "one"), "one");
    EXPECT_EQ(http3EchoOver(second, "two"), "two");
    EXPECT_EQ(h3.server.connectionCount(), 1u);
    EXPECT_EQ(injected.pool->counts(profile).first, 1u);

    // Busy: the sweeps keep it. Idle from the first sweep that sees it so: closed 60 seconds later.
    injected.pool->sweep();
    first->cancel();
    second->cancel();
    // Fetches the pooled connection itself, to watch its state from here. The cancelled streams
    // take a moment to wind down, and a sweep before that would still find it busy and start no
    // idle time.
    auto carrier = blockOn(injected.pool->acquire(profile, std::nullopt, 10)).connection;
    waitUntil([&] { return carrier->isIdle(); });
    injected.pool->sweep();
    *injected.clock = 1059;
    // The sweep at 1000 noted the connection as idle, so at 1059 it has been so for 59 seconds and
    // stays. At 1060 the limit is reached exactly, and that is enough to close it.
    injected.pool->sweep();
    EXPECT_FALSE(carrier->hasEnded());
    *injected.clock = 1060;
    injected.pool->sweep();
    // Closing goes on in the background: first the client's side ends, then the close reaches the
    // server with its reason. Both are waited for before they are checked.
    waitUntil([&] { return carrier->hasEnded(); });
    auto close = [&] { return h3.server.clientClose(); };
    waitUntil([&] { return close().has_value(); });
    EXPECT_EQ(close()->first, "closed by Muvelo");
    EXPECT_EQ(injected.pool->counts(profile).first, 0u);
}

TEST(ProxyConnectorHTTP3, TheConnectorsOpeningsShareTheHTTP3PoolOfTheSetTheyAreHanded) {
    ConnectorH3Proxy h3;
    ProxyConnectorPools pools;
    // A second set that stands for an independent user of the connector. The same profile goes to
    // both, so only the set can keep their connections apart.
    ProxyConnectorPools other;
    const ProxyProfileDTO profile = h3.profile();
    auto first = blockOn(ProxyConnector::connect(profile, "echo.invalid", 7, http3Timeouts(), pools));
    auto second = blockOn(ProxyConnector::connect(profile, "echo.invalid", 7, http3Timeouts(), pools));
    auto apart = blockOn(ProxyConnector::connect(profile, "echo.invalid", 7, http3Timeouts(), other));
    EXPECT_EQ(http3EchoOver(first.connection, "one"), "one");
    EXPECT_EQ(http3EchoOver(second.connection, "two"), "two");
    EXPECT_EQ(http3EchoOver(apart.connection, "three"), "three");
    EXPECT_EQ(pools.http3().counts(profile).first, 1u);
    EXPECT_EQ(other.http3().counts(profile).first, 1u);
    // Three flows but two connections: the first two flows share one in their set, and the third
    // has its own in the other.
    EXPECT_EQ(h3.server.connectionCount(), 2u);
    for (auto* established : {&first, &second, &apart}) established->connection->cancel();
    pools.http3().closeAll();
    other.http3().closeAll();
}

TEST(ProxyConnectorHTTP3, AConnectionThatClosedUnderTheRequestIsRetriedOnceAndARefusalIsNot) {
    ConnectorH3Proxy h3;
    InjectedPool injected;
    const ProxyProfileDTO profile = h3.profile();
    LogCapture capture("proxy=info");
    // The server closes the connection under the next request and serves those after it, so the
    // retry on a new connection succeeds.
    h3.proxy.closeOnRequests(1);
    auto local = blockOn(openHTTP3ConnectStream(profile, "echo.invalid", 7, http3Timeouts(), *injected.pool));
    EXPECT_EQ(http3EchoOver(local, "after the retry"), "after the retry");
    // The request that was cut off and its one repetition.
    EXPECT_EQ(h3.proxy.requests().size(), 2u);
    std::size_t retries = 0;
    for (const auto& line : capture.texts())
        retries += line.starts_with("HTTP/3 connection to 127.0.0.1:" + std::to_string(h3.server.port()) + " had closed (");
    EXPECT_EQ(retries, 1u);

    // Both attempts meet a closing server: the second failure is the caller's.
    h3.proxy.closeOnRequests(2);
    const std::string twice = http3FailureText(
        [&] { blockOn(openHTTP3ConnectStream(profile, "echo.invalid", 7, http3Timeouts(), *injected.pool)); });
    EXPECT_TRUE(twice.starts_with("HTTP/3: the connection to the server ended (")) << twice;
    // The count runs on from the first part: two requests there and two here. A third attempt
    // would have met a willing server and made five.
    EXPECT_EQ(h3.proxy.requests().size(), 4u);
    local->cancel();
}

TEST(ProxyConnectorHTTP3, ARefusalOnAHealthyConnectionIsThrownAtOnce) {
    test::HTTP3TestProxyConfig forbids;
    // The connection stays open and only the request is turned down, which is what sets this apart
    // from the closing server: a retry would just be refused again.
    forbids.connectStatus = 403;
    ConnectorH3Proxy h3(forbids);
    InjectedPool injected;
    LogCapture capture("proxy=info");
    const std::string refused = http3FailureText(
        [&] { blockOn(openHTTP3ConnectStream(h3.profile(), "echo.invalid", 7, http3Timeouts(), *injected.pool)); });
    EXPECT_EQ(refused, "the proxy refused the request (HTTP 403)");
    EXPECT_EQ(h3.proxy.requests().size(), 1u);
    // The text of the retry line must not appear, which together with the single request shows
    // that no second attempt was made.
    for (const auto& line : capture.texts()) EXPECT_EQ(line.find("had closed"), std::string::npos) << line;
}

TEST(ProxyConnectorHTTP3, MASQUESessionsComeFromThePoolAndAServerWithoutDatagramsRefusesAtOnce) {
    transporttest::UDPEcho echo;
    ConnectorH3Proxy h3;
    InjectedPool injected;
    auto session = blockOn(openMASQUEUDPSession(h3.profile(), 10, *injected.pool));
    std::promise<std::string> got;
    // The question may be sent more than once and so answered more than once. Setting a promise
    // twice throws, so only the first answer is taken.
    std::once_flag once;
    session->setReceiver([&](Bytes payload, std::string host, uint16_t port) {
        std::call_once(once, [&] { got.set_value(host + ":" + std::to_string(port) + " " + std::string(payload.begin(), payload.end())); });
    });
    auto future = got.get_future();
    // A datagram may be lost on a busy machine: it goes again each second until the answer comes.
    ASSERT_TRUE(testsupport::eventually([&] {
        session->send(Bytes{'h', 'i'}, "127.0.0.1", echo.port());
        // The wait is also the pause between two sends: it returns as soon as the answer is there,
        // or after a second to let the next datagram go.
        return future.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    }));
    EXPECT_EQ(future.get(), "127.0.0.1:" + std::to_string(echo.port()) + " hi");
    session->close();

    // A server that takes no QUIC datagrams: the first destination shows it, then sessions are refused
    // on that live connection without a second one.
    ConnectorH3Proxy dry({}, 0);
    // Kept in a variable so that both openings below carry the same id and meet on the same pooled
    // connection.
    const ProxyProfileDTO profile = dry.profile();
    auto doomed = blockOn(openMASQUEUDPSession(profile, 10, *injected.pool));
    std::promise<std::string> ended;
    // Set before the first send, because that send is what reveals the missing support and ends
    // the session.
    doomed->setEndHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            ended.set_value(x.what());
        }
    });
    doomed->send(Bytes{'x'}, "127.0.0.1", echo.port());
    const std::string noUDP = "HTTP/3: the server does not relay UDP (no HTTP datagrams or CONNECT-UDP)";
    EXPECT_EQ(ended.get_future().get(), noUDP);
    // Now the opening itself throws, with the same text the first session ended with, because the
    // pooled connection is already known to carry no UDP.
    EXPECT_EQ(http3FailureText([&] { blockOn(openMASQUEUDPSession(profile, 10, *injected.pool)); }), noUDP);
    EXPECT_EQ(injected.pool->counts(profile).first, 1u);
    EXPECT_EQ(dry.server.connectionCount(), 1u);
}

} // namespace
} // namespace muvelo
