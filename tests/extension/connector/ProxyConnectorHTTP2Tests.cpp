// HTTP/2 CONNECT proxies through the connector: the request's header list, the session opening's ALPN and
// SETTINGS checks against `openssl s_server` (a server that offers no ALPN, or h2 and then stays silent), and whole flows through nghttpx over TLS (h2) in front of
// tinyproxy and a local echo origin: refused without credentials, 1 MiB both ways, many flows on one
// session. And Trojan over gRPC through nghttpx as an h2 front of a gun service written here.

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "extension/connector/ProxyConnectorHTTP2.h"
#include "platform/crypto/Digest.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "shared/protocols/http2/GRPCGun.h"
#include "shared/transport/HTTP2SessionOpening.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/support/Caught.h"
#include "tests/support/HTTP2ProxyPeer.h"
#include "tests/support/HTTP2TestServer.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <unistd.h>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::log::testing::LogCapture;
using transporttest::blockOn;
using transporttest::TcpPeer;
using transporttest::TempDir;

// Each call draws a new id, so two calls give two different proxies even for the same host and
// port. User name, password, TLS settings and HTTP/2 options keep their defaults for the caller to
// fill in.
ProxyProfileDTO h2Profile(ProxyType type, uint16_t port) {
    ProxyProfileDTO p;
    p.id = UUID::random();
    p.name = "Office";
    p.type = type;
    p.host = "127.0.0.1";
    p.port = port;
    return p;
}

// Works on its own copy of the profile, so the caller's stays as it was. The host is an address,
// so the TLS name is set apart from it, and the fingerprint is taken from the DER form of the very
// certificate the test server presents.
ProxyProfileDTO pinned(ProxyProfileDTO profile, const transporttest::InteropPKI& pki) {
    profile.tls.serverName = "proxy.test";
    profile.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
    return profile;
}

// Seconds. FlowsThroughNghttpx finds the connect timeout again in a log line as "20.0s", so a
// change here must be made there too.
TimeoutSettings h2Timeouts() {
    TimeoutSettings t;
    t.tcpConnectTimeout = 20;
    t.socks5HandshakeTimeout = 20;
    return t;
}

// Nothing is dialled: the request is built and compared as an ordered list, so a field in the
// wrong place fails as surely as a wrong value. Pseudo-headers come first, then the credentials,
// then the profile's own headers or the user agent.
TEST(ProxyConnectorHTTP2, ConnectRequestFields) {
    using Fields = std::vector<HTTP2HeaderField>;
    ProxyProfileDTO plain = h2Profile(ProxyType::h2Connect, 443);
    // The name is given in mixed case on purpose: HTTP/2 field names must be lower case, and the
    // expected lists hold "x-client" while the value keeps its capital.
    plain.http2 = HTTP2ProxyOptions{std::nullopt, std::vector<WebSocketHeader>{{"X-Client", "Muvelo"}}, std::nullopt};
    ProxyProfileDTO alice = plain;
    alice.username = "alice";
    ProxyProfileDTO emptyUser = plain;
    // An empty user name counts as no user at all, so the password beside it must not produce a
    // proxy-authorization field.
    emptyUser.username = "";
    emptyUser.password = "ignored";
    // Copied from alice, so the user name comes along. Dropping the HTTP/2 options takes X-Client
    // away, and what is left after the credentials is the user agent that the plain CONNECT cases
    // do not have.
    ProxyProfileDTO tunnel = alice;
    tunnel.type = ProxyType::trustTunnel;
    tunnel.password = "s3cret";
    tunnel.http2.reset();

    struct Case {
        std::string name;
        ProxyProfileDTO profile;
        std::string host;
        Fields fields;
    };
    // The port is 8443 throughout. An IPv6 host needs brackets in the authority, or its last group
    // and the port would run together: 2001:db8::1 becomes [2001:db8::1]:8443. The TrustTunnel
    // credentials are the Base64 of "alice:s3cret".
    const std::vector<Case> cases = {
        {"no user", plain, "origin.test", {{":method", "CONNECT"}, {":authority", "origin.test:8443"}, {"x-client", "Muvelo"}}},
        {"empty user", emptyUser, "origin.test",
         {{":method", "CONNECT"}, {":authority", "origin.test:8443"}, {"x-client", "Muvelo"}}},
        // Base64 of "alice:" (no password counts as an empty one).
        {"user without password", alice, "2001:db8::1",
         {{":method", "CONNECT"}, {":authority", "[2001:db8::1]:8443"}, {"proxy-authorization", "Basic YWxpY2U6"},
          {"x-client", "Muvelo"}}},
        {"TrustTunnel", tunnel, "origin.test",
         {{":method", "CONNECT"}, {":authority", "origin.test:8443"}, {"proxy-authorization", "Basic YWxpY2U6czNjcmV0"},
          {"user-agent", defaultUserAgent()}}},
    };
    for (const auto& c : cases) EXPECT_EQ(http2ConnectRequest(c.profile, c.host, 8443), c.fields) << c.name;
}

