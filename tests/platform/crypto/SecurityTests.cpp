/*
 * Checks the Security-shaped layer of the crypto module: RSA and EC keys, X.509 certificates and
 * PKCS#12 import. Expected values come from fixture files read from disk, from pinned constants,
 * or from a second route through the module, such as an EC signature made by SecKey and verified
 * by ECPublicKey. Refusals are examined through errorOf, which turns a thrown CryptoError into a
 * value whose case and status can be compared. Certificate parsing is the exception, since it
 * reports bad input by an empty result. The RSA tests share a fixture class, and the others build
 * their own objects.
 */
#include "platform/crypto/Certificate.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/EllipticCurve.h"
#include "platform/crypto/PKCS12.h"
#include "platform/crypto/SecKey.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

namespace muvelo::platform::crypto {
namespace {

using test::ascii;
using test::hex;
using test::readFixture;
using test::toHex;

// Runs the body and hands back a copy of the CryptoError it throws, so the error can be examined
// after the handler has ended. Exceptions of other types pass through and fail the calling test.
CryptoError errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const CryptoError& e) {
        return e;
    }
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned. With this placeholder the caller's own comparisons go on and may add further
    // failures.
    ADD_FAILURE() << "no CryptoError";
    return CryptoError(CryptoError::Case::platformFailure, "none");
}

// ---- SecKey

class RSAKeyTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so privateDER must stay above key,
    // which is built from it. GoogleTest creates a new fixture object for each test, so the files
    // are read again each time.
    const Bytes privateDER = readFixture("rsa-2048.der");
    const Bytes publicDER = readFixture("rsa-2048-public.der");
    const SecKey key = SecKey::createWithData(privateDER, SecKeyType::rsa, SecKeyClass::privateKey);
    const Bytes message = ascii("muvelo key check");
};

TEST_F(RSAKeyTest, ReadsAndWritesPKCS1) {
    EXPECT_EQ(key.type(), SecKeyType::rsa);
    EXPECT_EQ(key.keyClass(), SecKeyClass::privateKey);
    EXPECT_EQ(key.sizeInBits(), 2048u);
    // The block size is the modulus length in bytes: 2048 / 8 = 256.
    EXPECT_EQ(key.blockSize(), 256u);
    // Exporting must give back the input byte for byte, which shows that the external form of an
    // RSA private key is the same PKCS#1 DER that createWithData takes.
    EXPECT_EQ(key.externalRepresentation().copyBytes(), privateDER);
    const SecKey publicKey = key.publicKey();
    EXPECT_EQ(publicKey.keyClass(), SecKeyClass::publicKey);
    EXPECT_EQ(publicKey.externalRepresentation().copyBytes(), publicDER);
    EXPECT_TRUE(publicKey.hasSamePublicKey(SecKey::createWithData(publicDER, SecKeyType::rsa, SecKeyClass::publicKey)));
    // The left side went through SubjectPublicKeyInfo and holds a public key, while the right side
    // is the private key. The comparison therefore has to look at the public half alone and ignore
    // the key class.
    EXPECT_TRUE(SecKey::fromSubjectPublicKeyInfo(publicKey.subjectPublicKeyInfo()).hasSamePublicKey(key));
}

TEST_F(RSAKeyTest, PKCS1v15SignaturesMatchAnotherSigner) {
    // rsa-2048-sha256.sig was made by the command-line tool; PKCS#1 v1.5 is deterministic.
    const Bytes signature = key.createSignature(SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA256, message);
    EXPECT_EQ(signature, readFixture("rsa-2048-sha256.sig"));
    const SecKey publicKey = key.publicKey();
    EXPECT_TRUE(publicKey.verifySignature(SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA256, message, signature));
    // A mismatch of hash or message is an ordinary false from verifySignature, not an exception.
    // An exception here would end the test.
    EXPECT_FALSE(publicKey.verifySignature(SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA512, message, signature));
    EXPECT_FALSE(publicKey.verifySignature(SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA256, ascii("other"), signature));
    const Bytes sha512 = key.createSignature(SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA512, message);
    EXPECT_TRUE(publicKey.verifySignature(SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA512, message, sha512));
}

