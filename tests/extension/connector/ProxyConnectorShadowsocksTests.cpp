// Shadowsocks through the connector's entry: every AEAD method against Debian's ss-server and the 2022
// methods against the tests' own server, each carrying 1 MiB to an echo server and back; the same over
// simple-obfs (obfs-server) and over ShadowTLS (the tests' ShadowTLS server in front of ss-server, with
// openssl s_server as the handshake server); the refusals made before dialing; a wrong password; and
// the log lines.

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/MLKEM768.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/crypto/PortableMLKEM768.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/stream/SimpleObfs.h"
#include "shared/protocols/stream/SimpleObfsError.h"
#include "shared/transport/ProxyLayerSpec.h"
#include "tests/support/ShadowTLSTestSupport.h"
#include "tests/support/Caught.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/ShadowsocksTestServer.h"
#include "tests/support/TestPKI.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::log::testing::LogCapture;
using transporttest::blockOn;
using transporttest::TcpPeer;
using transporttest::TempDir;

ProxyProfileDTO shadowsocksProfile(uint16_t port, ShadowsocksMethod method, std::optional<std::string> password) {
    ProxyProfileDTO p;
    p.id = UUID::random();
    p.name = "Harbour";
    p.type = ProxyType::shadowsocks;
    p.host = "127.0.0.1";
    p.port = port;
    p.password = std::move(password);
    p.shadowsocks = ShadowsocksOptions{method, std::nullopt, std::nullopt, std::nullopt};
    return p;
}

EstablishedConnection shadowsocksConnect(ProxyProfileDTO profile, uint16_t port, std::string host = "127.0.0.1") {
    ProxyConnectorPools pools;
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 20;
    return blockOn(ProxyConnector::connect(std::move(profile), std::move(host), port, timeouts, pools));
}

// 1 MiB out through the tunnel and back from the echo server, checked by its digest.
void expectMebibyteEchoed(net::Connection& connection) {
    Bytes sent(1 << 20);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
    auto sending = net::test::sendAsync(connection, sent);
    Bytes received;
    while (received.size() < sent.size()) {
        auto r = net::test::receive(connection, 1, 1 << 20);
        ASSERT_FALSE(r.error) << "after " << received.size() << " bytes";
        ASSERT_TRUE(r.data && !r.data->empty()) << "stream ended after " << received.size() << " bytes";
        received.insert(received.end(), r.data->begin(), r.data->end());
    }
    EXPECT_FALSE(net::test::get(sending));
    EXPECT_EQ(platform::crypto::SHA256::hash(received), platform::crypto::SHA256::hash(sent));
}

#define MUVELO_REQUIRE_SS_SERVER(server)                                                                      \
    if (!(server).process) GTEST_SKIP() << "ss-server is not installed (scripts/setup installs shadowsocks-libev)"; \
    ASSERT_TRUE((server).running) << "ss-server did not start on port " << (server).port << ": "               \
                                  << transporttest::readFile((server).log)

TEST(ProxyConnectorShadowsocks, EveryAEADMethodThroughSsServer) {
    TcpPeer echo(TcpPeer::echo, 8);
    TempDir dir;
    for (ShadowsocksMethod method : {ShadowsocksMethod::aes128GCM, ShadowsocksMethod::aes256GCM,
                                     ShadowsocksMethod::chacha20IETFPoly1305, ShadowsocksMethod::xchacha20IETFPoly1305}) {
        SCOPED_TRACE(std::string(method.rawValue()));
        transporttest::ShadowsocksLibevServer server(dir, std::string(method.rawValue()), "ss-interop-secret");
        MUVELO_REQUIRE_SS_SERVER(server);
        LogCapture capture("info");
        auto established = shadowsocksConnect(shadowsocksProfile(server.port, method, "ss-interop-secret"), echo.port());
        expectMebibyteEchoed(*established.connection);
        established.connection->cancel();
        const std::string opening = "Connecting to Shadowsocks server 127.0.0.1:" + std::to_string(server.port) + " (" +
                                    std::string(method.rawValue()) + ", timeout: 20.0s)";
        const auto texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), opening), texts.end());
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Shadowsocks tunnel open to 127.0.0.1:" + std::to_string(echo.port())),
                  texts.end());
        // Whether the first bytes made the window depends on how fast this side sent them.
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
            return t.starts_with("Shadowsocks request to 127.0.0.1:" + std::to_string(echo.port()) + " opened ") &&
                   t.ends_with(" the first bytes");
        }));
    }
}

