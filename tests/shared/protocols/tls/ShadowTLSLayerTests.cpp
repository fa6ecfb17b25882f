// The ShadowTLS layer: its framing and cover request against vectors worked by hand, the wording of
// handshake failures, and whole sessions through a layer stack against the test ShadowTLS server in
// front of a real TLS 1.3 server (openssl s_server) to a local echo target: versions 2 and 3, a wrong
// password, an untrusted name, and hostile records from the server.

#include "shared/protocols/tls/ShadowTLSError.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/ProxyTransportConnectionError.h"
#include "shared/transport/ShadowTLSLayer.h"
#include "tests/support/ShadowTLSTestSupport.h"
#include "tests/shared/protocols/tls/TLSTestSupport.h"
#include "tests/support/Bytes.h"
#include "tests/support/Eventually.h"
#include "tests/support/TestPKI.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using testsupport::toHex;

using shadowtlstest::vectorPassword;
using shadowtlstest::vectorServerRandom;

// The payload lengths of the records in `bytes`.
std::vector<std::size_t> payloadLengths(const TLSBytes& bytes) {
    std::vector<std::size_t> lengths;
    for (std::size_t at = 0; at + 5 <= bytes.size();) {
        const std::size_t length = std::size_t(bytes[at + 3]) << 8 | bytes[at + 4];
        lengths.push_back(length);
        at += 5 + length;
    }
    return lengths;
}

TEST(ShadowTLSLayerTest, V3FramesTagEachChunkAndChainTheTags) {
    ShadowTLSHMAC chain(vectorPassword());
    chain.update(vectorServerRandom());
    chain.update(ascii("C"));
    EXPECT_EQ(toHex(ShadowTLSLayer::frameV3(chain, ascii("ping"))), "170303000894ca7a6570696e67");
    EXPECT_EQ(toHex(ShadowTLSLayer::frameV3(chain, ascii("ping"))), "1703030008db28c5b970696e67");

    EXPECT_EQ(payloadLengths(ShadowTLSLayer::frameV3(chain, TLSBytes(16380, 1))), (std::vector<std::size_t>{16384}));
    EXPECT_EQ(payloadLengths(ShadowTLSLayer::frameV3(chain, TLSBytes(16381, 1))), (std::vector<std::size_t>{16384, 5}));
    EXPECT_TRUE(ShadowTLSLayer::frameV3(chain, {}).empty());
}

TEST(ShadowTLSLayerTest, V2FramesCarryTheTagInTheFirstRecordOnly) {
    std::optional<TLSBytes> tag = hex("5c0b66d34dfb8417");
    TLSBytes data(16384);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    const TLSBytes first = ShadowTLSLayer::frameV2(tag, data);
    EXPECT_EQ(payloadLengths(first), (std::vector<std::size_t>{16384, 8}));
    EXPECT_EQ(toHex(TLSByteView(first).first(15)), "17030340005c0b66d34dfb84170001");
    EXPECT_FALSE(tag);
    EXPECT_EQ(toHex(ShadowTLSLayer::frameV2(tag, ascii("next"))), "17030300046e657874");
}

TEST(ShadowTLSLayerTest, CoverRequestLooksLikeABrowserWithARandomCookie) {
    TLSBytes random(64);
    random[0] = 5;
    for (std::size_t i = 1; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i - 1);
    EXPECT_EQ(ShadowTLSLayer::coverRequest(" cover.example", random),
              "GET / HTTP/1.1\r\nHost:  cover.example\r\n"
              "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/157.0.0.0 Safari/537.36\r\n"
              "Accept: text/html,application/xhtml+xml\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: close\r\n"
              "Cookie: sessionid=ABCDEFGHIJKLMNOPQRSTU\r\n\r\n");
    for (const auto& [first, length] : {std::pair{0, 16}, {48, 16}, {47, 63}}) {
        random[0] = static_cast<uint8_t>(first);
        const std::string request = ShadowTLSLayer::coverRequest("a", random);
        const std::size_t start = request.find("sessionid=") + 10;
        EXPECT_EQ(request.size() - 4 - start, static_cast<std::size_t>(length)) << first;
    }
    random[0] = 0;
    random[1] = 61 + 62;  // positions wrap at the alphabet's 62 characters
    EXPECT_NE(ShadowTLSLayer::coverRequest("a", random).find("sessionid=9"), std::string::npos);
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::optional<std::string> handshakeFailureText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProxyTransportConnectionError& e) {
        if (const auto* failed = std::get_if<ProxyTransportConnectionError::TLSHandshakeFailed>(&e.errorCase()))
            return failed->text;
    } catch (...) {
    }
    return std::nullopt;
}

