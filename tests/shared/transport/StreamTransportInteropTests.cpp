// The WebSocket, HTTP-upgrade and HTTP header layers on real connections: through Debian's v2ray, whose
// dokodemo-door inbound takes the transport off and forwards the stream to an echo peer of the test, and
// against small WebSocket and HTTP-upgrade servers the test writes (the v2ray of Debian takes no early
// data and has no HTTP upgrade).

#include "platform/crypto/Digest.h"
#include "shared/protocols/stream/WebSocketError.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportEndpoint.h"
#include "shared/transport/TLSPeerVerification.h"

#include "tests/support/Bytes.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace muvelo {
namespace {

using namespace std::chrono_literals;

// Bounds one wait on one future, not a whole exchange: a slow transfer that keeps moving starts a
// new 60 seconds with each receive.
constexpr auto interopPatience = 60s;

// v2ray on 127.0.0.1 with one dokodemo-door inbound that takes `streamSettings` off and forwards to
// `targetPort`.
class V2RayTransportPeer {
public:
    // `streamSettings` is spliced into the configuration as it stands, so it must be one complete
    // JSON object. A server that does not come up is not reported from here: the constructor just
    // stores the result, and a test has to check listening() before it connects.
    V2RayTransportPeer(const std::string& streamSettings, uint16_t targetPort) {
        // Chosen before the process starts, because the configuration file has to name it.
        port_ = transporttest::freeTCPPort();
        dir_.write("config.json", R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                                      std::to_string(port_) +
                                      R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
                                      std::to_string(targetPort) + R"(,"network":"tcp"},"streamSettings":)" +
                                      streamSettings + R"(}],"outbounds":[{"protocol":"freedom"}]})");
        // Created in the body and not in an initializer, since the configuration must be on disk
        // when the process starts.
        process_ = std::make_unique<transporttest::ServerProcess>(
            std::vector<std::string>{binary(), "-config", dir_.file("config.json")}, dir_.file("v2ray.log"));
        listening_ = process_->waitUntilListening(port_);
    }
    // Static, so a test can ask whether v2ray is there, and skip itself on an empty path, before
    // it builds a peer.
    static std::string binary() { return transporttest::executablePath({"v2ray"}); }
    uint16_t port() const { return port_; }
    bool listening() const { return listening_; }
    std::string log() const { return transporttest::readFile(dir_.file("v2ray.log")); }

private:
    // Declared before the process so that it is destroyed after it: the configuration and the log
    // outlive the process object.
    transporttest::TempDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<transporttest::ServerProcess> process_;
    bool listening_ = false;
};

// The type says VMess, yet the tests put nothing but the transport layer on the connection. The
// payload therefore crosses without a proxy header, and a plain echo peer can return it unchanged.
ProxyTransportEndpoint interopEndpoint(uint16_t port, ProxyStreamOptions stream) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = ProxyType::vmess;
    profile.host = "127.0.0.1";
    profile.port = port;
    profile.stream = std::move(stream);
    return ProxyTransportEndpoint(profile);
}

// Sets the two values that the tests share and leaves the rest at their defaults; security, host
// and fast open are filled in by the tests that need them, before the endpoint is built.
ProxyStreamOptions interopStream(ProxyStreamOptions::Transport transport, std::string path) {
    ProxyStreamOptions stream;
    stream.transport = transport;
    stream.path = std::move(path);
    return stream;
}

// Keeps the record next to its connection, so that a test can still ask for a stored failure once
// the exchange is over.
struct OpenedThroughLayers {
    std::shared_ptr<platform::net::Connection> connection;
    std::shared_ptr<ProxyLayerRecord> record;
};

// The connection with the transport layer the composer makes for the endpoint.
OpenedThroughLayers openThroughLayers(const ProxyTransportEndpoint& endpoint) {
    auto record = std::make_shared<ProxyLayerRecord>();
    // The record is handed to the layer here and to the stack below; with two different records, a
    // failure of the layer would not show in the one the test looks at.
    auto spec = ProxyConnectionLayers::transportLayer(endpoint, record, ProxyCodecEnvironment::system());
    EXPECT_TRUE(spec.has_value());
    ProxyConnectionLayers layers = ProxyConnectionLayers::of({std::move(*spec)}, record);
    auto connection = transporttest::blockOn(ProxyTransportConnection::open(endpoint, layers.protocols, layers.record, 30, {}, nullptr));
    return {std::move(connection), std::move(record)};
}

