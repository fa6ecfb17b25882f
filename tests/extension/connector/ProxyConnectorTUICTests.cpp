// The connector's TUIC proxies against the tests' TUIC server: what the opener makes of a profile and
// says, streams and associations from the pool, and a destination TUIC cannot name.

#include "extension/connector/ProxyConnectorTUIC.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "shared/logging/PubLog.h"
#include "shared/transport/TUICError.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/ReportedMoves.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TUICTestServer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::log::testing::LogCapture;
using platform::runtime::testsupport::blockOn;
using platform::runtime::testsupport::waitUntil;

const bool tuicTrustsTheTestCA = (test::pkiDirectory(), true);

struct ConnectorTUICServer {
    test::TUICTestServer tuic;
    test::QuicTestServer server;
    ConnectorTUICServer() : server(serverConfig(), &tuic) { tuic.attach(server); }
    static test::QuicTestServerConfig serverConfig() {
        test::QuicTestServerConfig c;
        c.certificateFile = test::pkiPath("server-chain.pem");
        c.keyFile = test::pkiPath("server.key");
        c.alpn = "h3";
        c.maxStreamsBidi = 16;
        c.maxStreamsUni = 16;
        c.maxDatagramFrameSize = 65535;
        return c;
    }
    ProxyProfileDTO profile() const {
        ProxyProfileDTO p;
        p.id = UUID::random();
        p.name = "TUIC proxy";
        p.type = ProxyType::tuic;
        p.host = "127.0.0.1";
        p.port = server.port();
        p.username = test::TUICTestServerConfig{}.userID;
        p.password = test::TUICTestServerConfig{}.password;
        p.tls.serverName = "localhost";
        return p;
    }
};

TimeoutSettings tuicTimeouts() {
    TimeoutSettings t;
    t.tcpConnectTimeout = 10;
    t.socks5HandshakeTimeout = 10;
    return t;
}

TEST(ProxyConnectorTUIC, TheOpenerNamesTheRelayModeAndTheHopping) {
    EXPECT_EQ(tuicOptionsSummary(std::nullopt), "native");
    EXPECT_EQ(tuicOptionsSummary(TUICOptions{TUICOptions::UDPRelayMode::quic, HopPortSet::parse("20000-20010"), std::nullopt}),
              "quic, hopping over 11 ports every 30s");
    EXPECT_EQ(tuicOptionsSummary(TUICOptions{std::nullopt, HopPortSet::parse("443"), HopInterval::parse("10")}), "native");
    ProxyProfileDTO bare;
    bare.type = ProxyType::tuic;
    const auto settings = tuicConnectionSettings(bare, std::nullopt);
    EXPECT_EQ(settings.userID, "");
    EXPECT_EQ(settings.password, "");

    ConnectorTUICServer tuic;
    LogCapture capture("proxy=info");
    auto moves = std::make_shared<test::ReportedMoves>();
    auto connection = blockOn(openTUICConnection(tuic.profile(), 10, moves, nullptr));
    const std::string at = "127.0.0.1:" + std::to_string(tuic.server.port());
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Opening a TUIC connection to " + at + " for TUIC proxy (native, timeout: 10.0s)",
                                                         "TUIC connection to " + at + " ready"}));
    // The connection watches the network with the watcher it was handed: a move under it ends it.
    test::expectEndOnMove(*moves, *connection, UpstreamMove::notViable, "the network it was on is no longer usable");
    connection->close("closed by Muvelo");
}

TEST(ProxyConnectorTUIC, StreamsAndAssociationsComeFromOnePooledConnection) {
    transporttest::UDPEcho echo;
    ConnectorTUICServer tuic;
    auto pool = std::make_shared<QUICProxyPools::TUICPool>("TUIC", [](ProxyProfileDTO p, double t) { return openTUICConnection(std::move(p), t, nullptr, nullptr); },
                                                           [](std::string line) { PubLog::proxy().info(line); });
    const ProxyProfileDTO profile = tuic.profile();
    LogCapture capture("proxy=info");
    auto stream = blockOn(openTUICStream(profile, "echo.invalid", 7, tuicTimeouts(), *pool));
    EXPECT_EQ(net::test::send(*stream, Bytes{'p', 'i', 'n', 'g'}), std::nullopt);
    EXPECT_EQ(net::test::text(net::test::receive(*stream, 4, 4).data), "ping");
    bool established = false;
    for (const auto& line : capture.texts()) established |= line == "TUIC stream established to echo.invalid:7 via TUIC proxy";
    EXPECT_TRUE(established);

    EXPECT_THROW(blockOn(openTUICStream(profile, std::string(256, 'n'), 80, tuicTimeouts(), *pool)), TUICError);
    EXPECT_EQ(tuic.tuic.seen().connects.size(), 1u) << "nothing is sent for a name TUIC cannot carry";

    auto session = blockOn(openTUICUDPSession(profile, 10, *pool));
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
    EXPECT_EQ(tuic.server.connectionCount(), 1u);
    EXPECT_EQ(pool->counts(profile).first, 1u);
    session->close();
    stream->cancel();
    waitUntil([&] { return !tuic.tuic.seen().dissociated.empty(); });
    pool->closeAll();
}

} // namespace
} // namespace muvelo
