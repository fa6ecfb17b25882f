// A proxy connection composed for VLESS with the Vision flow over the own TLS, over REALITY and over VLESS
// encryption, against the tests' Vision server (written from the protocol) behind a TLS 1.3 server, the
// tests' REALITY server and their VLESS encryption server on 127.0.0.1: an app's TLS 1.3 session to an
// echoing destination carries a mebibyte both ways with both directions switched to direct copy, which
// the protection below Vision answers itself; and a server that closes before any frame ends the app's
// stream without a Vision failure.

#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/vless/V2RayUserID.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportEndpoint.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/RealityTestServer.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/VLESSEncryptionTestServer.h"
#include "tests/support/VisionTestServer.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace muvelo {
namespace {

using namespace std::chrono_literals;
using platform::net::Connection;

const char* const visionUserID = "9a3b1c2d-4e5f-4071-8293-a4b5c6d7e8f9";

std::string relayFailure(const ProxyLayerRecord& record) {
    try {
        if (auto stored = record.storedFailure()) std::rethrow_exception(stored);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(none)";
}

// A connection over a VLESS proxy with the Vision flow at the test server.
struct VisionConnection {
    VisionConnection(uint16_t serverPort, uint16_t destinationPort)
        : VisionConnection(visiontest::vlessProfile(serverPort, visionUserID, VLESSFlow::vision), destinationPort) {}
    VisionConnection(const ProxyProfileDTO& profile, uint16_t destinationPort) {
        const ProxyTransportEndpoint endpoint(profile);
        const ProxyConnectionLayers layers = visiontest::vlessLayers(profile, destinationPort, record);
        try {
            connection = transporttest::blockOn(ProxyTransportConnection::open(endpoint, layers.protocols, record, 60, {}, nullptr));
        } catch (const std::exception& error) {
            openError = error.what();
        }
    }
    ~VisionConnection() {
        if (connection) connection->cancel();
    }

    void send(const Bytes& bytes) { ASSERT_FALSE(trySend(bytes)) << relayFailure(*record); }
    std::optional<platform::net::NWError> trySend(const Bytes& bytes) {
        if (bytes.empty()) return std::nullopt;
        auto sent = platform::net::test::sendAsync(*connection, bytes);
        return platform::net::test::get(sent, 60s);
    }
    // One delivery; none at the end of the stream.
    std::optional<Bytes> receive() {
        auto received = platform::net::test::receiveAsync(*connection, 1, 65536);
        platform::net::test::Received r = platform::net::test::get(received, 60s);
        if (r.error || !r.data || r.data->empty()) return std::nullopt;
        return r.data;
    }

    std::shared_ptr<ProxyLayerRecord> record = std::make_shared<ProxyLayerRecord>();
    std::shared_ptr<Connection> connection;
    std::string openError;
};

enum class Protection { tls, reality, vlessEncryption };

const Bytes visionRealityKey = Bytes(32, 0x42);
const Bytes visionRealityShortID = {0x0a, 0x1b, 0x2c};

// The Vision server behind the protection, and the profile of a proxy there.
struct ProtectedVisionServer {
    explicit ProtectedVisionServer(Protection protection) {
        const auto userID = V2RayUserID::fromText(visionUserID)->bytes;
        switch (protection) {
        case Protection::tls: {
            auto overTLS = std::make_unique<visiontest::VisionTestServer>(userID);
            profile = visiontest::vlessProfile(overTLS->port(), visionUserID, VLESSFlow::vision);
            handler = std::move(overTLS);
            return;
        }
        case Protection::reality: {
            handler = std::make_unique<visiontest::VisionHandler>(userID);
            realitytest::RealityTestServer::Settings settings;
            settings.privateKey = visionRealityKey;
            settings.shortIDs = {visionRealityShortID};
            settings.application = [vision = handler.get()](testsupport::ServerStream& stream) { vision->serve(stream); };
            reality = std::make_unique<realitytest::RealityTestServer>(std::move(settings));
            profile = visiontest::vlessProfile(reality->port(), visionUserID, VLESSFlow::vision);
            RealityOptions options;
            options.serverName = "www.example.com";
            options.publicKey = reality->publicKey();
            options.shortID = visionRealityShortID;
            options.postQuantum = false;  // this OpenSSL has no ML-KEM
            profile.stream->security = StreamSecurity::reality(std::move(options));
            return;
        }
        case Protection::vlessEncryption: {
            handler = std::make_unique<visiontest::VisionHandler>(userID);
            sealing = std::make_unique<testsupport::VLESSEncryptionTestServer>(
                VLESSEncryptionConfig::Mode::random, VLESSEncryptionConfig::ServerKey::Kind::x25519);
            plain = std::make_unique<platform::net::test::TcpPeer>([this](int fd) {
                testsupport::EncryptedServerStream stream(*sealing, fd);
                handler->serve(stream);
            });
            profile = visiontest::vlessProfile(plain->port(), visionUserID, VLESSFlow::vision);
            profile.stream->security = StreamSecurity::none();
            profile.vless->encryption = "mlkem768x25519plus.random.1rtt." + sealing->keyField();
            return;
        }
        }
    }

    visiontest::VisionHandler& vision() { return *handler; }
    std::string problem() {
        return handler->problem() + (sealing && sealing->refused ? "; encryption: " + *sealing->refused : "");
    }

    ProxyProfileDTO profile;
    std::unique_ptr<visiontest::VisionHandler> handler;
    std::unique_ptr<realitytest::RealityTestServer> reality;
    std::unique_ptr<testsupport::VLESSEncryptionTestServer> sealing;
    std::unique_ptr<platform::net::test::TcpPeer> plain;  // last: it serves with the members above
};

class VisionRelayProtections : public ::testing::TestWithParam<Protection> {};

TEST_P(VisionRelayProtections, AMebibyteBothWaysUnderInnerTLS13WithDirectCopy) {
    visiontest::InnerTLSEcho destination;
    ProtectedVisionServer protectedServer(GetParam());
    visiontest::VisionHandler& server = protectedServer.vision();
    VisionConnection proxy(protectedServer.profile, destination.port());
    ASSERT_TRUE(proxy.connection) << proxy.openError;

    visiontest::InnerTLSClient app;
    while (SSL_do_handshake(app.ssl()) != 1) {
        ASSERT_EQ(SSL_get_error(app.ssl(), -1), SSL_ERROR_WANT_READ);
        proxy.send(app.output());
        std::optional<Bytes> got = proxy.receive();
        ASSERT_TRUE(got) << relayFailure(*proxy.record) << "; server: " << protectedServer.problem();
        app.input(*got);
    }
    proxy.send(app.output());
    EXPECT_EQ(SSL_version(app.ssl()), TLS1_3_VERSION);

    Bytes sent, echoed;
    uint8_t buffer[65536];
    for (int i = 0; i < 64; ++i) {
        Bytes chunk(16384);
        for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<uint8_t>(j * 7 + i * 13 + j / 251);
        ASSERT_EQ(SSL_write(app.ssl(), chunk.data(), int(chunk.size())), int(chunk.size()));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        proxy.send(app.output());
        while (echoed.size() < sent.size()) {
            const int n = SSL_read(app.ssl(), buffer, sizeof buffer);
            if (n > 0) {
                echoed.insert(echoed.end(), buffer, buffer + n);
                continue;
            }
            ASSERT_EQ(SSL_get_error(app.ssl(), n), SSL_ERROR_WANT_READ);
            std::optional<Bytes> got = proxy.receive();
            ASSERT_TRUE(got) << "after " << echoed.size() << ": " << relayFailure(*proxy.record)
                             << "; server: " << protectedServer.problem();
            app.input(*got);
        }
    }
    EXPECT_TRUE(sent == echoed);
    EXPECT_EQ(sent.size(), 1u << 20);

    // Both directions left the outer TLS: nearly everything crossed the proxy connection as it was.
    EXPECT_TRUE(server.sawClientDirect());
    EXPECT_TRUE(server.sentServerDirect());
    EXPECT_GE(server.rawFromClient(), std::size_t(1) << 20);
    EXPECT_GE(server.rawToClient(), (std::size_t(1) << 20) - 16384 - 1024);
    EXPECT_FALSE(proxy.record->storedFailure()) << relayFailure(*proxy.record);
    EXPECT_EQ(protectedServer.problem(), "(none)");
}

INSTANTIATE_TEST_SUITE_P(EveryProtection, VisionRelayProtections,
                         ::testing::Values(Protection::tls, Protection::reality, Protection::vlessEncryption),
                         [](const auto& info) {
                             switch (info.param) {
                             case Protection::tls: return std::string("TLS");
                             case Protection::reality: return std::string("REALITY");
                             case Protection::vlessEncryption: return std::string("VLESSEncryption");
                             }
                             return std::string();
                         });

TEST(VisionRelay, AServerThatClosesBeforeAnyFrameEndsTheStream) {
    visiontest::InnerTLSEcho destination(0);
    visiontest::VisionTestServer server(V2RayUserID::fromText(visionUserID)->bytes,
                                        visiontest::VisionTestServer::Behaviour::closeBeforeAnyFrame);
    VisionConnection proxy(server.port(), destination.port());
    EXPECT_TRUE(testsupport::eventually([&] { return server.finished() == 1; }));
    // The server may be gone before the connection is ready; if it is ready, the stream just ends.
    if (proxy.connection) {
        visiontest::InnerTLSClient app;
        ASSERT_NE(SSL_do_handshake(app.ssl()), 1);
        proxy.trySend(app.output());
        EXPECT_FALSE(proxy.receive()) << "nothing reaches the app";
    }
    // The server went away: no Vision or VLESS failure is made of it.
    const std::string failure = proxy.openError + relayFailure(*proxy.record);
    EXPECT_EQ(failure.find("Vision"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("VLESS"), std::string::npos) << failure;
}

} // namespace
} // namespace muvelo