TEST(ProxyConnectorShadowsocks, The2022MethodsThroughTheTestServer) {
    TcpPeer echo(TcpPeer::echo, 8);
    struct Case {
        ShadowsocksMethod method;
        std::string password;
    };
    const Case cases[] = {
        {ShadowsocksMethod::blake3AES128GCM, "AAECAwQFBgcICQoLDA0ODw=="},
        {ShadowsocksMethod::blake3AES128GCM, "ICEiIyQlJicoKSorLC0uLw==:AAECAwQFBgcICQoLDA0ODw"},
        {ShadowsocksMethod::blake3AES256GCM, std::string(43, 'Q') + "="},
        {ShadowsocksMethod::blake3ChaCha20Poly1305, std::string(43, 'R')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        testsupport::ShadowsocksTestServer::Family family = c.method.family();
        ASSERT_EQ(family, ShadowsocksMethod::Family::shadowsocks2022);
        // The test server answers from this side of the tunnel: it forwards nothing, it echoes.
        testsupport::ShadowsocksSocketServer server(ShadowsocksKeyMaterial::make(c.method, c.password));
        auto established = shadowsocksConnect(shadowsocksProfile(server.port(), c.method, c.password), echo.port());
        expectMebibyteEchoed(*established.connection);
        established.connection->cancel();
        EXPECT_EQ(server.refused.load(), 0);
    }
}

TEST(ProxyConnectorShadowsocks, RefusedBeforeDialing) {
    TcpPeer silent([](int fd) { TcpPeer::readAll(fd); }, 4);
    LogCapture capture("info");
    ProxyProfileDTO noCipher = shadowsocksProfile(silent.port(), ShadowsocksMethod::aes128GCM, "pw");
    noCipher.shadowsocks.reset();
    EXPECT_EQ(testsupport::caught<ShadowsocksError>([&] { shadowsocksConnect(noCipher, 80); }),
              ShadowsocksError::invalidKey("the proxy has no cipher"));

    ProxyProfileDTO both = shadowsocksProfile(1, ShadowsocksMethod::aes128GCM, "pw");
    both.shadowsocks->shadowTLS = ShadowTLSOptions{ShadowTLSVersion::v3, "cover.example", "secret"};
    both.shadowsocks->obfs = SimpleObfsOptions{SimpleObfsOptions::Mode::http, "example.com", "/"};
    EXPECT_EQ(testsupport::caught<SimpleObfsError>([&] { shadowsocksConnect(both, 80); }).errorCase(),
              SimpleObfsError::Case::withShadowTLS);

    EXPECT_EQ(testsupport::caught<ShadowsocksError>([&] {
                  shadowsocksConnect(shadowsocksProfile(silent.port(), ShadowsocksMethod::blake3AES256GCM, "short"), 80);
              }),
              ShadowsocksError::invalidKey("each key must be Base64 of 32 bytes"));
    EXPECT_EQ(testsupport::caught<ShadowsocksError>([&] {
                  shadowsocksConnect(shadowsocksProfile(silent.port(), ShadowsocksMethod::aes256GCM, std::nullopt), 80);
              }),
              ShadowsocksError::passwordMissing());
    for (const std::string& text : capture.texts()) EXPECT_FALSE(text.starts_with("Connecting to")) << text;

    // A destination the layer cannot name fails the open with the layer's own error, logged once.
    const ShadowsocksError tooLong = testsupport::caught<ShadowsocksError>([&] {
        shadowsocksConnect(shadowsocksProfile(silent.port(), ShadowsocksMethod::aes128GCM, "pw"), 80,
                           std::string(256, 'n'));
    });
    EXPECT_EQ(tooLong, ShadowsocksError::addressTooLong());
    const auto texts = capture.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Shadowsocks proxy \"Harbour\": Shadowsocks: the destination's name is longer than 255 bytes"),
              1);
}

