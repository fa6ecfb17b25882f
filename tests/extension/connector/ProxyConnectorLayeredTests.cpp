// The layered opening of VLESS and VMess streams: the transport description of the connecting line,
// the composition errors that come before any dialling, and VLESS through Debian's v2ray to an echo
// server behind it, with a wrong user ID refused by the server.

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/vless/VisionError.h"
#include "shared/transport/TLSPeerVerification.h"
#include "shared/transport/XUDPPacket.h"
#include "tests/support/AcknowledgedTrickle.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/V2RayServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::log::testing::LogCapture;
using transporttest::blockOn;
using transporttest::TcpPeer;
using transporttest::TempDir;
using Transport = ProxyStreamOptions::Transport;

const char* const layeredUUID = "27848739-7e62-4138-9fd3-098a63964b6b";

ProxyProfileDTO layeredProfile(ProxyType type, uint16_t port, std::optional<std::string> password = layeredUUID) {
    ProxyProfileDTO p;
    p.id = UUID::random();
    p.name = "Lab";
    p.type = type;
    p.host = "127.0.0.1";
    p.port = port;
    p.password = std::move(password);
    return p;
}

ProxyStreamOptions layeredStream(StreamSecurity security, Transport transport) {
    ProxyStreamOptions s;
    s.security = std::move(security);
    s.transport = transport;
    return s;
}

TEST(ProxyConnectorLayered, TransportDescription) {
    struct Row {
        const char* name;
        ProxyType type;
        std::optional<ProxyStreamOptions> stream;
        std::optional<VLESSFlow> flow;
        std::string description;
    };
    ProxyStreamOptions multi = layeredStream(StreamSecurity::tls(), Transport::grpc);
    multi.grpcMultiMode = true;
    ProxyStreamOptions streamOne = layeredStream(StreamSecurity::none(), Transport::xhttp);
    streamOne.xhttpMode = XHTTPMode::streamOne;
    const StreamSecurity reality = StreamSecurity::reality(RealityOptions{});
    const Row rows[] = {
        {"REALITY with Vision", ProxyType::vless, layeredStream(reality, Transport::tcp), VLESSFlow::vision,
         "REALITY, Vision"},
        {"REALITY over gRPC names no Vision", ProxyType::vless, layeredStream(reality, Transport::grpc),
         VLESSFlow::vision, "REALITY, gRPC gun"},
        {"REALITY alone", ProxyType::vmess, layeredStream(reality, Transport::tcp), std::nullopt, "REALITY"},
        {"REALITY over XHTTP runs stream-one", ProxyType::vless, layeredStream(reality, Transport::xhttp),
         std::nullopt, "REALITY, XHTTP stream-one"},
        {"Vision over TLS", ProxyType::vless, layeredStream(StreamSecurity::tls(), Transport::tcp), VLESSFlow::vision,
         "TLS, Vision"},
        {"Vision over WebSocket is no Vision over TLS", ProxyType::vless,
         layeredStream(StreamSecurity::tls(), Transport::webSocket), VLESSFlow::vision, "TLS, WebSocket"},
        {"Trojan gRPC multi", ProxyType::trojan, multi, std::nullopt, "TLS, gRPC multi"},
        {"VMess WebSocket without TLS", ProxyType::vmess, layeredStream(StreamSecurity::none(), Transport::webSocket),
         std::nullopt, "TCP, WebSocket"},
        {"HTTP upgrade", ProxyType::vless, layeredStream(StreamSecurity::none(), Transport::httpUpgrade), std::nullopt,
         "TCP, HTTP upgrade"},
        {"HTTP header", ProxyType::vmess, layeredStream(StreamSecurity::tls(), Transport::httpHeader), std::nullopt,
         "TLS, HTTP header obfuscation"},
        {"XHTTP without REALITY runs packet-up", ProxyType::vless,
         layeredStream(StreamSecurity::none(), Transport::xhttp), std::nullopt, "TCP, XHTTP packet-up"},
        {"XHTTP mode set", ProxyType::vless, streamOne, std::nullopt, "TCP, XHTTP stream-one"},
        {"VMess without stream settings", ProxyType::vmess, std::nullopt, std::nullopt, "TCP"},
        {"other kinds take no suffix", ProxyType::shadowsocks, layeredStream(reality, Transport::webSocket),
         VLESSFlow::vision, "TCP"},
    };
    for (const Row& row : rows) {
        ProxyProfileDTO profile = layeredProfile(row.type, 443);
        profile.stream = row.stream;
        if (row.flow) profile.vless = VLESSOptions{*row.flow, std::nullopt};
        EXPECT_EQ(ProxyConnector::transportDescription(profile), row.description) << row.name;
    }
}