// Comparing digests keeps a mismatch readable: two short hex strings are printed instead of two
// MiB of bytes.
std::string digest(const Bytes& bytes) { return testsupport::toHex(platform::crypto::SHA256::hash(bytes)); }

// Writes a MiB in pieces while reading the echo; both digests must match.
void exchangeMiB(platform::net::Connection& connection) {
    Bytes sent(1 << 20);
    // The product alone repeats after 256 bytes. The shifted index changes once in 512 bytes and
    // breaks that up: position 0 gives 0, position 512 gives 1, so displaced blocks change the
    // digest.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    std::vector<std::future<std::optional<platform::net::NWError>>> sends;
    // 1048576 bytes make 21 pieces: twenty of 50000 and a last one of 48576.
    for (std::size_t at = 0; at < sent.size(); at += 50000) {
        const std::size_t n = std::min<std::size_t>(50000, sent.size() - at);
        // The sends are started without waiting for them. Waiting here could hang: the echo peer
        // stops reading once its own writes are blocked, and they stay blocked until this side
        // reads.
        sends.push_back(platform::net::test::sendAsync(connection, Bytes(sent.begin() + static_cast<std::ptrdiff_t>(at),
                                                                         sent.begin() + static_cast<std::ptrdiff_t>(at + n))));
    }
    Bytes received;
    while (received.size() < sent.size()) {
        auto future = platform::net::test::receiveAsync(connection, 1, 1 << 20);
        auto r = platform::net::test::get(future, interopPatience);
        // A fatal assertion leaves this function and not the test that called it, so the caller
        // still runs its own checks and cancels the connection.
        ASSERT_FALSE(r.error) << "after " << received.size() << " bytes";
        ASSERT_TRUE(r.data && !r.data->empty()) << "ended after " << received.size() << " bytes";
        received.insert(received.end(), r.data->begin(), r.data->end());
    }
    // Collected after the echo is complete, when the bytes must have gone out; an error in one of
    // the sends fails the test even though the data came back.
    for (auto& send : sends) EXPECT_FALSE(platform::net::test::get(send, interopPatience));
    // The loop also ends when more bytes arrive than were sent, so the size is checked for surplus
    // as well.
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_EQ(digest(received), digest(sent));
}

