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
#include "tests/shared/transport/TransportTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

namespace net = platform::net;
using transporttest::blockOn;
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

constexpr double interopTimeout = 20;
const char* const interopUser = "muvelo-socks";
const char* const interopPassword = "Pw-4711-socks";

std::string interopText(const std::optional<Bytes>& b) { return b ? std::string(b->begin(), b->end()) : std::string(); }
Bytes interopBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

ProxyProfileDTO interopProfile(ProxyType type, uint16_t port) {
    ProxyProfileDTO p;
    p.id = UUID::random();
    p.name = "interop";
    p.type = type;
    p.host = "127.0.0.1";
    p.port = port;
    return p;
}

std::shared_ptr<net::Connection> interopOpen(const ProxyProfileDTO& profile) {
    return blockOn(ProxyTransportConnection::open(ProxyTransportEndpoint(profile), {}, nullptr, interopTimeout));
}

// Sends a line through the tunnel and expects the echo server behind it to return it.
void expectEcho(net::Connection& connection, const Bytes& ahead = {}) {
    const std::string line = "through the proxy\n";
    ASSERT_FALSE(send(connection, interopBytes(line)));
    std::string got = std::string(ahead.begin(), ahead.end());
    while (got.size() < line.size()) {
        auto r = receive(connection, 1, 4096);
        ASSERT_FALSE(r.error);
        ASSERT_TRUE(r.data && !r.data->empty()) << "stream ended after " << got.size() << " bytes";
        got += interopText(r.data);
    }
    EXPECT_EQ(got, line);
}

template <class E>
E interopCaught(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
        throw;
    }
    ADD_FAILURE() << "no error";
    throw std::runtime_error("no error");
}

// ---- dante ----