template <class E>
std::string layeredFailure(const ProxyProfileDTO& profile, uint16_t port) {
    ProxyConnectorPools pools;
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 20;
    try {
        blockOn(ProxyConnector::openLayeredStream(profile, "127.0.0.1", port, timeouts, pools));
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("another error: ") + e.what();
    }
    return "no error";
}

// A layer's failure is told against its proxy at error level; our own ending of the connection is
// no failure of the proxy and stays at debug level.
TEST(ProxyConnectorLayered, ALayerRecordTellsFailuresButNotOurOwnEnding) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::optional<platform::log::testing::LogEntry> line;
    };
    const Case cases[] = {
        {"a failure", std::make_exception_ptr(std::runtime_error("the stream broke")),
         platform::log::testing::LogEntry{"com.ravik.Muvelo.MuveloCore", "proxy", platform::log::Level::error,
                                          "MASQUE proxy \"Far\": the stream broke"}},
        {"our own ending", std::make_exception_ptr(CancellationError()),
         platform::log::testing::LogEntry{"com.ravik.Muvelo.MuveloCore", "proxy", platform::log::Level::debug,
                                          "MASQUE proxy \"Far\": ended by Muvelo"}},
    };
    ProxyProfileDTO profile;
    profile.type = ProxyType::masque;
    profile.name = "Far";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture("debug");
        ProxyConnector::layerRecord(profile)->recordFailure(c.failure);
        EXPECT_EQ(capture.entries(), std::vector<platform::log::testing::LogEntry>{*c.line});
    }
}

TEST(ProxyConnectorLayered, CompositionErrorsComeBeforeAnyDialling) {
    // Nothing listens there: a dial would fail with a connection error instead.
    const uint16_t at = net::test::closedPort();

    EXPECT_EQ(layeredFailure<VMessError>(layeredProfile(ProxyType::vmess, at, ""), 80),
              VMessError::userIDMissing().what());
    EXPECT_EQ(layeredFailure<VLESSError>(layeredProfile(ProxyType::vless, at, std::nullopt), 80),
              VLESSError::userIDMissing().what());
    EXPECT_EQ(layeredFailure<VLESSError>(layeredProfile(ProxyType::vless, at, std::string(31, 'n')), 80),
              VLESSError::invalidUserID().what());
    ProxyProfileDTO vision = layeredProfile(ProxyType::vless, at);
    vision.vless = VLESSOptions{VLESSFlow::vision, std::nullopt};
    EXPECT_EQ(layeredFailure<VisionError>(vision, 80), VisionError::ownTLSRequired().what());
    vision.stream = layeredStream(StreamSecurity::none(), Transport::tcp);
    EXPECT_EQ(layeredFailure<VisionError>(vision, 80), VisionError::ownTLSRequired().what());
}

// Sends `total` bytes in pieces and reads each echo back before the next; true when all came back intact.
void expectLayeredEcho(net::Connection& connection, std::size_t total) {
    std::size_t done = 0;
    uint32_t seed = 7;
    while (done < total) {
        Bytes piece(std::min<std::size_t>(65536, total - done));
        for (auto& b : piece) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        ASSERT_FALSE(net::test::send(connection, piece, net::ContentContext::defaultStream, false));
        Bytes back;
        while (back.size() < piece.size()) {
            auto r = net::test::receive(connection, 1, piece.size() - back.size());
            ASSERT_FALSE(r.error) << r.error->readableText();
            ASSERT_TRUE(r.data && !r.data->empty()) << "stream ended after " << done + back.size() << " bytes";
            back.insert(back.end(), r.data->begin(), r.data->end());
        }
        ASSERT_EQ(back, piece) << "at " << done;
        done += piece.size();
    }
}

// Reads until the stream ends; true when it ended (cleanly or with an error) with no byte on the way.
bool layeredEndsEmpty(net::Connection& connection) {
    for (;;) {
        auto r = net::test::receive(connection, 1, 65536);
        if (r.data && !r.data->empty()) return false;
        if (r.error || r.isComplete || !r.data) return true;
    }
}

