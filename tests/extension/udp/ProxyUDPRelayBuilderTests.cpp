// The relays the pump builds by proxy kind: the kinds without a client in this build fail as the
// connector fails them, an AnyTLS relay without a password and a VLESS or VMess relay without a usable
// user fail before dialling, a Shadowsocks UDP port is used as given or refused, never clamped, and a
// Shadowsocks relay carries datagrams through ss-server's UDP relay and back.

#include "extension/udp/ProxyUDPRelayBuilder.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorHTTP2.h"
#include "shared/model/ProxyCredentialError.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/support/HTTP2ProxyPeer.h"
#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/TestPKI.h"
#include "extension/connector/QUICProxyPools.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(ProxyUDPRelayBuilder, ShadowsocksUDPPortIsUsedAsGivenOrRefused) {
    struct Case {
        std::int64_t port;
        std::optional<std::uint16_t> udpPort;
        std::optional<std::uint16_t> expected;  // none: an invalid endpoint
    };
    const Case cases[] = {
        {8388, std::nullopt, 8388}, {8388, 9000, 9000}, {70000, 9000, 9000},
        {70000, std::nullopt, std::nullopt},  // out of range: no port, not 65535
        {-1, std::nullopt, std::nullopt},     {0, std::nullopt, std::nullopt},
        {8388, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        ProxyProfileDTO proxy;
        proxy.type = ProxyType::shadowsocks;
        proxy.port = c.port;
        if (c.udpPort) {
            proxy.shadowsocks.emplace();
            proxy.shadowsocks->udpPort = c.udpPort;
        }
        if (c.expected) {
            EXPECT_EQ(ProxyUDPRelayBuilder::shadowsocksUDPPort(proxy), *c.expected);
        } else {
            EXPECT_THROW(ProxyUDPRelayBuilder::shadowsocksUDPPort(proxy), ProxyTransportConnectionError);
        }
    }
}

TEST(ProxyUDPRelayBuilder, KindsWithoutAUDPClientFailBeforeDialling) {
    ProxyUDPRelayBuilder builder;
    auto build = [&](ProxyProfileDTO proxy) -> std::string {
        try {
            platform::runtime::testsupport::blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app"));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "built";
    };
    ProxyProfileDTO proxy;
    proxy.host = "192.0.2.1";
    proxy.port = 443;
    for (ProxyType type : {ProxyType::hysteria2, ProxyType::tuic}) {
        proxy.type = type;
        EXPECT_EQ(build(proxy), "This build cannot open " + std::string(displayName(type)) + " proxies");
    }
    // MASQUE has its client: a port out of range is refused before anything is dialled.
    proxy.type = ProxyType::masque;
    proxy.port = 70000;
    EXPECT_EQ(build(proxy),
              ProxyTransportConnectionError(ProxyTransportConnectionError::InvalidEndpoint{}).what());
    proxy.port = 443;
    proxy.type = ProxyType::anytls;
    EXPECT_EQ(build(proxy), AnyTLSError::passwordMissing().what());
    proxy.type = ProxyType::shadowsocks;
    EXPECT_EQ(build(proxy), "Shadowsocks: the password is not a key for this cipher: the proxy has no cipher");
    proxy.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::blake3AES128GCM, std::nullopt, std::nullopt, std::nullopt};
    proxy.password = "not a key";
    EXPECT_EQ(build(proxy), "Shadowsocks: the password is not a key for this cipher: each key must be Base64 of 16 bytes");
    proxy.shadowsocks.reset();
    proxy.password.reset();
    proxy.type = ProxyType::ssh;
    EXPECT_EQ(build(proxy), "The connection failed: SSH carries no UDP");
    // VLESS and VMess relays need the user before their stream is composed, in either form.
    for (auto encoding : {V2RayPacketEncoding::plain, V2RayPacketEncoding::xudp}) {
        proxy.packetEncoding = encoding;
        proxy.type = ProxyType::vless;
        EXPECT_EQ(build(proxy), VLESSError::userIDMissing().what());
        proxy.type = ProxyType::vmess;
        EXPECT_EQ(build(proxy), VMessError::userIDMissing().what());
        proxy.password = std::string(31, 'n');  // too long for a name
        proxy.type = ProxyType::vless;
        EXPECT_EQ(build(proxy), VLESSError::invalidUserID().what());
        proxy.password.reset();
    }
    proxy.type = ProxyType::socks5;
    proxy.storedPasswordUnreadable = true;
    EXPECT_THROW(platform::runtime::testsupport::blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app")),
                 ProxyCredentialError);
}

