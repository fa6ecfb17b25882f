// A server that closes its connection in the middle of one of its protocol's messages has cut the stream
// short: the app's read of such a proxy connection fails (the relay resets the app) instead of ending
// cleanly, and the layer records what was cut. One table per protocol family, over real connections to a
// peer that sends the reply cut where the row says and then closes its side; each table has the row that
// closes on a message boundary, which ends cleanly.
//
// The same tables hold the hostile replies: a length beyond what the protocol allows, and a well-formed
// start followed by bytes that do not decode. For those the peer holds its connection open after the
// reply, so the failure can only come from the bytes sent, at once: a reader that waited for an announced
// length (or buffered towards it) would still be waiting when the peer's hang guard closes, and would then
// record a cut instead. Nothing of the undecodable bytes reaches the app.

#include "shared/protocols/shadowsocks/ShadowsocksLayerSettings.h"
#include "shared/protocols/stream/WebSocketHandshake.h"
#include "shared/protocols/stream/WebSocketLayerSettings.h"
#include "shared/protocols/vless/TrojanUDPStreamRecord.h"
#include "shared/protocols/vless/VLESSLayerSettings.h"
#include "shared/protocols/vless/VMessLayerSettings.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/VLESSLayer.h"
#include "tests/support/Bytes.h"
#include "tests/support/PKIServerContext.h"
#include "tests/support/ShadowsocksTestServer.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/VMessTestVectors.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace muvelo {
namespace {

namespace net = platform::net;
namespace vectors = testsupport::vmess;
using testsupport::ascii;
using testsupport::hex;

enum class TruncationEnd { cleanEnd, reset };

struct TruncationOutcome {
    std::string received;
    TruncationEnd end = TruncationEnd::cleanEnd;
    std::string recorded;  // the layer record's failure, empty without one
};

// Reads until `fd` has given `count` bytes, or until `done` says the bytes so far are enough.
Bytes truncationReadAtLeast(int fd, const std::function<bool(const Bytes&)>& done) {
    Bytes got;
    uint8_t buffer[4096];
    while (!done(got)) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// What the peer does once its reply is out: close its sending side, or hold the connection open without
// another byte until the client goes. The hold ends at the latest shortly before the client's own wait for
// a read gives up (a hang guard, not a timing), and then closes as `close` does and sets `guardFired`.
enum class TruncationPeerEnd { close, hold };

// A peer that reads the request (until `requestRead` is satisfied), writes `reply`, ends as `end` says and
// reads on until the client goes, so that nothing unread turns its close into a reset.
transporttest::TcpPeer truncationPeer(std::function<bool(const Bytes&)> requestRead, Bytes reply,
                                      TruncationPeerEnd end = TruncationPeerEnd::close,
                                      std::shared_ptr<std::atomic<bool>> guardFired = nullptr) {
    return transporttest::TcpPeer([requestRead = std::move(requestRead), reply = std::move(reply), end,
                                   guardFired = std::move(guardFired)](int fd) {
        truncationReadAtLeast(fd, requestRead);
        if (!reply.empty() && ::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
        if (end == TruncationPeerEnd::hold) {
            // Whatever the client still sends is read and dropped; the hold is over when it goes.
            const auto giveUp = std::chrono::steady_clock::now() + net::test::kWait - std::chrono::seconds(2);
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    giveUp - std::chrono::steady_clock::now());
                pollfd waiting{fd, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                    if (guardFired) guardFired->store(true);
                    break;
                }
                uint8_t ignored[4096];
                if (::read(fd, ignored, sizeof ignored) <= 0) return;
            }
        }
        ::shutdown(fd, SHUT_WR);
        uint8_t buffer[4096];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
}

std::function<bool(const Bytes&)> truncationAtLeast(std::size_t count) {
    return [count](const Bytes& got) { return got.size() >= count; };
}

// Sends `first` on a proxy connection of `layers` to 127.0.0.1:`port`, then reads to the end of the stream.
TruncationOutcome truncationRun(uint16_t port, ProxyType type, const std::vector<ProxyLayerSpec>& layers,
                                const std::shared_ptr<ProxyLayerRecord>& record, const std::string& first) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = type;
    profile.host = "127.0.0.1";
    profile.port = port;
    ProxyConnectionLayers composed = ProxyConnectionLayers::of(layers, record);
    TruncationOutcome outcome;
    std::shared_ptr<net::Connection> connection;
    try {
        connection = transporttest::blockOn(
            ProxyTransportConnection::open(ProxyTransportEndpoint(profile), composed.protocols, composed.record, 20, {}, nullptr));
    } catch (const std::exception& e) {
        // A layer whose server answers before data (a WebSocket's 101) fails the opening itself: the app
        // is refused, which is no clean end either.
        outcome.end = TruncationEnd::reset;
        outcome.recorded = e.what();
        return outcome;
    }
    // A reply that comes whole with the answer may already have failed the connection before the send.
    if (net::test::send(*connection, ascii(first))) outcome.end = TruncationEnd::reset;
    while (outcome.end == TruncationEnd::cleanEnd) {
        auto r = net::test::receive(*connection, 1, 1 << 20);
        if (r.data) outcome.received.append(r.data->begin(), r.data->end());
        if (r.error) {
            outcome.end = TruncationEnd::reset;
            break;
        }
        if (r.isComplete) break;
    }
    if (auto failure = record->storedFailure()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            outcome.recorded = e.what();
        }
    }
    connection->cancel();
    return outcome;
}

struct TruncationRow {
    const char* name;
    Bytes reply;
    // What the app reads; null where the bytes a cut stream still hands up before failing depend on
    // whether a read was waiting when they came.
    const char* received;
    TruncationEnd end;
    const char* recorded;  // a part of the recorded failure's text; empty: none recorded
    TruncationPeerEnd peerEnd = TruncationPeerEnd::close;
    // With `received` null: the payload of the reply's well-formed start. The app reads at most a
    // beginning of it, never a byte decoded from what follows.
    const char* upTo = nullptr;
};

// `guardFired`: the peer held the connection until its hang guard, so the client did not fail on the
// bytes alone.
void truncationCheck(const TruncationRow& row, const TruncationOutcome& outcome, bool guardFired = false) {
    EXPECT_FALSE(guardFired) << row.name << ": no failure while the server held the connection";
    if (row.received) { EXPECT_EQ(outcome.received, row.received) << row.name; }
    if (row.upTo) {
        EXPECT_TRUE(std::string(row.upTo).starts_with(outcome.received)) << row.name << ": " << outcome.received;
    }
    EXPECT_EQ(outcome.end, row.end) << row.name;
    if (*row.recorded) {
        EXPECT_NE(outcome.recorded.find(row.recorded), std::string::npos) << row.name << ": " << outcome.recorded;
    } else {
        EXPECT_EQ(outcome.recorded, "") << row.name;
    }
}

Bytes truncationCut(const Bytes& bytes, std::size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

Bytes truncationJoin(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `bytes` with the byte at `at` XORed with `mask`.
Bytes truncationFlip(Bytes bytes, std::size_t at, uint8_t mask) {
    bytes.at(at) ^= mask;
    return bytes;
}

TEST(TruncatedReply, VMessCutInsideItsHeadOrAChunkResets) {
    const Bytes reply = hex(vectors::responseHead + vectors::aesResponseBody);
    const std::size_t head = hex(vectors::responseHead).size();
    // The second chunk ("!") starts 50 bytes into the body: its masked size, 17 sealed bytes and 59 of
    // padding, so its size is 76. A size is the masked bytes XOR the mask, so XORing the low byte with
    // 76 ^ S makes the size S.
    const std::size_t second = head + 50;
    const TruncationPeerEnd hold = TruncationPeerEnd::hold;
    const TruncationRow rows[] = {
        {"whole reply", reply, "pong!", TruncationEnd::cleanEnd, ""},
        {"inside the head's length", truncationCut(reply, 10), "", TruncationEnd::reset, "inside its head"},
        {"inside the head", truncationCut(reply, head - 3), "", TruncationEnd::reset, "inside its head"},
        {"inside the first chunk's size", truncationCut(reply, head + 1), "", TruncationEnd::reset, "inside a chunk"},
        {"inside the first chunk", truncationCut(reply, head + 6), "", TruncationEnd::reset, "inside a chunk"},
        {"a whole chunk, then one that does not open", truncationFlip(reply, second + 2, 0x01), nullptr,
         TruncationEnd::reset, "did not decrypt", hold, "pong"},
        {"a chunk size below its padding and tag", truncationFlip(reply, second + 1, 76 ^ 74), nullptr,
         TruncationEnd::reset, "a chunk of 74 bytes with 59 of padding", hold, "pong"},
        // The smallest size taken: the chunk is read, and its 16 sealed bytes do not open.
        {"a chunk size of just its padding and tag", truncationFlip(reply, second + 1, 76 ^ 75), nullptr,
         TruncationEnd::reset, "did not decrypt", hold, "pong"},
        // Sizes are 16 bits, so the largest is within bounds: it is waited for, and the close inside it
        // is a cut.
        {"a chunk size of 65535, cut", truncationFlip(truncationFlip(reply, second, 0xFF), second + 1, 76 ^ 0xFF),
         nullptr, TruncationEnd::reset, "inside a chunk", TruncationPeerEnd::close, "pong"},
    };
    const std::size_t request = hex(vectors::sealedHeader + vectors::firstChunk).size();
    for (const TruncationRow& row : rows) {
        auto guardFired = std::make_shared<std::atomic<bool>>(false);
        auto peer = truncationPeer(truncationAtLeast(request), row.reply, row.peerEnd, guardFired);
        auto record = std::make_shared<ProxyLayerRecord>();
        auto settings = std::make_shared<VMessLayerSettings>();
        settings->userID = vectors::user();
        settings->security = VMessSecurity::aes128GCM;
        settings->command = VMessStream::Command::tcp;
        settings->targetHost = "example.com";
        settings->targetPort = 443;
        settings->environment = vectors::CountingEnvironment(0).environment;
        settings->record = record;
        truncationCheck(row,
                        truncationRun(peer.port(), ProxyType::vmess, {ProxyLayerSpec::VMess{settings}}, record,
                                      vectors::firstWrite),
                        guardFired->load());
    }
}

TEST(TruncatedReply, ShadowsocksCutInsideItsSaltOrAChunkResets) {
    const ShadowsocksKeyMaterial material = ShadowsocksKeyMaterial::make(ShadowsocksMethod::aes128GCM, "pw");
    // An AEAD server's answer does not depend on the request: made once, cut where each row says.
    const Bytes reply = testsupport::ShadowsocksTestServer(material).reply(ascii("pong!"));
    const std::size_t salt = static_cast<std::size_t>(material.method.saltSize());
    // The reply, then the sealed length block of a next chunk of `n` bytes and none of its payload.
    const auto thenLength = [&material](uint64_t n) {
        testsupport::ShadowsocksTestServer server(material);
        const Bytes whole = server.reply(ascii("pong!"));
        return truncationJoin(whole, server.sealedLength(n));
    };
    const TruncationRow rows[] = {
        {"whole reply", reply, "pong!", TruncationEnd::cleanEnd, ""},
        {"inside the salt", truncationCut(reply, salt / 2), "", TruncationEnd::reset, "inside its salt"},
        {"inside a chunk's length", truncationCut(reply, salt + 5), "", TruncationEnd::reset, "inside a chunk"},
        {"inside a chunk's payload", truncationCut(reply, reply.size() - 3), "", TruncationEnd::reset,
         "inside a chunk"},
        {"a chunk length over 0x3FFF", thenLength(0x4000), nullptr, TruncationEnd::reset,
         "a chunk length of 16384 is over the limit", TruncationPeerEnd::hold, "pong!"},
        // The largest length taken is waited for: the close before its payload is a cut.
        {"a chunk length of 0x3FFF, cut", thenLength(0x3FFF), nullptr, TruncationEnd::reset, "inside a chunk",
         TruncationPeerEnd::close, "pong!"},
        {"a whole chunk, then a length block that does not open", truncationJoin(reply, Bytes(18, 0xAB)), nullptr,
         TruncationEnd::reset, "did not decrypt", TruncationPeerEnd::hold, "pong!"},
    };
    for (const TruncationRow& row : rows) {
        // The request is read until its payload is whole, however the client cut it into writes.
        auto guardFired = std::make_shared<std::atomic<bool>>(false);
        auto peer = truncationPeer(
            [material](const Bytes& got) {
                testsupport::ShadowsocksTestServer reader(material);
                reader.receive(got);
                return reader.payload.size() >= 4;
            },
            row.reply, row.peerEnd, guardFired);
        auto record = std::make_shared<ProxyLayerRecord>();
        auto settings = std::make_shared<ShadowsocksLayerSettings>();
        settings->material = material;
        settings->targetHost = "example.com";
        settings->targetPort = 443;
        settings->environment = ProxyCodecEnvironment::system();
        settings->record = record;
        truncationCheck(row,
                        truncationRun(peer.port(), ProxyType::shadowsocks, {ProxyLayerSpec::Shadowsocks{settings}},
                                      record, "ping"),
                        guardFired->load());
    }
}

TEST(TruncatedReply, VLESSCutInsideItsHeadOrADatagramResets) {
    struct Row {
        VLESSRequest::Command command;
        TruncationRow row;
    };
    const Row rows[] = {
        {VLESSRequest::Command::tcp, {"whole head then data", ascii(std::string("\0\0pong", 6)), "pong",
                                      TruncationEnd::cleanEnd, ""}},
        {VLESSRequest::Command::tcp, {"inside the head", Bytes{0x00}, "", TruncationEnd::reset, "inside its head"}},
        {VLESSRequest::Command::tcp, {"inside the head's addons", Bytes{0x00, 0x02, 0x01}, "", TruncationEnd::reset,
                                      "inside its head"}},
        {VLESSRequest::Command::udp, {"whole datagram", Bytes{0x00, 0x00, 0x00, 0x02, 'o', 'k'}, "ok",
                                      TruncationEnd::cleanEnd, ""}},
        {VLESSRequest::Command::udp, {"inside a datagram", Bytes{0x00, 0x00, 0x00, 0x05, 'p', 'o'}, "",
                                      TruncationEnd::reset, "inside a datagram"}},
        {VLESSRequest::Command::tcp, {"a version other than 0", ascii(std::string("\x07\0pong", 6)), "",
                                      TruncationEnd::reset, "not VLESS (version 7)", TruncationPeerEnd::hold}},
        // Lengths are 16 bits, so the largest is within bounds: it is waited for, and the close inside it
        // is a cut.
        {VLESSRequest::Command::udp, {"a whole datagram, then one of 65535 bytes, cut",
                                      Bytes{0x00, 0x00, 0x00, 0x02, 'o', 'k', 0xFF, 0xFF, 'x'}, nullptr,
                                      TruncationEnd::reset, "inside a datagram", TruncationPeerEnd::close, "ok"}},
    };
    for (const Row& r : rows) {
        auto record = std::make_shared<ProxyLayerRecord>();
        auto settings = std::make_shared<VLESSLayerSettings>();
        settings->userID = *V2RayUserID::fromText("9a3b1c2d-4e5f-4071-8293-a4b5c6d7e8f9");
        settings->command = r.command;
        settings->targetHost = "192.0.2.1";
        settings->targetPort = 443;
        settings->record = record;
        // The header, and the one write after it (framed with its length for UDP).
        const std::size_t request = VLESSLayer::requestHeader(*settings).size() +
                                    (r.command == VLESSRequest::Command::udp ? 2 : 0) + 4;
        auto guardFired = std::make_shared<std::atomic<bool>>(false);
        auto peer = truncationPeer(truncationAtLeast(request), r.row.reply, r.row.peerEnd, guardFired);
        truncationCheck(r.row,
                        truncationRun(peer.port(), ProxyType::vless, {ProxyLayerSpec::VLESS{settings}}, record,
                                      "ping"),
                        guardFired->load());
    }
}

TEST(TruncatedReply, WebSocketCutInsideTheAnswerOrAFrameResets) {
    // Random bytes 0, 1, 2, ... make the request's key.
    const std::string key = "AAECAwQFBgcICQoLDA0ODw==";
    const Bytes answer = ascii("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               WebSocketHandshake::acceptValue(key) + "\r\n\r\n");
    const Bytes frame = {0x82, 0x05, 'p', 'o', 'n', 'g', '!'};
    const TruncationPeerEnd hold = TruncationPeerEnd::hold;
    const TruncationRow rows[] = {
        {"answer and a whole frame", truncationJoin(answer, frame), "pong!", TruncationEnd::cleanEnd, ""},
        {"inside the answer's head", truncationCut(answer, 20), "", TruncationEnd::reset, "upgrade"},
        {"inside a frame's header", truncationJoin(answer, Bytes{0x82}), "", TruncationEnd::reset, "frame"},
        {"inside a frame's payload", truncationJoin(answer, truncationCut(frame, 2)), "", TruncationEnd::reset,
         "frame"},
        {"a frame length with its top bit set", truncationJoin(answer, Bytes{0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 5}),
         "", TruncationEnd::reset, "a length with its top bit set", hold},
        // A control frame is kept whole, so its bound is checked on its header, before its payload.
        {"a ping of 126 bytes", truncationJoin(answer, Bytes{0x89, 0x7E, 0x00, 0x7E}), "", TruncationEnd::reset,
         "a control frame of 126 bytes", hold},
        {"a ping of 125 bytes, then a whole frame",
         truncationJoin(truncationJoin(answer, truncationJoin(Bytes{0x89, 0x7D}, Bytes(125, 'p'))), frame), "pong!",
         TruncationEnd::cleanEnd, ""},
        // Data is handed on as it comes, so a frame of 2^40 bytes takes no room of its own.
        {"a frame of 2^40 bytes carrying 5, cut",
         truncationJoin(answer, Bytes{0x82, 0x7F, 0, 0, 0x01, 0, 0, 0, 0, 0, 'p', 'o', 'n', 'g', '!'}), nullptr,
         TruncationEnd::reset, "frame", TruncationPeerEnd::close, "pong!"},
        {"a whole frame, then one with reserved bits",
         truncationJoin(truncationJoin(answer, frame), Bytes{0xF2, 0x01, 'x'}), nullptr,
         TruncationEnd::reset, "reserved bits set", hold, "pong!"},
        {"a whole frame, then an unknown opcode",
         truncationJoin(truncationJoin(answer, frame), Bytes{0x83, 0x01, 'x'}), nullptr,
         TruncationEnd::reset, "unknown opcode 3", hold, "pong!"},
    };
    for (const TruncationRow& row : rows) {
        auto guardFired = std::make_shared<std::atomic<bool>>(false);
        auto peer = truncationPeer(
            [](const Bytes& got) { return std::string(got.begin(), got.end()).find("\r\n\r\n") != std::string::npos; },
            row.reply, row.peerEnd, guardFired);
        auto record = std::make_shared<ProxyLayerRecord>();
        auto settings = std::make_shared<WebSocketLayerSettings>();
        settings->mode = WebSocketLayerSettings::Mode::webSocket(0, "");
        settings->path = "/ws";
        settings->host = "example.com";
        auto next = std::make_shared<uint8_t>(0);
        settings->environment = ProxyCodecEnvironment::system();
        settings->environment.randomBytes = [next](int64_t count) {
            Bytes out(static_cast<std::size_t>(count));
            for (auto& b : out) b = (*next)++;
            return out;
        };
        settings->record = record;
        truncationCheck(row,
                        truncationRun(peer.port(), ProxyType::vless, {ProxyLayerSpec::Transport{settings}}, record,
                                      "ping"),
                        guardFired->load());
    }
}

// Trojan's UDP packets over its stream: each whole packet rises as one datagram, header included.
TEST(TruncatedReply, TrojanUDPPacketCutOrMalformedResets) {
    const Bytes packet = hex("01 C0000201 0035 0002 0D0A 6F6B");
    const TruncationPeerEnd hold = TruncationPeerEnd::hold;
    const TruncationRow rows[] = {
        {"a whole packet", packet, nullptr, TruncationEnd::cleanEnd, ""},
        {"a whole packet, then an unknown address type", truncationJoin(packet, hex("07 C0000201 0035 0002 0D0A")),
         nullptr, TruncationEnd::reset, "unknown address type 7", hold},
        {"a whole packet, then no CR LF after the length",
         truncationJoin(packet, hex("01 C0000201 0035 0002 4142 6F6B")), nullptr, TruncationEnd::reset,
         "no CRLF after the length", hold},
        // Lengths are 16 bits, so the largest is within bounds: it is waited for, and the close inside it
        // is a cut.
        {"a packet of 65535 bytes, cut", hex("01 C0000201 0035 FFFF 0D0A 6F6B"), nullptr, TruncationEnd::reset,
         "cut short", TruncationPeerEnd::close},
    };
    for (const TruncationRow& row : rows) {
        auto guardFired = std::make_shared<std::atomic<bool>>(false);
        auto peer = truncationPeer(truncationAtLeast(4), row.reply, row.peerEnd, guardFired);
        auto record = std::make_shared<ProxyLayerRecord>();
        auto udpRecord = std::make_shared<TrojanUDPStreamRecord>();
        TruncationOutcome outcome =
            truncationRun(peer.port(), ProxyType::vless, {ProxyLayerSpec::TrojanUDP{udpRecord}}, record, "ping");
        if (auto failure = udpRecord->storedFailure()) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                outcome.recorded = e.what();
            }
        }
        truncationCheck(row, outcome, guardFired->load());
    }
}

// Both TLS clients a proxy's stream runs over, the platform's and the own layer under Vision, against
// an OpenSSL server that answers one record and then closes with or without its close_notify, or in the
// middle of a record, or that closes without its close_notify before answering at all.
TEST(TruncatedReply, TLSEndedWithoutCloseNotifyResets) {
    enum class Close { closeNotify, none, insideARecord, beforeAnyData };
    const char* const cut = "without its close_notify";
    const struct {
        const char* name;
        bool ownLayer;
        Close close;
        const char* received;
        TruncationEnd end;
        const char* failure;  // a part of the recorded failure's text, else of the connection's error
    } rows[] = {
        {"platform: close_notify", false, Close::closeNotify, "pong", TruncationEnd::cleanEnd, ""},
        {"platform: no close_notify", false, Close::none, nullptr, TruncationEnd::reset, cut},
        {"platform: inside a record", false, Close::insideARecord, nullptr, TruncationEnd::reset, cut},
        // Before its first byte a server's end stays clean: that is how a close before any frame is told.
        {"platform: before any data", false, Close::beforeAnyData, "", TruncationEnd::cleanEnd, ""},
        {"own layer: close_notify", true, Close::closeNotify, "pong", TruncationEnd::cleanEnd, ""},
        {"own layer: no close_notify", true, Close::none, nullptr, TruncationEnd::reset, cut},
        {"own layer: inside a record", true, Close::insideARecord, nullptr, TruncationEnd::reset, cut},
        {"own layer: before any data", true, Close::beforeAnyData, "", TruncationEnd::cleanEnd, ""},
    };
    const std::shared_ptr<SSL_CTX> context = test::pkiServerContext();
    for (const auto& row : rows) {
        transporttest::TcpPeer peer([&context, close = row.close](int fd) {
            SSL* ssl = SSL_new(context.get());
            SSL_set_fd(ssl, fd);
            char buffer[4096];
            if (SSL_accept(ssl) == 1 && SSL_read(ssl, buffer, sizeof buffer) > 0 && close != Close::beforeAnyData &&
                SSL_write(ssl, "pong", 4) == 4) {
                if (close == Close::closeNotify) SSL_shutdown(ssl);
                const uint8_t partial[] = {0x17, 0x03, 0x03};
                if (close == Close::insideARecord && ::write(fd, partial, sizeof partial) != sizeof partial) {
                }
            }
            ::shutdown(fd, SHUT_WR);
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            SSL_free(ssl);
        });
        ProxyProfileDTO profile;
        profile.id = UUID::random();
        profile.type = ProxyType::vless;
        profile.host = "127.0.0.1";
        profile.port = peer.port();
        profile.tls.serverName = "localhost";
        // Vision is what has the own TLS layer carry a proxy's stream; without it the platform's does.
        if (row.ownLayer) profile.vless = VLESSOptions{VLESSFlow::vision, std::nullopt};
        ProxyStreamOptions stream;
        stream.security = StreamSecurity::tls();
        stream.transport = ProxyStreamOptions::Transport::tcp;
        profile.stream = stream;
        auto record = std::make_shared<ProxyLayerRecord>();
        ProxyConnectionLayers layers;
        if (row.ownLayer) {
            layers = ProxyConnectionLayers::ownTLSLayers(ProxyTransportEndpoint(profile), record,
                                                         ProxyCodecEnvironment::system(), nullptr);
            ASSERT_EQ(layers.protocols.size(), 1u) << row.name;
        }
        auto connection = transporttest::blockOn(
            ProxyTransportConnection::open(ProxyTransportEndpoint(profile), layers.protocols, record, 20, {}, nullptr));
        ASSERT_FALSE(net::test::send(*connection, ascii("ping")));
        TruncationOutcome outcome;
        for (;;) {
            auto r = net::test::receive(*connection, 1, 1 << 20);
            if (r.data) outcome.received.append(r.data->begin(), r.data->end());
            if (r.error) {
                outcome.end = TruncationEnd::reset;
                outcome.recorded = r.error->readableText();
            }
            if (r.error || r.isComplete) break;
        }
        if (auto failure = record->storedFailure()) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                outcome.recorded = e.what();
            }
        }
        connection->cancel();
        truncationCheck({row.name, {}, row.received, row.end, row.failure}, outcome);
    }
}

} // namespace
} // namespace muvelo