#define MUVELO_REQUIRE_V2RAY(server)                                                                \
    if (!(server).process) GTEST_SKIP() << "v2ray is not installed (scripts/setup installs it)";  \
    ASSERT_TRUE((server).running) << "v2ray did not start"

// v2ray's VLESS inbound settings for the one user of these tests.
std::string layeredVLESSInbound() {
    return std::string("{\"clients\": [{\"id\": \"") + layeredUUID + "\"}], \"decryption\": \"none\"}";
}

// Through the connector to an echo server: 1 MiB both ways, then our end of output reaches the echo
// server, whose end comes back; the connecting line names the transport.
void expectLayeredTunnel(const ProxyProfileDTO& profile, uint16_t echoPort, const std::string& description) {
    ProxyConnectorPools pools;
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 20;
    LogCapture capture("info");
    EstablishedConnection established = blockOn(ProxyConnector::connect(
            profile, "127.0.0.1", echoPort, timeouts, pools));
    EXPECT_TRUE(established.receivedAhead.empty());
    expectLayeredEcho(*established.connection, 1 << 20);
    ASSERT_FALSE(net::test::send(*established.connection, std::nullopt, net::ContentContext::finalMessage, true));
    EXPECT_TRUE(layeredEndsEmpty(*established.connection));
    established.connection->cancel();
    const auto texts = capture.texts();
    const std::string connecting = "Connecting to VLESS server 127.0.0.1:" + std::to_string(profile.port) + " (" +
                                   description + ", timeout: 20.0s)";
    EXPECT_NE(std::find(texts.begin(), texts.end(), connecting), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "VLESS tunnel open to 127.0.0.1:" + std::to_string(echoPort)),
              texts.end());
}

TEST(ProxyConnectorLayered, VLESSThroughV2Ray) {
    ProxyConnectorPools pools;
    TempDir dir;
    transporttest::V2RayServer v2ray(dir, "vless", layeredVLESSInbound());
    MUVELO_REQUIRE_V2RAY(v2ray);
    TcpPeer echo(TcpPeer::echo, 2);
    expectLayeredTunnel(layeredProfile(ProxyType::vless, v2ray.port), echo.port(), "TCP");

    // A user the server does not know: the server drops the connection and no byte comes back.
    ProxyProfileDTO stranger = layeredProfile(ProxyType::vless, v2ray.port, "0d3f0d3f-0000-4000-8000-000000000001");
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 20;
    EstablishedConnection refused = blockOn(ProxyConnector::connect(
            stranger, "127.0.0.1", echo.port(), timeouts, pools));
    ASSERT_FALSE(net::test::send(*refused.connection, net::test::bytes("hello"), net::ContentContext::defaultStream, false));
    EXPECT_TRUE(layeredEndsEmpty(*refused.connection));
    refused.connection->cancel();
}

// The same stream with the platform's TLS under the layers, the server pinned by its certificate.
TEST(ProxyConnectorLayered, VLESSOverTLSThroughV2Ray) {
    TempDir dir;
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    transporttest::V2RayServer v2ray(
        dir, "vless", layeredVLESSInbound(),
        "{\"network\": \"tcp\", \"security\": \"tls\", \"tlsSettings\": {\"certificates\": [{\"certificateFile\": \"" +
            dir.file("server.crt") + "\", \"keyFile\": \"" + dir.file("server.key") + "\"}]}}");
    MUVELO_REQUIRE_V2RAY(v2ray);
    TcpPeer echo(TcpPeer::echo);

    ProxyProfileDTO profile = layeredProfile(ProxyType::vless, v2ray.port);
    profile.stream = layeredStream(StreamSecurity::tls(), Transport::tcp);
    profile.tls.serverName = "proxy.test";
    profile.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
    expectLayeredTunnel(profile, echo.port(), "TLS");
}

