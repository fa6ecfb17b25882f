/*
 * Exercises key agreement, signatures and key encodings for X25519, Ed25519 and the NIST curves
 * P-256, P-384 and P-521. Published vectors fix the exact bytes, while freshly generated keys
 * check properties that must hold for every key, such as round trips and both sides reaching the
 * same secret. Other tests damage one valid encoding at a time and check how it is refused.
 * Refusal takes three forms: a thrown CryptoError for keys and encodings, an outcome value for
 * X25519 peer keys, and false for signatures that do not verify.
 */
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Curve25519.h"
#include "platform/crypto/EllipticCurve.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace muvelo::platform::crypto {
namespace {

using test::ascii;
using test::caseOf;
using test::hex;
using test::toHex;

// ---- X25519

TEST(X25519Test, RFC7748) {
    // Section 6.1: both sides of one exchange.
    const X25519::PrivateKey alice(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    const X25519::PrivateKey bob(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    EXPECT_EQ(toHex(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const auto ab = alice.sharedSecret(bob.publicKey());
    const auto ba = bob.sharedSecret(alice.publicKey());
    // Stops the test on failure, because the secret is compared next and is of no use without an
    // ok outcome.
    ASSERT_EQ(ab.outcome, X25519::Agreement::Outcome::ok);
    EXPECT_EQ(toHex(ab.sharedSecret), "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47");
    // The outcome of ba is not checked separately; a failed agreement there would not match the
    // secret already compared with the published one.
    EXPECT_EQ(ab.sharedSecret, ba.sharedSecret);
    // Section 5.2: scalars and u-coordinates with high bits set.
    const struct {
        std::string scalar, u, result;
    } vectors[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    // X25519 adjusts its inputs before multiplying. In the first scalar the lowest byte a5 becomes
    // a0 and the highest c4 becomes 44. In the second u-coordinate the top bit of the last byte is
    // ignored, so 93 counts as 13. Refusing such inputs or using them unmasked would miss these
    // results.
    for (const auto& v : vectors)
        EXPECT_EQ(toHex(X25519::PrivateKey(hex(v.scalar)).sharedSecret(hex(v.u)).sharedSecret), v.result);
}

TEST(X25519Test, SmallOrderPointsGiveAllZeroAndBadLengthsInvalidKey) {
    // A random key will do: an adjusted scalar is a multiple of 8, which sends each of the points
    // below to zero whatever the key.
    const auto key = X25519::PrivateKey::generate();
    // Little-endian u-coordinates. The first two are 0 and 1, the third is a point of order 8, and
    // the last is p - 1 for p = 2^255 - 19.
    for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                              "0100000000000000000000000000000000000000000000000000000000000000",
                              "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                              "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        const auto agreement = key.sharedSecret(hex(point));
        EXPECT_EQ(agreement.outcome, X25519::Agreement::Outcome::allZero) << point;
        // The secret is left empty, so a caller that overlooks the outcome does not get 32 zero
        // bytes to use as a key.
        EXPECT_TRUE(agreement.sharedSecret.empty());
    }
    // A peer key comes from the other side, and its wrong length is reported through the outcome,
    // without an exception. Both neighbours of 32 are tried as well as empty input.
    for (std::size_t size : {0u, 31u, 33u})
        EXPECT_EQ(key.sharedSecret(Bytes(size, 9)).outcome, X25519::Agreement::Outcome::invalidKey) << size;
    // A private key of the wrong length throws from the constructor, unlike the peer key above.
    EXPECT_EQ(caseOf([] { X25519::PrivateKey(Bytes(31)); }), CryptoError::Case::incorrectKeySize);
}

TEST(X25519Test, RawRepresentationRoundTrips) {
    const auto key = X25519::PrivateKey::generate();
    const X25519::PrivateKey again(key.rawRepresentation());
    // Compares the derived public keys, which depend on the scalar actually used for the
    // multiplication.
    EXPECT_EQ(again.publicKey(), key.publicKey());
}

// ---- Ed25519

TEST(Ed25519Test, RFC8032) {
    const struct {
        // Everything is hex, the message included: "72" is a single byte and the empty string an
        // empty message. A signature has 64 bytes, R followed by S.
        std::string secret, publicKey, message, signature;
    } vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        const Ed25519::PrivateKey key(hex(v.secret));
        EXPECT_EQ(toHex(key.publicKey().rawRepresentation()), v.publicKey);
        // Ed25519 derives its nonce from the key and the message, so signing is deterministic and
        // the exact bytes can be compared.
        EXPECT_EQ(toHex(key.signature(hex(v.message))), v.signature);
        EXPECT_EQ(toHex(key.rawRepresentation()), v.secret);
        // Built from the published bytes and not taken from the private key, so verification is
        // tested on its own.
        const Ed25519::PublicKey publicKey(hex(v.publicKey));
        EXPECT_TRUE(publicKey.isValidSignature(hex(v.signature), hex(v.message)));
        Bytes bad = hex(v.signature);
        // Byte 10 lies in R, the first half of the signature. One changed bit must be enough to
        // make verification fail.
        bad[10] ^= 4;
        EXPECT_FALSE(publicKey.isValidSignature(bad, hex(v.message)));
        // Starts again from the good signature, so that the length is the one thing wrong with it.
        bad = hex(v.signature);
        bad.pop_back();
        EXPECT_FALSE(publicKey.isValidSignature(bad, hex(v.message)));
        bad = hex(v.signature);
        // The first 64 bytes are still a good signature, so this fails just because of the extra
        // byte. A wrong length gives false and does not throw.
        bad.push_back(0);
        EXPECT_FALSE(publicKey.isValidSignature(bad, hex(v.message)));
    }
    EXPECT_EQ(caseOf([] { Ed25519::PublicKey(Bytes(31)); }), CryptoError::Case::incorrectKeySize);
    // The private key is the 32-byte seed; a 64-byte input is refused, not cut down to its first
    // half.
    EXPECT_EQ(caseOf([] { Ed25519::PrivateKey(Bytes(64)); }), CryptoError::Case::incorrectKeySize);
}

// ---- NIST curves

TEST(ECTest, RFC5903P256KeyAgreement) {
    const auto initiator = ECPrivateKey::fromRaw(Curve::p256, hex("C88925F8395FDBBA0F192C6B0133E1E468627BBC62391C871780DCA7312AD3F6"));
    const auto responder = ECPrivateKey::fromRaw(Curve::p256, hex("C6E94BCD72775EFBA1895CFDB24BC086BFB812BEDDA5DC6C78557D6D244D080D"));
    // The uncompressed form is 04, then X, then Y, each of 32 bytes: 65 bytes for P-256.
    EXPECT_EQ(toHex(initiator.publicKey().x963Representation()),
              "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c37725811805271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3");
    // Parsed from published bytes, so the agreement below also depends on reading a point
    // correctly, not just on deriving one from a private key.
    const auto peer = ECPublicKey::fromX963(
        Curve::p256, hex("04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf6356fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab"));
    // The secret is the X coordinate of the shared point alone, hence 32 bytes and no leading 04.
    EXPECT_EQ(toHex(initiator.sharedSecret(peer)), "d683aa5c5e0206d4840bc4518a2b15ae456b0590391c4265bf54db0984513246");
    EXPECT_EQ(responder.sharedSecret(initiator.publicKey()), initiator.sharedSecret(responder.publicKey()));
}

TEST(ECTest, EveryCurveRoundTripsItsFormsAndSigns) {
    for (Curve curve : {Curve::p256, Curve::p384, Curve::p521}) {
        SCOPED_TRACE(fieldByteCount(curve));
        const std::size_t field = fieldByteCount(curve);
        // A new key on each run, so the checks below state what must hold for every key and cannot
        // name exact bytes.
        const auto key = ECPrivateKey::generate(curve);
        const SecureBytes x963 = key.x963Representation();
        // One tag byte, then X, Y and the scalar at full field width: 97 bytes for P-256, 145 for
        // P-384 and 199 for P-521.
        ASSERT_EQ(x963.size(), 1 + 3 * field);
        EXPECT_EQ(key.rawRepresentation().size(), field);
        const auto again = ECPrivateKey::fromX963(curve, x963);
        EXPECT_EQ(again.rawRepresentation(), key.rawRepresentation());
        // The raw form holds no public point, so importing it has to compute the point again from
        // the scalar.
        EXPECT_EQ(ECPrivateKey::fromRaw(curve, key.rawRepresentation()).publicKey().x963Representation(),
                  key.publicKey().x963Representation());

        const auto& publicKey = key.publicKey();
        EXPECT_EQ(ECPublicKey::fromRaw(curve, publicKey.rawRepresentation()).x963Representation(), publicKey.x963Representation());
        EXPECT_EQ(ECPublicKey::fromDER(curve, publicKey.derRepresentation()).x963Representation(), publicKey.x963Representation());

        const Bytes message = ascii("signed content");
        // Signed with the re-imported key and verified with the original public key, which shows
        // that the import gives a working key. The signature itself is not compared with a fixed
        // value.
        const ECDSASignature signature = again.signature(message);
        // r and s are each padded to the field width, so the size does not vary with their values:
        // 132 bytes for P-521.
        EXPECT_EQ(signature.rawRepresentation().size(), 2 * field);
        EXPECT_TRUE(publicKey.isValidSignature(signature, message));
        EXPECT_TRUE(publicKey.isValidSignature(ECDSASignature::fromDER(curve, signature.derRepresentation()), message));
        EXPECT_FALSE(publicKey.isValidSignature(signature, ascii("other content")));

        const auto other = ECPrivateKey::generate(curve);
        EXPECT_EQ(key.sharedSecret(other.publicKey()), other.sharedSecret(key.publicKey()));
        // The secret keeps its leading zeros. In P-521 the top byte holds a single bit, since 521
        // = 65 * 8 + 1, so it is often zero and a stripped value would soon come out short.
        EXPECT_EQ(key.sharedSecret(other.publicKey()).size(), field);
    }
}

TEST(ECTest, MalformedKeysAreRefused) {
    using C = CryptoError::Case;
    const auto key = ECPrivateKey::generate(Curve::p256);
    Bytes point = key.publicKey().x963Representation();
    // The 65-byte point does not fit P-384, which needs 97, so this is reported as a size error.
    EXPECT_EQ(caseOf([&] { ECPublicKey::fromX963(Curve::p384, point); }), C::incorrectKeySize);
    Bytes offCurve = point;
    // A given X has at most two matching Y values, so changing the last bit of Y takes the point
    // off the curve in practice. The length stays right, which leads to malformedKey.
    offCurve.back() ^= 1;
    EXPECT_EQ(caseOf([&] { ECPublicKey::fromX963(Curve::p256, offCurve); }), C::malformedKey);
    Bytes compressed = point;
    // 02 is the tag of a compressed point, yet the length is still 65. The refusal is therefore
    // for the form and not the size.
    compressed[0] = 0x02;
    EXPECT_EQ(caseOf([&] { ECPublicKey::fromX963(Curve::p256, compressed); }), C::malformedKey);

    // A private key whose point is not its scalar's, and scalars out of range.
    SecureBytes x963 = key.x963Representation();
    const auto other = ECPrivateKey::generate(Curve::p256).publicKey().x963Representation();
    // Overwrites the first 65 of the 97 bytes with another key's point and leaves the scalar
    // alone. Each half is valid by itself, so the import has to compare them to notice.
    std::copy(other.begin(), other.end(), x963.begin());
    EXPECT_EQ(caseOf([&] { ECPrivateKey::fromX963(Curve::p256, x963); }), C::malformedKey);
    // A scalar must lie between 1 and the group order minus 1. Zero is below that range, and the
    // all-0xff values that follow are above it at the correct length.
    EXPECT_EQ(caseOf([] { ECPrivateKey::fromRaw(Curve::p256, Bytes(32, 0)); }), C::malformedKey);
    EXPECT_EQ(caseOf([] { ECPrivateKey::fromRaw(Curve::p256, Bytes(32, 0xff)); }), C::malformedKey);
    EXPECT_EQ(caseOf([] { ECPrivateKey::fromRaw(Curve::p521, Bytes(66, 0xff)); }), C::malformedKey);
    // The length is wrong here and the value is not out of range, so the case changes to
    // incorrectKeySize.
    EXPECT_EQ(caseOf([] { ECPrivateKey::fromRaw(Curve::p256, Bytes(31, 1)); }), C::incorrectKeySize);

    // A DER key of the wrong curve, and bytes that are no key at all.
    const Bytes p384 = ECPrivateKey::generate(Curve::p384).publicKey().derRepresentation();
    // The encoding names its own curve, so a well-formed P-384 key must not be read as a P-256
    // one.
    EXPECT_EQ(caseOf([&] { ECPublicKey::fromDER(Curve::p256, p384); }), C::malformedKey);
    Bytes trailing = key.publicKey().derRepresentation();
    trailing.push_back(0);
    // The key in front of the extra byte is complete; the parser has to insist that the whole
    // input is used up.
    EXPECT_EQ(caseOf([&] { ECPublicKey::fromDER(Curve::p256, trailing); }), C::malformedKey);
    // Valid DER, a sequence holding the integer 1, but without the structure of a public key.
    EXPECT_EQ(caseOf([] { ECPublicKey::fromDER(Curve::p256, hex("3003020101")); }), C::malformedKey);

    // Both keys are good by themselves and just do not belong together, so this is a parameter
    // error and not a key error.
    EXPECT_EQ(caseOf([&] { key.sharedSecret(ECPrivateKey::generate(Curve::p384).publicKey()); }), C::invalidParameter);
}

TEST(ECTest, SignatureFormsConvertExactly) {
    // Worked by hand: r = 1, s = 2^255. DER keeps r in one byte and gives s a leading zero.
    Bytes raw(64, 0);
    // Raw form is r then s, 32 bytes each and big-endian. Byte 31 is the lowest of r and byte 32
    // the highest of s.
    raw[31] = 0x01;
    raw[32] = 0x80;
    // The outer length 0x26 is 38: three bytes for r (02 01 01) and 35 for s (02 21, the zero,
    // then 32 value bytes).
    const Bytes der = hex("3026020101022100" "80" + std::string(62, '0'));
    const auto fromRaw = ECDSASignature::fromRaw(Curve::p256, raw);
    EXPECT_EQ(toHex(fromRaw.derRepresentation()), toHex(der));
    EXPECT_EQ(ECDSASignature::fromDER(Curve::p256, der).rawRepresentation(), raw);

    using C = CryptoError::Case;
    const std::string sValue = "022100" "80" + std::string(62, '0');
    // The lengths are adjusted to each change so that a single rule is broken. The extra zero in r
    // raises the outer length from 0x26 to 0x27, and the oversized r gives 2 + 42 + 3 = 47, or
    // 0x2f. The two length cases claim 7 bytes where 6 follow and 6 where 4 follow.
    for (const std::string& bad : std::vector<std::string>{
             "308126020101" + sValue,            // long-form length where the short form fits
             "302702020001" + sValue,            // r with a needless leading zero
             "3026020101" + sValue + "00",       // a trailing byte
             "30260201ff" + sValue,              // negative r
             "302f022a" + std::string(84, '1') + "020101", // r longer than the field
             "3007020101020101",                  // an outer length past the end ...
             "300602010102",                      // ... and a truncated one
             std::string(),
         }) {
        EXPECT_EQ(caseOf([&] { ECDSASignature::fromDER(Curve::p256, hex(bad)); }), C::malformedData) << bad;
    }
    // The raw form has no structure to get wrong, so the size is what is checked: P-384 needs 96
    // bytes, and 64 would fit P-256.
    EXPECT_EQ(caseOf([] { ECDSASignature::fromRaw(Curve::p384, Bytes(64)); }), C::incorrectParameterSize);
    // A signature of another curve never verifies.
    const auto key = ECPrivateKey::generate(Curve::p256);
    // The 96 bytes are a proper size for P-384, so fromRaw accepts them and the mismatch is met at
    // verification, which answers false without throwing.
    EXPECT_FALSE(key.publicKey().isValidSignature(ECDSASignature::fromRaw(Curve::p384, Bytes(96, 1)), ascii("m")));
}

} // namespace
} // namespace muvelo::platform::crypto
