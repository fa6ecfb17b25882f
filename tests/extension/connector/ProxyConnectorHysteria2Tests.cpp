// The connector's Hysteria2 proxies against the tests' Hysteria 2 server: what the opener makes of a
// profile and says, streams from the pool with the one retry on a connection that closed under the
// request and none on a refusal, and UDP sessions from the pool.

#include "extension/connector/ProxyConnectorHysteria2.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "shared/logging/PubLog.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "tests/support/Eventually.h"
#include "tests/support/Hysteria2TestServer.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/ReportedMoves.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::log::testing::LogCapture;
using platform::runtime::testsupport::blockOn;

const bool hysteria2TrustsTheTestCA = (test::pkiDirectory(), true);

struct ConnectorHy2Server {
    test::Hysteria2TestServer hysteria2;
    test::QuicTestServer server;
    explicit ConnectorHy2Server(test::Hysteria2TestServerConfig config = {})
        : hysteria2(std::move(config)), server(serverConfig(), &hysteria2) {
        hysteria2.attach(server);
    }
    static test::QuicTestServerConfig serverConfig() {
        test::QuicTestServerConfig c;
        c.certificateFile = test::pkiPath("server-chain.pem");
        c.keyFile = test::pkiPath("server.key");
        c.alpn = "h3";
        c.maxStreamsBidi = 16;
        c.maxStreamsUni = 4;
        c.maxDatagramFrameSize = 65535;
        return c;
    }
    ProxyProfileDTO profile() const {
        ProxyProfileDTO p;
        p.id = UUID::random();
        p.name = "Hy2 proxy";
        p.type = ProxyType::hysteria2;
        p.host = "127.0.0.1";
        p.port = server.port();
        p.password = test::Hysteria2TestServerConfig{}.password;
        p.tls.serverName = "localhost";
        return p;
    }
};

// A pool of its own with the real opener.
struct Hy2Pool {
    std::shared_ptr<QUICProxyPools::Hysteria2Pool> pool = std::make_shared<QUICProxyPools::Hysteria2Pool>(
        "Hysteria2", [](ProxyProfileDTO p, double t) { return openHysteria2Connection(std::move(p), t, nullptr, nullptr); }, [](std::string line) { PubLog::proxy().info(line); });
    ~Hy2Pool() { pool->closeAll(); }
};

TimeoutSettings hy2Timeouts() {
    TimeoutSettings t;
    t.tcpConnectTimeout = 10;
    t.socks5HandshakeTimeout = 10;
    return t;
}

std::string hy2ConnectorFailure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

std::string hy2EchoOver(net::Connection& stream, const std::string& text) {
    EXPECT_EQ(net::test::send(stream, Bytes(text.begin(), text.end())), std::nullopt);
    std::string back;
    while (back.size() < text.size()) {
        auto r = net::test::receive(stream, 1, 4096);
        back += net::test::text(r.data);
        if (r.error || r.isComplete) break;
    }
    return back;
}

std::size_t hy2LinesStartingWith(const std::vector<std::string>& lines, const std::string& start) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.starts_with(start);
    return n;
}

TEST(ProxyConnectorHysteria2, TheOpenerSummarisesTheOptionsAndSaysWhatTheServerAnswered) {
    Hysteria2Obfuscation salamander;
    salamander.password = "secret";
    struct Case {
        const char* name;
        std::optional<Hysteria2Options> options;
        const char* summary;
    };
    const Case cases[] = {
        {"no options", std::nullopt, "plain"},
        {"empty options", Hysteria2Options{}, "plain"},
        {"everything", Hysteria2Options{HopPortSet::parse("20000-20009"), std::nullopt, salamander, 100},
         "hopping over 10 ports every 30s, salamander, download 100 Mbps"},
        {"one port and a fixed interval", Hysteria2Options{HopPortSet::parse("443"), HopInterval::parse("15"), std::nullopt, std::nullopt},
         "plain"},
        {"an interval range", Hysteria2Options{HopPortSet::parse("1000-1001"), HopInterval::parse("10-60"), std::nullopt, std::nullopt},
         "hopping over 2 ports every 10-60s"},
    };
    for (const Case& c : cases) EXPECT_EQ(hysteria2OptionsSummary(c.options), c.summary) << c.name;
    EXPECT_EQ(hysteria2RateText(std::nullopt), "unstated");
    EXPECT_EQ(hysteria2RateText(Hysteria2Auth::Reply{233, true, Hysteria2Auth::BytesPerSecond{1250}}), "1250 B/s");
    EXPECT_EQ(hysteria2RateText(Hysteria2Auth::Reply{233, true, Hysteria2Auth::Unlimited{}}), "unlimited");

    ProxyProfileDTO bare;
    bare.type = ProxyType::hysteria2;
    bare.host = "proxy.example";
    bare.port = 443;
    EXPECT_EQ(hysteria2ConnectionSettings(bare, std::nullopt).password, "") << "no password reads as an empty one";
    bare.port = 70000;
    EXPECT_THROW(blockOn(openHysteria2Connection(bare, 5, nullptr, nullptr)), ProxyTransportConnectionError);

    test::Hysteria2TestServerConfig config;
    config.receiveRate = "";
    ConnectorHy2Server hy2(config);
    LogCapture capture("proxy=info");
    auto moves = std::make_shared<test::ReportedMoves>();
    auto connection = blockOn(openHysteria2Connection(hy2.profile(), 10, moves, nullptr));
    const std::string at = "127.0.0.1:" + std::to_string(hy2.server.port());
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"Opening a Hysteria2 connection to " + at + " for Hy2 proxy (plain, timeout: 10.0s)",
                                        "Hysteria2 connection to " + at + " ready; UDP relayed: true, server receive rate: unstated"}));
    // The connection watches the network with the watcher it was handed: a move under it ends it.
    test::expectEndOnMove(*moves, *connection, UpstreamMove::notViable,
                          "the connection to the server ended (the network it was on is no longer usable)");
    connection->close("closed by Muvelo");
}