// A TrustTunnel proxy asked to go over HTTP/3 is not opened over HTTP/2: it waits for the QUIC path.
TEST(ProxyConnectorHTTP2, TrustTunnelOverHTTP3IsNotTakenHere) {
    ProxyConnectorPools pools;
    ProxyProfileDTO profile = h2Profile(ProxyType::trustTunnel, 1);
    profile.http2 = HTTP2ProxyOptions{std::nullopt, std::nullopt, true};
    TimeoutSettings quick = h2Timeouts();
    // The expected outcome is a timeout, so this second is what the test costs; the usual 20 would
    // be waited out in full.
    quick.tcpConnectTimeout = 1;
    // The HTTP/3 path takes it: nothing answers QUIC on port 1.
    auto e = testsupport::caught<HTTP3ProxyError>(
        [&] { blockOn(ProxyConnector::connect(profile, "127.0.0.1", 443, quick, pools)); });
    // The type of the error tells which way was taken: a handshake timeout of the HTTP/3 proxy
    // code can arise only if QUIC was tried.
    EXPECT_EQ(e.errorCase(), HTTP3ProxyError::Case::handshakeTimedOut);
}

// s_server with our test certificate, offering `alpn` (none: no ALPN at all); it never speaks HTTP/2. Its
// input is kept open, or it would end every session when it reads the end of it.
struct TLSServer {
    // The port is chosen in the initialiser list because the command below is built from it. The
    // shell is there for the pipe: sleep holds the write end of openssl's input open for ten
    // minutes, and exec puts openssl in the place of its subshell.
    TLSServer(const TempDir& dir, const std::string& alpn) : port(transporttest::freeTCPPort()) {
        std::string command = "sleep 600 | exec " + transporttest::executablePath({"openssl"}) +
                              " s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                              dir.file("server.crt") + " -key " + dir.file("server.key");
        if (!alpn.empty()) command += " -alpn " + alpn;
        // The output file carries the ALPN in its name, "s_server-.out" and "s_server-h2.out", so
        // two servers in one directory keep separate logs.
        process = std::make_unique<transporttest::ServerProcess>(
            std::vector<std::string>{"/bin/sh", "-c", command}, dir.file("s_server-" + alpn + ".out"));
        // A server that does not come up leaves this false and does not throw, so the caller has
        // to check it before connecting.
        running = process->waitUntilListening(port);
    }
    uint16_t port;
    std::unique_ptr<transporttest::ServerProcess> process;
    bool running = false;
};