TEST_F(RSAKeyTest, PSSSignaturesVerifyOnlyUnderTheirHash) {
    const SecKeyAlgorithm pss[] = {SecKeyAlgorithm::rsaSignatureMessagePSSSHA256, SecKeyAlgorithm::rsaSignatureMessagePSSSHA384,
                                   SecKeyAlgorithm::rsaSignatureMessagePSSSHA512};
    for (std::size_t i = 0; i < 3; ++i) {
        const Bytes first = key.createSignature(pss[i], message);
        const Bytes second = key.createSignature(pss[i], message);
        EXPECT_NE(first, second); // salted
        // Verification is called on the private key itself, which must work as well as on its
        // public half. For i = 1, the SHA-384 signature must be refused at j = 0, accepted at j =
        // 1 and refused at j = 2.
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(key.verifySignature(pss[j], message, first), i == j);
        EXPECT_FALSE(key.verifySignature(SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA256, message, first));
    }
}

TEST_F(RSAKeyTest, RefusalsCarryAStatus) {
    using C = CryptoError::Case;
    const CryptoError publicSigns = errorOf([&] {
        key.publicKey().createSignature(SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA256, message);
    });
    // This case pins the exact status, while the algorithm mismatch below pins the error case and
    // asks just for a negative status.
    EXPECT_EQ(publicSigns.status(), -1);
    const CryptoError wrongAlgorithm = errorOf([&] {
        key.createSignature(SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256, message);
    });
    EXPECT_EQ(wrongAlgorithm.errorCase(), C::invalidParameter);
    EXPECT_LT(wrongAlgorithm.status(), 0);
    EXPECT_NE(std::string(wrongAlgorithm.what()).find("Security error"), std::string::npos);
    // The same mismatch of key type and algorithm that makes createSignature throw makes
    // verifySignature return false.
    EXPECT_FALSE(key.verifySignature(SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256, message, Bytes(64, 1)));

    // One byte too many and one byte too few must both be refused, so the parser has to consume
    // exactly the whole input. Ignoring the extra byte would let two different inputs give the
    // same key.
    Bytes trailing = privateDER;
    trailing.push_back(0);
    Bytes truncated(privateDER.begin(), privateDER.end() - 1);
    for (const Bytes& bad : {trailing, truncated, hex("3003020100"), Bytes{}}) {
        const CryptoError e = errorOf([&] { SecKey::createWithData(bad, SecKeyType::rsa, SecKeyClass::privateKey); });
        EXPECT_EQ(e.errorCase(), C::malformedKey);
        EXPECT_LT(e.status(), 0);
    }
    // These bytes are a well-formed RSA key of the other class. The requested class decides how
    // the data is read, and there is no fallback to a public key.
    EXPECT_EQ(errorOf([&] { SecKey::createWithData(publicDER, SecKeyType::rsa, SecKeyClass::privateKey); }).errorCase(),
              C::malformedKey);
}

TEST(ECSecKeyTest, X963FormChoosesTheCurveByLength) {
    // Each curve is paired with the hash of matching strength. The same algorithm value is used
    // for signing and for verifying, so a new row needs both fields.
    const struct {
        Curve curve;
        SecKeyAlgorithm algorithm;
    } cases[] = {{Curve::p256, SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256},
                 {Curve::p384, SecKeyAlgorithm::ecdsaSignatureMessageX962SHA384},
                 {Curve::p521, SecKeyAlgorithm::ecdsaSignatureMessageX962SHA512}};
    for (const auto& c : cases) {
        const auto ecKey = ECPrivateKey::generate(c.curve);
        const SecKey key = SecKey::createWithData(ecKey.x963Representation(), SecKeyType::ecPrimeRandom, SecKeyClass::privateKey);
        EXPECT_EQ(key.type(), SecKeyType::ecPrimeRandom);
        // P-521 needs its own branch because its field elements are padded to whole bytes: 66
        // bytes * 8 would give 528, not 521. For the other two the product is exact, 32 * 8 = 256
        // and 48 * 8 = 384.
        EXPECT_EQ(key.sizeInBits(), c.curve == Curve::p521 ? 521u : fieldByteCount(c.curve) * 8);
        EXPECT_EQ(key.externalRepresentation(), ecKey.x963Representation());
        EXPECT_EQ(key.publicKey().externalRepresentation().copyBytes(), ecKey.publicKey().x963Representation());
        // The X9.62 DER signature reads back through the CryptoKit-shaped key.
        const Bytes signature = key.createSignature(c.algorithm, ascii("m"));
        EXPECT_TRUE(ecKey.publicKey().isValidSignature(ECDSASignature::fromDER(c.curve, signature), ascii("m")));
        EXPECT_TRUE(key.publicKey().verifySignature(c.algorithm, ascii("m"), signature));
    }
    // 97 bytes are a P-384 public key or a P-256 private key: the class decides.
    const auto p256 = ECPrivateKey::generate(Curve::p256);
    // An X9.63 public key is 1 + 2n bytes and a private key 1 + 3n, where n is the field length.
    // Hence P-256 private is 1 + 3 * 32 = 97 and P-384 public is 1 + 2 * 48 = 97.
    EXPECT_EQ(SecKey::createWithData(p256.x963Representation(), SecKeyType::ecPrimeRandom, SecKeyClass::privateKey).sizeInBits(), 256u);
    const auto p384 = ECPrivateKey::generate(Curve::p384);
    EXPECT_EQ(SecKey::createWithData(p384.publicKey().x963Representation(), SecKeyType::ecPrimeRandom, SecKeyClass::publicKey).sizeInBits(),
              384u);
    // Private forms are 97, 145 or 199 bytes long, so 100 fits no curve. The error is
    // incorrectKeySize, unlike the malformedKey that RSA data of a wrong length gives.
    EXPECT_EQ(errorOf([] { SecKey::createWithData(Bytes(100, 4), SecKeyType::ecPrimeRandom, SecKeyClass::privateKey); }).errorCase(),
              CryptoError::Case::incorrectKeySize);
    // An Ed25519 SubjectPublicKeyInfo has no Security form.
    EXPECT_EQ(errorOf([] { SecKey::fromSubjectPublicKeyInfo(hex("302a300506032b6570032100" + std::string(64, '1'))); }).errorCase(),
              CryptoError::Case::malformedKey);
}

