/*
 * Tests the building blocks under the key types: random bytes, SecureBytes and the ML-KEM-768
 * front end. ML-KEM runs against a fake implementation that a test registers, and the registration
 * is process-wide state that the fixture clears after each test. The fake returns fixed patterns,
 * so sizes, errors and the passing on of data are checked, not the cryptography.
 */
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/MLKEM768.h"
#include "platform/crypto/SecureBytes.h"
#include "platform/crypto/SecureRandom.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace muvelo::platform::crypto {
namespace {

using test::ascii;
using test::caseOf;

TEST(SecureRandomTest, GivesExactlyWhatIsAsked) {
    EXPECT_TRUE(SecureRandom::bytes(0).empty());
    const Bytes a = SecureRandom::bytes(32), b = SecureRandom::bytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // More than one getrandom call can return (32 MiB - 1 bytes): the rest is fetched too.
    Bytes large((std::size_t{1} << 25) + 64, 0);
    SecureRandom::fill(large);
    // The buffer holds 33,554,496 bytes and one call gives at most 33,554,431, so at least 65 are
    // left for a later call. The last 64 fall in that part and stay zero if fill stops early.
    EXPECT_NE(Bytes(large.end() - 64, large.end()), Bytes(64, 0));
}

TEST(SecureBytesTest, ComparesByContentAndHandsOutCopiesOnlyOnRequest) {
    EXPECT_TRUE(timingSafeEqual({}, {}));
    // Views of different lengths compare unequal instead of raising an error.
    EXPECT_FALSE(timingSafeEqual(ascii("ab"), ascii("abc")));
    EXPECT_FALSE(timingSafeEqual(ascii("abd"), ascii("abc")));
    Bytes plain = ascii("secret");
    SecureBytes secret(std::move(plain));
    EXPECT_TRUE(plain.empty()); // NOLINT(bugprone-use-after-move): the source is emptied
    EXPECT_EQ(secret, SecureBytes(ascii("secret")));
    EXPECT_FALSE(secret == SecureBytes(ascii("secreT")));
    secret.append(ascii("!"));
    EXPECT_EQ(secret.copyBytes(), ascii("secret!"));
    const ByteView view = secret;
    EXPECT_EQ(view.size(), 7u);
}

// A stand-in implementation: deterministic bytes of the right sizes.
class FakeMLKEM768 : public MLKEM768Implementation {
public:
    // 2400, 1184 and 1088 bytes are the ML-KEM-768 sizes of decapsulation key, encapsulation key
    // and ciphertext.
    KeyPair generate() const override { return {SecureBytes(Bytes(2400, 0x11)), Bytes(1184, 0x22)}; }
    Encapsulation encapsulate(ByteView key) const override {
        return {SecureBytes(SHA256::hash(key)), Bytes(1088, 0x33)};
    }
    SecureBytes decapsulate(ByteView decapsulationKey, ByteView ciphertext) const override {
        // A first ciphertext byte of 0xff is the switch tests use to make the fake fail with
        // something other than a CryptoError.
        if (ciphertext[0] == 0xff) throw std::runtime_error("implementation failure");
        return SecureBytes(Bytes(32, static_cast<std::uint8_t>(decapsulationKey[0] ^ ciphertext[0])));
    }
};

class MLKEM768Test : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a registration, availability can only come from the library, and then the
        // unavailable cases can't be produced.
        if (MLKEM768::isAvailable()) GTEST_SKIP() << "the library offers ML-KEM-768 itself";
    }
    // This runs after a skip as well. Without it, a fake left registered would make the next
    // test's SetUp skip.
    void TearDown() override { registerMLKEM768(nullptr); }
};

TEST_F(MLKEM768Test, UnavailableUntilAnImplementationIsRegistered) {
    EXPECT_EQ(caseOf([] { MLKEM768::PrivateKey::generate(); }), CryptoError::Case::unavailable);
    // 1184 bytes is a correct key size, so construction succeeds without an implementation and
    // encapsulate is what fails.
    EXPECT_EQ(caseOf([] { MLKEM768::PublicKey(Bytes(1184)).encapsulate(); }), CryptoError::Case::unavailable);
    registerMLKEM768(std::make_shared<FakeMLKEM768>());
    EXPECT_TRUE(MLKEM768::isAvailable());
    const auto key = MLKEM768::PrivateKey::generate();
    EXPECT_EQ(key.publicKey().rawRepresentation(), Bytes(1184, 0x22));
    const auto encapsulation = key.publicKey().encapsulate();
    EXPECT_EQ(encapsulation.ciphertext.size(), 1088u);
    EXPECT_EQ(key.decapsulate(encapsulation.ciphertext), SecureBytes(Bytes(32, 0x11 ^ 0x33)));
    // A key keeps the implementation that made it.
    registerMLKEM768(nullptr);
    EXPECT_FALSE(MLKEM768::isAvailable());
    // Nothing is registered any more, so this works only through the implementation held by the
    // key.
    EXPECT_EQ(key.decapsulate(Bytes(1088, 1)).size(), 32u);
}

TEST_F(MLKEM768Test, SizesAreCheckedAndImplementationErrorsPassThrough) {
    registerMLKEM768(std::make_shared<FakeMLKEM768>());
    EXPECT_EQ(caseOf([] { MLKEM768::PublicKey(Bytes(1183)); }), CryptoError::Case::incorrectKeySize);
    const auto key = MLKEM768::PrivateKey::generate();
    EXPECT_EQ(caseOf([&] { key.decapsulate(Bytes(1087)); }), CryptoError::Case::incorrectParameterSize);
    // caseOf catches CryptoError alone, so the fake's runtime_error is checked by its type.
    EXPECT_THROW(key.decapsulate(Bytes(1088, 0xff)), std::runtime_error);
}

} // namespace
} // namespace muvelo::platform::crypto