// The cases stop at successive steps of the opening. Without ALPN the TLS handshake completes but
// h2 was not agreed; with h2 agreed, the opening goes on to wait for a SETTINGS frame that
// s_server does not send.
TEST(ProxyConnectorHTTP2, SessionOpeningRequiresH2AndTheServersSettings) {
    TempDir dir;
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    struct Case {
        std::string alpn;
        std::string failure;
    };
    // The expected texts come from the error factories themselves, so rewording a message does not
    // break the test, while mixing up the two errors does.
    const std::vector<Case> cases = {
        {"", HTTP2Error::alpnNotH2(std::nullopt).what()},
        {"h2", HTTP2Error::settingsTimeout().what()},
    };
    for (const auto& c : cases) {
        TLSServer server(dir, c.alpn);
        ASSERT_TRUE(server.running) << "openssl s_server did not start";
        const ProxyTransportEndpoint endpoint(pinned(h2Profile(ProxyType::h2Connect, server.port), pki));
        // Called on the spot to turn the outcome into text. An opening that succeeds yields
        // "(opened)", which matches neither expected failure and so cannot pass unnoticed.
        auto failure = [&] {
            try {
                blockOn(openHTTP2ProxySession(endpoint, 3, [](std::string) {}, 1, {}, nullptr));
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::string("(opened)");
        }();
        EXPECT_EQ(failure, c.failure) << c.alpn;
    }
}

// Byte i is the low eight bits of (i * 131 + seed) ^ (i >> 9). With seed 1 the bytes start 1, 132,
// 7. The product alone repeats every 256 bytes; the shifted index changes every 512, so byte 512
// is 0 where byte 0 is 1, and a lost or swapped block alters the digest. The whole repeats after
// 128 KiB.
Bytes h2Pattern(std::size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
    return bytes;
}

// Sends `sent` while reading the echo; the SHA-256 of what came back.
Bytes echoDigest(net::Connection& connection, const Bytes& sent) {
    // Sending runs on its own thread because the echo comes back meanwhile. With 1 MiB each way,
    // sending it all before the first read could fill the windows and buffers in both directions
    // and leave both ends waiting.
    auto sending = std::async(std::launch::async, [&] { return net::test::send(connection, sent); });
    platform::crypto::SHA256 digest;
    std::size_t received = 0;
    // The count of bytes ends the loop, so the far end need not close its side. An error or an
    // empty read stops it early, and the digest of the shorter data then fails the caller's
    // comparison.
    while (received < sent.size()) {
        auto r = net::test::receive(connection, 1, 65536);
        if (r.error || !r.data || r.data->empty()) break;
        digest.update(*r.data);
        received += r.data->size();
    }
    // Waits for the sender, which uses both arguments by reference, and expects it to report no
    // error.
    EXPECT_FALSE(sending.get());
    return digest.finalize();
}

// rfind with position 0 can match only at the very start of a text, so this is a prefix test, and
// each match adds one.
std::size_t linesStartingWith(const LogCapture& capture, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& t : capture.texts()) n += t.rfind(prefix, 0) == 0;
    return n;
}