// ---- Certificate

TEST(CertificateTest, ReadsNamesKeysAndFingerprint) {
    const auto leaf = Certificate::createWithData(readFixture("ec-leaf.der"));
    // The result is empty when parsing fails, so a fatal assertion must come before the first
    // dereference.
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->data(), readFixture("ec-leaf.der"));
    EXPECT_EQ(leaf->commonName(), "leaf.muvelo.test");
    EXPECT_EQ(leaf->subjectSummary(), "leaf.muvelo.test");
    // The fingerprint is tied to the exact bytes of ec-leaf.der. Replacing that fixture means
    // replacing this constant too.
    EXPECT_EQ(toHex(leaf->sha256Fingerprint()), "87ab00ffa9b49493e42931acb9ea802c22395d7eb2db8d6e4dcba476f7cb2374");
    const auto leafKey = leaf->publicKey();
    ASSERT_TRUE(leafKey);
    EXPECT_EQ(leafKey->type(), SecKeyType::ecPrimeRandom);
    EXPECT_EQ(leafKey->sizeInBits(), 256u);

    const auto rsa = Certificate::createWithData(readFixture("rsa-no-cn.der"));
    ASSERT_TRUE(rsa);
    // A subject without a common name gives nullopt here, while subjectSummary still finds
    // something to show.
    EXPECT_EQ(rsa->commonName(), std::nullopt);
    EXPECT_EQ(rsa->subjectSummary(), "Muvelo Test Org");
    ASSERT_TRUE(rsa->publicKey());
    EXPECT_TRUE(rsa->publicKey()->hasSamePublicKey(
        SecKey::createWithData(readFixture("rsa-2048-public.der"), SecKeyType::rsa, SecKeyClass::publicKey)));

    const auto ed = Certificate::createWithData(readFixture("ed25519.der"));
    ASSERT_TRUE(ed);
    EXPECT_EQ(ed->commonName(), "ed25519.muvelo.test");
    // An Ed25519 certificate parses and its names can be read, but it has no SecKey. Callers must
    // therefore test publicKey() even on a certificate that loaded.
    EXPECT_FALSE(ed->publicKey());
}

TEST(CertificateTest, AnythingButOneWholeCertificateIsNone) {
    const Bytes der = readFixture("ec-leaf.der");
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes corrupted = der;
    // The second byte of a DER element starts its length field. Flipping its low seven bits makes
    // the declared length disagree with the data, for example 0x82 would become 0xfd.
    corrupted[1] ^= 0x7f;
    for (const Bytes& bad : {Bytes{}, Bytes(der.begin(), der.end() - 1), trailing, corrupted, ascii("-----BEGIN CERTIFICATE-----")})
        EXPECT_FALSE(Certificate::createWithData(bad));
}

// ---- PKCS#12

