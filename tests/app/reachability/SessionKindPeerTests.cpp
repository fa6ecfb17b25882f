// The Hysteria2 and TUIC probes against the tests' own servers on the QUIC test server (serving the test
// CA's certificate for localhost), the egress request answered by a small web server of the test's own
// and the DNS question by a UDP echo.
#include "app/reachability/ProxyProber.h"
#include "platform/runtime/Executor.h"
#include "tests/app/reachability/ProbePrinting.h"
#include "tests/support/AnyTLSTestServer.h"
#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/Hysteria2TestServer.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/TUICTestServer.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace muvelo {
namespace {

using transporttest::TcpPeer;
using transporttest::UDPEcho;
using S = ProbeStep;

// Probes session-based proxies end to end against local servers, comparing each result row with
// what the protocol should yield. A case starts the proxy peer and, where needed, a web server for
// the egress request and an echo for the DNS question, whose port goes into each probe call. It
// usually checks a working target first, then copies with one setting spoiled. Rows record how far
// a probe got: a bad certificate name stops at the transport, a bad password at the handshake, and
// dependent rows are skipped.
test::QuicTestServerConfig sessionPeerQuic() {
    // The result is dropped: the call is made first so that the certificate files exist before the
    // server is given their paths.
    test::pkiDirectory();
    test::QuicTestServerConfig c;
    c.certificateFile = test::pkiPath("server-chain.pem");
    c.keyFile = test::pkiPath("server.key");
    c.alpn = "h3";
    c.maxStreamsBidi = 16;
    c.maxStreamsUni = 16;
    // A nonzero size switches on QUIC datagrams, which can then carry relayed UDP.
    c.maxDatagramFrameSize = 65535;
    // Flow-control windows in bytes: 1 << 20 is 1 MiB for a stream, and 8 << 20 is 8 MiB for the
    // whole connection.
    c.streamWindow = 1 << 20;
    c.connectionWindow = 8 << 20;
    return c;
}

// The application before the server, so that the server's connections are gone before it is.
struct Hy2Peer {
    test::Hysteria2TestServer app;
    test::QuicTestServer server;
    explicit Hy2Peer(test::Hysteria2TestServerConfig config = {})
        : app(std::move(config)), server(sessionPeerQuic(), &app) {
        // Attaching needs both objects built. The server was given the address of app, so a peer
        // has to stay where it was constructed.
        app.attach(server);
    }
};
struct TUICPeer {
    // Same member order as in Hy2Peer, for the same reason.
    test::TUICTestServer app;
    test::QuicTestServer server;
    TUICPeer() : server(sessionPeerQuic(), &app) { app.attach(server); }
};

void sessionPeer204(int fd) {
    // The request is read up to its blank line before the answer goes out, since closing a socket
    // with unread input can reset the connection and lose the reply.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

ProxyProber sessionPeerProber(uint16_t egressPort, double udpResponseTimeout = 3) {
    ProxyProber::Collaborators collaborators;
    collaborators.endpoints.egressHost = "127.0.0.1";
    collaborators.endpoints.egressPort = egressPort;
    return ProxyProber(10, udpResponseTimeout, platform::runtime::Executor::shared().executor(), collaborators);
}

ProxyProbeTarget sessionTarget(ProxyType type, uint16_t port) {
    ProxyProbeTarget t;
    t.name = "peer";
    t.type = type;
    t.host = "127.0.0.1";
    t.port = port;
    // The dialled host is an address but the certificate is for localhost, so the name to verify
    // must be set separately.
    t.tls.serverName = "localhost";
    t.supportsUDP = true;
    return t;
}

ProxyProbeResult probeSessionPeer(const ProxyProber& prober, const ProxyProbeTarget& target, uint16_t dnsPort) {
    return platform::runtime::testsupport::blockOn(prober.probe(target, "127.0.0.1", dnsPort));
}

TEST(SessionKindPeers, Hysteria2) {
    Hy2Peer hy2;
    TcpPeer web(sessionPeer204, 4);
    UDPEcho dns;
    const ProxyProber prober = sessionPeerProber(web.port());
    ProxyProbeTarget target = sessionTarget(ProxyType::hysteria2, hy2.server.port());
    // Read from a default config, the same defaults the peer was built with, so the two passwords
    // agree.
    target.password = test::Hysteria2TestServerConfig{}.password;
    const ProxyProbeResult good = probeSessionPeer(prober, target, dns.port());
    EXPECT_EQ(good.tcp, S::ok()) << testing::PrintToString(good);
    EXPECT_EQ(good.handshake, S::ok());
    EXPECT_EQ(good.tcpConnect, S::ok());
    EXPECT_EQ(good.udpAssociate, S::ok());
    // This outcome carries a measured time, so only its kind can be compared.
    EXPECT_EQ(good.dnsRoundTrip.kind, S::Kind::okMillis) << testing::PrintToString(good);

    // The change is made on target itself, so the copies taken from it further down have UDP off
    // as well.
    target.supportsUDP = false;
    EXPECT_EQ(probeSessionPeer(prober, target, dns.port()).dnsRoundTrip, S::na("UDP off"));

    ProxyProbeTarget wrong = target;
    wrong.password = "wrong";
    const ProxyProbeResult refused = probeSessionPeer(prober, wrong, dns.port());
    // The password is checked over an established QUIC connection, so a wrong one leaves the
    // transport row ok.
    EXPECT_EQ(refused.tcp, S::ok());
    EXPECT_EQ(refused.handshake.kind, S::Kind::failed) << testing::PrintToString(refused);
    // rfind with position 0 returns 0 only when the text starts with the prefix; the status number
    // after it is left open.
    EXPECT_EQ(refused.handshake.text.rfind("the server answered the password with status ", 0), 0u)
        << refused.handshake.text;
    EXPECT_EQ(refused.tcpConnect, S::skipped());

    ProxyProbeTarget misnamed = target;
    misnamed.tls.serverName = "other.test";
    const ProxyProbeResult mismatch = probeSessionPeer(prober, misnamed, dns.port());
    // A name mismatch has its own kind, distinct from a plain failure, and is charged to the
    // transport row because TLS is part of the QUIC handshake.
    EXPECT_EQ(mismatch.tcp.kind, S::Kind::tlsFailed) << testing::PrintToString(mismatch);
    EXPECT_EQ(mismatch.handshake, S::skipped());

    ProxyProbeTarget outOfRange = target;
    // Both values lie outside 0 to 65535. Cut to 16 bits, 70000 would become 4464 and -1 would
    // become 65535, so the check must see the wide value.
    for (int64_t port : {int64_t(70000), int64_t(-1)}) {
        outOfRange.port = port;
        EXPECT_EQ(probeSessionPeer(prober, outOfRange, dns.port()).tcp, S::failed("invalid port"));
    }
}

TEST(SessionKindPeers, Hysteria2ServerThatDropsUDP) {
    test::Hysteria2TestServerConfig config;
    config.relaysUDP = false;
    Hy2Peer hy2(config);
    TcpPeer web(sessionPeer204, 2);
    ProxyProbeTarget target = sessionTarget(ProxyType::hysteria2, hy2.server.port());
    target.password = config.password;
    // No echo is started for port 9, as the DNS question is not expected to be sent.
    const ProxyProbeResult r = probeSessionPeer(sessionPeerProber(web.port()), target, 9);
    // The missing UDP relay must not spoil the TCP side of the result.
    EXPECT_EQ(r.tcpConnect, S::ok());
    EXPECT_EQ(r.udpAssociate, S::failed("the server does not relay UDP"));
    EXPECT_EQ(r.dnsRoundTrip, S::skipped());
}

TEST(SessionKindPeers, TUIC) {
    TUICPeer tuic;
    TcpPeer web(sessionPeer204, 4);
    UDPEcho dns;
    const ProxyProber prober = sessionPeerProber(web.port());
    ProxyProbeTarget target = sessionTarget(ProxyType::tuic, tuic.server.port());
    // User and password come from the default config, which the peer's server also uses.
    target.username = test::TUICTestServerConfig{}.userID;
    target.password = test::TUICTestServerConfig{}.password;
    const ProxyProbeResult good = probeSessionPeer(prober, target, dns.port());
    EXPECT_EQ(good.tcp, S::ok()) << testing::PrintToString(good);
    EXPECT_EQ(good.handshake, S::ok());
    EXPECT_EQ(good.tcpConnect, S::ok());
    // Not applicable does not count as a failure here: the DNS round trip below still runs and
    // succeeds.
    EXPECT_EQ(good.udpAssociate, S::na("TUIC opens no association"));
    EXPECT_EQ(good.dnsRoundTrip.kind, S::Kind::okMillis) << testing::PrintToString(good);

    ProxyProbeTarget wrong = target;
    wrong.password = "wrong";
    const ProxyProbeResult refused = probeSessionPeer(prober, wrong, dns.port());
    EXPECT_EQ(refused.tcp, S::ok());
    EXPECT_EQ(refused.handshake.kind, S::Kind::failed) << testing::PrintToString(refused);
    EXPECT_EQ(refused.tcpConnect, S::skipped());

    ProxyProbeTarget notAUUID = target;
    notAUUID.username = "not a uuid";
    const ProxyProbeResult invalid = probeSessionPeer(prober, notAUUID, dns.port());
    // The malformed user is rejected before dialling, so the transport row is skipped although the
    // handshake row after it has failed.
    EXPECT_EQ(invalid.tcp, S::skipped());
    EXPECT_EQ(invalid.handshake.kind, S::Kind::failed) << testing::PrintToString(invalid);
}

struct H3Peer {
    test::HTTP3TestProxy app;
    test::QuicTestServer server;
    explicit H3Peer(test::HTTP3TestProxyConfig config = {})
        : app(std::move(config)), server((test::pkiDirectory(), test::http3ServerConfig()), &app) {
        app.attach(server);
    }
};

TEST(SessionKindPeers, MASQUEAndTrustTunnelOverHTTP3) {
    H3Peer h3;
    TcpPeer web(sessionPeer204, 4);
    UDPEcho dns;
    const ProxyProber prober = sessionPeerProber(web.port());
    const ProxyProbeTarget masque = sessionTarget(ProxyType::masque, h3.server.port());
    const ProxyProbeResult good = probeSessionPeer(prober, masque, dns.port());
    EXPECT_EQ(good.type, "masque");
    EXPECT_EQ(good.tcp, S::ok()) << testing::PrintToString(good);
    EXPECT_EQ(good.handshake, S::ok());
    EXPECT_EQ(good.tcpConnect, S::ok()) << testing::PrintToString(good);
    // Each destination gets its own CONNECT-UDP, so there is no association to test, yet the DNS
    // question still goes through one.
    EXPECT_EQ(good.udpAssociate, S::na("MASQUE opens a CONNECT-UDP per destination"));
    EXPECT_EQ(good.dnsRoundTrip.kind, S::Kind::okMillis) << testing::PrintToString(good);

    ProxyProbeTarget tunnel = sessionTarget(ProxyType::trustTunnel, h3.server.port());
    tunnel.http2 = HTTP2ProxyOptions{};
    // Selects the HTTP/3 transport, which also shows up in the reported type as the "-h3" suffix.
    tunnel.http2->usesHTTP3 = true;
    const ProxyProbeResult overH3 = probeSessionPeer(prober, tunnel, dns.port());
    EXPECT_EQ(overH3.type, "trusttunnel-h3");
    EXPECT_EQ(overH3.tcpConnect, S::ok()) << testing::PrintToString(overH3);
    EXPECT_EQ(overH3.udpAssociate, S::na("TrustTunnel carries no UDP"));
    // sessionTarget left supportsUDP on, so this row reads "UDP off" because of the protocol and
    // not because of the target's setting.
    EXPECT_EQ(overH3.dnsRoundTrip, S::na("UDP off"));

    ProxyProbeTarget misnamed = masque;
    misnamed.tls.serverName = "other.test";
    const ProxyProbeResult mismatch = probeSessionPeer(prober, misnamed, dns.port());
    EXPECT_EQ(mismatch.tcp.kind, S::Kind::tlsFailed) << testing::PrintToString(mismatch);
    EXPECT_EQ(mismatch.handshake, S::skipped());
}

TEST(SessionKindPeers, HTTP3RefusalsOfTheCONNECT) {
    test::HTTP3TestProxyConfig asksCredentials;
    asksCredentials.connectStatus = 407;
    H3Peer h407(asksCredentials);
    test::HTTP3TestProxyConfig forbids;
    forbids.connectStatus = 403;
    H3Peer h403(forbids);
    UDPEcho dns;
    // Both proxies refuse the CONNECT, so no web server is needed behind port 9.
    const ProxyProber prober = sessionPeerProber(9);
    const ProxyProbeResult credentials = probeSessionPeer(prober, sessionTarget(ProxyType::masque, h407.server.port()), dns.port());
    EXPECT_EQ(credentials.tcp, S::ok());
    // A 407 is about the login, so it fails the handshake row and everything after it is skipped.
    EXPECT_EQ(credentials.handshake, S::failed("HTTP 407: the proxy asks for credentials"));
    EXPECT_EQ(credentials.tcpConnect, S::skipped());
    EXPECT_EQ(credentials.dnsRoundTrip, S::skipped());
    const ProxyProbeResult refused = probeSessionPeer(prober, sessionTarget(ProxyType::masque, h403.server.port()), dns.port());
    // A 403 refuses just this destination: the handshake stands, the connect row fails, and the
    // DNS question is still tried.
    EXPECT_EQ(refused.handshake, S::ok());
    EXPECT_EQ(refused.tcpConnect.kind, S::Kind::failed) << testing::PrintToString(refused);
    EXPECT_EQ(refused.tcpConnect.text.rfind("HTTP 403", 0), 0u) << refused.tcpConnect.text;
    // The DNS round trip runs all the same.
    EXPECT_NE(refused.dnsRoundTrip, S::skipped()) << testing::PrintToString(refused);
}

// The first session of a probe carries its egress stream, the second its UDP flow.
TEST(SessionKindPeers, AnyTLS) {
    transporttest::TempDir dir;
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    auto udp = std::make_shared<transporttest::AnyTLSUDPOverStreamServer>();
    // Shared through a pointer so that copies of the handler below count the same sessions, and
    // atomic so that two sessions cannot draw the same number.
    auto sessions = std::make_shared<std::atomic<int>>(0);
    transporttest::AnyTLSTestServer server(
        dir, pki, "probe-anytls", [udp, sessions](transporttest::AnyTLSServerSide& side) {
            // fetch_add returns the old value: session 0 relays the egress stream, session 1
            // serves UDP, session 2 would relay again. A probe that opened an odd number of
            // sessions would swap the roles for the next one.
            if (sessions->fetch_add(1) % 2 == 0) return transporttest::anytlsRelayScript(side);
            side.write(10, 0, std::string("v=2"));
            udp->run(side, {});
        },
        8);
    // The missing tool is checked before running(), so its absence skips the case and does not
    // fail it.
    if (!server.hasStunnel()) GTEST_SKIP() << "stunnel4 is not installed (scripts/setup installs it)";
    ASSERT_TRUE(server.running());
    TcpPeer web(sessionPeer204, 2);
    const ProxyProber prober = sessionPeerProber(web.port());
    const ProxyProfileDTO profile = server.profile("probe-anytls");
    ProxyProbeTarget target = sessionTarget(ProxyType::anytls, uint16_t(profile.port));
    target.password = "probe-anytls";
    // Replaces the whole TLS block, including the "localhost" name set by sessionTarget, with the
    // settings that fit this server's certificate.
    target.tls = profile.tls;
    // No echo listens on 5353: the server's own UDP script answers the question inside the
    // session.
    const ProxyProbeResult good = probeSessionPeer(prober, target, 5353);
    EXPECT_EQ(good.tcp, S::ok()) << testing::PrintToString(good);
    EXPECT_EQ(good.handshake, S::ok());
    EXPECT_EQ(good.tcpConnect, S::ok()) << testing::PrintToString(good);
    EXPECT_EQ(good.udpAssociate, S::na("AnyTLS opens no association"));
    EXPECT_EQ(good.dnsRoundTrip.kind, S::Kind::okMillis) << testing::PrintToString(good);

    ProxyProbeTarget bare = target;
    bare.password = "";
    const ProxyProbeResult missing = probeSessionPeer(prober, bare, 5353);
    // An empty password is caught before dialling, so no session is used up and the transport row
    // stays skipped.
    EXPECT_EQ(missing.tcp, S::skipped());
    EXPECT_EQ(missing.handshake.kind, S::Kind::failed) << testing::PrintToString(missing);
}

} // namespace
} // namespace muvelo
