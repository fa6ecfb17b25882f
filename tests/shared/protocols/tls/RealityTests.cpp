// REALITY on the own TLS 1.3 client: the authentication key and the sealed session id against vectors
// worked independently of this code, the hello the client sends, the settings refused before any byte,
// the server certificate check, and how TLS failures are restated.

#include "platform/crypto/AEAD.h"
#include "platform/crypto/CryptoError.h"
#include "shared/protocols/tls/RealityCertificate.h"
#include "shared/protocols/tls/RealityError.h"
#include "shared/protocols/tls/RealityLayerSettings.h"
#include "shared/protocols/tls/TLS13Client.h"
#include "tests/support/RealityCertificates.h"
#include "tests/support/RealityTestServer.h"
#include "tests/shared/protocols/tls/TLSTestSupport.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace muvelo {
namespace {

namespace crypto = platform::crypto;
using crypto::ByteView;
using testsupport::hex;

Bytes counting(uint8_t from, std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(from + i);
    return out;
}

// X25519 private keys 01..20 (client) and 40..5f (server), random a0..bf; the key agreement, HKDF and
// AES-GCM results were computed with another implementation.
const Bytes vectorServerPublicKey = hex("79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a");
const Bytes vectorAuthKey = hex("9a8772d2d41e16f1b1887a0538992a2ebc54492c2cdd4acfdb04591373ad8c33");

TEST(RealityLayerSettings, AuthKeyAndSealedSessionIDMatchWorkedVectors) {
    const crypto::X25519::PrivateKey clientKey(counting(0x01, 32));
    const Bytes random = counting(0xA0, 32);
    EXPECT_EQ(testsupport::toHex(RealityLayerSettings::deriveAuthKey(clientKey, vectorServerPublicKey, random).view()),
              testsupport::toHex(vectorAuthKey));

    // A 3-byte short id at 2^32 + 5.75 seconds: the time field keeps the low 32 bits of whole seconds.
    const Bytes shortID = {0xAB, 0xCD, 0xEF};
    const Bytes zeroedHello = hex("01000024 101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f 00000000");
    const Date now = Date::fromTimeIntervalSince1970(4294967296.0 + 5.75);
    const Bytes sealed = RealityLayerSettings::sealSessionID(vectorAuthKey, shortID, now, random, zeroedHello);
    EXPECT_EQ(testsupport::toHex(sealed), "4189f2c7d386c87a44b78e32f2b4f5824d0b2fd19a5a0f4fcf0eac09903587e2");

    crypto::AESGCM aead(vectorAuthKey);
    const Bytes plaintext = aead.open(ByteView(random).subspan(20), ByteView(sealed).first(16),
                                      ByteView(sealed).subspan(16), zeroedHello);
    EXPECT_EQ(testsupport::toHex(plaintext), "1a0a0a0000000005abcdef0000000000");
}

struct ServerSide {
    crypto::X25519::PrivateKey key{counting(0x40, 32)};
};

std::shared_ptr<RealityLayerSettings> settingsFor(const ServerSide& server, Bytes shortID, double unixTime) {
    auto settings = std::make_shared<RealityLayerSettings>();
    settings->options.serverName = "www.example.com";
    settings->options.publicKey = server.key.publicKey();
    settings->options.shortID = std::move(shortID);
    settings->options.postQuantum = false;
    settings->host = "203.0.113.7";
    settings->environment = ProxyCodecEnvironment::system();
    settings->environment.now = [unixTime] { return Date::fromTimeIntervalSince1970(unixTime); };
    return settings;
}

// What the tests' REALITY server reads from the session id of the hello the client sends.
Bytes openedSessionID(const ServerSide& server, TLS13ClientHello& hello) {
    const auto opened = realitytest::openSessionID(server.key, hello.message, hello.x25519Key.publicKey());
    EXPECT_TRUE(opened) << "the session id does not open";
    return opened ? opened->plaintext : Bytes{};
}

TEST(RealityLayerSettings, TheClientTakesThePreparedHelloOnceAndSealsTheTimeOfItsMaking) {
    ServerSide server;
    auto settings = settingsFor(server, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 1700000000.0);
    double clock = 1600000000.0;
    settings->environment.now = [&clock] { return Date::fromTimeIntervalSince1970(clock); };
    settings->preparedHello = settings->prepareHello();
    const auto preparedRandom = settings->preparedHello->hello.random;
    clock = static_cast<double>(0x5566778899ULL);  // the client is made later than the hello was prepared

    auto first = settings->makeClient();
    EXPECT_FALSE(settings->preparedHello.has_value());
    EXPECT_EQ(first->hello().random, preparedRandom);
    EXPECT_EQ(testsupport::toHex(openedSessionID(server, first->hello())), "1a0a0a00667788990102030405060708");
    // The record the client starts with carries exactly that message.
    const Bytes record = first->start();
    EXPECT_EQ(Bytes(record.begin() + 5, record.end()), first->hello().message);

    auto second = settings->makeClient();
    EXPECT_NE(second->hello().random, preparedRandom);
    EXPECT_NE(second->hello().x25519Key.publicKey(), first->hello().x25519Key.publicKey());
    EXPECT_EQ(testsupport::toHex(openedSessionID(server, second->hello())), "1a0a0a00667788990102030405060708");
}

TEST(RealityLayerSettings, ServerNameFallsBackToTheHostAndLeavesOutAddressLiterals) {
    struct Case {
        std::string serverName, host;
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {" \twww.example.com ", "203.0.113.7", "www.example.com"},
        {"   ", "proxy.example.net", "proxy.example.net"},
        {"", "proxy.example.net", "proxy.example.net"},
        {"[2001:db8::1]", "proxy.example.net", std::nullopt},
        {"192.0.2.1", "proxy.example.net", std::nullopt},
        {"", "2001:db8::2", std::nullopt},
    };
    for (const Case& c : cases) {
        RealityLayerSettings settings;
        settings.options.serverName = c.serverName;
        settings.host = c.host;
        EXPECT_EQ(settings.serverNameToSend(), c.sent) << "'" << c.serverName << "' '" << c.host << "'";
    }
}

TEST(RealityLayerSettings, RefusesUnusableSettingsBeforeAnyByte) {
    ServerSide server;
    struct Case {
        std::string name;
        std::function<void(RealityLayerSettings&)> change;
        RealityError expected;
    };
    const Case cases[] = {
        {"no key yet", [](auto& s) { s.options.publicKey.clear(); }, RealityError::invalidPublicKey()},
        {"31-byte key", [](auto& s) { s.options.publicKey.resize(31); }, RealityError::invalidPublicKey()},
        {"small-order key", [](auto& s) { s.options.publicKey = Bytes(32, 0); }, RealityError::invalidPublicKey()},
        {"9-byte short id", [](auto& s) { s.options.shortID = Bytes(9, 1); }, RealityError::invalidShortID()},
        {"no ML-KEM key",
         [](auto& s) {
             s.options.postQuantum = true;
             s.makeKEMKey = []() -> crypto::MLKEM768::PrivateKey { throw std::runtime_error("no entropy"); };
         },
         RealityError::keyUnavailable("no entropy")},
    };
    for (const Case& c : cases) {
        auto settings = settingsFor(server, {}, 1700000000.0);
        c.change(*settings);
        try {
            settings->makeClient();
            ADD_FAILURE() << c.name << ": made a client";
        } catch (const RealityError& error) {
            EXPECT_EQ(error, c.expected) << c.name << ": " << error.what();
        }
    }
}

TEST(RealityLayerSettings, PostQuantumOffersTheHybridShareAndTheKeyComesFromTheClassicOne) {
    tlstest::StandInMLKEMScope standIn;
    ServerSide server;
    auto settings = settingsFor(server, {}, 1700000000.0);
    settings->options.postQuantum = true;
    auto client = settings->makeClient();
    ASSERT_TRUE(client->hello().kemKey.has_value());
    EXPECT_EQ(testsupport::toHex(openedSessionID(server, client->hello())).substr(0, 8), "1a0a0a00");
}

// The CertificateVerify a server with `signingKey` sends over `transcriptHash`.
Bytes verifySignature(const crypto::Ed25519::PrivateKey& signingKey, const Bytes& transcriptHash) {
    return signingKey.signature(serverCertificateVerifyContent(transcriptHash));
}

TEST(RealityCertificate, AcceptsOnlyTheCertificateMadeWithThisConnectionsKey) {
    using namespace realitytest;
    const crypto::Ed25519::PrivateKey serverKey(counting(0x70, 32));
    const Bytes publicKey = serverKey.publicKey().rawRepresentation();
    const Bytes transcriptHash = counting(0x90, 32);
    const Bytes goodSignature = verifySignature(serverKey, transcriptHash);
    const Bytes good = signedCertificate(vectorAuthKey, publicKey);
    Bytes longerTag = tlv(0xA3, tlv(0x30, {}));

    struct Case {
        std::string name;
        std::vector<Bytes> chain;
        uint16_t scheme;
        Bytes signature;
        std::string refusal;  // empty: accepted
    };
    const std::string notReality = "a certificate that is not REALITY's Ed25519 one";
    const Case cases[] = {
        {"REALITY's certificate", {good}, 0x0807, goodSignature, ""},
        {"without explicit version", {signedCertificate(vectorAuthKey, publicKey, {.explicitVersion = false})}, 0x0807,
         goodSignature, ""},
        {"extensions after the key", {signedCertificate(vectorAuthKey, publicKey, {.afterKeyInfo = longerTag})}, 0x0807,
         goodSignature, ""},
        {"an ordinary chain", {good, good}, 0x0807, goodSignature, "a chain of 2 certificates"},
        {"no certificate", {}, 0x0807, goodSignature, "a chain of 0 certificates"},
        {"an ECDSA key", {signedCertificate(vectorAuthKey, publicKey, {.keyAlgorithm = ecPublicKeyOID})}, 0x0807,
         goodSignature, notReality},
        {"parameters after the OID",
         {signedCertificate(vectorAuthKey, publicKey, {.keyAlgorithm = joined({ed25519OID, {0x05, 0x00}})})}, 0x0807,
         goodSignature, notReality},
        {"unused key bits", {signedCertificate(vectorAuthKey, publicKey, {.keyUnusedBits = 1})}, 0x0807, goodSignature,
         notReality},
        {"unused signature bits", {signedCertificate(vectorAuthKey, publicKey, {.signatureUnusedBits = 3})}, 0x0807,
         goodSignature, notReality},
        {"a field after the signature", {signedCertificate(vectorAuthKey, publicKey, {.afterSignature = {0x05, 0x00}})},
         0x0807, goodSignature, notReality},
        {"bytes after the certificate", {joined({good, {0x00}})}, 0x0807, goodSignature, notReality},
        {"a cut certificate", {Bytes(good.begin(), good.end() - 1)}, 0x0807, goodSignature, notReality},
        {"a 31-byte key", {signedCertificate(vectorAuthKey, ByteView(publicKey).first(31))}, 0x0807, goodSignature,
         notReality},
        {"another connection's key", {signedCertificate(counting(0, 32), publicKey)}, 0x0807, goodSignature,
         "a certificate not signed with this connection's key"},
        {"verified by ECDSA", {good}, 0x0403, goodSignature, "CertificateVerify by algorithm 0x0403"},
        {"a forged CertificateVerify", {good}, 0x0807, verifySignature(serverKey, counting(0x91, 32)),
         "a CertificateVerify that does not verify"},
    };
    for (const Case& c : cases) {
        RealityCertificate authenticator{crypto::SecureBytes(ByteView(vectorAuthKey))};
        try {
            authenticator.authenticate(c.chain, c.scheme, c.signature, transcriptHash);
            EXPECT_EQ(c.refusal, "") << c.name << ": accepted";
        } catch (const TLS13Error& error) {
            EXPECT_EQ(error, TLS13Error::notAuthenticated(c.refusal)) << c.name << ": " << error.what();
        }
    }
}

TEST(RealityError, TLSFailuresAreRestatedInREALITYsWords) {
    const std::pair<TLS13Error, RealityError> cases[] = {
        {TLS13Error::malformed("ServerHello"), RealityError::decodeError("ServerHello")},
        {TLS13Error::unexpectedMessage("Finished"), RealityError::unexpectedMessage("Finished")},
        {TLS13Error::illegalParameter("group 0x0017"), RealityError::serverChoseUnoffered("group 0x0017")},
        {TLS13Error::unsupportedExtension(0x002a), RealityError::serverChoseUnoffered("extension 0x002a")},
        {TLS13Error::olderVersion(true), RealityError::downgradeDetected()},
        {TLS13Error::olderVersion(false), RealityError::serverChoseUnoffered("TLS 1.2 or older")},
        {TLS13Error::recordOverflow(20000), RealityError::recordOverflow(20000)},
        {TLS13Error::handshakeMessageTooLong(70000), RealityError::recordOverflow(70000)},
        {TLS13Error::notAuthenticated("a chain of 2 certificates"),
         RealityError::notAuthenticated("a chain of 2 certificates")},
        {TLS13Error::alertReceived(40), RealityError::alert(40)},
        {TLS13Error::missingExtension("ServerHello"),
         RealityError::decodeError("ServerHello without an extension it must carry")},
        {TLS13Error::clientSigningFailed("no key"),
         RealityError::unexpectedMessage("a client certificate's signature: no key")},
        {TLS13Error::helloRetryRequest(), RealityError::helloRetryRequested()},
        {TLS13Error::badRecordMAC(), RealityError::badRecordMAC()},
        {TLS13Error::finishedMismatch(), RealityError::finishedMismatch()},
        {TLS13Error::badCompressedCertificate(), RealityError::decodeError("a compressed certificate")},
        {TLS13Error::invalidServerName(), RealityError::invalidServerName()},
        {TLS13Error::notWritable(), RealityError::unexpectedMessage("data written after the connection closed")},
    };
    for (const auto& [tls, reality] : cases)
        EXPECT_EQ(RealityError::fromTLSError(tls), reality) << tls.what() << " gave " << RealityError::fromTLSError(tls).what();

    EXPECT_STREQ(RealityError::notAuthenticated("a chain of 2 certificates").what(),
                 "REALITY: the REALITY server did not authenticate this client (a chain of 2 certificates)");
    EXPECT_STREQ(RealityError::serverChoseUnoffered("TLS 1.2 or older").what(),
                 "REALITY: the server chose TLS 1.2 or older, not offered");
    EXPECT_STREQ(RealityError::recordOverflow(20000).what(), "REALITY: a TLS record or message of 20000 bytes");
    EXPECT_STREQ(RealityError::alert(40).what(), "REALITY: the server sent TLS alert 40");
    EXPECT_STREQ(RealityError::transportUnsupported("ws").what(), "REALITY: REALITY runs over plain TCP, not ws");
}

TEST(RealityError, LayerErrorsKeepREALITYsAndNameOthersByWhenTheyCame) {
    auto recorded = [](std::exception_ptr error, bool afterStart) -> RealityError {
        try {
            std::rethrow_exception(RealityError::layerError(std::move(error), afterStart));
        } catch (const RealityError& reality) {
            return reality;
        } catch (...) {
            ADD_FAILURE() << "not a REALITY error";
            return RealityError::badRecordMAC();
        }
    };
    const std::exception_ptr shortID = std::make_exception_ptr(RealityError::invalidShortID());
    EXPECT_EQ(recorded(shortID, false), RealityError::invalidShortID());
    EXPECT_EQ(recorded(std::make_exception_ptr(TLS13Error::badRecordMAC()), true), RealityError::badRecordMAC());
    const auto other = std::make_exception_ptr(std::runtime_error("refused"));
    EXPECT_EQ(recorded(other, false), RealityError::keyUnavailable("refused"));
    EXPECT_EQ(recorded(other, true), RealityError::unexpectedMessage("refused"));
}

} // namespace
} // namespace muvelo