// Both rows share the echo peer, while each starts its own v2ray with the transport under test.
// The payload passes the client's layer, has the transport taken off by v2ray, and comes back the
// same way.
TEST(StreamTransportInterop, WebSocketAndHTTPHeaderThroughV2Ray) {
    if (V2RayTransportPeer::binary().empty()) GTEST_SKIP() << "v2ray not installed (scripts/setup installs it)";
    transporttest::TcpPeer echo(transporttest::echoStream, 4);
    struct Row {
        const char* name;
        const char* streamSettings;
        ProxyStreamOptions options;
    };
    // The WebSocket row leaves out the leading slash that the server's path has. It passes only if
    // the request asks for /tunnel all the same.
    const Row rows[] = {
        {"WebSocket", R"({"network":"ws","wsSettings":{"path":"/tunnel"}})",
         interopStream(ProxyStreamOptions::Transport::webSocket, "tunnel")},
        {"HTTP header", R"({"network":"tcp","tcpSettings":{"header":{"type":"http"}}})",
         interopStream(ProxyStreamOptions::Transport::httpHeader, "/")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        V2RayTransportPeer v2ray(row.streamSettings, echo.port());
        ASSERT_TRUE(v2ray.listening()) << v2ray.log();
        auto opened = openThroughLayers(interopEndpoint(v2ray.port(), row.options));
        exchangeMiB(*opened.connection);
        // Matching data is not enough: a layer could have recorded a failure on the side, so the
        // record has to be empty too.
        EXPECT_FALSE(opened.record->storedFailure());
        opened.connection->cancel();
    }
}

// The platform's TLS runs under the stack, and the layer above it inside.
TEST(StreamTransportInterop, WebSocketOverTLSThroughV2Ray) {
    if (V2RayTransportPeer::binary().empty()) GTEST_SKIP() << "v2ray not installed (scripts/setup installs it)";
    transporttest::TempDir dir;
    // Puts the certificate and key that the configuration below names into the directory, so it
    // has to run before v2ray starts.
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok);
    transporttest::TcpPeer echo(transporttest::echoStream, 1);
    V2RayTransportPeer v2ray(R"({"network":"ws","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                                 dir.file("server.crt") + R"(","keyFile":")" + dir.file("server.key") +
                                 R"("}]},"wsSettings":{"path":"/tunnel"}})",
                             echo.port());
    ASSERT_TRUE(v2ray.listening()) << v2ray.log();
    ProxyStreamOptions stream = interopStream(ProxyStreamOptions::Transport::webSocket, "/tunnel");
    // Set before the endpoint is built, because the endpoint is made from the profile that holds
    // these options.
    stream.security = StreamSecurity::tls();
    ProxyTransportEndpoint endpoint = interopEndpoint(v2ray.port(), stream);
    endpoint.tls.serverName = "proxy.test";
    // The certificate was made by the test itself, so it is identified by its SHA-256 fingerprint.
    // This and the name must be set before the connection is opened.
    endpoint.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
    auto opened = openThroughLayers(endpoint);
    exchangeMiB(*opened.connection);
    EXPECT_FALSE(opened.record->storedFailure());
    opened.connection->cancel();
}

// The server knows /tunnel and the client asks for /other, so the handshake is answered with 404
// in place of 101.
TEST(StreamTransportInterop, V2RayRefusingTheWebSocketPathFailsTheConnection) {
    if (V2RayTransportPeer::binary().empty()) GTEST_SKIP() << "v2ray not installed (scripts/setup installs it)";
    transporttest::TcpPeer echo(transporttest::echoStream, 1);
    V2RayTransportPeer v2ray(R"({"network":"ws","wsSettings":{"path":"/tunnel"}})", echo.port());
    ASSERT_TRUE(v2ray.listening()) << v2ray.log();
    // The connection is ready only on the server's answer: the refusal fails the opening itself.
    const ProxyTransportEndpoint endpoint =
        interopEndpoint(v2ray.port(), interopStream(ProxyStreamOptions::Transport::webSocket, "/other"));
    // The steps of openThroughLayers are written out here, since that function hands back its
    // record together with a connection. When the opening throws it returns nothing, and the
    // record checked at the end would be lost.
    auto record = std::make_shared<ProxyLayerRecord>();
    auto spec = ProxyConnectionLayers::transportLayer(endpoint, record, ProxyCodecEnvironment::system());
    ASSERT_TRUE(spec.has_value());
    ProxyConnectionLayers layers = ProxyConnectionLayers::of({std::move(*spec)}, record);
    // Stays empty when the opening succeeds, which the assertion after the try block turns into a
    // failure. An exception of another type is not caught and fails the test by itself.
    std::optional<WebSocketError> refusal;
    try {
        auto connection = transporttest::blockOn(ProxyTransportConnection::open(endpoint, layers.protocols, layers.record, 30, {}, nullptr));
        connection->cancel();
    } catch (const WebSocketError& error) {
        refusal = error;
    }
    ASSERT_TRUE(refusal) << "the opening succeeded";
    EXPECT_EQ(refusal->errorCase(), WebSocketError::Case::upgradeRefused);
    EXPECT_EQ(refusal->status(), 404);
    // The failure has to be in the record as well as in the exception, as code that holds just the
    // record relies on it.
    EXPECT_TRUE(record->storedFailure());
}