TEST(ProxyConnectorHysteria2, AStreamOnAConnectionThatClosedUnderItsRequestIsRetriedOnceAndARefusalIsNot) {
    ConnectorHy2Server hy2;
    Hy2Pool pooled;
    const ProxyProfileDTO profile = hy2.profile();
    LogCapture capture("proxy=info");
    hy2.hysteria2.closeOnTCPRequests(1);
    auto stream = blockOn(openHysteria2Stream(profile, "echo.invalid", 7, hy2Timeouts(), *pooled.pool));
    EXPECT_EQ(hy2EchoOver(*stream, "after the retry"), "after the retry");
    EXPECT_EQ(hy2.hysteria2.tcpAddresses().size(), 2u);
    const std::string closed = "Hysteria2 connection to 127.0.0.1:" + std::to_string(hy2.server.port()) + " had closed (";
    EXPECT_EQ(hy2LinesStartingWith(capture.texts(), closed), 1u);
    EXPECT_EQ(hy2LinesStartingWith(capture.texts(), "Hysteria2 stream established to echo.invalid:7 via Hy2 proxy"), 1u);
    auto second = blockOn(openHysteria2Stream(profile, "echo.invalid", 7, hy2Timeouts(), *pooled.pool));
    EXPECT_EQ(pooled.pool->counts(profile).first, 1u) << "streams share the pooled connection";

    // Both attempts meet a closing server: the second failure is the caller's, and no third is made.
    hy2.hysteria2.closeOnTCPRequests(2);
    const std::string twice = hy2ConnectorFailure(
        [&] { blockOn(openHysteria2Stream(profile, "echo.invalid", 7, hy2Timeouts(), *pooled.pool)); });
    EXPECT_TRUE(twice.starts_with("Hysteria2: the connection to the server ended (")) << twice;
    EXPECT_EQ(hy2.hysteria2.tcpAddresses().size(), 5u);

    // A refusal on a live connection fails at once.
    uint16_t gone;
    {
        net::test::TcpPeer peer([](int) {});
        gone = peer.port();
    }
    const std::size_t before = capture.texts().size();
    EXPECT_EQ(hy2ConnectorFailure([&] { blockOn(openHysteria2Stream(profile, "127.0.0.1", gone, hy2Timeouts(), *pooled.pool)); }),
              "Hysteria2: the server could not reach the destination (connection refused)");
    const auto lines = capture.texts();
    const std::vector<std::string> after(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_EQ(hy2LinesStartingWith(after, closed), 0u);
    EXPECT_EQ(hy2LinesStartingWith(after, "Hysteria2 stream established"), 0u) << "nothing is said of a failed stream";
    stream->cancel();
    second->cancel();
}

TEST(ProxyConnectorHysteria2, UDPSessionsComeFromThePoolAndAServerWithoutUDPRefusesOnItsLiveConnection) {
    transporttest::UDPEcho echo;
    ConnectorHy2Server hy2;
    Hy2Pool pooled;
    auto session = blockOn(openHysteria2UDPSession(hy2.profile(), 10, *pooled.pool));
    auto got = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    session->setReceiver([got, once](Bytes payload, std::string host, uint16_t port) {
        std::call_once(*once, [&] { got->set_value(host + ":" + std::to_string(port) + " " + std::string(payload.begin(), payload.end())); });
    });
    auto future = got->get_future();
    // A datagram may be lost on a busy machine: it goes again each second until the answer comes.
    ASSERT_TRUE(testsupport::eventually([&] {
        session->send(Bytes{'h', 'i'}, "127.0.0.1", echo.port());
        return future.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    }));
    EXPECT_EQ(future.get(), "127.0.0.1:" + std::to_string(echo.port()) + " hi");
    session->close();

    test::Hysteria2TestServerConfig dry;
    dry.relaysUDP = false;
    ConnectorHy2Server without(dry);
    const ProxyProfileDTO profile = without.profile();
    EXPECT_EQ(hy2ConnectorFailure([&] { blockOn(openHysteria2UDPSession(profile, 10, *pooled.pool)); }),
              "Hysteria2: the server does not relay UDP");
    EXPECT_EQ(pooled.pool->counts(profile).first, 1u);
    EXPECT_EQ(without.server.connectionCount(), 1u) << "no second connection for a live one";
}

} // namespace
} // namespace muvelo