TEST(ProxyUDPRelayBuilder, ShadowsocksDatagramsThroughSsServer) {
    namespace net = platform::net;
    transporttest::UDPEcho echo;
    transporttest::TempDir dir;
    for (ShadowsocksMethod method : {ShadowsocksMethod::aes128GCM, ShadowsocksMethod::aes256GCM,
                                     ShadowsocksMethod::chacha20IETFPoly1305}) {
        SCOPED_TRACE(std::string(method.rawValue()));
        transporttest::ShadowsocksLibevServer server(dir, std::string(method.rawValue()), "udp-secret", true);
        if (!server.process) GTEST_SKIP() << "ss-server is not installed (scripts/setup installs shadowsocks-libev)";
        ASSERT_TRUE(server.running) << "ss-server did not start";
        ProxyProfileDTO proxy;
        proxy.type = ProxyType::shadowsocks;
        proxy.host = "127.0.0.1";
        proxy.port = server.port;
        proxy.password = "udp-secret";
        proxy.shadowsocks = ShadowsocksOptions{method, std::nullopt, std::nullopt, std::nullopt};
        ProxyUDPRelayBuilder builder;
        UDPRelayTunnel tunnel =
            platform::runtime::testsupport::blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app"));
        ASSERT_TRUE(tunnel.connection && tunnel.codec);
        // UDP may lose a datagram: send again until one answer comes back.
        std::optional<RelayedDatagram> answer;
        for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
            const Bytes payload = testsupport::ascii("datagram " + std::to_string(attempt));
            ASSERT_FALSE(net::test::send(*tunnel.connection, tunnel.codec->encapsulate(payload, "127.0.0.1", echo.port())));
            auto reply = net::test::receiveAsync(*tunnel.connection, 1, 65536);
            if (reply.wait_for(std::chrono::seconds(3)) != std::future_status::ready) continue;
            const auto r = reply.get();
            ASSERT_TRUE(r.data) << "the relay connection ended";
            answer = tunnel.codec->decapsulate(*r.data);
            EXPECT_EQ(answer->payload, payload);
        }
        ASSERT_TRUE(answer) << "no datagram came back";
        EXPECT_EQ(answer->host, "127.0.0.1");
        EXPECT_EQ(answer->port, echo.port());
        tunnel.end();
    }
}

// nghttpx is an HTTP/2 CONNECT proxy that does not allow extended CONNECT: the build fails as one that
// carries no UDP, marks the proxy, and gives the pool's stream slot back (with one slot per session, a
// slot kept would make the second build open a second session).
TEST(ProxyUDPRelayBuilder, H2ConnectRelayThroughNghttpxWithoutExtendedConnect) {
    transporttest::NghttpxConnectProxy proxy(true);
    if (!proxy.running) GTEST_SKIP() << proxy.problem;
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "Front";
    profile.type = ProxyType::h2Connect;
    profile.host = "127.0.0.1";
    profile.port = proxy.port;
    profile.tls.serverName = "proxy.test";
    profile.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(proxy.pki->serverDER);
    profile.http2 = HTTP2ProxyOptions{1, {}, std::nullopt};
    ProxyUDPHealthTracker udpHealth;
    ExtensionEventLogger events;
    ProxyUDPRelayBuilder builder(&udpHealth, &events);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            platform::runtime::testsupport::blockOn(builder.build(profile, UDPRelayKey::shared(), RelayDatagram{}, "app"));
            ADD_FAILURE() << "a relay was built";
        } catch (const HTTP2Error& e) {
            EXPECT_EQ(e, HTTP2Error::connectUDPUnsupported());
        }
        EXPECT_TRUE(udpHealth.isUnhealthy(profile.id, Date::now()));
    }
    EXPECT_EQ(sharedHTTP2SessionPool().counts(profile).first, 1u);
    sharedHTTP2SessionPool().closeAll();
}

// A MASQUE proxy's relay is a session of a pooled HTTP/3 connection (the tests' HTTP/3 proxy): datagrams
// to a UDP echo come back from it, and ending the tunnel releases the session's destinations.
TEST(ProxyUDPRelayBuilder, AMASQUEProxyCarriesTheFlowOnAPooledHTTP3Connection) {
    test::pkiDirectory();
    transporttest::UDPEcho echo;
    test::HTTP3TestProxy h3proxy;
    test::QuicTestServerConfig config;
    config.certificateFile = test::pkiPath("server-chain.pem");
    config.keyFile = test::pkiPath("server.key");
    config.alpn = "h3";
    config.maxStreamsBidi = 8;
    config.maxStreamsUni = 4;
    config.maxDatagramFrameSize = 65535;
    test::QuicTestServer server(config, &h3proxy);
    h3proxy.attach(server);

    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "MASQUE";
    proxy.type = ProxyType::masque;
    proxy.host = "127.0.0.1";
    proxy.port = server.port();
    proxy.tls.serverName = "localhost";
    ProxyUDPRelayBuilder builder;
    UDPRelayTunnel tunnel =
        platform::runtime::testsupport::blockOn(builder.build(proxy, UDPRelayKey::shared(), RelayDatagram{}, "app"));
    ASSERT_TRUE(tunnel.session);
    auto got = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    tunnel.session->setReceiver([got, once](Bytes payload, std::string host, std::uint16_t port) {
        std::call_once(*once, [&] { got->set_value(host + ":" + std::to_string(port) + " " + std::string(payload.begin(), payload.end())); });
    });
    tunnel.session->send(Bytes{'d', 'n', 's'}, "127.0.0.1", echo.port());
    auto answer = got->get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "127.0.0.1:" + std::to_string(echo.port()) + " dns");
    tunnel.end();
    QUICProxyPools::http3().closeAll();
}

} // namespace
} // namespace muvelo