class DanteServer {
public:
    DanteServer(const TempDir& dir, bool withPassword) : port(freeTCPPort()) {
        const std::string binary = executablePath({"danted", "sockd"});
        if (binary.empty()) return;
        dir.write("danted.conf", "logoutput: " + dir.file("danted.log") + "\n"
                                 "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                                 "external: 127.0.0.1\n"
                                 "socksmethod: " + std::string(withPassword ? "username" : "none") + "\n"
                                 "clientmethod: none\n"
                                 "user.privileged: root\n"
                                 "user.unprivileged: nobody\n"
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n");
        process = std::make_unique<ServerProcess>(
            std::vector<std::string>{binary, "-f", dir.file("danted.conf"), "-N", "1", "-p", dir.file("danted.pid")},
            dir.file("danted.out"));
        running = process->waitUntilListening(port);
    }
    uint16_t port;
    std::unique_ptr<ServerProcess> process;
    bool running = false;
};

// dante checks username/password against the system's accounts.
bool ensureSOCKSAccount() {
    if (::geteuid() != 0) return false;
    if (runShell(std::string("id ") + interopUser + " >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin " +
                 interopUser + " >/dev/null 2>&1") != 0)
        return false;
    return runShell(std::string("echo '") + interopUser + ":" + interopPassword + "' | chpasswd") == 0;
}

#define MUVELO_REQUIRE_SERVER(server, name)                                                                     \
    if (!(server).process) GTEST_SKIP() << name " is not installed (scripts/setup installs it)";               \
    ASSERT_TRUE((server).running) << name " did not start"

TEST(SOCKS5Interop, ConnectWithoutCredentials) {
    TempDir dir;
    DanteServer dante(dir, false);
    MUVELO_REQUIRE_SERVER(dante, "dante-server");
    TcpPeer echo(echoStream);
    auto connection = interopOpen(interopProfile(ProxyType::socks5, dante.port));
    SOCKS5Client client(connection, "127.0.0.1", echo.port(), std::nullopt, std::nullopt);
    blockOn(client.performHandshake());
    EXPECT_EQ(client.state(), SOCKS5State::established);
    expectEcho(*connection);
    connection->cancel();

    // A refused destination comes back as the server's reply.
    auto refused = interopOpen(interopProfile(ProxyType::socks5, dante.port));
    SOCKS5Client nowhere(refused, "127.0.0.1", net::test::closedPort(), std::nullopt, std::nullopt);
    auto e = interopCaught<SOCKS5Error>([&] { blockOn(nowhere.performHandshake()); });
    EXPECT_EQ(e.errorCase(), SOCKS5Error::Case::connectionFailed);
    refused->cancel();
}

TEST(SOCKS5Interop, UsernameAndPassword) {
    if (!ensureSOCKSAccount()) GTEST_SKIP() << "needs root to make the account dante checks";
    TempDir dir;
    DanteServer dante(dir, true);
    MUVELO_REQUIRE_SERVER(dante, "dante-server");
    TcpPeer echo(echoStream);

    auto good = interopOpen(interopProfile(ProxyType::socks5, dante.port));
    SOCKS5Client client(good, "127.0.0.1", echo.port(), interopUser, interopPassword);
    blockOn(client.performHandshake());
    expectEcho(*good);
    good->cancel();

    struct Row {
        const char* name;
        std::optional<std::string> user, password;
        SOCKS5Error::Case expected;
    };
    const Row rows[] = {
        {"wrong password", std::string(interopUser), std::string("nope"), SOCKS5Error::Case::authenticationFailed},
        {"no credentials", std::nullopt, std::nullopt, SOCKS5Error::Case::authenticationRequired},
        {"only a username", std::string(interopUser), std::nullopt, SOCKS5Error::Case::authenticationRequired},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto connection = interopOpen(interopProfile(ProxyType::socks5, dante.port));
        SOCKS5Client refused(connection, "127.0.0.1", echo.port(), r.user, r.password);
        EXPECT_EQ(interopCaught<SOCKS5Error>([&] { blockOn(refused.performHandshake()); }).errorCase(), r.expected);
        connection->cancel();
    }
}

TEST(SOCKS5Interop, UDPAssociation) {
    TempDir dir;
    DanteServer dante(dir, false);
    MUVELO_REQUIRE_SERVER(dante, "dante-server");
    UDPEcho echo;
    auto association = blockOn(SOCKS5UDPAssociator::open(interopProfile(ProxyType::socks5, dante.port)));
    EXPECT_FALSE(association.relay.host.empty());
    EXPECT_NE(association.relay.port, 0);
    auto relay = blockOn(association.relay.openSOCKS5(*association.controlConnection));

    const Bytes payload = interopBytes("a datagram through the association");
    ASSERT_FALSE(send(*relay, SOCKS5UDPRelayCodec::encapsulate(payload, "127.0.0.1", echo.port())));
    auto r = receive(*relay, 1, 65535);
    ASSERT_FALSE(r.error);
    ASSERT_TRUE(r.data);
    auto reply = SOCKS5UDPRelayCodec::decapsulate(*r.data);
    EXPECT_EQ(reply.payload, payload);
    EXPECT_EQ(reply.host, "127.0.0.1");
    EXPECT_EQ(reply.port, echo.port());
    relay->cancel();
    association.controlConnection->cancel();
}

// ---- tinyproxy and stunnel ----

class TinyproxyServer {
public:
    explicit TinyproxyServer(const TempDir& dir) : port(freeTCPPort()) {
        const std::string binary = executablePath({"tinyproxy"});
        if (binary.empty()) return;
        dir.write("tinyproxy.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                        "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                                        "BasicAuth alice s3cret\nDisableViaHeader Yes\n");
        process = std::make_unique<ServerProcess>(std::vector<std::string>{binary, "-d", "-c", dir.file("tinyproxy.conf")},
                                                  dir.file("tinyproxy.out"));
        running = process->waitUntilListening(port);
    }
    uint16_t port;
    std::unique_ptr<ServerProcess> process;
    bool running = false;
};

Bytes interopConnect(const std::shared_ptr<net::Connection>& connection, uint16_t target,
                     std::optional<std::string> user, std::optional<std::string> password) {
    HTTPProxyClient client(connection, "127.0.0.1", target, std::move(user), std::move(password));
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
    const Row rows[] = {
        {"wrong password", std::string("alice"), std::string("wrong"), HTTPProxyError::Case::authenticationFailed},
        {"no credentials", std::nullopt, std::nullopt, HTTPProxyError::Case::authenticationRequired},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto refused = interopOpen(interopProfile(ProxyType::http, proxy.port));
        EXPECT_EQ(interopCaught<HTTPProxyError>([&] { interopConnect(refused, echo.port(), r.user, r.password); })
                      .errorCase(),
                  r.expected);
        refused->cancel();
    }
}

// A server certificate for proxy.test and a client key and certificate, made with the openssl tool.
struct InteropPKI {
    explicit InteropPKI(const TempDir& dir) {
        const std::string d = dir.file("");
        const std::string script =
            "cd " + d + " && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.crt "
            "-days 2 -subj /CN=proxy.test -addext subjectAltName=DNS:proxy.test >/dev/null 2>&1 && "
            "cat server.crt server.key > server.pem && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.crt "
            "-days 2 -subj /CN=muvelo-client >/dev/null 2>&1 && "
            "openssl x509 -in server.crt -outform DER -out server.der && "
            "openssl x509 -in client.crt -outform DER -out client.der && "
            "openssl ec -in client.key -outform DER -out client.sec1 >/dev/null 2>&1";
        ok = runShell(script) == 0;
        if (!ok) return;
        auto readBytes = [&](const std::string& name) {
            std::string s = readFile(dir.file(name));
            return Bytes(s.begin(), s.end());
        };
        serverDER = readBytes("server.der");
        const Bytes sec1 = readBytes("client.sec1");
        // SEC1 for P-256: the scalar at 7 (32 bytes), the public point at 56 (65 bytes).
        ok = sec1.size() == 121;
        if (!ok) return;
        client.kind = ProxyKeyMaterial::Kind::p256;
        client.privateKey.assign(sec1.begin() + 56, sec1.begin() + 121);
        client.privateKey.insert(client.privateKey.end(), sec1.begin() + 7, sec1.begin() + 39);
        client.certificateChain = {readBytes("client.der")};
    }
    bool ok = false;
    Bytes serverDER;
    ProxyKeyMaterial client;
};

class StunnelServer {
public:
    StunnelServer(const TempDir& dir, uint16_t backend, bool requireClientCertificate) : port(freeTCPPort()) {
        const std::string binary = executablePath({"stunnel4", "stunnel"});
        if (binary.empty()) return;
        std::string conf = "foreground = yes\npid =\n[https]\naccept = 127.0.0.1:" + std::to_string(port) +
                           "\nconnect = 127.0.0.1:" + std::to_string(backend) + "\ncert = " + dir.file("server.pem") +
                           "\n";
        if (requireClientCertificate) conf += "verifyPeer = yes\nCAfile = " + dir.file("client.crt") + "\n";
        const std::string name = requireClientCertificate ? "stunnel-client-cert.conf" : "stunnel.conf";
        dir.write(name, conf);
        process = std::make_unique<ServerProcess>(std::vector<std::string>{binary, dir.file(name)},
                                                  dir.file(name + ".out"));
        running = process->waitUntilListening(port);
    }
    uint16_t port;
    std::unique_ptr<ServerProcess> process;
    bool running = false;
};

TEST(HTTPSProxyInterop, PinnedCertificateAndClientIdentity) {
    TempDir dir;
    InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    TinyproxyServer proxy(dir);
    MUVELO_REQUIRE_SERVER(proxy, "tinyproxy");
    StunnelServer tls(dir, proxy.port, false);
    MUVELO_REQUIRE_SERVER(tls, "stunnel4");
    StunnelServer mutual(dir, proxy.port, true);
    MUVELO_REQUIRE_SERVER(mutual, "stunnel4");
    TcpPeer echo(echoStream, 4);

    ProxyProfileDTO https = interopProfile(ProxyType::https, tls.port);
    https.tls.serverName = "proxy.test";
    https.tls.certificateSHA256 = TLSPeerVerification::certificateFingerprint(pki.serverDER);
    auto connection = interopOpen(https);
    Bytes ahead = interopConnect(connection, echo.port(), "alice", "s3cret");
    expectEcho(*connection, ahead);
    connection->cancel();

    using E = ProxyTransportConnectionError;
    {
        SCOPED_TRACE("self-signed without a pin");
        ProxyProfileDTO unpinned = https;
        unpinned.tls.certificateSHA256.reset();
        auto e = interopCaught<E>([&] { interopOpen(unpinned); });
        EXPECT_TRUE(std::holds_alternative<E::CertificateRejected>(e.errorCase())) << e.what();
    }
    {
        SCOPED_TRACE("another pin");
        ProxyProfileDTO wrong = https;
        wrong.tls.certificateSHA256 = std::string(64, 'a');
        auto e = interopCaught<E>([&] { interopOpen(wrong); });
        ASSERT_TRUE(std::holds_alternative<E::CertificateRejected>(e.errorCase())) << e.what();
        EXPECT_EQ(std::get<E::CertificateRejected>(e.errorCase()).rejection, TLSPeerRejection::certificateMismatch());
    }

    ProxyProfileDTO withIdentity = interopProfile(ProxyType::https, mutual.port);
    withIdentity.tls = https.tls;
    withIdentity.tls.clientIdentity = pki.client;
    auto mutualConnection = interopOpen(withIdentity);
    Bytes mutualAhead = interopConnect(mutualConnection, echo.port(), "alice", "s3cret");
    expectEcho(*mutualConnection, mutualAhead);
    mutualConnection->cancel();
    EXPECT_NO_THROW(blockOn(ProxyTransportConnection::checkHandshake(ProxyTransportEndpoint(withIdentity), 10)));

    {
        SCOPED_TRACE("no client certificate where one is required");
        ProxyProfileDTO without = withIdentity;
        without.tls.clientIdentity.reset();
        // TLS 1.3 refuses the missing certificate after the client's side of the handshake is done: the
        // first read fails.
        std::exception_ptr failure;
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
    std::atomic<int> dials{0};
    FrontProxyDialer::install([&dials](ProxyProfileDTO profile, std::string host,
                                       uint16_t port) -> asio::awaitable<FrontProxyDial> {
        ++dials;
        auto upstream = co_await ProxyTransportConnection::open(ProxyTransportEndpoint(profile), {}, nullptr,
                                                                interopTimeout);
        HTTPProxyClient client(upstream, host, port, profile.username, profile.password);
        Bytes ahead = co_await client.performHandshake(interopTimeout);
        co_return FrontProxyDial{upstream, std::move(ahead)};
    });

    ProxyProfileDTO socks = interopProfile(ProxyType::socks5, dante.port);
    socks.frontProxyID = frontProfile.id;
    socks.front = ProxyFront::proxy(frontProfile, {});
    auto hop = interopOpen(socks);
    EXPECT_EQ(dials.load(), 1);
    SOCKS5Client client(hop, "127.0.0.1", echo.port(), std::nullopt, std::nullopt);
    blockOn(client.performHandshake());
    expectEcho(*hop);
    hop->cancel();

    // A front that refuses names itself in the error.
    ProxyProfileDTO badFront = frontProfile;
    badFront.password = "wrong";
    socks.front = ProxyFront::proxy(badFront, {});
    auto e = interopCaught<FrontProxyError>([&] { interopOpen(socks); });
    EXPECT_EQ(e.errorCase(), FrontProxyError::Case::frontFailed);
    EXPECT_EQ(e.text(), "front");
}

} // namespace
} // namespace muvelo

#undef MUVELO_REQUIRE_SERVER
