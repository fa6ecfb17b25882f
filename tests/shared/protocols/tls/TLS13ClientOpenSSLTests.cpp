// The own TLS 1.3 client against a real TLS 1.3 server (openssl s_server on 127.0.0.1, echoing each
// line reversed): every suite, a HelloRetryRequest, a client certificate, the server's chain checked
// by name, date and pin, and an alert from the server.

#include "shared/protocols/tls/TLS13Client.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/shared/protocols/tls/TLSTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TestPKI.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using test::OpenSSLServer;
using test::pkiPath;

struct Outcome {
    bool established = false;
    std::optional<TLS13Error> error;
    std::string reply;
};

void sendAll(int fd, const TLSBytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Drives the client over a blocking socket as a layer would: until the reversed line is back, the
// connection ends, or the client fails (then its alert goes out first).
Outcome converse(TLS13Client& client, uint16_t port, const std::string& line) {
    Outcome outcome;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{60, 0};  // a deadline for a stuck peer, far beyond any loaded machine's delay
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        ADD_FAILURE() << "connect";
        return outcome;
    }
    sendAll(fd, client.start());
    uint8_t buffer[16384];
    bool done = false;
    while (!done) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        client.receive(TLSByteView(buffer, static_cast<std::size_t>(n)));
        try {
            while (auto event = client.nextEvent()) {
                switch (event->kind) {
                case TLS13Client::Event::Kind::send: sendAll(fd, event->bytes); break;
                case TLS13Client::Event::Kind::established:
                    outcome.established = true;
                    sendAll(fd, client.write(TLSBytes(line.begin(), line.end())));
                    break;
                case TLS13Client::Event::Kind::data:
                    outcome.reply.append(event->bytes.begin(), event->bytes.end());
                    // The server answers every byte, with line breaks of its own between its reads.
                    done = std::count_if(outcome.reply.begin(), outcome.reply.end(), [](char c) { return c != '\n'; }) >=
                           std::count_if(line.begin(), line.end(), [](char c) { return c != '\n'; });
                    break;
                case TLS13Client::Event::Kind::closeNotify: done = true; break;
                }
            }
        } catch (const TLS13Error& error) {
            outcome.error = error;
            if (auto alert = client.alertRecord(error)) sendAll(fd, *alert);
            break;
        }
    }
    if (done) sendAll(fd, client.closeNotifyRecord());
    ::close(fd);
    return outcome;
}

struct ClientSetup {
    ProxyTLSOptions options;
    std::optional<TLS13ClientIdentity> identity;
    std::vector<TLSBytes> alpn;
};

std::pair<std::unique_ptr<TLS13Client>, std::shared_ptr<TLS13WebPKIAuthenticator>> makeClient(const ClientSetup& setup) {
    TLSClientSettings settings{"localhost", setup.options};
    auto authenticator =
        std::make_shared<TLS13WebPKIAuthenticator>(settings, std::nullopt, &TLSPeerVerification::verify);
    auto hello = TLS13ClientHello::make(settings.sentServerName(), std::nullopt, ProxyCodecEnvironment::system(),
                                        setup.alpn);
    return {std::make_unique<TLS13Client>(std::move(hello), authenticator, setup.identity), authenticator};
}

std::vector<std::string> serverArguments(const std::string& leaf, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"-tls1_3", "-cert", pkiPath(leaf + ".pem"), "-key", pkiPath(leaf + ".key")};
    if (leaf == "server") arguments.insert(arguments.end(), {"-cert_chain", pkiPath("inter-ca.pem")});
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

TEST(TLS13ClientOpenSSLTest, CompletesAHandshakeWithEachSuiteAndExchangesData) {
    const struct {
        const char* name;
        TLS13CipherSuite suite;
    } suites[] = {
        {"TLS_AES_128_GCM_SHA256", TLS13CipherSuite::aes128GCM},
        {"TLS_AES_256_GCM_SHA384", TLS13CipherSuite::aes256GCM},
        {"TLS_CHACHA20_POLY1305_SHA256", TLS13CipherSuite::chacha20Poly1305},
    };
    for (const auto& s : suites) {
        OpenSSLServer server(serverArguments("server", {"-ciphersuites", s.name, "-alpn", "http/1.1"}));
        auto [client, authenticator] = makeClient({{}, std::nullopt, TLS13ClientHello::defaultALPN()});
        const Outcome outcome = converse(*client, server.port(), "hello over tls\n");
        ASSERT_FALSE(outcome.error) << s.name << ": " << outcome.error->description() << "\n" << server.output();
        EXPECT_TRUE(outcome.established) << s.name;
        EXPECT_EQ(outcome.reply, "slt revo olleh\n") << s.name;
        ASSERT_TRUE(client->negotiated());
        EXPECT_EQ(client->negotiated()->suite, s.suite);
        EXPECT_EQ(client->negotiated()->group, 0x001d);
        EXPECT_EQ(client->negotiated()->alpn, (TLSBytes{'h', 't', 't', 'p', '/', '1', '.', '1'}));
        EXPECT_EQ(client->certificates().size(), 2u) << "leaf and intermediate";
        EXPECT_FALSE(authenticator->rejection());
    }
}

