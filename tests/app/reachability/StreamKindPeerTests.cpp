// The VMess, VLESS, Trojan and Shadowsocks probes against Debian's servers on 127.0.0.1: v2ray's VMess,
// VLESS and Trojan inbounds, trojan over TLS (the test CA's certificate), ss-server with and without
// obfs-server in front. The egress request is answered by a small web server of the test's own and the
// DNS question by a UDP echo, which returns the question's identifier.
#include "app/reachability/ProbeRun.h"
#include "app/reachability/ProxyProber.h"
#include "app/reachability/ReachabilityReport.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/testing/ManualClock.h"
#include "shared/protocols/stream/SimpleObfs.h"
#include "shared/transport/ProxyLayerSpec.h"
#include "tests/app/reachability/ProbePrinting.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/V2RayServer.h"
#include "tests/support/XHTTPTestServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <deque>
#include <future>

namespace muvelo {
namespace {

using transporttest::TcpPeer;
using transporttest::TempDir;
using transporttest::UDPEcho;
using S = ProbeStep;

// The platform reads the trust store once: the test CA becomes it before any TLS object exists.
const bool streamPeersTrustTheTestCA = (test::pkiDirectory(), true);

// No process at all means the program is not installed, which skips the test; a process that did
// not come up fails it. Both macros return from the enclosing function, so this belongs directly
// in a test body. It expands to two statements, so it must not be the body of an if without
// braces, and name must be a string literal because it is joined to the text after it.
#define MUVELO_REQUIRE_STREAM_PEER(server, name)                                                                \
    if (!(server).process) GTEST_SKIP() << name " is not installed (scripts/setup installs it)";               \
    ASSERT_TRUE((server).running) << name " did not start"

// The identifier the VMess and VLESS servers here are set up with.
constexpr const char* v2rayID = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Well formed like the one above but registered with no server, so a probe using it is turned away
// by the server and not by a check of the identifier's form.
constexpr const char* otherID = "0b2e7f1a-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

// Reads up to the blank line that ends the request head, then answers. If the client closes first,
// recv returns 0, the loop ends and the reply is still tried; MSG_NOSIGNAL turns a write to a
// closed socket into an error instead of a SIGPIPE that would end the test process.
void answerWith204(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    // A 204 has no body, so the blank line completes the response and no Content-Length is needed.
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// Points the egress request at the test's own web server, so no probe here depends on the outside
// network. The prober gets the clock's address, not a copy: a clock passed in must live as long as
// any work the prober has started.
ProxyProber streamPeerProber(uint16_t egressPort, double udpResponseTimeout = 10,
                             platform::runtime::Clock& clock = platform::runtime::Clock::system()) {
    ProxyProber::Collaborators collaborators;
    collaborators.endpoints.egressHost = "127.0.0.1";
    collaborators.endpoints.egressPort = egressPort;
    collaborators.clock = &clock;
    return ProxyProber(10, udpResponseTimeout, platform::runtime::Executor::shared().executor(), collaborators);
}

// The secret goes into the password field whatever the type: the client identifier for VMess and
// VLESS, the password for Trojan and Shadowsocks. TLS, stream and cipher options stay at their
// defaults, and callers set those their server needs. UDP is on unless a test turns it off.
ProxyProbeTarget streamPeer(ProxyType type, uint16_t port, std::string secret) {
    ProxyProbeTarget t;
    t.name = "peer";
    t.type = type;
    t.host = "127.0.0.1";
    t.port = port;
    t.password = std::move(secret);
    t.supportsUDP = true;
    return t;
}

ProxyProbeResult probeStreamPeer(const ProxyProber& prober, const ProxyProbeTarget& target, uint16_t dnsPort) {
    return platform::runtime::testsupport::blockOn(prober.probe(target, "127.0.0.1", dnsPort));
}

// What a probe's answer waits are, by whether an answer may come to the egress request.
enum class Unanswered { dns, egressAndDNS };

// A probe whose waits for an answer that never comes pass in virtual time: whenever the earliest
// deadline armed on the prober's clock is such a wait (the DNS answer's, and the egress answer's when
// asked), still its whole length away, the clock moves to it. The transport's own deadlines stay on the
// real clock.
ProxyProbeResult probePastAnswerWaits(Unanswered unanswered, uint16_t egressPort, double udpResponseTimeout,
                                      const ProxyProbeTarget& target, uint16_t dnsPort) {
    // Each outlives the late completions of its probe's cancelled reads.
    static std::deque<platform::runtime::testing::ManualClock> clocks;
    // Adding to the end of a deque leaves references to its elements valid, so clocks handed to
    // earlier probers stay where they are. A vector could move them when it grows.
    platform::runtime::testing::ManualClock& clock = clocks.emplace_back();
    const ProxyProber prober = streamPeerProber(egressPort, udpResponseTimeout, clock);
    // probeStreamPeer blocks, so it gets a thread of its own while this one moves the clock. The
    // async policy matters: a deferred call would not start until get(), and wait_for would never
    // report it ready.
    auto running = std::async(std::launch::async, [&] { return probeStreamPeer(prober, target, dnsPort); });
    // Tells an answer wait by its remaining length, within a millisecond. With udpResponseTimeout
    // at 3, a deadline 3 s away matches, while one 2.9 s away does not and is left alone.
    const auto answerWait = [&](std::chrono::nanoseconds wait) {
        for (const double seconds : {ProxyProber::egressReadSeconds, udpResponseTimeout}) {
            // When only the DNS answer is missing, the egress answer is really on its way, and
            // jumping its deadline would time out a good request. The limits are compared by
            // value, so for Unanswered::dns the udpResponseTimeout must differ from
            // egressReadSeconds, or both would be passed over and the clock would stay put.
            if (seconds == ProxyProber::egressReadSeconds && unanswered == Unanswered::dns) continue;
            if (std::chrono::abs(wait - std::chrono::duration_cast<std::chrono::nanoseconds>(platform::runtime::Seconds(seconds))) <
                std::chrono::milliseconds(1))
                return true;
        }
        return false;
    };
    // Polled until the probe ends. Moving the clock only releases one wait; the probe must still
    // run on and may arm another, as when the egress answer and then the DNS answer fail to come,
    // so the poll goes on after an advance. With no deadline armed, next is empty and nothing
    // moves.
    platform::runtime::testsupport::waitUntil([&] {
        if (running.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
        if (const auto next = clock.timeUntilNextWake(); next && answerWait(*next)) clock.advance(*next);
        return false;
    });
    // Hands over the result, or rethrows what the probe threw. The thread holds references to this
    // function's locals and is finished by the time get() returns.
    return running.get();
}

// The rows of a working proxy of these kinds. The CONNECT and UDP ASSOCIATE rows do not apply and
// carry the kind's name instead. The DNS row is compared by kind alone, because its milliseconds
// differ from run to run.
void expectEveryRowOk(const ProxyProbeResult& r, const std::string& kind) {
    EXPECT_EQ(r.tcp, S::ok()) << testing::PrintToString(r);
    EXPECT_EQ(r.handshake, S::ok()) << testing::PrintToString(r);
    EXPECT_EQ(r.tcpConnect, S::na(kind));
    EXPECT_EQ(r.udpAssociate, S::na(kind));
    EXPECT_EQ(r.dnsRoundTrip.kind, S::Kind::okMillis) << testing::PrintToString(r);
    EXPECT_EQ(r.reality, S::skipped());
}

// Three probes go to each inbound in turn: with the right secret, with UDP off, and with a wrong
// secret. They share one target, which is changed between probes, so their order matters.
TEST(StreamKindPeers, V2RayVMessVLESSAndTrojanInbounds) {
    ASSERT_TRUE(streamPeersTrustTheTestCA);
    // kind is the label expected in the rows that do not apply. streamSettings is left out for
    // VMess and VLESS and is then an empty string, so those two run over plain TCP.
    struct Case {
        const char* protocol;
        std::string settings;
        ProxyType type;
        std::string secret;
        std::string wrongSecret;
        std::string kind;
        std::string streamSettings;
    };
    // The Trojan inbound ends TLS itself, so its entry names the test CA's certificate chain and
    // key; without them the client's TLS handshake would have no peer.
    const Case cases[] = {
        {"vmess", std::string("{\"clients\": [{\"id\": \"") + v2rayID + "\", \"alterId\": 0}]}", ProxyType::vmess,
         v2rayID, otherID, "VMess"},
        {"vless", std::string("{\"clients\": [{\"id\": \"") + v2rayID + "\"}], \"decryption\": \"none\"}",
         ProxyType::vless, v2rayID, otherID, "VLESS"},
        {"trojan", "{\"clients\": [{\"password\": \"v2ray-trojan-secret\"}]}", ProxyType::trojan,
         "v2ray-trojan-secret", "wrong", "Trojan",
         "{\"security\": \"tls\", \"tlsSettings\": {\"certificates\": [{\"certificateFile\": \"" +
             test::pkiPath("server-chain.pem") + "\", \"keyFile\": \"" + test::pkiPath("server.key") + "\"}]}}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        // Declared before the server that is built on it, so it is destroyed after that server.
        TempDir dir;
        transporttest::V2RayServer v2ray(dir, c.protocol, c.settings, c.streamSettings);
        // A skip or failure here leaves the whole test, not just this round of the loop.
        MUVELO_REQUIRE_STREAM_PEER(v2ray, "v2ray");
        TcpPeer web(answerWith204, 4);
        UDPEcho dns;
        const ProxyProber prober = streamPeerProber(web.port(), 3);
        ProxyProbeTarget target = streamPeer(c.type, v2ray.port, c.secret);
        // The target's host is a bare address, so the name to check the certificate against has to
        // be given separately. VMess and VLESS use no TLS here and need none.
        if (c.type == ProxyType::trojan) target.tls.serverName = "localhost";
        const ProxyProbeResult good = probeStreamPeer(prober, target, dns.port());
        expectEveryRowOk(good, c.kind);
        EXPECT_EQ(reachability::verdict(good), "\u2192 TCP path healthy; UDP/DNS relay working.");

        // With UDP off the DNS row must read as not applicable and not as a failure, although the
        // relay has just been shown to work.
        target.supportsUDP = false;
        EXPECT_EQ(probeStreamPeer(prober, target, dns.port()).dnsRoundTrip, S::na("UDP off"));

        // v2ray answers a stranger with silence or a hang-up: no data ever comes back.
        target.password = c.wrongSecret;
        target.supportsUDP = true;
        // Neither request gets an answer, so both waits are passed in virtual time. The 3 is the
        // DNS limit the helper looks for on the clock. Silence and a hang-up must read alike in
        // the handshake row; the DNS row's text may differ between them, so its kind alone is
        // checked.
        const ProxyProbeResult wrong = probePastAnswerWaits(Unanswered::egressAndDNS, web.port(), 3, target, dns.port());
        EXPECT_EQ(wrong.tcp, S::ok());
        EXPECT_EQ(wrong.handshake, S::silent()) << testing::PrintToString(wrong);
        EXPECT_EQ(wrong.dnsRoundTrip.kind, S::Kind::failed) << testing::PrintToString(wrong);
    }
}

// The tests' XHTTP server with VLESS behind it: over plain HTTP/1.1, over HTTP/2 under TLS, over HTTP/3
// and with its download from the HTTP/2 front, each tunnel on carriers of the probe's own.
TEST(StreamKindPeers, VLESSOverXHTTP) {
    using Front = xhttptest::XHTTPTestServer::Front;
    // An empty download means that both directions use front.
    struct Case {
        const char* name;
        Front front;
        std::optional<Front> download;  // a front of its own for the download
    };
    const Case cases[] = {{"HTTP/1.1", Front::http1, std::nullopt},
                          {"HTTP/2", Front::http2TLS, std::nullopt},
                          {"HTTP/3", Front::http3, std::nullopt},
                          {"HTTP/1.1 with the download from HTTP/2", Front::http1, Front::http2TLS},
                          {"HTTP/2 with the download from HTTP/3", Front::http2TLS, Front::http3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so the requests examined at the end of the loop belong to
        // this case alone.
        xhttptest::XHTTPTestServer server("/xhttp", {}, xhttptest::XHTTPTestServer::Application::vless, v2rayID);
        std::optional<std::string> extra;
        // An empty optional equals no front, so without a separate download neither condition
        // holds and extra stays empty. For a download over HTTP/3 the settings are written out
        // here, with "h3" as the offered ALPN.
        if (c.download == Front::http2TLS) extra = xhttptest::downloadFrom(server.addFront(Front::http2TLS));
        if (c.download == Front::http3)
            extra = R"({"downloadSettings": {"network": "xhttp", "address": "127.0.0.1", "port": )" +
                    std::to_string(server.addFront(Front::http3)) +
                    R"(, "security": "tls", "tlsSettings": {"serverName": "localhost", "alpn": ["h3"]}, "xhttpSettings": {"path": "/xhttp"}}})";
        // A separate download asks for the stream-up mode; otherwise the mode is left to be
        // chosen. The profile also carries the port of the front just added, from which the
        // target's port is taken below.
        const ProxyProfileDTO profile = xhttptest::xhttpProfile(c.front, server.addFront(c.front),
                                                                c.download ? XHTTPMode::streamUp : XHTTPMode::auto_, extra);
        TcpPeer web(answerWith204, 1);
        // streamPeer knows nothing of the front, so TLS and stream options are copied from the
        // profile. Without them the probe would speak bare VLESS to an HTTP server.
        ProxyProbeTarget target = streamPeer(ProxyType::vless, uint16_t(profile.port), v2rayID);
        target.tls = profile.tls;
        target.stream = profile.stream;
        // These cases look at the tunnel alone. With UDP off the DNS row does not apply, so no UDP
        // echo is started.
        target.supportsUDP = false;
        const ProxyProbeResult r = probeStreamPeer(streamPeerProber(web.port()), target, 53);
        EXPECT_EQ(r.tcp, S::ok()) << testing::PrintToString(r);
        EXPECT_EQ(r.handshake, S::ok()) << testing::PrintToString(r) << server.problem();
        EXPECT_EQ(r.tcpConnect, S::na("VLESS"));
        // The download (GET) rides on its own front's version, the upload on the proxy's.
        for (const auto& request : server.requests()) {
            // For "HTTP/1.1 with the download from HTTP/2" a GET must arrive with http2 set and
            // http3 clear, and an upload with both clear. The download is dereferenced only when
            // there is one.
            const Front carrying = c.download && request.method == "GET" ? *c.download : c.front;
            EXPECT_EQ(request.http3, carrying == Front::http3) << request.method;
            EXPECT_EQ(request.http2, carrying == Front::http2TLS) << request.method;
        }
    }
}

// Over HTTP/3 the transport row is the QUIC connection the tunnel rides on: one that cannot be dialled
// fails there, and nothing else is tried.
TEST(StreamKindPeers, VLESSOverXHTTPOnHTTP3ThatCannotBeDialledStopsAtTheTransport) {
    using Front = xhttptest::XHTTPTestServer::Front;
    // The server does listen on its HTTP/3 front, so the failure below comes from the port put
    // into the target and not from a missing server.
    xhttptest::XHTTPTestServer server("/xhttp", {}, xhttptest::XHTTPTestServer::Application::vless, v2rayID);
    const ProxyProfileDTO profile = xhttptest::xhttpProfile(Front::http3, server.addFront(Front::http3), XHTTPMode::auto_);
    TcpPeer web(answerWith204, 1);
    ProxyProbeTarget target = streamPeer(ProxyType::vless, uint16_t(profile.port), v2rayID);
    // Above 65535, the highest port there is. streamPeer takes a uint16_t, into which 70000 would
    // not fit, so the port is replaced afterwards.
    target.port = 70000;
    target.tls = profile.tls;
    target.stream = profile.stream;
    target.supportsUDP = false;
    const ProxyProbeResult r = probeStreamPeer(streamPeerProber(web.port()), target, 53);
    EXPECT_EQ(r.tcp.kind, S::Kind::failed) << testing::PrintToString(r);
    // The tunnel's handshake needs the connection, so with no transport it is skipped and not
    // failed. The empty request list then shows that no other way to the server was tried.
    EXPECT_EQ(r.handshake, S::skipped()) << testing::PrintToString(r);
    EXPECT_TRUE(server.requests().empty());
}

// The same server's gRPC "gun" call over HTTP/2 under TLS, VLESS inside, on a session of the probe's own.
TEST(StreamKindPeers, VLESSOverGRPC) {
    using Front = xhttptest::XHTTPTestServer::Front;
    xhttptest::XHTTPTestServer server("/xhttp", {}, xhttptest::XHTTPTestServer::Application::vless, v2rayID);
    // The XHTTP profile supplies the port and TLS options; the next lines turn its stream options
    // into a gRPC call. It is therefore a copy that can be changed, unlike in the tests above.
    ProxyProfileDTO profile = xhttptest::xhttpProfile(Front::http2TLS, server.addFront(Front::http2TLS), XHTTPMode::auto_);
    profile.stream->transport = ProxyStreamOptions::Transport::grpc;
    // Here the path is the gRPC service name: "probe" becomes the request target "/probe/Tun"
    // checked at the end.
    profile.stream->path = "probe";
    TcpPeer web(answerWith204, 1);
    ProxyProbeTarget target = streamPeer(ProxyType::vless, uint16_t(profile.port), v2rayID);
    target.tls = profile.tls;
    target.stream = profile.stream;
    target.supportsUDP = false;
    const ProxyProbeResult r = probeStreamPeer(streamPeerProber(web.port()), target, 53);
    EXPECT_EQ(r.tcp, S::ok()) << testing::PrintToString(r);
    EXPECT_EQ(r.handshake, S::ok()) << testing::PrintToString(r) << server.problem();
    // Must be an ASSERT, since back() may not be called on an empty list.
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().target, "/probe/Tun");
}

// Member order matters: the server is built from dir and from the fallback's port, so both must
// come first. Destruction runs the other way, and the server goes before what it relies on.
struct TrojanPeer {
    TempDir dir;
    // trojan's fallback for strangers: takes what comes and hangs up.
    TcpPeer fallback{[](int fd) {
                         char buffer[4096];
                         (void)::recv(fd, buffer, sizeof buffer, 0);
                     },
                     8};
    transporttest::TrojanServer server{dir, "probe-trojan-secret", test::pkiPath("server-chain.pem"),
                                       test::pkiPath("server.key"), fallback.port()};
};

// One trojan server is probed four ways: as it should be, with a wrong password, with a wrong
// server name, and with a DNS port where nobody listens. The variants are copies that differ from
// the good target in one field, so a changed row can be traced to that field.
TEST(StreamKindPeers, TrojanOverTLS) {
    ASSERT_TRUE(streamPeersTrustTheTestCA);
    TrojanPeer trojan;
    MUVELO_REQUIRE_STREAM_PEER(trojan.server, "trojan");
    TcpPeer web(answerWith204, 4);
    UDPEcho dns;
    const ProxyProber prober = streamPeerProber(web.port(), 3);
    ProxyProbeTarget target = streamPeer(ProxyType::trojan, trojan.server.port, "probe-trojan-secret");
    target.tls.serverName = "localhost";
    expectEveryRowOk(probeStreamPeer(prober, target, dns.port()), "Trojan");

    ProxyProbeTarget wrong = target;
    wrong.password = "wrong";
    // trojan passes a stranger's connection to the fallback, which hangs up after one read. The
    // probe thus gets an end instead of a long silence, and the real clock will do here.
    const ProxyProbeResult refused = probeStreamPeer(prober, wrong, dns.port());
    EXPECT_EQ(refused.tcp, S::ok());
    EXPECT_EQ(refused.handshake, S::silent()) << testing::PrintToString(refused);
    EXPECT_EQ(refused.dnsRoundTrip.kind, S::Kind::failed) << testing::PrintToString(refused);

    // The certificate does not cover this name. TLS counts as part of the transport row, so the
    // failure shows there, and the handshake is skipped because the password never gets to be
    // judged.
    ProxyProbeTarget misnamed = target;
    misnamed.tls.serverName = "other.test";
    const ProxyProbeResult mismatch = probeStreamPeer(prober, misnamed, dns.port());
    EXPECT_EQ(mismatch.tcp.kind, S::Kind::tlsFailed) << testing::PrintToString(mismatch);
    EXPECT_EQ(mismatch.handshake, S::skipped());

    // A relay whose datagrams reach nobody.
    const ProxyProbeResult dropped =
        probeStreamPeer(streamPeerProber(web.port(), 1), target, platform::net::test::closedPort());
    // The egress request goes over TCP and is not affected by the closed UDP port, so only the DNS
    // row fails. The limit of 1 s is really waited out and is printed with one decimal.
    EXPECT_EQ(dropped.handshake, S::ok());
    EXPECT_EQ(dropped.dnsRoundTrip, S::failed("no response in 1.0s"));
}

// The method must be the one the ss-server is started with. The three empty options leave out
// ShadowTLS, simple-obfs and a separate UDP port.
ProxyProbeTarget shadowsocksPeer(uint16_t port, std::string password) {
    ProxyProbeTarget t = streamPeer(ProxyType::shadowsocks, port, std::move(password));
    t.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::chacha20IETFPoly1305, std::nullopt, std::nullopt, std::nullopt};
    return t;
}

// Two servers with the same cipher and password differ in the last argument alone, which turns the
// UDP relay on or off.
TEST(StreamKindPeers, ShadowsocksWithAndWithoutItsUDPRelay) {
    TempDir dir;
    transporttest::ShadowsocksLibevServer withUDP(dir, "chacha20-ietf-poly1305", "probe-ss-secret", true);
    MUVELO_REQUIRE_STREAM_PEER(withUDP, "ss-server");
    transporttest::ShadowsocksLibevServer tcpOnly(dir, "chacha20-ietf-poly1305", "probe-ss-secret", false);
    // The server above has already shown that ss-server is installed, so a failed start here is an
    // error and no reason to skip.
    ASSERT_TRUE(tcpOnly.running);
    TcpPeer web(answerWith204, 4);
    UDPEcho dns;
    const ProxyProber prober = streamPeerProber(web.port(), 1);
    const ProxyProbeResult good = probeStreamPeer(prober, shadowsocksPeer(withUDP.port, "probe-ss-secret"), dns.port());
    expectEveryRowOk(good, "Shadowsocks");

    // The egress request is answered through this server, so the DNS wait alone may be jumped. The
    // 1 s limit is the one that shows up in the expected text.
    const ProxyProbeResult noRelay = probePastAnswerWaits(Unanswered::dns, web.port(), 1, shadowsocksPeer(tcpOnly.port, "probe-ss-secret"), dns.port());
    EXPECT_EQ(noRelay.handshake, S::ok());
    EXPECT_EQ(noRelay.dnsRoundTrip, S::failed("no response in 1.0s"));

    // The server cannot decrypt what a client with another key sends. The handshake row is held
    // only to not being ok, which leaves room for silence and for a hang-up.
    const ProxyProbeResult wrong = probePastAnswerWaits(Unanswered::egressAndDNS, web.port(), 1, shadowsocksPeer(withUDP.port, "wrong"), dns.port());
    EXPECT_EQ(wrong.tcp, S::ok());
    EXPECT_NE(wrong.handshake, S::ok()) << testing::PrintToString(wrong);
    EXPECT_EQ(wrong.dnsRoundTrip.kind, S::Kind::failed) << testing::PrintToString(wrong);

    ProxyProbeTarget noCipher = shadowsocksPeer(withUDP.port, "probe-ss-secret");
    // With no cipher options no key can be made from the password. Both rows must give that as the
    // reason, the DNS row with the kind in front, and no answer has to be waited for.
    noCipher.shadowsocks.reset();
    const ProxyProbeResult bare = probeStreamPeer(prober, noCipher, dns.port());
    EXPECT_EQ(bare.handshake, S::failed("the password is not a key for this cipher: the proxy has no cipher"));
    EXPECT_EQ(bare.dnsRoundTrip,
              S::failed("Shadowsocks: the password is not a key for this cipher: the proxy has no cipher"));
}

// Many probes at once share nothing but the servers: each gets its own rows, in order.
TEST(StreamKindPeers, TwoHundredShadowsocksProbesAtOnce) {
    TempDir dir;
    transporttest::ShadowsocksLibevServer server(dir, "chacha20-ietf-poly1305", "probe-ss-secret", true);
    MUVELO_REQUIRE_STREAM_PEER(server, "ss-server");
    TcpPeer web(answerWith204, 200);
    UDPEcho dns;
    // Built by hand because probeAll takes a shared prober. Both limits are 30 s instead of
    // streamPeerProber's 10, so that an answer delayed by 199 other probes at the same server
    // still counts.
    ProxyProber::Collaborators collaborators;
    collaborators.endpoints.egressHost = "127.0.0.1";
    collaborators.endpoints.egressPort = web.port();
    auto prober = std::make_shared<const ProxyProber>(30, 30, platform::runtime::Executor::shared().executor(), collaborators);
    std::vector<ProxyProbeTarget> targets;
    for (int i = 0; i < 200; ++i) {
        targets.push_back(shadowsocksPeer(server.port, "probe-ss-secret"));
        // The index in the name ties a result to its target: results[7] must be called "ss 7",
        // whichever probe finished first.
        targets.back().name = "ss " + std::to_string(i);
    }
    const std::vector<ProxyProbeResult> results = platform::runtime::testsupport::blockOn(
        reachability::probeAll(targets, prober, "127.0.0.1", dns.port()));
    // An ASSERT, because the loop below indexes 200 entries.
    ASSERT_EQ(results.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(results[std::size_t(i)].name, "ss " + std::to_string(i));
        EXPECT_EQ(results[std::size_t(i)].handshake, S::ok()) << testing::PrintToString(results[std::size_t(i)]);
        EXPECT_EQ(results[std::size_t(i)].dnsRoundTrip.kind, S::Kind::okMillis)
            << testing::PrintToString(results[std::size_t(i)]);
    }
}

TEST(StreamKindPeers, ShadowsocksOverSimpleObfs) {
    auto obfsProbe = std::make_shared<SimpleObfsLayerSettings>();
    // This layer is made just to learn whether one can be had: a null result means the probe could
    // not speak simple-obfs, whatever servers are installed.
    if (!ProxyLayerSpec(ProxyLayerSpec::SimpleObfs{obfsProbe}).makeLayer()) GTEST_SKIP() << "no simple-obfs layer";
    const std::string obfs = transporttest::executablePath({"obfs-server"});
    if (obfs.empty()) GTEST_SKIP() << "obfs-server is not installed (scripts/setup installs simple-obfs)";
    TempDir dir;
    transporttest::ShadowsocksLibevServer server(dir, "chacha20-ietf-poly1305", "probe-obfs-secret", true);
    MUVELO_REQUIRE_STREAM_PEER(server, "ss-server");
    // The port is picked first because both obfs-server's command line and the probe's target need
    // it.
    const uint16_t port = transporttest::freeTCPPort();
    // The chain is probe, obfs-server on port, then ss-server on server.port, where the disguise
    // has been taken off.
    transporttest::ServerProcess front({obfs, "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", "http", "-r",
                                        "127.0.0.1:" + std::to_string(server.port)},
                                       dir.file("obfs.out"));
    // A probe sent before the front listens would be refused and look like a broken proxy. On
    // failure obfs-server's own output is shown.
    ASSERT_TRUE(front.waitUntilListening(port)) << transporttest::readFile(dir.file("obfs.out"));
    TcpPeer web(answerWith204, 2);
    UDPEcho dns;
    ProxyProbeTarget target = shadowsocksPeer(port, "probe-obfs-secret");
    // The mode must match the "--obfs http" given to obfs-server.
    target.shadowsocks->obfs = SimpleObfsOptions{SimpleObfsOptions::Mode::http, "www.example.com", "/"};
    // obfs-server carries TCP only; the datagrams go to ss-server's own port.
    target.shadowsocks->udpPort = server.port;
    expectEveryRowOk(probeStreamPeer(streamPeerProber(web.port(), 3), target, dns.port()), "Shadowsocks");

    // simple-obfs is still set, so the target now asks for two layers that exclude each other. The
    // servers are still running, and the row must name the conflict and not a network error.
    target.shadowsocks->shadowTLS = ShadowTLSOptions{};
    EXPECT_EQ(probeStreamPeer(streamPeerProber(web.port(), 3), target, dns.port()).handshake,
              S::failed("a Shadowsocks proxy cannot carry simple-obfs and ShadowTLS together"));
}

} // namespace
} // namespace muvelo