TEST(ShadowTLSLayerTest, HandshakeErrorsAreWordedForTheUser) {
    auto map = [](auto error) { return ShadowTLSLayer::mapHandshakeError(std::make_exception_ptr(error), nullptr); };
    EXPECT_EQ(handshakeFailureText(map(TLS13Error::olderVersion(true))),
              "the handshake server downgraded to TLS 1.2 or older; ShadowTLS needs TLS 1.3");
    EXPECT_EQ(handshakeFailureText(map(TLS13Error::olderVersion(false))),
              "the handshake server answered with TLS 1.2 or older; ShadowTLS needs TLS 1.3");
    EXPECT_EQ(handshakeFailureText(map(TLS13Error::badRecordMAC())), TLS13Error::badRecordMAC().description());
    EXPECT_EQ(describe(map(TLS13Error::invalidServerName())), ShadowTLSError::invalidServerName().description());
    EXPECT_EQ(describe(map(ShadowTLSError::passwordMissing())),
              "ShadowTLS: the proxy has no ShadowTLS password");
    EXPECT_EQ(describe(map(std::runtime_error("no ML-KEM here"))), "ShadowTLS: no key for the handshake: no ML-KEM here");
}

// Sessions through the layer stack.

struct EchoTarget {
    std::atomic<int> bytes = 0;
    platform::net::test::TcpPeer peer{[this](int fd) {
                                          char buffer[65536];
                                          for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                                              bytes += static_cast<int>(n);
                                              if (!shadowtlstest::writeAll(fd, shadowtlstest::Bytes(buffer, buffer + n))) return;
                                          }
                                      },
                                      4};
};

struct Session {
    std::shared_ptr<ProxyLayerRecord> record = std::make_shared<ProxyLayerRecord>();
    std::shared_ptr<platform::net::Connection> connection;
    std::exception_ptr openFailure;

    Session(uint16_t port, ShadowTLSOptions options) {
        auto settings = std::make_shared<ShadowTLSLayerSettings>();
        settings->options = std::move(options);
        settings->environment = ProxyCodecEnvironment::system();
        settings->record = record;
        ProxyProfileDTO profile;
        profile.id = UUID::random();
        profile.type = ProxyType::socks5;
        profile.host = "127.0.0.1";
        profile.port = port;
        ProxyConnectionLayers layers = ProxyConnectionLayers::of({ProxyLayerSpec::ShadowTLS{settings}}, record);
        const ProxyTransportEndpoint endpoint(profile);
        try {
            auto opening = ProxyTransportConnection::open(endpoint, layers.protocols, layers.record, 60, {}, nullptr);
            connection = transporttest::blockOn(std::move(opening));
        } catch (...) {
            openFailure = std::current_exception();
        }
    }
    ~Session() {
        if (connection) connection->cancel();
    }

    // Sends `text` and reads until as many bytes came back, or the connection ends.
    std::string echo(const std::string& text) {
        if (platform::net::test::send(*connection, ascii(text))) return {};
        std::string got;
        while (got.size() < text.size()) {
            auto received = platform::net::test::receive(*connection, 1, 65536);
            if (received.error || !received.data || received.data->empty()) break;
            got.append(received.data->begin(), received.data->end());
        }
        return got;
    }
};