// A UDP relay's stack over VLESS with XUDP on top, on the carrier the connector opens for it: datagrams
// to a UDP echo server go out as Mux.Cool frames and come back as whole frames carrying the echoes.
TEST(ProxyConnectorLayered, XUDPThroughV2Ray) {
    ProxyConnectorPools pools;
    TempDir dir;
    transporttest::V2RayServer v2ray(dir, "vless", layeredVLESSInbound());
    MUVELO_REQUIRE_V2RAY(v2ray);
    transporttest::UDPEcho echo;

    const ProxyProfileDTO profile = layeredProfile(ProxyType::vless, v2ray.port);
    const ProxyTransportEndpoint endpoint(profile);
    auto record = std::make_shared<ProxyLayerRecord>();
    ProxyConnectionLayers layers = ProxyConnectionLayers::udpRelayLayers(
        endpoint, profile.password, true, "127.0.0.1", echo.port(), record, ProxyCodecEnvironment::system(),
        pools.vlessSessions(), nullptr);
    std::shared_ptr<net::Connection> relay =
        blockOn(ProxyConnector::openLayeredCarrier(profile, endpoint, std::move(layers), 30, pools, {}));

    const Bytes globalID = testsupport::hex("0102030405060708");
    ASSERT_FALSE(net::test::send(*relay, XUDPPacket::newFrame("127.0.0.1", echo.port(), globalID)));
    for (const std::string& text : std::vector<std::string>{"first datagram", "second", std::string(1400, 'u')}) {
        ASSERT_FALSE(net::test::send(*relay, XUDPPacket::datagramFrame(net::test::bytes(text), "127.0.0.1", echo.port())));
        auto r = net::test::receive(*relay, 1, 65536);
        ASSERT_FALSE(r.error) << r.error->readableText();
        ASSERT_TRUE(r.data);
        const XUDPPacket::Frame frame = XUDPPacket::decode(*r.data);
        EXPECT_EQ(net::test::text(frame.payload), text);
        EXPECT_EQ(frame.status, XUDPPacket::Status::keep);
    }
    EXPECT_FALSE(record->storedFailure());
    relay->cancel();
}

// What a hostile server does with each connection it accepts.
enum class LayeredHostility { silent, resetAtAccept, garbage, trickleTLS, trickleAnswer };

// The start of a TLS server's first record, announcing a ServerHello of 16,380 bytes: trickled, it never
// ends within a test.
const std::string layeredTLSStart("\x16\x03\x03\x40\x00\x02\x00\x3f\xfc\x03\x03", 11);

// `trickled` counts the bytes a trickling server got across.
void layeredHostileServe(LayeredHostility hostility, int fd, std::atomic<int>& trickled) {
    using namespace std::chrono_literals;
    if (hostility == LayeredHostility::trickleTLS &&
        !testsupport::acknowledgedTrickle(fd, layeredTLSStart + std::string(200, '\0'), 100ms, trickled))
        return;
    // A good start of an upgrade answer, trickled; with the padding it would take minutes.
    if (hostility == LayeredHostility::trickleAnswer &&
        !testsupport::acknowledgedTrickle(
            fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Pad: " + std::string(400, 'a'),
            250ms, trickled))
        return;
    if (hostility == LayeredHostility::resetAtAccept) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
    }
    if (hostility == LayeredHostility::garbage) TcpPeer::writeAll(fd, "SSH-2.0-x\r\n");
    TcpPeer::readAll(fd);
}

std::string layeredLowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A clock of its own for one opening. Each outlives the late wake-ups and completions of its connections.
platform::runtime::testing::ManualClock& layeredClock() {
    static std::deque<platform::runtime::testing::ManualClock> clocks;
    return clocks.emplace_back();
}