TEST(PKCS12Test, ImportsIdentityWithItsChain) {
    const PKCS12Identity identity = importPKCS12(readFixture("ec-identity.p12"), "muvelo-test");
    EXPECT_EQ(identity.certificate.commonName(), "leaf.muvelo.test");
    ASSERT_TRUE(identity.privateKey);
    EXPECT_EQ(identity.privateKey->keyClass(), SecKeyClass::privateKey);
    // The size of a P-256 private key in X9.63 form, 1 + 3 * 32.
    EXPECT_EQ(identity.privateKey->externalRepresentation().size(), 97u);
    EXPECT_TRUE(identity.certificate.matchesKey(*identity.privateKey));
    // The chain includes the identity's own certificate at index 0, followed by its issuer. Code
    // that wants just the issuers has to skip the first entry.
    ASSERT_EQ(identity.certificateChain.size(), 2u);
    EXPECT_EQ(identity.certificateChain[0].data(), readFixture("ec-leaf.der"));
    EXPECT_EQ(identity.certificateChain[1].data(), readFixture("ec-ca.der"));
    // The private key belongs to the leaf alone, so matchesKey must tell the two chain entries
    // apart.
    EXPECT_FALSE(identity.certificateChain[1].matchesKey(*identity.privateKey));
    // The imported key signs in place of the file's owner.
    const Bytes signature = identity.privateKey->createSignature(SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256, ascii("hello"));
    EXPECT_TRUE(identity.certificate.publicKey()->verifySignature(SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256, ascii("hello"), signature));
}

TEST(PKCS12Test, ReadsLegacyAlgorithmsAndEmptyPasswords) {
    const PKCS12Identity legacy = importPKCS12(readFixture("rsa-identity-legacy.p12"), "legacy-pass");
    ASSERT_TRUE(legacy.privateKey);
    EXPECT_EQ(legacy.privateKey->externalRepresentation().copyBytes(), readFixture("rsa-2048.der"));
    EXPECT_EQ(legacy.certificate.subjectSummary(), "Muvelo Test Org");
    // With no CA certificate in the chain, the identity's own certificate still counts as one
    // entry.
    EXPECT_EQ(legacy.certificateChain.size(), 1u);

    const PKCS12Identity open = importPKCS12(readFixture("ec-identity-empty-password.p12"), "");
    EXPECT_EQ(open.certificate.commonName(), "leaf.muvelo.test");

    // Reading the old file did not make the legacy ciphers available to the rest of the process.
    EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
    EXPECT_EQ(rc2, nullptr);
    // Freeing null does nothing. The call matters when the fetch succeeds and the expectation
    // fails, because the reference would otherwise leak.
    EVP_CIPHER_free(rc2);
}

TEST(PKCS12Test, WrongPasswordIsToldApartFromABrokenFile) {
    // The rows cover a password differing in one letter's case, an empty password for a protected
    // file, a wrong one for the legacy file, and a non-empty one for the file whose password is
    // empty.
    const struct {
        const char* file;
        const char* password;
    } wrong[] = {{"ec-identity.p12", "muvelo-tesT"}, {"ec-identity.p12", ""}, {"rsa-identity-legacy.p12", "x"},
                 {"ec-identity-empty-password.p12", "x"}};
    for (const auto& w : wrong) {
        const CryptoError e = errorOf([&] { importPKCS12(readFixture(w.file), w.password); });
        EXPECT_EQ(e.errorCase(), CryptoError::Case::wrongPassword) << w.file;
        EXPECT_EQ(e.status(), CryptoError::authFailedStatus);
    }
    const Bytes file = readFixture("ec-identity.p12");
    // The password is the right one for ec-identity.p12, so these failures can't be blamed on it.
    // The last input is valid DER but a certificate instead of a PKCS#12 container.
    for (const Bytes& bad : {Bytes{}, Bytes(file.begin(), file.begin() + 100), readFixture("ec-leaf.der")})
        EXPECT_EQ(errorOf([&] { importPKCS12(bad, "muvelo-test"); }).errorCase(), CryptoError::Case::malformedData);
    // The explicit length keeps the zero byte inside the view: 6 + 1 + 4 = 11. Built from the
    // literal alone, the view would end after "muvelo". Such a password is refused as a parameter,
    // not reported as wrong.
    EXPECT_EQ(errorOf([&] { importPKCS12(file, std::string_view("muvelo\0test", 11)); }).errorCase(),
              CryptoError::Case::invalidParameter);
}

} // namespace
} // namespace muvelo::platform::crypto
