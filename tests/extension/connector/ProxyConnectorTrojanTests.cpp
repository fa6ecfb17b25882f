// Trojan through the connector against Debian's trojan server on 127.0.0.1, serving the test CA's
// certificate: a flow reaches an echo target behind it; a wrong password is not refused by the server
// (it hands the connection to its fallback instead) so the target never sees the flow; a missing
// password fails before anything is sent.

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/vless/TrojanError.h"
#include "shared/protocols/vless/TrojanUDPStreamRecord.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/TrojanRequest.h"
#include "shared/transport/TrojanUDPPacket.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TestPKI.h"

#include <gtest/gtest.h>

#include <mutex>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::log::testing::LogCapture;
using transporttest::blockOn;
using transporttest::TcpPeer;

constexpr const char* trojanPassword = "Pw-4711-trojan";

// The test CA becomes the process's trust store before any TLS object of any test exists: the platform
// reads the store once.
const bool trojanTrustsTheTestCA = (test::pkiDirectory(), true);

// What a peer has read so far, and whether its connection ended.
struct Gathered {
    std::mutex lock;
    Bytes bytes;
    bool ended = false;
    Bytes snapshot() {
        std::lock_guard guard(lock);
        return bytes;
    }
};

std::function<void(int)> gathering(const std::shared_ptr<Gathered>& into, bool echo) {
    return [into, echo](int fd) {
        uint8_t buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            {
                std::lock_guard guard(into->lock);
                into->bytes.insert(into->bytes.end(), buffer, buffer + n);
            }
            if (echo && ::write(fd, buffer, static_cast<size_t>(n)) != n) break;
        }
        std::lock_guard guard(into->lock);
        into->ended = true;
    };
}

ProxyProfileDTO trojanProfile(uint16_t port, std::optional<std::string> password) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "Trojan office";
    profile.type = ProxyType::trojan;
    profile.host = "127.0.0.1";
    profile.port = port;
    profile.password = std::move(password);
    profile.tls.serverName = "localhost";
    return profile;
}

TimeoutSettings trojanTimeouts() {
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 60;
    timeouts.socks5HandshakeTimeout = 60;
    return timeouts;
}

bool logHas(const LogCapture& capture, const std::string& text) {
    for (const auto& t : capture.texts())
        if (t == text) return true;
    return false;
}

class ProxyConnectorTrojan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(trojanTrustsTheTestCA);
        if (transporttest::executablePath({"trojan"}).empty())
            GTEST_SKIP() << "trojan is not installed (scripts/setup installs it)";
        server = std::make_unique<transporttest::TrojanServer>(dir, trojanPassword, test::pkiPath("server-chain.pem"),
                                                               test::pkiPath("server.key"), fallbackPeer.port());
        ASSERT_TRUE(server->running) << transporttest::readFile(dir.file("trojan.out"));
    }

    transporttest::TempDir dir;
    std::shared_ptr<Gathered> fallback = std::make_shared<Gathered>();
    TcpPeer fallbackPeer{gathering(fallback, false)};
    std::shared_ptr<Gathered> target = std::make_shared<Gathered>();
    TcpPeer targetPeer{gathering(target, true)};
    std::unique_ptr<transporttest::TrojanServer> server;
};

TEST_F(ProxyConnectorTrojan, AFlowReachesTheTargetAndAMiBComesBackWhole) {
    ProxyConnectorPools pools;
    LogCapture capture("info");
    auto established = blockOn(ProxyConnector::connect(trojanProfile(server->port, std::string(trojanPassword)),
                                                       "127.0.0.1", targetPeer.port(), trojanTimeouts(), pools));
    ASSERT_TRUE(established.connection);
    EXPECT_TRUE(established.receivedAhead.empty());

    Bytes sent(1 << 20);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    ASSERT_FALSE(net::test::send(*established.connection, sent));
    Bytes got;
    while (got.size() < sent.size()) {
        auto r = net::test::receive(*established.connection, 1, 1 << 16);
        ASSERT_FALSE(r.error);
        ASSERT_TRUE(r.data && !r.data->empty()) << "ended after " << got.size() << " bytes";
        got.insert(got.end(), r.data->begin(), r.data->end());
    }
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(fallback->snapshot().empty());
    established.connection->cancel();

    const std::string port = std::to_string(server->port);
    EXPECT_TRUE(logHas(capture, "Connecting to Trojan server 127.0.0.1:" + port + " (TLS, timeout: 60.0s)"));
    EXPECT_TRUE(logHas(capture, "Sending Trojan request for 127.0.0.1:" + std::to_string(targetPeer.port())));
    EXPECT_TRUE(logHas(capture, "Trojan request sent"));
    EXPECT_TRUE(logHas(capture, "Trojan tunnel established to 127.0.0.1:" + std::to_string(targetPeer.port())));
}

