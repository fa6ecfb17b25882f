// The prober against Debian's proxy servers on 127.0.0.1 (dante with and without username/password and
// with its UDP relay off, tinyproxy with Basic credentials), its egress request answered by a small web
// server of the test's own and its DNS question by a UDP echo, which returns the question's identifier.
#include "tests/app/reachability/ProbePrinting.h"
#include "app/reachability/ProxyProber.h"
#include "app/reachability/ReachabilityReport.h"
#include "platform/runtime/Executor.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace muvelo {
namespace {

using transporttest::DanteServer;
using transporttest::TcpPeer;
using transporttest::TempDir;
using transporttest::TinyproxyServer;
using transporttest::UDPEcho;
using S = ProbeStep;

// The name must be a string literal, since it is joined to the literal after it. No process means
// the server is not installed and the test is skipped; a process that is not running fails the
// test. Both outcomes return from the enclosing function, so this belongs in a TEST body and not
// in a helper that returns a value.
#define MUVELO_REQUIRE_PEER(server, name)                                                                       \
    if (!(server).process) GTEST_SKIP() << name " is not installed (scripts/setup installs it)";               \
    ASSERT_TRUE((server).running) << name " did not start"

// Reads the request head and answers 204.
void answer204(int fd) {
    // Reading one byte at a time stops right at the blank line. A close or an error makes recv
    // return something other than 1, which also ends the loop, and the reply is sent regardless.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    // A 204 has no body, so the blank line ends the reply. With MSG_NOSIGNAL a write to a closed
    // socket gives an error return in place of a SIGPIPE that would end the test program.
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// The egress request goes to loopback, so egressPort has to belong to a web peer the test started
// itself. A test that expects silence from UDP passes a shorter wait than the default.
ProxyProber interopProber(uint16_t egressPort, double udpResponseTimeout = 10) {
    ProxyProber::Collaborators collaborators;
    collaborators.endpoints.egressHost = "127.0.0.1";
    collaborators.endpoints.egressPort = egressPort;
    return ProxyProber(10, udpResponseTimeout, platform::runtime::Executor::shared().executor(), collaborators);
}

ProxyProbeTarget peerTarget(ProxyType type, uint16_t port) {
    ProxyProbeTarget t;
    t.name = "peer";
    t.type = type;
    t.host = "127.0.0.1";
    t.port = port;
    return t;
}

// Blocks the test thread until the probe ends. Callers pass temporaries for prober and target;
// these live until the full expression ends, hence past their last use by the probe.
ProxyProbeResult probeNow(const ProxyProber& prober, const ProxyProbeTarget& target, uint16_t dnsPort) {
    return platform::runtime::testsupport::blockOn(prober.probe(target, "127.0.0.1", dnsPort));
}

TEST(ReachabilityInterop, DanteWithoutAuthEveryRowOk) {
    // Declared before the server, so it is destroyed after it: the directory object outlives the
    // server that was given it.
    TempDir dir;
    DanteServer dante(dir, false);
    MUVELO_REQUIRE_PEER(dante, "dante-server");
    TcpPeer web(answer204);
    UDPEcho dns;
    const ProxyProbeResult r = probeNow(interopProber(web.port()), peerTarget(ProxyType::socks5, dante.port), dns.port());
    EXPECT_EQ(r.tcp, S::ok());
    EXPECT_EQ(r.handshake, S::ok());
    EXPECT_EQ(r.tcpConnect, S::ok());
    EXPECT_EQ(r.udpAssociate, S::ok());
    // The time is real and differs between runs, so the kind is compared and the milliseconds are
    // not.
    EXPECT_EQ(r.dnsRoundTrip.kind, S::Kind::okMillis) << r.dnsRoundTrip.reportText();
    EXPECT_EQ(r.hostTag, "local");
    EXPECT_EQ(reachability::verdict(r), "\u2192 Proxy reachable; TCP egress and UDP/DNS relay working.");
}

TEST(ReachabilityInterop, DanteWithAuth) {
    if (const std::string& why = transporttest::privateAccountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    DanteServer dante(dir, true);
    MUVELO_REQUIRE_PEER(dante, "dante-server");
    TcpPeer web(answer204, 2);
    UDPEcho dns;
    const ProxyProber prober = interopProber(web.port());
    ProxyProbeTarget target = peerTarget(ProxyType::socks5, dante.port);
    target.username = transporttest::interopUser;
    target.password = transporttest::interopPassword;
    const ProxyProbeResult good = probeNow(prober, target, dns.port());
    EXPECT_EQ(good.handshake, S::ok());
    EXPECT_EQ(good.tcpConnect, S::ok());
    EXPECT_EQ(good.udpAssociate, S::ok());
    EXPECT_EQ(good.dnsRoundTrip.kind, S::Kind::okMillis) << good.dnsRoundTrip.reportText();
    // Same server and same user with one changed field: the port is still reached, the login is
    // refused, and the egress step must then not run.
    target.password = "wrong";
    const ProxyProbeResult wrong = probeNow(prober, target, dns.port());
    EXPECT_EQ(wrong.tcp, S::ok());
    EXPECT_EQ(wrong.handshake, S::failed("auth failed"));
    EXPECT_EQ(wrong.tcpConnect, S::skipped());
    // With neither field set the greeting offers just the no-authentication method, which this
    // server refuses before a login takes place, so the text differs from that of a wrong
    // password.
    target.username.reset();
    target.password.reset();
    EXPECT_EQ(probeNow(prober, target, dns.port()).handshake, S::failed("no acceptable auth method"));
}

TEST(ReachabilityInterop, DanteRefusingUDPAndARelayThatDropsIt) {
    TempDir dir;
    DanteServer noUDP(dir, false, {}, false);
    MUVELO_REQUIRE_PEER(noUDP, "dante-server");
    TcpPeer web(answer204, 2);
    UDPEcho dns;
    const ProxyProbeResult refused =
        probeNow(interopProber(web.port()), peerTarget(ProxyType::socks5, noUDP.port), dns.port());
    EXPECT_EQ(refused.tcpConnect, S::ok());
    EXPECT_EQ(refused.udpAssociate.kind, S::Kind::failed);
    EXPECT_EQ(refused.udpAssociate.text.rfind("ASSOCIATE rejected (code ", 0), 0u) << refused.udpAssociate.text;
    EXPECT_EQ(refused.dnsRoundTrip, S::skipped());

    // A relay whose datagrams reach nobody: the question is never answered.
    TempDir dir2;
    DanteServer dante(dir2, false);
    MUVELO_REQUIRE_PEER(dante, "dante-server");
    // The wait of 1 s keeps the test short and is the number the expected text repeats as 1.0s.
    // ASSOCIATE still succeeds, because the relay exists and just the DNS server behind it is
    // missing.
    const ProxyProbeResult dropped = probeNow(interopProber(web.port(), 1), peerTarget(ProxyType::socks5, dante.port),
                                              platform::net::test::closedPort());
    EXPECT_EQ(dropped.udpAssociate, S::ok());
    EXPECT_EQ(dropped.dnsRoundTrip, S::failed("no response in 1.0s"));
}

TEST(ReachabilityInterop, ClosedPortFailsTheTransportRow) {
    // Ports 9 and 53 need no listener: the connect to the closed proxy port fails first, and the
    // steps that would use them are not reached.
    const ProxyProbeResult r =
        probeNow(interopProber(9), peerTarget(ProxyType::socks5, platform::net::test::closedPort()), 53);
    EXPECT_EQ(r.tcp.kind, S::Kind::failed);
    EXPECT_EQ(r.handshake, S::skipped());
    EXPECT_EQ(reachability::verdict(r), "\u2192 Proxy not reachable on its configured port \u2014 is the proxy app running?");
}

TEST(ReachabilityInterop, Tinyproxy) {
    TempDir dir;
    TinyproxyServer tinyproxy(dir);
    MUVELO_REQUIRE_PEER(tinyproxy, "tinyproxy");
    TcpPeer web(answer204);
    const ProxyProber prober = interopProber(web.port());
    ProxyProbeTarget target = peerTarget(ProxyType::http, tinyproxy.port);
    target.username = "alice";
    target.password = "s3cret";
    // For an HTTP proxy the CONNECT is the handshake, so the three later rows are n/a and the DNS
    // port passed here plays no part.
    const ProxyProbeResult good = probeNow(prober, target, 53);
    EXPECT_EQ(good.tcp, S::ok());
    EXPECT_EQ(good.handshake, S::ok());
    EXPECT_EQ(good.tcpConnect, S::na("HTTP proxy"));
    EXPECT_EQ(good.udpAssociate, S::na("HTTP proxy"));
    EXPECT_EQ(good.dnsRoundTrip, S::na("HTTP proxy"));
    target.password = "wrong";
    EXPECT_EQ(probeNow(prober, target, 53).handshake, S::failed("HTTP proxy authentication failed"));
    // Wrong credentials and absent ones are both refused, but the text tells them apart: failed
    // when some were given, required when none were.
    target.username.reset();
    target.password.reset();
    EXPECT_EQ(probeNow(prober, target, 53).handshake, S::failed("HTTP proxy requires authentication"));
}

// stunnel in front of tinyproxy and dante: the transport row is TLS, a pinned certificate passes, an
// unpinned self-signed one fails as TLS.
TEST(ReachabilityInterop, HTTPSAndSOCKS5OverTLS) {
    TempDir dir;
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    TinyproxyServer tinyproxy(dir);
    MUVELO_REQUIRE_PEER(tinyproxy, "tinyproxy");
    DanteServer dante(dir, false);
    MUVELO_REQUIRE_PEER(dante, "dante-server");
    transporttest::StunnelServer httpsFront(dir, tinyproxy.port, false);
    MUVELO_REQUIRE_PEER(httpsFront, "stunnel4");
    transporttest::StunnelServer socksFront(dir, dante.port, false);
    MUVELO_REQUIRE_PEER(socksFront, "stunnel4");
    TcpPeer web(answer204, 3);
    UDPEcho dns;
    const ProxyProber prober = interopProber(web.port());

    ProxyProbeTarget https = peerTarget(ProxyType::https, httpsFront.port);
    https.username = "alice";
    https.password = "s3cret";
    https.tls.serverName = "proxy.test";
    // The pin is computed from the server certificate in DER form, so it follows the certificate
    // made for this run and is not a fixed value.
    https.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
    const ProxyProbeResult good = probeNow(prober, https, dns.port());
    EXPECT_EQ(good.tcp, S::ok());
    EXPECT_EQ(good.handshake, S::ok());
    EXPECT_EQ(reachability::handshakeText(good), "ok (HTTP CONNECT)");

    ProxyProbeTarget unpinned = https;
    unpinned.tls.certificateSHA256.reset();
    const ProxyProbeResult untrusted = probeNow(prober, unpinned, dns.port());
    EXPECT_EQ(untrusted.tcp.kind, S::Kind::tlsFailed) << untrusted.tcp.reportText();
    EXPECT_EQ(reachability::verdict(untrusted),
              "\u2192 HTTPS proxy TLS failed. If that port is a plaintext proxy, change the type to HTTP.");

    ProxyProbeTarget socks = peerTarget(ProxyType::socks5TLS, socksFront.port);
    // The same server name and pin serve the second front. No credentials are set, as the dante
    // behind it runs without authentication.
    socks.tls = https.tls;
    const ProxyProbeResult overTLS = probeNow(prober, socks, dns.port());
    EXPECT_EQ(overTLS.type, "socks5-tls");
    EXPECT_EQ(overTLS.tcp, S::ok());
    EXPECT_EQ(overTLS.handshake, S::ok());
    EXPECT_EQ(overTLS.tcpConnect, S::ok());
    EXPECT_EQ(overTLS.udpAssociate, S::ok());
    EXPECT_EQ(overTLS.dnsRoundTrip.kind, S::Kind::okMillis) << overTLS.dnsRoundTrip.reportText();
}

} // namespace
} // namespace muvelo
