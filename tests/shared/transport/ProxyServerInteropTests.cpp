// The SOCKS5 and HTTP CONNECT clients and the transport connection against Debian's servers on 127.0.0.1:
// dante (SOCKS5 with and without username/password, UDP ASSOCIATE), tinyproxy (CONNECT with Basic
// credentials), stunnel in front of tinyproxy (an HTTPS proxy with pinning and a client certificate), and a
// SOCKS5 proxy reached through an HTTP CONNECT front proxy.

#include "shared/model/FrontProxyDialer.h"
#include "shared/model/FrontProxyError.h"
#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/SOCKS5.h"
#include "tests/support/Caught.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>
#include <pwd.h>

namespace muvelo {
namespace {

namespace net = platform::net;
using transporttest::blockOn;
using transporttest::DanteServer;
using transporttest::InteropPKI;
using transporttest::interopPassword;
using transporttest::interopUser;
using transporttest::StunnelServer;
using transporttest::TinyproxyServer;
using transporttest::echoStream;
using transporttest::executablePath;
using transporttest::freeTCPPort;
using transporttest::readFile;
using transporttest::runShell;
using transporttest::ServerProcess;
using transporttest::TcpPeer;
using transporttest::TempDir;
using transporttest::UDPEcho;
using net::test::receive;
using net::test::send;

// One bound in seconds for each opening and each HTTP handshake, so a server that accepts and then
// stays mute fails the test instead of stalling it.
constexpr double interopTimeout = 20;

// Missing data and zero bytes both come out as an empty string, so a caller that must tell the two
// apart looks at the optional first.
std::string interopText(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }
// Fills in the address and a fresh random id only. Credentials, TLS options and a front are left
// unset, and each test adds the ones it is about.
ProxyProfileDTO interopProfile(ProxyType type, uint16_t port) {
    ProxyProfileDTO p;
    p.id = UUID::random();
    p.name = "interop";
    p.type = type;
    p.host = "127.0.0.1";
    p.port = port;
    return p;
}

// Each opening builds a client identity in a cache of its own.
std::shared_ptr<net::Connection> interopOpen(const ProxyProfileDTO& profile, FrontProxyDialer throughFront = {}) {
    // Reaches the proxy and, for an HTTPS profile, finishes TLS with it, but speaks neither SOCKS5
    // nor CONNECT: the caller runs that handshake on the returned connection. A failed opening
    // leaves blockOn as an exception, which the caught checks below rely on.
    return blockOn(ProxyTransportConnection::open(ProxyTransportEndpoint(profile), {}, nullptr, interopTimeout,
                                                  std::move(throughFront), std::make_shared<TLSClientIdentityCache>()));
}

// Sends a line through the tunnel and expects the echo server behind it to return it.
void expectEcho(net::Connection& connection, const Bytes& ahead = {}) {
    // The line is 18 bytes long and goes out only after the proxy handshake. With an echo server
    // behind the tunnel, ahead is therefore expected to be empty.
    const std::string line = "through the proxy\n";
    ASSERT_FALSE(send(connection, testsupport::ascii(line)));
    // Bytes that the handshake read beyond the proxy's answer are the start of the tunnel's
    // stream, so they go in front. Stray ones shift the text and fail the comparison at the end.
    std::string got = std::string(ahead.begin(), ahead.end());
    // A stream may hand the 18 bytes over in pieces, say 10 and then 8, so reading goes on until
    // the length is reached. An empty read before that fails at once, as the loop would otherwise
    // never end. The assertions return from this helper alone, and the calling test carries on.
    while (got.size() < line.size()) {
        auto r = receive(connection, 1, 4096);
        ASSERT_FALSE(r.error);
        ASSERT_TRUE(r.data && !r.data->empty()) << "stream ended after " << got.size() << " bytes";
        got += interopText(r.data);
    }
    EXPECT_EQ(got, line);
}

// A server that is not installed skips the test, while one that is installed but did not come up
// fails it. Both branches return from the enclosing function, so the macro belongs directly in a
// test body, before anything uses the server. It expands to two statements, and name has to be a
// string literal because it is joined to the text beside it.
#define MUVELO_REQUIRE_SERVER(server, name)                                                                     \
    if (!(server).process) GTEST_SKIP() << name " is not installed (scripts/setup installs it)";               \
    ASSERT_TRUE((server).running) << name " did not start"

TEST(SOCKS5Interop, ConnectWithoutCredentials) {
    // Declared before the server so that it is destroyed after it: the server's files stay in
    // place until the server object is gone.
    TempDir dir;
    DanteServer dante(dir, false);
    MUVELO_REQUIRE_SERVER(dante, "dante-server");
    TcpPeer echo(echoStream);
    auto connection = interopOpen(interopProfile(ProxyType::socks5, dante.port));
    // The client works on the connection it is given and opens none. Once its handshake is done,
    // that same connection carries the plain stream to the echo server.
    SOCKS5Client client(connection, "127.0.0.1", echo.port(), std::nullopt, std::nullopt);
    blockOn(client.performHandshake());
    EXPECT_EQ(client.state(), SOCKS5State::established);
    expectEcho(*connection);
    connection->cancel();

    // A refused destination comes back as the server's reply.
    auto refused = interopOpen(interopProfile(ProxyType::socks5, dante.port));
    // The opening above succeeds because dante itself is up. Only the handshake throws, when dante
    // tries a port where nothing listens. A new connection is needed, since the first one has
    // already become a tunnel.
    SOCKS5Client nowhere(refused, "127.0.0.1", net::test::closedPort(), std::nullopt, std::nullopt);
    auto e = testsupport::caught<SOCKS5Error>([&] { blockOn(nowhere.performHandshake()); });
    EXPECT_EQ(e.errorCase(), SOCKS5Error::Case::connectionFailed);
    refused->cancel();
}

TEST(SOCKS5Interop, UsernameAndPassword) {
    // The reason doubles as the flag: an empty string means that private accounts work here, and
    // any other text becomes the skip message.
    if (const std::string& why = transporttest::privateAccountsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // Read before dante starts, so that a machine which already had an account of this name is not
    // blamed on the test at the end.
    const bool accountBefore = ::getpwnam(interopUser) != nullptr;
    TempDir dir;
    DanteServer dante(dir, true);
    MUVELO_REQUIRE_SERVER(dante, "dante-server");
    TcpPeer echo(echoStream);

    auto good = interopOpen(interopProfile(ProxyType::socks5, dante.port));
    SOCKS5Client client(good, "127.0.0.1", echo.port(), interopUser, interopPassword);
    blockOn(client.performHandshake());
    expectEcho(*good);
    good->cancel();

    // One refused login: what the client is given and the error case that its handshake has to end
    // in.
    struct Row {
        const char* name;
        std::optional<std::string> user, password;
        SOCKS5Error::Case expected;
    };
    // A full pair that the server turns down is a failed authentication. Without a full pair the
    // error says that authentication is required, and a username with no password counts the same
    // as no credentials at all.
    const Row rows[] = {
        {"wrong password", std::string(interopUser), std::string("nope"), SOCKS5Error::Case::authenticationFailed},
        {"no credentials", std::nullopt, std::nullopt, SOCKS5Error::Case::authenticationRequired},
        {"only a username", std::string(interopUser), std::nullopt, SOCKS5Error::Case::authenticationRequired},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A refused SOCKS5 handshake leaves its connection useless, so each row dials again.
        auto connection = interopOpen(interopProfile(ProxyType::socks5, dante.port));
        SOCKS5Client refused(connection, "127.0.0.1", echo.port(), r.user, r.password);
        EXPECT_EQ(testsupport::caught<SOCKS5Error>([&] { blockOn(refused.performHandshake()); }).errorCase(), r.expected);
        connection->cancel();
    }
    // The account lives in dante's namespace alone: the test made none on the machine.
    if (!accountBefore) { EXPECT_EQ(::getpwnam(interopUser), nullptr) << "the test made the account " << interopUser; }
}

TEST(SOCKS5Interop, UDPAssociation) {
    TempDir dir;
    DanteServer dante(dir, false);
    MUVELO_REQUIRE_SERVER(dante, "dante-server");
    UDPEcho echo;
    // The association is two things: the TCP control connection, and the relay address that the
    // server named for datagrams. SOCKS5 ends the association when the control connection closes,
    // so it is held open until the reply is in and cancelled after the relay.
    auto association = blockOn(SOCKS5UDPAssociator::open(interopProfile(ProxyType::socks5, dante.port), nullptr));
    EXPECT_FALSE(association.relay.host.empty());
    EXPECT_NE(association.relay.port, 0);
    auto relay = blockOn(association.relay.openSOCKS5(*association.controlConnection));

    const Bytes payload = testsupport::ascii("a datagram through the association");
    // Each datagram carries its destination in a SOCKS5 header, so the relay connection itself is
    // not tied to the echo server's address.
    ASSERT_FALSE(send(*relay, SOCKS5UDPRelayCodec::encapsulate(payload, "127.0.0.1", echo.port())));
    // One receive is enough here, unlike in expectEcho, because a datagram arrives whole. The
    // limit of 65535 covers the largest UDP payload, so the reply cannot be cut short.
    auto r = receive(*relay, 1, 65535);
    ASSERT_FALSE(r.error);
    ASSERT_TRUE(r.data);
    // In a reply the header names the sender, which is why the host and port are compared with the
    // echo server's and not with the relay's.
    auto reply = SOCKS5UDPRelayCodec::decapsulate(*r.data);
    EXPECT_EQ(reply.payload, payload);
    EXPECT_EQ(reply.host, "127.0.0.1");
    EXPECT_EQ(reply.port, echo.port());
    relay->cancel();
    association.controlConnection->cancel();
}

// ---- tinyproxy and stunnel ----


Bytes interopConnect(const std::shared_ptr<net::Connection>& connection, uint16_t target,
                     std::optional<std::string> user, std::optional<std::string> password) {
    // Absent credentials are passed on as absent, not as empty strings, so the client can tell a
    // login that was refused from one that was never offered.
    HTTPProxyClient client(connection, "127.0.0.1", target, std::move(user), std::move(password),
                           platform::runtime::Clock::system());
    // The result is whatever was read past the end of the proxy's answer. Callers pass it to
    // expectEcho, so that no byte of the tunnel is lost.
    return blockOn(client.performHandshake(interopTimeout));
}

TEST(HTTPConnectInterop, BasicCredentials) {
    TempDir dir;
    TinyproxyServer proxy(dir);
    MUVELO_REQUIRE_SERVER(proxy, "tinyproxy");
    TcpPeer echo(echoStream);

    auto connection = interopOpen(interopProfile(ProxyType::http, proxy.port));
    Bytes ahead = interopConnect(connection, echo.port(), "alice", "s3cret");
    expectEcho(*connection, ahead);
    connection->cancel();

    struct Row {
        const char* name;
        std::optional<std::string> user, password;
        HTTPProxyError::Case expected;
    };
    // The proxy refuses both rows. What separates the expected cases is whether the client had
    // credentials to offer.
    const Row rows[] = {
        {"wrong password", std::string("alice"), std::string("wrong"), HTTPProxyError::Case::authenticationFailed},
        {"no credentials", std::nullopt, std::nullopt, HTTPProxyError::Case::authenticationRequired},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto refused = interopOpen(interopProfile(ProxyType::http, proxy.port));
        EXPECT_EQ(testsupport::caught<HTTPProxyError>([&] { interopConnect(refused, echo.port(), r.user, r.password); })
                      .errorCase(),
                  r.expected);
        refused->cancel();
    }
}


TEST(HTTPSProxyInterop, PinnedCertificateAndClientIdentity) {
    TempDir dir;
    // The certificates are made first, in the directory that both stunnel servers are then given.
    InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    TinyproxyServer proxy(dir);
    MUVELO_REQUIRE_SERVER(proxy, "tinyproxy");
    // The two stunnel servers stand in front of the same tinyproxy and differ in the last
    // argument: with true, a client certificate is demanded. The Basic credentials are still
    // needed inside TLS either way.
    StunnelServer tls(dir, proxy.port, false);
    MUVELO_REQUIRE_SERVER(tls, "stunnel4");
    StunnelServer mutual(dir, proxy.port, true);
    MUVELO_REQUIRE_SERVER(mutual, "stunnel4");
    TcpPeer echo(echoStream, 4);

    ProxyProfileDTO https = interopProfile(ProxyType::https, tls.port);
    // The profile's host is an IP address, so the name used for TLS is set separately.
    https.tls.serverName = "proxy.test";
    // The server's certificate is self-signed, so this fingerprint of its DER form is what makes
    // it acceptable. The first block below takes the pin away and is rejected.
    https.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
    auto connection = interopOpen(https);
    Bytes ahead = interopConnect(connection, echo.port(), "alice", "s3cret");
    expectEcho(*connection, ahead);
    connection->cancel();

    using E = ProxyTransportConnectionError;
    {
        SCOPED_TRACE("self-signed without a pin");
        // A copy that differs in the pin alone, so the rejection can only come from judging the
        // certificate without it. TLS runs inside the opening, so no CONNECT is reached.
        ProxyProfileDTO unpinned = https;
        unpinned.tls.certificateSHA256.reset();
        auto e = testsupport::caught<E>([&] { interopOpen(unpinned); });
        EXPECT_TRUE(std::holds_alternative<E::CertificateRejected>(e.errorCase())) << e.what();
    }
    {
        SCOPED_TRACE("another pin");
        ProxyProfileDTO wrong = https;
        // A SHA-256 fingerprint is 32 bytes, or 64 hex digits. This one has the right form and
        // simply belongs to another certificate.
        wrong.tls.certificateSHA256 = std::string(64, 'a');
        auto e = testsupport::caught<E>([&] { interopOpen(wrong); });
        // This has to stop the test on another alternative, because std::get on the next line
        // would throw.
        ASSERT_TRUE(std::holds_alternative<E::CertificateRejected>(e.errorCase())) << e.what();
        EXPECT_EQ(std::get<E::CertificateRejected>(e.errorCase()).rejection, TLSPeerRejection::certificateMismatch());
    }

    ProxyProfileDTO withIdentity = interopProfile(ProxyType::https, mutual.port);
    // The server name and the pin carry over to the second port, and the client identity is the
    // one addition.
    withIdentity.tls = https.tls;
    withIdentity.tls.clientIdentity = pki.client;
    auto mutualConnection = interopOpen(withIdentity);
    Bytes mutualAhead = interopConnect(mutualConnection, echo.port(), "alice", "s3cret");
    expectEcho(*mutualConnection, mutualAhead);
    mutualConnection->cancel();
    // The check gets an identity cache of its own, so it has to build the client identity again
    // and cannot lean on the one from the opening above.
    EXPECT_NO_THROW(blockOn(ProxyTransportConnection::checkHandshake(ProxyTransportEndpoint(withIdentity), 10, {},
                                                                      std::make_shared<TLSClientIdentityCache>())));

    {
        SCOPED_TRACE("no client certificate where one is required");
        ProxyProfileDTO without = withIdentity;
        without.tls.clientIdentity.reset();
        // TLS 1.3 refuses the missing certificate after the client's side of the handshake is done: the
        // first read fails.
        std::exception_ptr failure;
        // The refusal may surface in the opening or only in the CONNECT, and with a different type
        // in each place. Any exception from either step therefore counts, and the pointer stays
        // null only if both went through.
        try {
            auto c = interopOpen(without);
            Bytes got = interopConnect(c, echo.port(), "alice", "s3cret");
            c->cancel();
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_TRUE(failure);
    }
}

TEST(FrontProxyInterop, SOCKS5ThroughHTTPConnect) {
    TempDir dir;
    DanteServer dante(dir, false);
    MUVELO_REQUIRE_SERVER(dante, "dante-server");
    TinyproxyServer front(dir);
    MUVELO_REQUIRE_SERVER(front, "tinyproxy");
    TcpPeer echo(echoStream);

    ProxyProfileDTO frontProfile = interopProfile(ProxyType::http, front.port);
    frontProfile.name = "front";
    frontProfile.username = "alice";
    frontProfile.password = "s3cret";
    // Atomic because the dialer's coroutine may run on another thread than the one that reads the
    // count.
    std::atomic<int> dials{0};
    // Dials the front, asks it for a tunnel to the given host and port, and returns the tunnel for
    // the opening to build on. The profile and host are taken by value so that they live in the
    // coroutine's frame across each co_await, where a reference could dangle.
    FrontProxyDialer throughFront = [&dials](ProxyProfileDTO profile, std::string host,
                                             uint16_t port) -> asio::awaitable<FrontProxyDial> {
        ++dials;
        // The dialer argument is empty here: the front is reached directly, which ends the chain
        // after one hop.
        auto upstream = co_await ProxyTransportConnection::open(ProxyTransportEndpoint(profile), {}, nullptr,
                                                                interopTimeout, {}, nullptr);
        HTTPProxyClient client(upstream, host, port, profile.username, profile.password,
                               platform::runtime::Clock::system());
        Bytes ahead = co_await client.performHandshake(interopTimeout);
        // Bytes read past the front's answer already belong to the inner protocol, so they travel
        // with the connection.
        co_return FrontProxyDial{upstream, std::move(ahead)};
    };

    ProxyProfileDTO socks = interopProfile(ProxyType::socks5, dante.port);
    socks.frontProxyID = frontProfile.id;
    // The profile carries both the front's id and the front itself, taken from the same
    // frontProfile so that they agree.
    socks.front = ProxyFront::proxy(frontProfile, {});
    auto hop = interopOpen(socks, throughFront);
    // The echo would also succeed over a direct connection to dante. This count is what shows that
    // the front was used.
    EXPECT_EQ(dials.load(), 1);
    SOCKS5Client client(hop, "127.0.0.1", echo.port(), std::nullopt, std::nullopt);
    blockOn(client.performHandshake());
    expectEcho(*hop);
    hop->cancel();

    // A front that refuses names itself in the error.
    ProxyProfileDTO badFront = frontProfile;
    badFront.password = "wrong";
    // The copy keeps the id and the name, so frontProxyID still fits and only the password is
    // wrong.
    socks.front = ProxyFront::proxy(badFront, {});
    // The dialer's own HTTP error does not come out as it is: the opening reports it as a
    // FrontProxyError, whose text is the name given to the front profile above.
    auto e = testsupport::caught<FrontProxyError>([&] { interopOpen(socks, throughFront); });
    EXPECT_EQ(e.errorCase(), FrontProxyError::Case::frontFailed);
    EXPECT_EQ(e.text(), "front");
}

} // namespace
} // namespace muvelo

#undef MUVELO_REQUIRE_SERVER
