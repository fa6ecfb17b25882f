/*
 * Runs the module's AEADs, MACs, key derivation, key agreement and signatures against the
 * Wycheproof JSON vectors. Each test loads one file, or skips if it can't be opened, and passes it
 * to forEachTest, which calls a lambda per vector with its group, its fields and the expected
 * result. The lambda decodes the hex fields, calls the API and compares the outcome with that
 * result. Algorithms with several hashes or curves share a run function, so their tests differ
 * just in file name and parameters.
 */
#include "platform/crypto/AEAD.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Curve25519.h"
#include "platform/crypto/EllipticCurve.h"
#include "platform/crypto/HMAC.h"
#include "platform/crypto/KeyDerivation.h"
#include "platform/crypto/SecKey.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

// Every vector of each Wycheproof file, invalid ones included. "acceptable" vectors may go either
// way; where this stand-in decides them one way on purpose, the test says which.

namespace muvelo::platform::crypto {
namespace {

using nlohmann::json;
using test::hex;
using test::toHex;

// Only a file that can't be opened gives nullopt. Text that isn't valid JSON makes parse throw, so
// a damaged file fails the test instead of skipping it.
std::optional<json> load(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(MUVELO_TESTDATA_DIR) / "wycheproof" / name;
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return json::parse(in);
}

// Declares a const json reference under the given name, backed by an optional in the same scope:
// file refers into fileLoaded. GTEST_SKIP returns from the function it stands in, so the macro
// belongs in void functions. It expands to several statements and can't be the unbraced body of an
// if.
#define LOAD_OR_SKIP(variable, name)                                                 \
    const auto variable##Loaded = load(name);                                        \
    if (!variable##Loaded) GTEST_SKIP() << "Wycheproof vectors not found: " << name; \
    const json& variable = *variable##Loaded

// A missing key throws, so a misspelt field name shows up at once and isn't taken for empty data.
Bytes field(const json& test, const char* key) { return hex(test.at(key).get<std::string>()); }

// Identifies a vector in failure output. The comment may be absent, in which case the label looks
// like "tcId 7 ()".
std::string label(const json& test) {
    return "tcId " + std::to_string(test.at("tcId").get<int>()) + " (" + test.value("comment", "") + ")";
}

bool hasFlag(const json& test, const char* flag) {
    for (const auto& f : test.at("flags"))
        if (f.get<std::string>() == flag) return true;
    return false;
}

// Runs every test of every group and checks that none was missed.
template <class Body>
void forEachTest(const json& file, Body body) {
    // A fatal assertion inside the body returns from the lambda alone, so the vector is still
    // counted and the loop goes on. An exception that escapes the body ends the whole run.
    int count = 0;
    for (const auto& group : file.at("testGroups"))
        for (const auto& test : group.at("tests")) {
            // Adds the label to the failures reported while this vector runs. Without it, a
            // failure would name a source line shared by all vectors.
            SCOPED_TRACE(label(test));
            body(group, test, test.at("result").get<std::string>());
            ++count;
        }
    // Guards against a run that passes because groups were empty or left out.
    EXPECT_EQ(count, file.at("numberOfTests").get<int>());
}

// ---- AEADs: a 12-byte nonce is the only size these AEADs take; other sizes must be refused.

void runAEAD(const json& file, AEADAlgorithm algorithm) {
    forEachTest(file, [&](const json&, const json& test, const std::string& result) {
        const Bytes key = field(test, "key"), nonce = field(test, "iv"), aad = field(test, "aad"), msg = field(test, "msg"),
                    ct = field(test, "ct"), tag = field(test, "tag");
        AEAD cipher(algorithm, key);
        // These vectors must be refused whatever their result field says, so they are handled
        // before it is looked at.
        if (nonce.size() != AEAD::nonceByteCount) {
            // A try block is used where the error case matters, since EXPECT_THROW checks the type
            // alone. Sealing with the same nonce is held to the type only.
            try {
                cipher.open(nonce, ct, tag, aad);
                ADD_FAILURE() << "a " << nonce.size() << "-byte nonce was taken";
            } catch (const CryptoError& e) {
                EXPECT_EQ(e.errorCase(), CryptoError::Case::incorrectParameterSize);
            }
            EXPECT_THROW(cipher.seal(msg, nonce, aad), CryptoError);
            // Leaves the lambda for this vector; the next one follows.
            return;
        }
        // With the nonce given, sealing is deterministic, so ciphertext and tag can be compared
        // with the file. Opening is then tested on the file's values, not on the box just made,
        // which keeps the two directions independent.
        if (result == "valid") {
            const SealedBox box = cipher.seal(msg, nonce, aad);
            EXPECT_EQ(toHex(box.ciphertext), toHex(ct));
            EXPECT_EQ(toHex(box.tag), toHex(tag));
            EXPECT_EQ(cipher.open(nonce, ct, tag, aad), msg);
        } else {
            // Anything not marked "valid" lands here, so an "acceptable" vector with a 12-byte
            // nonce would have to fail too. The failure must be authenticationFailure, because key
            // and nonce sizes were already accepted.
            try {
                cipher.open(nonce, ct, tag, aad);
                ADD_FAILURE() << "an invalid box opened";
            } catch (const CryptoError& e) {
                EXPECT_EQ(e.errorCase(), CryptoError::Case::authenticationFailure);
            }
        }
    });
}

TEST(WycheproofTest, AESGCM) {
    LOAD_OR_SKIP(file, "aes_gcm_test.json");
    runAEAD(file, AEADAlgorithm::aesGCM);
}

TEST(WycheproofTest, ChaCha20Poly1305) {
    LOAD_OR_SKIP(file, "chacha20_poly1305_test.json");
    runAEAD(file, AEADAlgorithm::chaCha20Poly1305);
}

// ---- HMAC, HKDF, PBKDF2

void runHMAC(const char* name, DigestAlgorithm algorithm) {
    LOAD_OR_SKIP(file, name);
    forEachTest(file, [&](const json& group, const json& test, const std::string& result) {
        // tagSize is in bits and can be shorter than the full MAC. For 128 the first 16 bytes are
        // compared.
        const std::size_t tagBytes = group.at("tagSize").get<std::size_t>() / 8;
        const Bytes mac = HMAC::authenticationCode(algorithm, field(test, "key"), field(test, "msg"));
        // Covers both directions at once: a valid tag has to match the computed prefix and an
        // invalid one has to differ from it.
        EXPECT_EQ(toHex(ByteView(mac).first(tagBytes)) == toHex(field(test, "tag")), result == "valid");
    });
}

TEST(WycheproofTest, HMACSHA1) { runHMAC("hmac_sha1_test.json", DigestAlgorithm::sha1); }
TEST(WycheproofTest, HMACSHA256) { runHMAC("hmac_sha256_test.json", DigestAlgorithm::sha256); }
TEST(WycheproofTest, HMACSHA384) { runHMAC("hmac_sha384_test.json", DigestAlgorithm::sha384); }
TEST(WycheproofTest, HMACSHA512) { runHMAC("hmac_sha512_test.json", DigestAlgorithm::sha512); }

void runHKDF(const char* name, DigestAlgorithm algorithm) {
    LOAD_OR_SKIP(file, name);
    forEachTest(file, [&](const json&, const json& test, const std::string& result) {
        // Wrapped in a lambda so that the call happens inside the assertion macro, where
        // EXPECT_THROW can catch what it throws.
        const auto derive = [&] {
            return HKDF::deriveKey(algorithm, field(test, "ikm"), field(test, "salt"), field(test, "info"),
                                   test.at("size").get<std::size_t>());
        };
        if (result == "valid") {
            // Compared as text, which needs toHex to use the same letter case as the file.
            EXPECT_EQ(toHex(derive()), test.at("okm").get<std::string>());
        } else {
            // Invalid vectors must be reported by an exception. HKDF can give at most 255 hash
            // lengths, for example 255 * 20 = 5100 bytes with SHA-1.
            EXPECT_THROW(derive(), CryptoError);
        }
    });
}

TEST(WycheproofTest, HKDFSHA1) { runHKDF("hkdf_sha1_test.json", DigestAlgorithm::sha1); }
TEST(WycheproofTest, HKDFSHA256) { runHKDF("hkdf_sha256_test.json", DigestAlgorithm::sha256); }
TEST(WycheproofTest, HKDFSHA384) { runHKDF("hkdf_sha384_test.json", DigestAlgorithm::sha384); }
TEST(WycheproofTest, HKDFSHA512) { runHKDF("hkdf_sha512_test.json", DigestAlgorithm::sha512); }

void runPBKDF2(const char* name, DigestAlgorithm algorithm) {
    LOAD_OR_SKIP(file, name);
    forEachTest(file, [&](const json&, const json& test, const std::string& result) {
        ASSERT_EQ(result, "valid"); // these files hold valid vectors only
        // The password is hex in the file and is passed on as raw bytes, so it need not be
        // readable text.
        const SecureBytes key = PBKDF2::deriveKey(algorithm, field(test, "password"), field(test, "salt"),
                                                  test.at("iterationCount").get<std::uint32_t>(),
                                                  test.at("dkLen").get<std::size_t>());
        EXPECT_EQ(toHex(key), test.at("dk").get<std::string>());
    });
}

TEST(WycheproofTest, PBKDF2SHA1) { runPBKDF2("pbkdf2_hmacsha1_test.json", DigestAlgorithm::sha1); }
TEST(WycheproofTest, PBKDF2SHA256) { runPBKDF2("pbkdf2_hmacsha256_test.json", DigestAlgorithm::sha256); }
TEST(WycheproofTest, PBKDF2SHA512) { runPBKDF2("pbkdf2_hmacsha512_test.json", DigestAlgorithm::sha512); }

// ---- X25519 and Ed25519

TEST(WycheproofTest, X25519) {
    LOAD_OR_SKIP(file, "x25519_test.json");
    forEachTest(file, [&](const json&, const json& test, const std::string& result) {
        // The branches below have no path for a refused vector, so a file containing one must fail
        // here.
        ASSERT_NE(result, "invalid");
        const auto agreement = X25519::PrivateKey(field(test, "private")).sharedSecret(field(test, "public"));
        if (hasFlag(test, "ZeroSharedSecret")) {
            // Acceptable either way in Wycheproof; here a small-order peer is always told apart.
            EXPECT_EQ(agreement.outcome, X25519::Agreement::Outcome::allZero);
        } else {
            // Fatal, so the secret is compared only when the agreement reports ok.
            ASSERT_EQ(agreement.outcome, X25519::Agreement::Outcome::ok);
            EXPECT_EQ(toHex(agreement.sharedSecret), test.at("shared").get<std::string>());
        }
    });
}

TEST(WycheproofTest, Ed25519) {
    LOAD_OR_SKIP(file, "ed25519_test.json");
    forEachTest(file, [&](const json& group, const json& test, const std::string& result) {
        // The key belongs to the group, while signature and message belong to the test.
        const Ed25519::PublicKey key(hex(group.at("publicKey").at("pk").get<std::string>()));
        // Malformed signatures, including those of a wrong length, must come back as false,
        // because an exception would end the run at that vector.
        EXPECT_EQ(key.isValidSignature(field(test, "sig"), field(test, "msg")), result == "valid");
    });
}

// ---- NIST curves

TEST(WycheproofTest, ECDHP256) {
    LOAD_OR_SKIP(file, "ecdh_secp256r1_test.json");
    forEachTest(file, [&](const json&, const json& test, const std::string& result) {
        // The private key is a big-endian integer of any length; the API takes the field's length.
        Bytes scalar = field(test, "private");
        while (scalar.size() > 32 && scalar.front() == 0) scalar.erase(scalar.begin());
        // Stripping stops at 32 bytes, so a 33-byte value with one leading zero passes, and a
        // longer value without such zeros stops here. This also keeps the subtraction below from
        // wrapping around.
        ASSERT_LE(scalar.size(), 32u);
        // Pads on the left, which leaves a big-endian value unchanged: a 31-byte scalar gets one
        // zero byte in front.
        scalar.insert(scalar.begin(), 32 - scalar.size(), 0);
        // Stays empty when decoding the peer key, building the private key or the agreement itself
        // throws. The checks below need to know just whether a secret came out.
        std::optional<SecureBytes> shared;
        try {
            const auto peer = ECPublicKey::fromDER(Curve::p256, field(test, "public"));
            shared = ECPrivateKey::fromRaw(Curve::p256, scalar).sharedSecret(peer);
        } catch (const CryptoError&) {
        }
        if (result == "invalid") {
            EXPECT_FALSE(shared) << "an invalid public key was used";
        } else if (result == "valid" || shared) {
            ASSERT_TRUE(shared) << "a valid public key was refused";
            EXPECT_EQ(toHex(*shared), test.at("shared").get<std::string>());
        }
    });
}

void runECDSA(const char* name, Curve curve, SecKeyAlgorithm algorithm) {
    LOAD_OR_SKIP(file, name);
    forEachTest(file, [&](const json& group, const json& test, const std::string& result) {
        ASSERT_NE(result, "acceptable");
        const Bytes message = field(test, "msg"), der = field(test, "sig");
        // Built outside the try block, so a problem with the group's key isn't mistaken for a
        // rejected signature.
        const auto key = ECPublicKey::fromX963(curve, hex(group.at("publicKey").at("uncompressed").get<std::string>()));
        // Stays false when fromDER throws, so bad encoding and a failed check both count as an
        // invalid signature.
        bool valid = false;
        try {
            valid = key.isValidSignature(ECDSASignature::fromDER(curve, der), message);
        } catch (const CryptoError& e) {
            // A signature that can be decoded but doesn't match has to give false. An exception is
            // accepted for malformed data alone.
            EXPECT_EQ(e.errorCase(), CryptoError::Case::malformedData);
        }
        EXPECT_EQ(valid, result == "valid");
        // The Security-shaped key takes the DER form directly and must agree.
        const SecKey secKey = SecKey::fromSubjectPublicKeyInfo(hex(group.at("publicKeyDer").get<std::string>()));
        // There is no try block here: verifySignature must answer a badly encoded signature with
        // false, where fromDER may throw.
        EXPECT_EQ(secKey.verifySignature(algorithm, message, der), result == "valid");
    });
}

TEST(WycheproofTest, ECDSAP256) {
    runECDSA("ecdsa_secp256r1_sha256_test.json", Curve::p256, SecKeyAlgorithm::ecdsaSignatureMessageX962SHA256);
}
TEST(WycheproofTest, ECDSAP384) {
    runECDSA("ecdsa_secp384r1_sha384_test.json", Curve::p384, SecKeyAlgorithm::ecdsaSignatureMessageX962SHA384);
}
TEST(WycheproofTest, ECDSAP521) {
    runECDSA("ecdsa_secp521r1_sha512_test.json", Curve::p521, SecKeyAlgorithm::ecdsaSignatureMessageX962SHA512);
}

// ---- RSA PKCS#1 v1.5

void runRSA(const char* name, SecKeyAlgorithm algorithm) {
    LOAD_OR_SKIP(file, name);
    forEachTest(file, [&](const json& group, const json& test, const std::string& result) {
        // The file gives the same key in two encodings, SubjectPublicKeyInfo and bare PKCS#1.
        // Loading both tests the two import routes against each other.
        const SecKey fromSPKI = SecKey::fromSubjectPublicKeyInfo(hex(group.at("publicKeyDer").get<std::string>()));
        const SecKey fromPKCS1 = SecKey::createWithData(hex(group.at("publicKeyAsn").get<std::string>()), SecKeyType::rsa,
                                                        SecKeyClass::publicKey);
        const Bytes message = field(test, "msg"), signature = field(test, "sig");
        const bool valid = fromSPKI.verifySignature(algorithm, message, signature);
        // Holds for "acceptable" vectors too: either answer is allowed, but the import route must
        // not change it.
        EXPECT_EQ(fromPKCS1.verifySignature(algorithm, message, signature), valid);
        if (result != "acceptable") {
            EXPECT_EQ(valid, result == "valid");
        }
    });
}

TEST(WycheproofTest, RSAPKCS1SHA256) {
    runRSA("rsa_signature_2048_sha256_test.json", SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA256);
}
TEST(WycheproofTest, RSAPKCS1SHA512) {
    runRSA("rsa_signature_2048_sha512_test.json", SecKeyAlgorithm::rsaSignatureMessagePKCS1v15SHA512);
}

} // namespace
} // namespace muvelo::platform::crypto
