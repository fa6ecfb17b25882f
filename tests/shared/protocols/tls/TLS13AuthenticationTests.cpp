// Server authentication and the client identity: which certificates and keys are accepted, which
// signature schemes go with which keys, and how a refused chain is worded.

#include "shared/protocols/tls/TLS13Authentication.h"
#include "platform/tls/TLS13Error.h"
#include "tests/shared/protocols/tls/TLSTestSupport.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TestPKI.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using tlstest::errorOf;

const TLSBytes hash(32, 0x33);

TLS13PeerTrustEvaluation refusing(std::optional<TLSPeerRejection> answer) {
    return [answer](platform::tls::Trust&, const TLSClientSettings&, const std::optional<std::vector<TLSBytes>>&) {
        return answer;
    };
}

TEST(TLS13WebPKIAuthenticatorTest, RefusesUnreadableChainsAndWordsEachRejection) {
    const TLSBytes leaf = test::pkiBytes("server.der");
    TLS13WebPKIAuthenticator accepting({"localhost", {}}, std::nullopt, refusing(std::nullopt));
    for (const auto& chain : {std::vector<TLSBytes>{}, std::vector<TLSBytes>{leaf, TLSBytes{0x30, 0x03, 1, 2, 3}}}) {
        EXPECT_EQ(errorOf([&] { accepting.authenticate(chain, 0x0403, TLSBytes{1}, hash); }),
                  TLS13Error::notAuthenticated("a certificate that does not read"));
    }
    const struct {
        std::optional<TLSPeerRejection> rejection;
        const char* text;
    } cases[] = {
        {TLSPeerRejection::certificateMismatch(), "no certificate in the server's chain matches the pinned fingerprint"},
        {TLSPeerRejection::publicKeyMismatch(), "the server certificate's public key does not match the pinned fingerprint"},
        {TLSPeerRejection::untrusted("the certificate has expired"), "the certificate has expired"},
    };
    for (const auto& c : cases) {
        TLS13WebPKIAuthenticator authenticator({"localhost", {}}, std::nullopt, refusing(c.rejection));
        EXPECT_EQ(errorOf([&] { authenticator.authenticate({leaf}, 0x0403, TLSBytes{1}, hash); }),
                  TLS13Error::notAuthenticated(c.text));
        EXPECT_EQ(authenticator.rejection(), c.rejection);
    }
    // Without a trust decision nothing is accepted.
    TLS13WebPKIAuthenticator unwired({"localhost", {}}, std::nullopt, nullptr);
    EXPECT_EQ(errorOf([&] { unwired.authenticate({leaf}, 0x0403, TLSBytes{1}, hash); }).errorCase(),
              TLS13Error::Case::notAuthenticated);
}

struct RSAMaterial {
    explicit RSAMaterial(const transporttest::TempDir& dir) {
        const std::string d = dir.file("");
        ok = transporttest::runShell("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.pem -out "
                                     "rsa.crt -days 2 -subj /CN=rsa-client >/dev/null 2>&1 && openssl rsa -in rsa.pem "
                                     "-traditional -outform DER -out rsa.der >/dev/null 2>&1 && openssl x509 -in rsa.crt "
                                     "-outform DER -out rsa.cer") == 0;
        auto bytes = [&](const std::string& name) {
            const std::string s = transporttest::readFile(dir.file(name));
            return TLSBytes(s.begin(), s.end());
        };
        if (ok) material = {ProxyKeyMaterial::Kind::rsa, bytes("rsa.der"), {bytes("rsa.cer")}};
    }
    bool ok = false;
    ProxyKeyMaterial material;
};

TEST(TLS13ClientIdentityTest, KeysChooseTheirSchemesAndSignWhatTheServerVerifies) {
    transporttest::TempDir dir;
    transporttest::InteropPKI pki(dir);
    RSAMaterial rsa(dir);
    ASSERT_TRUE(pki.ok && rsa.ok);
    const auto ec = TLS13ClientIdentity::make(pki.client);
    const auto rsaIdentity = TLS13ClientIdentity::make(rsa.material);
    ASSERT_TRUE(ec && rsaIdentity);
    const std::vector<uint16_t> serverList = {0x0804, 0x0403};
    EXPECT_EQ(ec->chooseScheme(serverList), 0x0403);
    EXPECT_EQ(rsaIdentity->chooseScheme(serverList), 0x0804);
    EXPECT_FALSE(ec->chooseScheme({0x0503, 0x0807}));

    const TLSBytes content = clientCertificateVerifyContent(hash);
    ASSERT_EQ(content.size(), 64 + 33 + 1 + hash.size());
    const struct {
        const TLS13ClientIdentity& identity;
        const TLSBytes& certificate;
        uint16_t scheme;
        uint16_t otherScheme;  // a scheme the key does not make
    } cases[] = {
        {*ec, pki.client.certificateChain[0], 0x0403, 0x0503},
        {*rsaIdentity, rsa.material.certificateChain[0], 0x0806, 0x0403},
    };
    for (const auto& c : cases) {
        const auto leaf = platform::crypto::Certificate::createWithData(c.certificate);
        ASSERT_TRUE(leaf);
        TLSBytes signature = c.identity.sign(content, c.scheme);
        EXPECT_NO_THROW(TLS13WebPKIAuthenticator::verifySignature(*leaf, c.scheme, signature, content));
        EXPECT_EQ(errorOf([&] { TLS13WebPKIAuthenticator::verifySignature(*leaf, c.otherScheme, signature, content); }),
                  TLS13Error::notAuthenticated(TLS13Error::formatted("signature algorithm", c.otherScheme) +
                                               " for the certificate's key"));
        signature[signature.size() / 2] ^= 1;
        EXPECT_EQ(errorOf([&] { TLS13WebPKIAuthenticator::verifySignature(*leaf, c.scheme, signature, content); }),
                  TLS13Error::notAuthenticated("the CertificateVerify signature does not verify"));
        EXPECT_EQ(errorOf([&] { c.identity.sign(content, c.otherScheme); }),
                  TLS13Error::clientSigningFailed(TLS13Error::formatted("scheme", c.otherScheme) + " is not the key's"));
    }
}

TEST(TLS13ClientIdentityTest, MaterialThatCannotMakeAnIdentity) {
    transporttest::TempDir dir;
    transporttest::InteropPKI pki(dir);
    ASSERT_TRUE(pki.ok);
    ProxyKeyMaterial ed25519 = pki.client;
    ed25519.kind = ProxyKeyMaterial::Kind::ed25519;
    ed25519.privateKey = TLSBytes(32, 1);
    ProxyKeyMaterial p521 = pki.client;
    p521.kind = ProxyKeyMaterial::Kind::p521;
    ProxyKeyMaterial otherLeaf = pki.client;
    otherLeaf.certificateChain = {pki.serverDER};
    ProxyKeyMaterial noChain = pki.client;
    noChain.certificateChain.clear();
    ProxyKeyMaterial unreadable = pki.client;
    unreadable.certificateChain = {TLSBytes{0x30, 0x01, 0x00}};
    for (const auto& material : {ed25519, p521, otherLeaf, noChain, unreadable})
        EXPECT_FALSE(TLS13ClientIdentity::make(material)) << material;
}

} // namespace
} // namespace muvelo