TEST(ProxyConnectorHTTP2, FlowsThroughNghttpx) {
    ProxyConnectorPools pools;
    transporttest::NghttpxConnectProxy proxy(true);
    // The proxy programs are optional on a machine, so their absence skips the test with the
    // reason given.
    if (!proxy.running) GTEST_SKIP() << proxy.problem;
    TcpPeer origin(transporttest::echoStream, 32);
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());

    LogCapture capture("info");
    // Without credentials tinyproxy behind nghttpx asks for them.
    ProxyProfileDTO anonymous = pinned(h2Profile(ProxyType::h2Connect, proxy.port), *proxy.pki);
    auto refused = testsupport::caught<HTTP2ConnectError>(
        [&] { blockOn(ProxyConnector::connect(anonymous, "127.0.0.1", origin.port(), h2Timeouts(), pools)); });
    // The 407 comes from tinyproxy and has to reach the caller through nghttpx as an error of its
    // own kind, not as a general refusal.
    EXPECT_EQ(refused, HTTP2ConnectError::authenticationRequired(407));

    ProxyProfileDTO profile = anonymous;
    // The new id makes this another proxy to the pool, so the refused attempt's session is not
    // reused. The new name keeps that attempt, logged for "Office", out of the counts below.
    profile.id = UUID::random();
    profile.name = "Many";
    profile.username = "alice";
    profile.password = "s3cret";
    profile.http2 = HTTP2ProxyOptions{16, std::vector<WebSocketHeader>{{"X-Trace", "<random-string(8)>"}}, std::nullopt};
    {
        // This flow opens the session the later ones join. Cancelling it ends the flow but must
        // leave the session in the pool.
        auto established = blockOn(ProxyConnector::connect(profile, "127.0.0.1", origin.port(), h2Timeouts(), pools));
        const Bytes big = h2Pattern(1 << 20, 1);
        EXPECT_EQ(echoDigest(*established.connection, big), platform::crypto::SHA256::hash(big));
        established.connection->cancel();
    }

    // Ten flows at once share the session: the one opening above is all there is.
    std::vector<std::future<bool>> flows;
    for (int i = 0; i < 10; ++i) {
        // The index is taken by value because the loop changes it while the tasks run; the rest is
        // taken by reference and outlives them, as each future is waited for below. The index also
        // seeds the data, so bytes that strayed into another stream would spoil a digest.
        flows.push_back(std::async(std::launch::async, [&, i] {
            auto established = blockOn(ProxyConnector::connect(
                    profile, "127.0.0.1", origin.port(), h2Timeouts(), pools));
            const Bytes sent = h2Pattern(96 << 10, static_cast<uint8_t>(i));
            const bool same = echoDigest(*established.connection, sent) == platform::crypto::SHA256::hash(sent);
            established.connection->cancel();
            return same;
        }));
    }
    // get() waits for each flow and rethrows what it threw, so the log is complete before its
    // lines are counted.
    for (auto& flow : flows) EXPECT_TRUE(flow.get());
    EXPECT_EQ(linesStartingWith(capture, "Opening an HTTP/2 connection to 127.0.0.1:" + std::to_string(proxy.port) +
                                             " for Many (timeout: 20.0s)"),
              1u);
    // Eleven is the 1 MiB flow and the ten parallel ones; the refused attempt established nothing.
    EXPECT_EQ(linesStartingWith(capture, "HTTP/2 CONNECT established to " + target + " via Many"), 11u);
    EXPECT_EQ(pools.http2().counts(profile).first, 1u);

    // TrustTunnel on HTTP/2 takes the same path, with its user agent.
    ProxyProfileDTO tunnel = profile;
    // A changed profile under the old id would retire the session kept for it, so the tunnel gets
    // an id of its own. It keeps the credentials of the profile it was copied from.
    tunnel.id = UUID::random();
    tunnel.type = ProxyType::trustTunnel;
    auto established = blockOn(ProxyConnector::connect(tunnel, "127.0.0.1", origin.port(), h2Timeouts(), pools));
    const Bytes small = h2Pattern(5000, 42);
    EXPECT_EQ(echoDigest(*established.connection, small), platform::crypto::SHA256::hash(small));
    established.connection->cancel();
    // tinyproxy keeps a tunnel we half-closed open until its own timeout; ending the sessions ends them.
    pools.http2().closeAll();
}

// A gun service written from the protocol, as an h2c backend: answers each call with 200 and
// application/grpc, takes the Trojan request off the front of what the client sends, echoes the rest back
// message by message, and ends the call with grpc-status 0 when the client ends its side.
struct GunService {
    // Guards the paths, which the serving side appends to while the test may read them.
    std::mutex lock;
    std::vector<std::string> paths;

