// The SSH probe against Debian's sshd on 127.0.0.1 (a fresh client key authorized, forwarding allowed or
// not), a server that hangs up before identifying itself, and a key that cannot be used.
#include "app/reachability/ProxyProber.h"
#include "platform/runtime/Executor.h"
#include "tests/app/reachability/ProbePrinting.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/SSHLogin.h"
#include "tests/support/SSHServer.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace muvelo {
namespace {

using transporttest::TcpPeer;
using transporttest::TempDir;
using S = ProbeStep;

// Runs real SSH probes over loopback and checks the result row by row: transport, handshake, TCP
// connect, UDP and DNS. A case starts its peer, builds a target from the peer's port and a client
// key, then blocks until the probe ends. Where the login and forwarding succeed, the egress
// request travels through sshd to a small web server that answers 204. A failed row leaves the
// rows that depend on it skipped, which is how the cases tell the stages apart.
void sshPeer204(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// The egress host is loopback, so even the successful probe needs no outside network. Timeouts
// here run on the real clock.
ProxyProber sshPeerProber(uint16_t egressPort, double ioTimeout = 10) {
    ProxyProber::Collaborators collaborators;
    collaborators.endpoints.egressHost = "127.0.0.1";
    collaborators.endpoints.egressPort = egressPort;
    return ProxyProber(ioTimeout, 3, platform::runtime::Executor::shared().executor(), collaborators);
}

ProxyProbeTarget sshTarget(uint16_t port, std::optional<ProxyKeyMaterial> key) {
    ProxyProbeTarget t;
    t.name = "peer";
    t.type = ProxyType::ssh;
    t.host = "127.0.0.1";
    t.port = port;
    t.username = ssh_test::currentUser();
    // The optional has to be engaged before the two writes through it below.
    t.ssh = SSHOptions{};
    t.ssh->acceptsAnyHostKey = true;
    t.ssh->privateKey = std::move(key);
    // UDP is left on so that a "not applicable" row comes from SSH itself and not from the
    // target's own switch.
    t.supportsUDP = true;
    return t;
}

ProxyProbeResult probeSSHPeer(const ProxyProber& prober, const ProxyProbeTarget& target) {
    return platform::runtime::testsupport::blockOn(prober.probe(target, "127.0.0.1", 53));
}

struct ProbeSSHD {
    // Declared before the server, hence destroyed after it: sshd still refers to the key file in
    // this directory while it runs.
    TempDir dir;
    ProxyKeyMaterial key = ssh_test::freshEd25519();
    std::unique_ptr<transporttest::SSHServer> server;
    explicit ProbeSSHD(bool forwarding) {
        dir.write("authorized_keys", ssh_test::authorizedLine(key) + "\n");
        // Password and keyboard-interactive logins are off, so the key alone decides the login.
        // The root setting still admits a key when the tests run as root.
        server = std::make_unique<transporttest::SSHServer>(
            dir, std::vector<std::string>{"AuthorizedKeysFile " + dir.file("authorized_keys"),
                                          "PermitRootLogin prohibit-password", "PasswordAuthentication no",
                                          "KbdInteractiveAuthentication no",
                                          forwarding ? "AllowTcpForwarding yes" : "AllowTcpForwarding no"});
    }
};

TEST(SSHPeerProbe, SSHD) {
    ProbeSSHD sshd(true);
    // A missing sshd skips the case, while one that was started but is not running fails it on the
    // next line.
    if (!sshd.server->process) GTEST_SKIP() << "sshd is not installed (scripts/setup installs openssh-server)";
    ASSERT_TRUE(sshd.server->running) << sshd.server->log();
    TcpPeer web(sshPeer204, 2);
    const ProxyProber prober = sshPeerProber(web.port());
    const ProxyProbeResult good = probeSSHPeer(prober, sshTarget(sshd.server->port, sshd.key));
    EXPECT_EQ(good.tcp, S::ok()) << testing::PrintToString(good) << sshd.server->log();
    EXPECT_EQ(good.handshake, S::ok());
    EXPECT_EQ(good.tcpConnect, S::ok());
    EXPECT_EQ(good.udpAssociate, S::na("SSH"));
    EXPECT_EQ(good.dnsRoundTrip, S::na("SSH carries no UDP"));

    // Another key than the authorized one: the login fails.
    const ProxyProbeResult refused = probeSSHPeer(prober, sshTarget(sshd.server->port, ssh_test::freshEd25519()));
    // The transport row stays ok because the key is judged only after the server has been reached.
    EXPECT_EQ(refused.tcp, S::ok());
    EXPECT_EQ(refused.handshake.kind, S::Kind::failed) << testing::PrintToString(refused);
    EXPECT_EQ(refused.tcpConnect, S::skipped());

    // A pin that the server's host key does not match.
    ProxyProbeTarget pinned = sshTarget(sshd.server->port, sshd.key);
    // With this left true the pin below would not decide the outcome.
    pinned.ssh->acceptsAnyHostKey = false;
    pinned.ssh->hostKeys = {"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    const ProxyProbeResult mismatch = probeSSHPeer(prober, pinned);
    EXPECT_EQ(mismatch.tcp, S::ok());
    EXPECT_EQ(mismatch.handshake.kind, S::Kind::failed) << testing::PrintToString(mismatch);
}

TEST(SSHPeerProbe, AServerThatRefusesForwarding) {
    ProbeSSHD sshd(false);
    if (!sshd.server->process) GTEST_SKIP() << "sshd is not installed (scripts/setup installs openssh-server)";
    ASSERT_TRUE(sshd.server->running) << sshd.server->log();
    // Nothing has to listen on port 9: sshd refuses the forwarding before any connection to it is
    // made.
    const ProxyProbeResult r = probeSSHPeer(sshPeerProber(9), sshTarget(sshd.server->port, sshd.key));
    EXPECT_EQ(r.tcp, S::ok()) << testing::PrintToString(r);
    // The key is authorized, so the refusal belongs to the connect row alone.
    EXPECT_EQ(r.handshake, S::ok());
    EXPECT_EQ(r.tcpConnect.kind, S::Kind::failed) << testing::PrintToString(r);
    EXPECT_EQ(r.udpAssociate, S::na("SSH"));
}

TEST(SSHPeerProbe, AServerThatHangsUpBeforeIdentifyingItself) {
    // The handler returns at once without writing a byte.
    TcpPeer hangsUp([](int) {}, 1);
    const ProxyProbeResult r = probeSSHPeer(sshPeerProber(9), sshTarget(hangsUp.port(), ssh_test::freshEd25519()));
    // Accepting the connection is not enough for this row: it fails when no identification
    // follows.
    EXPECT_EQ(r.tcp.kind, S::Kind::failed) << testing::PrintToString(r);
    EXPECT_EQ(r.handshake, S::skipped());
}

// A key that cannot be used fails before anything is dialled: the server was never reached, so the
// transport row must not claim it was.
TEST(SSHPeerProbe, AnUnusableKeyFailsBeforeAnyDialWithTheTransportRowSkipped) {
    TcpPeer never([](int) { ADD_FAILURE() << "the probe dialled"; }, 1);
    // Five bytes cannot be an Ed25519 private key, whose seed alone takes 32.
    ProxyKeyMaterial broken{ProxyKeyMaterial::Kind::ed25519, Bytes(5, 1), {}};
    const ProxyProbeResult r = probeSSHPeer(sshPeerProber(9), sshTarget(never.port(), broken));
    EXPECT_EQ(r.tcp, S::skipped()) << testing::PrintToString(r);
    EXPECT_EQ(r.handshake.kind, S::Kind::failed) << testing::PrintToString(r);
    EXPECT_EQ(r.tcpConnect, S::skipped());
}

} // namespace
} // namespace muvelo