template <class E>
std::optional<E> errorAs(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

struct ShadowTLSSessionTest : ::testing::Test {
    tlstest::StandInMLKEMScope kem;  // the cover hello offers the hybrid group too
    test::OpenSSLServer handshakeServer{{"-tls1_3", "-cert", test::pkiPath("server.pem"), "-key",
                                         test::pkiPath("server.key"), "-cert_chain", test::pkiPath("inter-ca.pem")}};
    EchoTarget target;

    shadowtlstest::ServerConfig config(int version, std::string secret,
                                       shadowtlstest::Hostility hostility = shadowtlstest::Hostility::none) {
        return {version, std::move(secret), handshakeServer.port(), target.peer.port(), hostility};
    }
};

TEST_F(ShadowTLSSessionTest, BothVersionsCarryTheStreamToTheTarget) {
    for (const ShadowTLSVersion version : {ShadowTLSVersion::v2, ShadowTLSVersion::v3}) {
        const int number = static_cast<int>(version);
        SCOPED_TRACE(number);
        shadowtlstest::ShadowTLSTestServer server(config(number, "secret"));
        Session session(server.port(), {version, "localhost", "secret"});
        ASSERT_FALSE(session.openFailure) << describe(session.openFailure) << "\n" << handshakeServer.output();
        // Version 3 sends its Finished at once; the handshake server's tickets then reach the client
        // tagged by the handshake chain and must be swallowed.
        if (version == ShadowTLSVersion::v3) {
            EXPECT_TRUE(testsupport::eventually([&] { return server.lateHandshakeRecords() > 0; }));
        }
        EXPECT_EQ(session.echo("hello through the cover\n"), "hello through the cover\n");
        // More than one record each way.
        std::string large(40000, 'x');
        large[12345] = 'y';
        EXPECT_TRUE(session.echo(large) == large) << "40000 bytes back";
        EXPECT_TRUE(server.switched());
        EXPECT_EQ(server.sessionIDVerified(), version == ShadowTLSVersion::v3);
        EXPECT_EQ(session.record->shadowTLSHandshake(), (ShadowTLSHandshake{version, false}));
        EXPECT_FALSE(session.record->storedFailure());
    }
}

TEST_F(ShadowTLSSessionTest, AWrongPasswordIsNotAuthenticatedAndSendsNoData) {
    for (const ShadowTLSVersion version : {ShadowTLSVersion::v2, ShadowTLSVersion::v3}) {
        const int number = static_cast<int>(version);
        SCOPED_TRACE(number);
        shadowtlstest::ShadowTLSTestServer server(config(number, "the server's"));
        Session session(server.port(), {version, "localhost", "the client's"});
        std::exception_ptr failure = session.openFailure;
        if (!failure && session.connection) {
            // Version 2 learns of it only when its first data meets the handshake server.
            (void)platform::net::test::send(*session.connection, ascii("never to arrive"));
            EXPECT_TRUE(testsupport::eventually([&] { return session.record->storedFailure() != nullptr; }));
            failure = session.record->storedFailure();
        }
        const auto error = errorAs<ShadowTLSError>(failure);
        ASSERT_TRUE(error) << (failure ? describe(failure) : "no failure");
        EXPECT_EQ(*error, ShadowTLSError::notAuthenticated());
        EXPECT_FALSE(server.switched());
        EXPECT_EQ(target.bytes, 0);
    }
}

// The server knows the password but one record of the handshake went by untagged: the cover session
// completes, sends a browser's request and is given up (here early: the server's tagged tickets do not
// decrypt in the cover session).
TEST_F(ShadowTLSSessionTest, AServerThatDoesNotProveEveryRecordIsNotTrusted) {
    shadowtlstest::ShadowTLSTestServer server(config(3, "secret", shadowtlstest::Hostility::untaggedFinished));
    Session session(server.port(), {ShadowTLSVersion::v3, "localhost", "secret"});
    EXPECT_EQ(errorAs<ShadowTLSError>(session.openFailure), ShadowTLSError::notAuthenticated())
        << (session.openFailure ? describe(session.openFailure) : "opened");
    EXPECT_TRUE(testsupport::eventually([&] { return server.clientEncryptedRecords() >= 2; }));
    EXPECT_EQ(server.clientEncryptedRecords(), 2) << "the client's Finished and one cover request";
    EXPECT_TRUE(server.sessionIDVerified());
    EXPECT_FALSE(server.switched());
    EXPECT_EQ(target.bytes, 0);
}

TEST_F(ShadowTLSSessionTest, HandshakeFailuresAreReported) {
    {
        SCOPED_TRACE("a name the certificate is not for");
        shadowtlstest::ShadowTLSTestServer server(config(3, "secret"));
        Session session(server.port(), {ShadowTLSVersion::v3, "elsewhere.test", "secret"});
        const auto error = errorAs<ProxyTransportConnectionError>(session.openFailure);
        ASSERT_TRUE(error) << describe(session.openFailure);
        EXPECT_TRUE(std::holds_alternative<ProxyTransportConnectionError::CertificateRejected>(error->errorCase()));
    }
    {
        SCOPED_TRACE("a record too long for TLS");
        shadowtlstest::ShadowTLSTestServer server(config(3, "secret", shadowtlstest::Hostility::oversizedHello));
        Session session(server.port(), {ShadowTLSVersion::v3, "localhost", "secret"});
        const std::optional<std::string> text = handshakeFailureText(session.openFailure);
        ASSERT_TRUE(text) << (session.openFailure ? describe(session.openFailure) : "opened");
        EXPECT_EQ(*text, TLS13Error::recordOverflow(20000).description());
    }
    {
        SCOPED_TRACE("no password");
        shadowtlstest::ShadowTLSTestServer server(config(3, "secret"));
        Session session(server.port(), {ShadowTLSVersion::v3, "localhost", ""});
        EXPECT_EQ(errorAs<ShadowTLSError>(session.openFailure), ShadowTLSError::passwordMissing());
    }
}

TEST_F(ShadowTLSSessionTest, HostileRecordsAfterTheHandshakeEndTheConnection) {
    const struct {
        shadowtlstest::Hostility hostility;
        ShadowTLSError error;
    } cases[] = {
        {shadowtlstest::Hostility::badDataTag, ShadowTLSError::badRecordMAC()},
        {shadowtlstest::Hostility::hugeRecord, ShadowTLSError::badRecordMAC()},
        {shadowtlstest::Hostility::handshakeAfterData, ShadowTLSError::unexpectedRecord(22)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.description());
        shadowtlstest::ShadowTLSTestServer server(config(3, "secret", c.hostility));
        Session session(server.port(), {ShadowTLSVersion::v3, "localhost", "secret"});
        ASSERT_FALSE(session.openFailure) << describe(session.openFailure);
        EXPECT_EQ(session.echo("bait\n"), "") << "nothing of the refused record is delivered";
        EXPECT_TRUE(testsupport::eventually([&] { return session.record->storedFailure() != nullptr; }));
        EXPECT_EQ(errorAs<ShadowTLSError>(session.record->storedFailure()), c.error);
    }
}

} // namespace
} // namespace muvelo