    // Serves one connection from nghttpx until it closes, sends GOAWAY or breaks off. The state of
    // each call is kept by stream id, so calls may interleave.
    void serve(int fd) {
        http2test::ScriptedServer peer(::dup(fd));
        try {
            // The client preface is 24 bytes that are not a frame. They have to be consumed before
            // frames are parsed, or the first frame header would be read from the middle of them.
            peer.raw(24);
            peer.switchToFrames();
            peer.send(HTTP2Frame::settings({}));
            // Adds 16 MiB to the connection's window, which starts at 65,535 bytes and is not
            // topped up later. Two flows of 40,000 bytes on one backend connection would otherwise
            // stall in the second.
            peer.send(HTTP2Frame::windowUpdate(0, 1 << 24));
            // One decoder for the whole connection: HPACK's table carries over from one header
            // block to the next, so each block is decoded, in order, whatever stream it belongs
            // to.
            HPACKDecoder decoder(1 << 20);
            struct Call {
                GRPCGunReader reader;
                Bytes request;  // Trojan: 56 hex digits, CRLF, command, address, port, CRLF; then the stream
                bool requestDone = false;
            };
            std::map<uint32_t, Call> calls;
            while (auto frame = peer.next()) {
                // Meaningful for HEADERS and DATA only. The same bit means ACK on SETTINGS and
                // PING, so the value is consulted in the DATA branch alone.
                const bool ends = frame->flags & HTTP2Frame::endStream;
                // Acknowledgements themselves go unanswered here and for PING, or the two ends
                // would acknowledge each other without end.
                if (frame->type == HTTP2Frame::settingsType && !(frame->flags & HTTP2Frame::ack)) {
                    peer.send(HTTP2Frame::settingsAck());
                } else if (frame->type == HTTP2Frame::ping && !(frame->flags & HTTP2Frame::ack)) {
                    peer.send(HTTP2Frame{HTTP2Frame::ping, HTTP2Frame::ack, 0, frame->payload});
                } else if (frame->type == HTTP2Frame::headers) {
                    auto block = HTTP2Frame::contentPayload(frame->type, frame->flags, frame->payload);
                    const auto fields = decoder.decode(block);
                    if (const std::string* path = grpcgun::headerValue(fields, ":path")) {
                        std::lock_guard guard(lock);
                        paths.push_back(*path);
                    }
                    // Indexing creates the call's state. DATA for a stream that has no entry here
                    // is ignored.
                    calls[frame->streamID];
                    // The answer goes out before any message has arrived and leaves the stream
                    // open, so echoes can follow while the client is still sending.
                    peer.sendHeaders(frame->streamID, {{":status", "200"}, {"content-type", "application/grpc"}}, false);
                    peer.send(HTTP2Frame::windowUpdate(frame->streamID, 1 << 24));
                } else if (frame->type == HTTP2Frame::data && calls.count(frame->streamID)) {
                    Call& call = calls[frame->streamID];
                    // A message may be spread over several DATA frames, and one frame may hold
                    // several messages. The reader collects the bytes and gives out a payload once
                    // it is whole.
                    call.reader.append(HTTP2Frame::contentPayload(frame->type, frame->flags, frame->payload));
                    while (auto payload = call.reader.next()) {
                        std::size_t i = 0;
                        // The Trojan request may end inside a message or span several, so its
                        // state lives in the call. When the loop stops, i is the first byte of the
                        // stream proper.
                        for (; i < payload->size() && !call.requestDone; ++i) {
                            call.request.push_back((*payload)[i]);
                            const std::size_t n = call.request.size();
                            // The CRLF after the 56 hex digits completes at byte 58, so only one
                            // past byte 60 can end the request. With an IPv4 address that is byte
                            // 68: 56 + 2 + 1 + 1 + 4 + 2 + 2.
                            call.requestDone = n > 60 && call.request[n - 2] == '\r' && call.request[n - 1] == '\n';
                        }
                        // Nothing is left after the request, so there is nothing to echo, and an
                        // empty message is not sent.
                        if (i == payload->size()) continue;
                        const Bytes message = grpcgun::frameMessage(
                            std::span<const uint8_t>(*payload).subspan(i));
                        // Within the default frame size.
                        for (std::size_t at = 0; at < message.size(); at += 16384) {
                            // Keeps the last piece inside the message: 20,000 bytes go out as
                            // 16,384 and 3,616.
                            const auto end = std::min(message.size(), at + 16384);
                            peer.send(HTTP2Frame{HTTP2Frame::data, 0, frame->streamID,
                                                 Bytes(message.begin() + static_cast<long>(at),
                                                       message.begin() + static_cast<long>(end))});
                        }
                    }
                    // Trailers close the stream, so they come after the echoes of this last frame;
                    // DATA sent behind them would be illegal.
                    if (ends) peer.sendHeaders(frame->streamID, {{"grpc-status", "0"}}, true);
                } else if (frame->type == HTTP2Frame::goAwayType) {
                    return;
                }
            }
        } catch (const std::exception&) {
            // The client went away.
        }
    }
};