// A WebSocket server written with plain sockets (Debian's v2ray takes no early data): answers the key,
// sends back the early data of the request as its first frame, then echoes each frame's payload.
class PlainWebSocketServer {
public:
    // The handler captures this object, so the object must stay where it is for as long as the
    // peer can call it.
    PlainWebSocketServer() : peer_([this](int fd) { serve(fd); }) {}
    uint16_t port() const { return peer_.port(); }
    // May be called once per server: a second get_future on the same promise throws.
    std::future<std::string> requestHead() { return head_.get_future(); }

private:
    // A read on a socket may return fewer bytes than asked for, so it is repeated until the count
    // is reached. A count of zero succeeds without reading, which frames without an extended
    // length or without payload depend on. End of stream and errors both give false.
    static bool readExact(int fd, uint8_t* into, std::size_t count) {
        for (std::size_t got = 0; got < count;) {
            const ssize_t n = ::read(fd, into + got, count - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    static bool writeFrame(int fd, const Bytes& payload) {
        // 0x82 is a final frame with the binary opcode. Frames from a server carry no mask, so the
        // payload goes in as it is.
        Bytes frame{0x82};
        if (payload.size() < 126) {
            frame.push_back(static_cast<uint8_t>(payload.size()));
        } else {
            // Marker 127 announces eight length bytes, highest first: 300 bytes are written as six
            // zero bytes followed by 01 2C.
            frame.push_back(127);
            for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(payload.size() >> shift));
        }
        frame.insert(frame.end(), payload.begin(), payload.end());
        // The frame goes out in one write, and a partial write counts as a failure, which ends the
        // connection in serve.
        return ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }
    static std::string field(const std::string& head, const std::string& name) {
        // The line break in front ties the match to the start of a header line, so neither the
        // request line nor the middle of a value can match. The name has to agree in case.
        const std::size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        // The 4 covers the line break before the name and the colon and space after it: for
        // Sec-WebSocket-Key with its 17 characters, the value starts 21 characters after the
        // match.
        const std::size_t start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }
    void serve(int fd) {
        std::string head;
        // Reading one byte at a time stops exactly behind the blank line, so frames that follow
        // directly stay in the socket for readExact.
        char c = 0;
        while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
        // Published before the answer, so a test can look at the request even if the rest fails. A
        // promise takes one value, so a server object is good for one connection.
        head_.set_value(head);
        const std::string key = field(head, "Sec-WebSocket-Key");
        // The WebSocket standard has the server prove that it read the key: it appends this fixed
        // text, hashes with SHA-1 and returns the result in Base64. A client refuses another
        // value.
        const Bytes digest = platform::crypto::SHA1::hash(testsupport::ascii(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " + base64Encoded(digest) + "\r\n\r\n";
        if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
        // The client puts its first payload bytes into this field. If the field is missing, the
        // string is empty and no frame is sent for it.
        std::string early = field(head, "Sec-WebSocket-Protocol");
        // Turns the URL-safe alphabet back into the standard one; the loop below restores the
        // padding that was left out. 5462 characters leave 2 over a multiple of 4, so two = signs
        // are added.
        for (char& e : early) e = e == '-' ? '+' : e == '_' ? '/' : e;
        while (early.size() % 4 != 0) early += '=';
        // Must go out before the first echoed frame: early data is the beginning of the stream,
        // and the client compares the bytes in order.
        if (auto bytes = base64Decoded(early); bytes && !bytes->empty() && !writeFrame(fd, *bytes)) return;
        for (;;) {
            uint8_t top[2];
            if (!readExact(fd, top, 2)) return;
            // The low seven bits hold the length itself up to 125. The values 126 and 127 say that
            // two or eight length bytes follow.
            uint64_t length = top[1] & 0x7F;
            uint8_t extended[8];
            const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
            if (!readExact(fd, extended, extra)) return;
            // The variable still holds the marker, which would otherwise be shifted into the
            // result. For 50000 bytes the marker is 126 and the bytes C3 50 follow, giving 0xC350.
            if (extra > 0) length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | extended[i];
            uint8_t mask[4];
            // Clients must mask their frames, so one without the mask bit ends the connection. The
            // key is read only when the bit is set, as no key bytes follow without it.
            if ((top[1] & 0x80) == 0 || !readExact(fd, mask, 4)) return;
            Bytes payload(length);
            if (!readExact(fd, payload.data(), payload.size())) return;
            // The mask has to come off before the echo, because writeFrame sends an unmasked
            // frame; the four key bytes are used in turn.
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
            // Opcode 8 is a close frame, and it ends the connection without an echo.
            if ((top[0] & 0x0F) == 8 || !writeFrame(fd, payload)) return;
        }
    }

    // Declared before the peer, so it exists before a connection can reach serve and is destroyed
    // after the peer.
    std::promise<std::string> head_;
    transporttest::TcpPeer peer_;
};

// The `ed` parameter of the path sets how many bytes may ride in the request. The first send of
// exchangeMiB is larger than that, so its first 4096 bytes go into the header field and the rest
// follows in frames. The echo matches only if the two parts join without a gap.
TEST(StreamTransportInterop, WebSocketEarlyDataAgainstAPlainServer) {
    PlainWebSocketServer server;
    auto head = server.requestHead();
    ProxyStreamOptions stream = interopStream(ProxyStreamOptions::Transport::webSocket, "/ws?x=1&ed=4096");
    auto opened = openThroughLayers(interopEndpoint(server.port(), stream));
    exchangeMiB(*opened.connection);
    // Waiting with a limit turns a request that does not arrive into a failure, where get() alone
    // would block forever.
    ASSERT_EQ(head.wait_for(interopPatience), std::future_status::ready);
    const std::string request = head.get();
    // The `ed` parameter is for the client and must be gone, while x=1 belongs to the server's
    // path and has to stay. With no host set, the address and port that were dialled are expected.
    EXPECT_TRUE(request.starts_with("GET /ws?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"))
        << request;
    // 4096 bytes in URL-safe Base64 without padding.
    const std::size_t at = request.find("Sec-WebSocket-Protocol: ");
    ASSERT_NE(at, std::string::npos) << request;
    // 24 is the length of the field name with its colon and space. 4096 bytes are 1365 groups of
    // three and one byte over, so 1365 times 4 characters plus 2 make 5462.
    EXPECT_EQ(request.find("\r\n", at) - at - 24, 5462u);
    EXPECT_FALSE(opened.record->storedFailure());
    opened.connection->cancel();
}

// An HTTP-upgrade server written with plain sockets: reads the request head, answers 101 and echoes the
// rest of the stream (with fast open, the first payload comes right behind the head).
TEST(StreamTransportInterop, HTTPUpgradeAgainstAPlainServer) {
    for (const bool fastOpen : {false, true}) {
        SCOPED_TRACE(fastOpen ? "fast open" : "waiting for the answer");
        // Shared, because the peer's handler and the test both use it, and the copy in the handler
        // keeps it alive for as long as the handler exists.
        auto request = std::make_shared<std::promise<std::string>>();
        transporttest::TcpPeer server([request](int fd) {
            std::string head;
            // Read byte by byte up to the blank line: with fast open the payload is right behind
            // it and has to be left for echoStream.
            char c = 0;
            while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
            request->set_value(head);
            const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
            if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
            transporttest::echoStream(fd);
        });
        // As with WebSocket, `ed` must not reach the server: the request expected below asks for
        // plain /up in both runs.
        ProxyStreamOptions stream = interopStream(ProxyStreamOptions::Transport::httpUpgrade, "/up?ed=2048");
        // Takes the place of the dialled address in the Host line, while the connection itself
        // still goes to 127.0.0.1.
        stream.host = "cover.example";
        stream.fastOpen = fastOpen;
        auto opened = openThroughLayers(interopEndpoint(server.port(), stream));
        exchangeMiB(*opened.connection);
        // The future can be taken after the value was set, since the promise keeps it; here the
        // exchange has already finished.
        auto head = request->get_future();
        ASSERT_EQ(head.wait_for(interopPatience), std::future_status::ready);
        // Compared as a whole, so an extra field fails too. Unlike a WebSocket request, an HTTP
        // upgrade carries no key and no version.
        EXPECT_EQ(head.get(), "GET /up HTTP/1.1\r\nHost: cover.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        opened.connection->cancel();
    }
}

} // namespace
} // namespace muvelo