TEST(TLS13ClientOpenSSLTest, LongDataCrossesRecordsAndKeyUpdates) {
    OpenSSLServer server(serverArguments("server"));
    TLSClientSettings settings{"localhost", {}};
    auto authenticator =
        std::make_shared<TLS13WebPKIAuthenticator>(settings, std::nullopt, &TLSPeerVerification::verify);
    auto hello = TLS13ClientHello::make("localhost", std::nullopt, ProxyCodecEnvironment::system(), {});
    TLS13Client client(std::move(hello), authenticator, std::nullopt, 2);  // a KeyUpdate after every two records
    std::string line(40000, 'a');
    line[0] = 'z';
    line += "\n";
    const Outcome outcome = converse(client, server.port(), line);
    ASSERT_FALSE(outcome.error) << outcome.error->description() << "\n" << server.output();
    // The server reverses what each of its reads holds, so only the bytes themselves are compared.
    EXPECT_EQ(std::count(outcome.reply.begin(), outcome.reply.end(), 'a'), 39999);
    EXPECT_EQ(std::count(outcome.reply.begin(), outcome.reply.end(), 'z'), 1);
}

TEST(TLS13ClientOpenSSLTest, RefusesAHelloRetryRequestWithHandshakeFailure) {
    OpenSSLServer server(serverArguments("server", {"-groups", "P-256"}));
    auto [client, authenticator] = makeClient({});
    const Outcome outcome = converse(*client, server.port(), "x\n");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, TLS13Error::helloRetryRequest());
    EXPECT_FALSE(outcome.established);
    EXPECT_FALSE(client->alertRecord(*outcome.error)) << "one alert per client";
}

TEST(TLS13ClientOpenSSLTest, PresentsAClientCertificateWhenAsked) {
    transporttest::TempDir dir;
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok);
    const std::optional<TLS13ClientIdentity> identity = TLS13ClientIdentity::make(pki.client);
    ASSERT_TRUE(identity);
    OpenSSLServer server(serverArguments("server", {"-Verify", "1", "-CAfile", dir.file("client.crt")}));
    auto [client, authenticator] = makeClient({{}, identity, {}});
    const Outcome outcome = converse(*client, server.port(), "identity\n");
    ASSERT_FALSE(outcome.error) << outcome.error->description() << "\n" << server.output();
    EXPECT_EQ(outcome.reply, "ytitnedi\n");
    EXPECT_TRUE(client->presentedClientCertificate());

    // Without an identity the client answers with an empty Certificate, which this server refuses
    // with an alert.
    OpenSSLServer strict(serverArguments("server", {"-Verify", "1", "-CAfile", dir.file("client.crt")}));
    auto [anonymous, unused] = makeClient({});
    const Outcome refused = converse(*anonymous, strict.port(), "identity\n");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->errorCase(), TLS13Error::Case::alertReceived);
    EXPECT_EQ(refused.error->number(), 116u) << "certificate_required";
    EXPECT_FALSE(anonymous->presentedClientCertificate());
}

TEST(TLS13ClientOpenSSLTest, ChecksTheServerChainByNameDateAndPin) {
    auto pin = [](const std::string& leaf) {
        return TLSPeerVerification::publicKeyFingerprint(test::pkiBytes(leaf + ".der"));
    };
    ProxyTLSOptions wrongName;
    wrongName.verifyName = "elsewhere.test";
    ProxyTLSOptions pinnedSelf;
    pinnedSelf.publicKeySHA256 = pin("self");
    ProxyTLSOptions pinnedOther;
    pinnedOther.publicKeySHA256 = pin("sni");
    const struct {
        const char* what;
        std::string leaf;
        ProxyTLSOptions options;
        std::optional<TLS13Error> error;
    } cases[] = {
        {"a wrong name", "server", wrongName,
         TLS13Error::notAuthenticated("the certificate's names do not include elsewhere.test")},
        {"an expired leaf", "expired", {}, TLS13Error::notAuthenticated("the certificate has expired")},
        {"an unknown root", "self", {}, TLS13Error::notAuthenticated("the certificate does not chain to a trusted root")},
        {"a pinned self-signed leaf", "self", pinnedSelf, std::nullopt},
        {"another leaf's pin", "self", pinnedOther,
         TLS13Error::notAuthenticated("the server certificate's public key does not match the pinned fingerprint")},
    };
    for (const auto& c : cases) {
        OpenSSLServer server(serverArguments(c.leaf));
        auto [client, authenticator] = makeClient({c.options, std::nullopt, {}});
        const Outcome outcome = converse(*client, server.port(), "pin\n");
        if (!c.error) {
            EXPECT_FALSE(outcome.error) << c.what << ": " << outcome.error->description();
            EXPECT_EQ(outcome.reply, "nip\n") << c.what;
            continue;
        }
        ASSERT_TRUE(outcome.error) << c.what;
        EXPECT_EQ(*outcome.error, *c.error) << c.what << ": " << outcome.error->description();
        EXPECT_TRUE(authenticator->rejection()) << c.what;
        EXPECT_FALSE(outcome.established) << c.what;
        // The server saw the bad_certificate alert.
        EXPECT_TRUE(testsupport::eventually([&] { return server.output().find("bad certificate") != std::string::npos; }))
            << c.what << "\n" << server.output();
    }
}

} // namespace
} // namespace muvelo