TEST(ProxyConnectorHTTP2, TrojanOverGRPCThroughNghttpxToAGunService) {
    ProxyConnectorPools pools;
    const std::string nghttpx = transporttest::executablePath({"nghttpx"});
    if (nghttpx.empty()) GTEST_SKIP() << "nghttpx (nghttp2-proxy) is not installed";
    TempDir dir;
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    // Shared with the backend's handler, so the service lives as long as either the handler or
    // this test needs it.
    auto service = std::make_shared<GunService>();
    TcpPeer backend([service](int fd) { service->serve(fd); }, 4);
    const uint16_t port = transporttest::freeTCPPort();
    // The empty configuration keeps the machine's own nghttpx settings out. The backend is spoken
    // to in HTTP/2 without TLS, which is what the service expects, and the key comes before the
    // certificate as positional arguments.
    transporttest::ServerProcess front({nghttpx, "--conf=/dev/null", "--frontend=127.0.0.1," + std::to_string(port),
                                        "--backend=127.0.0.1," + std::to_string(backend.port()) + ";;proto=h2",
                                        "--workers=1", "--errorlog-file=" + dir.file("nghttpx.err"),
                                        "--accesslog-file=" + dir.file("nghttpx.access"),
                                        "--pid-file=" + dir.file("pid"), dir.file("server.key"),
                                        dir.file("server.crt")},
                                       dir.file("nghttpx.out"));
    ASSERT_TRUE(front.waitUntilListening(port)) << transporttest::readFile(dir.file("nghttpx.out"));

    ProxyProfileDTO profile = pinned(h2Profile(ProxyType::trojan, port), pki);
    profile.name = "Gun";
    profile.password = "Pw-gun";
    profile.stream = ProxyStreamOptions{};
    profile.stream->security = StreamSecurity::tls();
    profile.stream->transport = ProxyStreamOptions::Transport::grpc;
    // The service name alone: the request path becomes "/svc/Tun", as the check at the end shows.
    profile.stream->path = "svc";
    LogCapture capture("info");
    for (int flow = 0; flow < 2; ++flow) {
        // The destination is never dialled, since the service echoes whatever follows the Trojan
        // request. Port 443 needs no listener.
        auto established = blockOn(ProxyConnector::connect(profile, "127.0.0.1", 443, h2Timeouts(), pools));
        const Bytes sent = h2Pattern(40000, static_cast<uint8_t>(flow));
        EXPECT_EQ(echoDigest(*established.connection, sent), platform::crypto::SHA256::hash(sent));
        established.connection->cancel();
    }
    // Both flows were calls on one session.
    EXPECT_EQ(linesStartingWith(capture, "Opening an HTTP/2 connection to 127.0.0.1:" + std::to_string(port)), 1u);
    {
        // The backend may still be serving its connection here, so the list is read under the
        // lock.
        std::lock_guard guard(service->lock);
        EXPECT_EQ(service->paths, (std::vector<std::string>{"/svc/Tun", "/svc/Tun"}));
    }
    pools.http2().closeAll();
}

} // namespace
} // namespace muvelo