TEST_F(ProxyConnectorTrojan, AWrongPasswordLeadsToTheServersFallbackNotTheTarget) {
    ProxyConnectorPools pools;
    auto established = blockOn(ProxyConnector::connect(trojanProfile(server->port, std::string("not the password")),
                                                       "127.0.0.1", targetPeer.port(), trojanTimeouts(), pools));
    ASSERT_FALSE(net::test::send(*established.connection, testsupport::ascii("for the target\n")));
    const std::string wrongHash = TrojanRequest::passwordHash("not the password");
    EXPECT_TRUE(testsupport::eventually([&] {
        const Bytes seen = fallback->snapshot();
        const std::string text(seen.begin(), seen.end());
        return text.rfind(wrongHash, 0) == 0 && text.find("for the target\n") != std::string::npos;
    })) << "the fallback saw the request as it was sent";
    EXPECT_TRUE(target->snapshot().empty());
    established.connection->cancel();
}

TEST_F(ProxyConnectorTrojan, AMissingPasswordFailsAfterTheCarrierAndSendsNothing) {
    ProxyConnectorPools pools;
    LogCapture capture("info");
    for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("")}) {
        try {
            blockOn(ProxyConnector::connect(trojanProfile(server->port, password), "127.0.0.1", targetPeer.port(),
                                            trojanTimeouts(), pools));
            ADD_FAILURE() << "connected without a password";
        } catch (const TrojanError& error) {
            EXPECT_EQ(error, TrojanError::passwordMissing());
        }
    }
    EXPECT_TRUE(target->snapshot().empty());
    EXPECT_TRUE(fallback->snapshot().empty());
    for (const auto& text : capture.texts()) EXPECT_EQ(text.find("Trojan tunnel established"), std::string::npos);
}

// The UDP side: a connection composed with the Trojan UDP layer on top, the request with the UDP
// command, then packets; the server relays each datagram to a UDP echo and frames the answer.
TEST_F(ProxyConnectorTrojan, UDPPacketsComeBackFromAnEchoThroughTheServer) {
    transporttest::UDPEcho echo;
    const ProxyTransportEndpoint endpoint(trojanProfile(server->port, std::string(trojanPassword)));
    auto udpRecord = std::make_shared<TrojanUDPStreamRecord>();
    auto record = std::make_shared<ProxyLayerRecord>();
    ProxyConnectionLayers layers = ProxyConnectionLayers::trojanUDPLayers(endpoint, udpRecord, record, nullptr);
    auto connection = blockOn(ProxyTransportConnection::open(endpoint, layers.protocols, record, 60, {}, nullptr));
    Bytes request =
        TrojanRequest::make(std::string(trojanPassword), TrojanRequest::Command::udp, "127.0.0.1", echo.port());
    blockOn(TrojanRequest::send(std::move(request), connection, 60));
    // The echo answers up to 2048 bytes a datagram.
    for (const std::size_t size : {std::size_t(1), std::size_t(1200), std::size_t(2048)}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + size);
        ASSERT_FALSE(net::test::send(*connection, TrojanUDPPacket::encode(payload, "127.0.0.1", echo.port())));
        // Whole packets only come up from the layer; over a stream connection they arrive back to back.
        Bytes got;
        std::optional<std::size_t> total;
        while (!total || got.size() < *total) {
            auto r = net::test::receive(*connection, 1, 65536);
            ASSERT_FALSE(r.error) << size;
            ASSERT_TRUE(r.data && !r.data->empty()) << size << ": ended after " << got.size() << " bytes";
            got.insert(got.end(), r.data->begin(), r.data->end());
            const TrojanUDPPacket::Measure measured = TrojanUDPPacket::measure(got);
            if (const auto* whole = std::get_if<std::size_t>(&measured)) total = *whole;
        }
        const TrojanUDPPacket::Decoded decoded = TrojanUDPPacket::decode(got);
        EXPECT_EQ(decoded.payload, payload) << size;
        EXPECT_EQ(decoded.host, "127.0.0.1");
        EXPECT_EQ(decoded.port, echo.port());
    }
    EXPECT_FALSE(udpRecord->storedFailure());
    connection->cancel();
}

} // namespace
} // namespace muvelo