// The connector's outcome for the app: empty when it granted the stream, else the failure's text.
std::string layeredRefusal(const ProxyProfileDTO& profile, TimeoutSettings timeouts, platform::runtime::Clock& clock) {
    ProxyConnectorPools pools;
    try {
        EstablishedConnection granted = blockOn(ProxyConnector::connect(
                profile, "example.com", 80, timeouts, pools, clock));
        granted.connection->cancel();
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A WebSocket or HTTP-upgrade server answers before any data: no grant before that answer, and a server
// that resets at accept, babbles or stays silent gets a failure reply; the silent one once the wait of
// the opening has passed.
TEST(ProxyConnectorLayered, HostileWebSocketServersGetNoGrant) {
    struct Row {
        const char* name;
        Transport transport;
        LayeredHostility hostility;
        const char* failure;  // a part of the failure's text
        StreamSecurity security = StreamSecurity::none();
    };
    // The trickling servers send a byte well within the deadline each time: only a deadline for the
    // whole opening, which no byte renews, fails them.
    const Row rows[] = {
        {"WebSocket, trickle", Transport::webSocket, LayeredHostility::trickleAnswer, "timed out"},
        {"HTTP upgrade, trickle", Transport::httpUpgrade, LayeredHostility::trickleAnswer, "timed out"},
        {"TLS, trickle", Transport::tcp, LayeredHostility::trickleTLS, "timed out", StreamSecurity::tls()},
        {"TLS and WebSocket, trickle", Transport::webSocket, LayeredHostility::trickleTLS, "timed out",
         StreamSecurity::tls()},
        {"WebSocket, silent", Transport::webSocket, LayeredHostility::silent, "timed out"},
        {"WebSocket, reset at accept", Transport::webSocket, LayeredHostility::resetAtAccept, "reset"},
        {"WebSocket, garbage", Transport::webSocket, LayeredHostility::garbage,
         "WebSocket: the server's answer to the WebSocket upgrade did not read: the answer is not HTTP"},
        {"HTTP upgrade, silent", Transport::httpUpgrade, LayeredHostility::silent, "timed out"},
        {"HTTP upgrade, reset at accept", Transport::httpUpgrade, LayeredHostility::resetAtAccept, "reset"},
        {"HTTP upgrade, garbage", Transport::httpUpgrade, LayeredHostility::garbage,
         "WebSocket: the server's answer to the WebSocket upgrade did not read: the answer is not HTTP"},
    };
    // The rows run side by side, so that their deadlines pass together.
    LogCapture capture("info");
    std::vector<std::unique_ptr<TcpPeer>> servers;
    std::vector<std::future<std::string>> refusals;
    std::vector<platform::runtime::testing::ManualClock*> clocks;
    // Each row's server's trickled bytes; shared with the server, whose thread may outlive the row.
    std::vector<std::shared_ptr<std::atomic<int>>> trickled;
    for (const Row& row : rows) {
        auto count = trickled.emplace_back(std::make_shared<std::atomic<int>>(0));
        servers.push_back(std::make_unique<TcpPeer>(
            [hostility = row.hostility, count](int fd) { layeredHostileServe(hostility, fd, *count); }));
        ProxyProfileDTO profile = layeredProfile(ProxyType::vless, servers.back()->port());
        profile.stream = layeredStream(row.security, row.transport);
        TimeoutSettings timeouts;
        timeouts.tcpConnectTimeout = 2;
        auto& clock = *clocks.emplace_back(&layeredClock());
        refusals.push_back(std::async(std::launch::async, [profile, timeouts, &clock] {
            return layeredRefusal(profile, timeouts, clock);
        }));
    }
    // Once an opening that hears nothing to end it has armed its deadline, its clock moves to that
    // deadline; the others end by what their servers send. The trickling rows' clocks move in steps
    // shorter than the deadline, with bytes arriving between them (one each 100 ms): a deadline that each
    // byte renewed would never pass, one that passed early would end a row before 2 s.
    std::vector<std::size_t> trickling;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        if (rows[i].hostility != LayeredHostility::silent && rows[i].hostility != LayeredHostility::trickleTLS &&
            rows[i].hostility != LayeredHostility::trickleAnswer)
            continue;
        ASSERT_TRUE(testsupport::eventually([&] { return clocks[i]->pendingWakes() > 0; })) << rows[i].name;
        if (rows[i].hostility == LayeredHostility::silent) clocks[i]->advance(platform::runtime::Seconds(2));
        else trickling.push_back(i);
    }
    const auto ready = [&](std::size_t i) { return refusals[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // Before each step every trickling server has got one more byte across (or its row is over).
    const auto oneMoreByteEach = [&] {
        for (std::size_t i : trickling) {
            const int before = trickled[i]->load();
            ASSERT_TRUE(testsupport::eventually([&] { return trickled[i]->load() > before || ready(i); })) << rows[i].name;
        }
    };
    for (int step = 0; step < 3; ++step) {
        oneMoreByteEach();
        for (std::size_t i : trickling) clocks[i]->advance(platform::runtime::Seconds(0.5));
    }
    oneMoreByteEach();
    for (std::size_t i : trickling) {
        EXPECT_FALSE(ready(i)) << rows[i].name << ": ended before its opening's deadline";
        clocks[i]->advance(platform::runtime::Seconds(1));
    }
    for (std::size_t i : trickling) {
        EXPECT_TRUE(testsupport::eventually([&] { return ready(i); }))
            << rows[i].name << ": a trickling server kept the opening past its deadline";
        if (!ready(i)) return;
    }
    std::map<std::string, std::ptrdiff_t> garbageLines;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string refusal = refusals[i].get();
        EXPECT_NE(refusal, "") << "granted";
        EXPECT_NE(layeredLowered(refusal).find(layeredLowered(row.failure)), std::string::npos) << refusal;
        if (row.hostility == LayeredHostility::garbage) ++garbageLines["VLESS proxy \"Lab\": " + std::string(row.failure)];
    }
    // Each babbling server's failure is told once against its proxy.
    const auto texts = capture.texts();
    for (const auto& [line, count] : garbageLines) EXPECT_EQ(std::count(texts.begin(), texts.end(), line), count) << line;
}

// With early data the first payload rides in the upgrade request, so the stream is granted before the
// answer; a silent server still ends it once the answer's window has passed, and a cancel closes it
// at once.
// Output held for a silent server when the stream is cancelled: the connection closes after the
// departure window at the latest, and the server sees the end.
TEST(ProxyConnectorLayered, CancellingWithOutputHeldForASilentServerCloses) {
    ProxyConnectorPools pools;
    auto closed = std::make_shared<std::promise<void>>();
    TcpPeer server([closed](int fd) {
        TcpPeer::readAll(fd);
        closed->set_value();
    });
    ProxyProfileDTO profile = layeredProfile(ProxyType::vless, server.port());
    profile.stream = layeredStream(StreamSecurity::none(), Transport::webSocket);
    profile.stream->maxEarlyData = 2048;
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 2;
    auto& clock = layeredClock();
    EstablishedConnection granted = blockOn(ProxyConnector::connect(
            profile, "example.com", 80, timeouts, pools, clock));
    ASSERT_FALSE(net::test::send(*granted.connection, Bytes(5000, 'x'), net::ContentContext::defaultStream, false));
    granted.connection->cancel();
    // The clock moves to each wake-up within the departure window, 5 s, and never to the answer's
    // later one: the connection closes by the departure window.
    auto closing = closed->get_future();
    EXPECT_TRUE(testsupport::eventually([&] {
        if (closing.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
        if (const auto next = clock.timeUntilNextWake(); next && *next <= std::chrono::seconds(5)) clock.advance(*next);
        return false;
    }));
}

TEST(ProxyConnectorLayered, EarlyDataWebSocketToASilentServerEnds) {
    ProxyConnectorPools pools;
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "left to the window");
        std::atomic<int> trickled{0};
        TcpPeer server([&trickled](int fd) { layeredHostileServe(LayeredHostility::silent, fd, trickled); });
        ProxyProfileDTO profile = layeredProfile(ProxyType::vless, server.port());
        profile.stream = layeredStream(StreamSecurity::none(), Transport::webSocket);
        profile.stream->maxEarlyData = 2048;
        TimeoutSettings timeouts;
        timeouts.tcpConnectTimeout = 2;
        auto& clock = layeredClock();
        EstablishedConnection granted = blockOn(ProxyConnector::connect(
                profile, "example.com", 80, timeouts, pools, clock));
        ASSERT_FALSE(net::test::send(*granted.connection, net::test::bytes("GET / HTTP/1.1\r\n\r\n"),
                                     net::ContentContext::defaultStream, false));
        if (cancelled) {
            granted.connection->cancel();
            continue;
        }
        // The window, 10 s, passes on the clock once it is armed; the wait is only an upper bound.
        LogCapture capture("info");
        auto ending = net::test::receiveAsync(*granted.connection, 1, 65536);
        ASSERT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() > 0; }));
        clock.advance(platform::runtime::Seconds(10));
        const auto ended = net::test::get(ending, std::chrono::seconds(60));
        EXPECT_TRUE(ended.error || ended.isComplete || !ended.data || ended.data->empty());
        granted.connection->cancel();
        const auto texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(),
                            "VLESS proxy \"Lab\": WebSocket: the server did not answer the WebSocket upgrade within 10 s"),
                  texts.end());
    }
}

} // namespace
} // namespace muvelo
