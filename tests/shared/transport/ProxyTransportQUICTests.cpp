/*
 * Dials a QUIC test server on loopback through ProxyTransportConnection and checks the options
 * built from TLS settings, the stream that results, the verdict on the server's certificate and
 * the end of a dial that gets no answer. The settings and server helpers prepare the two ends, and
 * dialQUIC joins them and blocks until the stream is ready or an exception leaves it. The tests
 * share the process-wide trust store, which has to be in place before the first chain is judged.
 * The deadline test replaces the system clock with a manual one, so its timing does not depend on
 * the machine.
 */
#include <gtest/gtest.h>

#include "platform/runtime/testing/ManualClock.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/RelayAssociations.h"
#include "tests/support/QuicTestServer.h"
#include "tests/support/TestPKI.h"
#include "tests/support/TransportTestSupport.h"

#include <future>
#include <string>

namespace muvelo {
namespace {

namespace net = platform::net;
using E = ProxyTransportConnectionError;

// The test PKI's root is the process's trust store, which is read once, at the first chain judged
// without a hook by any test of this program (the interop tests' included): it is set up before all
// of them, whatever their order.
class QuicTransportPKIEnvironment : public ::testing::Environment {
public:
    // Called for its effect alone; the returned directory is not needed here.
    void SetUp() override { test::pkiDirectory(); }
};
// Registration happens during static initialization, before main can run the tests, and the
// variable exists only to trigger it. GoogleTest takes ownership of the environment, so it must
// not be deleted here.
[[maybe_unused]] ::testing::Environment* const quicTransportPKI =
    ::testing::AddGlobalTestEnvironment(new QuicTransportPKIEnvironment);

TLSClientSettings quicSettings(ProxyTLSOptions options = {}) {
    if (!options.serverName) options.serverName = "localhost";
    return TLSClientSettings{"127.0.0.1", std::move(options)};
}

// The file names are relative to the test PKI's directory. The key must belong to the certificate,
// or the server cannot prove its identity.
test::QuicTestServerConfig quicServer(const std::string& certificate, const std::string& key,
                                      const std::string& alpn = "h3") {
    test::QuicTestServerConfig c;
    c.certificateFile = test::pkiPath(certificate);
    c.keyFile = test::pkiPath(key);
    c.alpn = alpn;
    return c;
}

// The clock is passed by reference and the connection keeps timers on it, so a test's own clock
// must outlive the connection and not just this call.
std::shared_ptr<net::Connection> dialQUIC(uint16_t port, const TLSClientSettings& settings, double timeout = 30,
                                          platform::runtime::Clock& clock = platform::runtime::Clock::system()) {
    return transporttest::blockOn(ProxyTransportConnection::dial(net::Endpoint::hostPort("127.0.0.1", port),
                                                                 ProxyTransport::quic(settings), std::nullopt, {},
                                                                 timeout, nullptr, nullptr, clock));
}

TEST(ProxyTransportQUIC, OptionsOfferTheSettingsALPNOrH3AndDrawNoPrivacyContext) {
    struct Case {
        std::vector<std::string> alpn;
        std::vector<std::string> offered;
    };
    // An empty list falls back to h3, while a list that was set is offered unchanged and in its
    // order.
    const Case cases[] = {{{}, {"h3"}}, {{"hy2", "h3"}, {"hy2", "h3"}}};
    for (const auto& c : cases) {
        ProxyTLSOptions o;
        o.alpn = c.alpn;
        // The shared counter is read on both sides of the call, so a context drawn in between
        // would show up as a gap.
        std::string before = RelayAssociations::shared().next();
        auto options = ProxyTransportConnection::makeQUICOptions(ProxyTransport::quic(quicSettings(o)),
                                                                 std::make_shared<TLSVerificationRecord>(), nullptr);
        std::string after = RelayAssociations::shared().next();
        EXPECT_EQ(options.tls.applicationProtocols, c.offered);
        EXPECT_EQ(options.tls.serverName, "localhost");
        // Without a pin or a skip no hook is installed, which leaves the verdict to the default
        // chain check.
        EXPECT_FALSE(options.tls.verifyHook);
        // Consecutive contexts: the options took none in between.
        int b = std::stoi(before.substr(before.rfind(' ') + 1)), a = std::stoi(after.substr(after.rfind(' ') + 1));
        // The number after the last space counts modulo 32. If before ends in 5, after must end in
        // 6, and 7 would mean that the options took one. After 31 comes 0.
        EXPECT_EQ(a, (b + 1) % 32);
    }
    ProxyTLSOptions skipping;
    skipping.skipsCertificateVerification = true;
    EXPECT_TRUE(ProxyTransportConnection::makeQUICOptions(ProxyTransport::quic(quicSettings(skipping)),
                                                          std::make_shared<TLSVerificationRecord>(), nullptr)
                    .tls.verifyHook);
    // A transport that is not QUIC is refused with an exception, not turned into default options.
    EXPECT_THROW(ProxyTransportConnection::makeQUICOptions(ProxyTransport::tcp(), nullptr, nullptr), E);
}

TEST(ProxyTransportQUIC, DialsAReadyStreamToAQUICServer) {
    test::pkiDirectory();
    test::QuicTestServer server(quicServer("server-chain.pem", "server.key"));
    auto connection = dialQUIC(server.port(), quicSettings());
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->state().kind, net::ConnectionState::Kind::ready);
    EXPECT_EQ(connection->tlsMetadata()->negotiatedApplicationProtocol, "h3");
    // The final flag closes the sending side along with the text. The server can then finish its
    // echo, which is what lets the loop below see a complete stream.
    net::test::sendAsync(*connection, net::test::bytes("through quic"), net::ContentContext::finalMessage, true);
    std::string echoed;
    // The echo may come in several pieces. An error ends the loop too, and the text is then short
    // and fails the comparison.
    for (;;) {
        auto r = net::test::receive(*connection, 1, 4096);
        echoed += net::test::text(r.data);
        if (r.isComplete || r.error) break;
    }
    EXPECT_EQ(echoed, "through quic");
    connection->cancel();
}

TEST(ProxyTransportQUIC, TheServersChainIsJudgedByTheSettings) {
    test::pkiDirectory();
    // A chain from an unknown root: refused by the default check, let through by a skip.
    test::QuicTestServer server(quicServer("stranger.pem", "stranger.key"));
    try {
        dialQUIC(server.port(), quicSettings());
        ADD_FAILURE() << "an untrusted chain was accepted";
    } catch (const E& e) {
        EXPECT_TRUE(std::holds_alternative<E::CertificateRejected>(e.errorCase())) << e.what();
    }

    ProxyTLSOptions skipping;
    skipping.skipsCertificateVerification = true;
    // The server and its chain are the same as before, so the skip alone accounts for the
    // different outcome.
    auto connection = dialQUIC(server.port(), quicSettings(skipping));
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->state().kind, net::ConnectionState::Kind::ready);
    connection->cancel();