TEST(ProxyConnectorShadowsocks, OverSimpleObfsThroughObfsServer) {
    auto probe = std::make_shared<SimpleObfsLayerSettings>();
    if (!ProxyLayerSpec(ProxyLayerSpec::SimpleObfs{probe}).makeLayer()) GTEST_SKIP() << "no simple-obfs layer in this build";
    const std::string obfs = transporttest::executablePath({"obfs-server"});
    if (obfs.empty()) GTEST_SKIP() << "obfs-server is not installed (scripts/setup installs simple-obfs)";
    TcpPeer echo(TcpPeer::echo, 4);
    TempDir dir;
    transporttest::ShadowsocksLibevServer server(dir, "chacha20-ietf-poly1305", "obfs-secret");
    MUVELO_REQUIRE_SS_SERVER(server);
    for (SimpleObfsOptions::Mode mode : {SimpleObfsOptions::Mode::http, SimpleObfsOptions::Mode::tls}) {
        const bool tls = mode == SimpleObfsOptions::Mode::tls;
        SCOPED_TRACE(tls ? "tls" : "http");
        const uint16_t port = transporttest::freeTCPPort();
        transporttest::ServerProcess front({obfs, "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs",
                                            tls ? "tls" : "http", "-r", "127.0.0.1:" + std::to_string(server.port)},
                                           dir.file("obfs.out"));
        ASSERT_TRUE(front.waitUntilListening(port)) << transporttest::readFile(dir.file("obfs.out"));
        ProxyProfileDTO profile = shadowsocksProfile(port, ShadowsocksMethod::chacha20IETFPoly1305, "obfs-secret");
        profile.shadowsocks->obfs = SimpleObfsOptions{mode, "www.example.com", "/"};
        auto established = shadowsocksConnect(profile, echo.port());
        expectMebibyteEchoed(*established.connection);
        established.connection->cancel();
    }
}

// The cover handshake's first record and the first tagged record reach the server in separate reads
// here (the Shadowsocks layer holds its first bytes for a while), and the echo comes back in reads
// larger than a record.
TEST(ProxyConnectorShadowsocks, OverShadowTLSThroughTheTestServer) {
    // The product registers ML-KEM-768 at startup; the cover hello offers the hybrid group.
    struct MLKEMScope {
        MLKEMScope() { platform::crypto::registerMLKEM768(portableMLKEM768()); }
        ~MLKEMScope() { platform::crypto::registerMLKEM768(nullptr); }
    } kem;
    test::OpenSSLServer handshakeServer({"-tls1_3", "-cert", test::pkiPath("server.pem"), "-key",
                                         test::pkiPath("server.key"), "-cert_chain", test::pkiPath("inter-ca.pem")});
    TcpPeer echo(TcpPeer::echo, 4);
    TempDir dir;
    transporttest::ShadowsocksLibevServer server(dir, "aes-128-gcm", "behind-the-cover");
    MUVELO_REQUIRE_SS_SERVER(server);
    for (const ShadowTLSVersion version : {ShadowTLSVersion::v2, ShadowTLSVersion::v3}) {
        const int number = static_cast<int>(version);
        SCOPED_TRACE(number);
        shadowtlstest::ShadowTLSTestServer front({number, "cover-secret", handshakeServer.port(), server.port});
        ProxyProfileDTO profile = shadowsocksProfile(front.port(), ShadowsocksMethod::aes128GCM, "behind-the-cover");
        profile.shadowsocks->shadowTLS = ShadowTLSOptions{version, "localhost", "cover-secret"};
        LogCapture capture("info");
        auto established = shadowsocksConnect(profile, echo.port());
        expectMebibyteEchoed(*established.connection);
        established.connection->cancel();
        EXPECT_TRUE(front.switched());
        const auto texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(),
                            "Shadowsocks tunnel open to 127.0.0.1:" + std::to_string(echo.port()) + " over ShadowTLS v" +
                                std::to_string(number) + " (the handshake server's certificate sent whole)"),
                  texts.end());
    }
}

TEST(ProxyConnectorShadowsocks, AWrongPasswordGetsNoAnswer) {
    TcpPeer echo(TcpPeer::echo, 2);
    TempDir dir;
    transporttest::ShadowsocksLibevServer server(dir, "aes-256-gcm", "the-right-one");
    MUVELO_REQUIRE_SS_SERVER(server);
    auto established =
        shadowsocksConnect(shadowsocksProfile(server.port, ShadowsocksMethod::aes256GCM, "a-wrong-one"), echo.port());
    ASSERT_FALSE(net::test::send(*established.connection, testsupport::ascii("hello?")));
    // ss-server does not answer a request it cannot authenticate (it holds the connection open), so
    // its log says what happened; nothing of the echo comes back meanwhile.
    auto reply = net::test::receiveAsync(*established.connection, 1, 4096);
    const std::string log = dir.file("ss-server-aes-256-gcm.out");
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (transporttest::readFile(log).find("authentication error") == std::string::npos &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(transporttest::readFile(log).find("authentication error"), std::string::npos) << transporttest::readFile(log);
    if (reply.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        const auto r = reply.get();
        EXPECT_TRUE(r.error || !r.data || r.data->empty());
    }
    established.connection->cancel();
}

} // namespace
} // namespace muvelo