    // A pin that does not match: the hook's rejection is what the failure names.
    ProxyTLSOptions pinned;
    // The length is that of a SHA-256 fingerprint in hex. The server still presents the untrusted
    // chain, yet the expected rejection is the mismatch, so the pin decides and not the unknown
    // root.
    pinned.certificateSHA256 = std::string(64, '0');
    try {
        dialQUIC(server.port(), quicSettings(pinned));
        ADD_FAILURE() << "a mismatching pin was accepted";
    } catch (const E& e) {
        ASSERT_TRUE(std::holds_alternative<E::CertificateRejected>(e.errorCase())) << e.what();
        EXPECT_EQ(std::get<E::CertificateRejected>(e.errorCase()).rejection, TLSPeerRejection::certificateMismatch());
    }
}

TEST(ProxyTransportQUIC, ASilentServerEndsAtTheDeadline) {
    // A bound socket that is never read swallows the dial's packets. A closed port would be
    // answered with an ICMP error on loopback, which is a refusal and not silence.
    int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind lets the kernel pick a free one, and getsockname then writes it
    // back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    // The dial's deadline and the connection's own waits are on this clock.
    platform::runtime::testing::ManualClock clock;
    // The dial blocks until the clock moves, and this thread is the one that moves it, so the dial
    // needs a thread of its own. Its timeout is 1 second.
    auto dialed = std::async(std::launch::async, [&] { dialQUIC(ntohs(a.sin_port), quicSettings(), 1, clock); });
    // Armed: the connection's handshake deadline and loss timer (nothing comes back to move them),
    // then the dial's deadline.
    platform::runtime::testsupport::waitUntil([&] { return clock.pendingWakes() >= 3; });
    // Exactly the dial's timeout. Advancing before the deadline was armed would start the full
    // second from the new time, and nothing would move the clock again.
    clock.advance(platform::runtime::Seconds(1));
    // This wait runs on real time. If it expires, the failure is recorded and the clock jumps an
    // hour, so that the remaining timers fire and the get below does not hang.
    if (dialed.wait_for(platform::runtime::testsupport::hangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the dial outlived its deadline";
        clock.advance(platform::runtime::Seconds(3600));
    }
    try {
        // Rethrows on this thread what the dial threw on its own, so the handler below can look at
        // the error.
        dialed.get();
        ADD_FAILURE() << "a silent server answered";
    } catch (const E& e) {
        EXPECT_TRUE(std::holds_alternative<E::Timeout>(e.errorCase())) << e.what();
    }
    // The abandoned connection ends (its timers go) before the clock does.
    platform::runtime::testsupport::waitUntil([&] { return clock.pendingWakes() == 0; });
    ::close(silent);
}

}  // namespace
}  // namespace muvelo
