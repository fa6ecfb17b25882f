#include "shared/protocols/crypto/Keccak.h"
#include "shared/protocols/crypto/PortableMLKEM768.h"

#include "VectorFiles.h"
#include "platform/crypto/MLKEM768.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using nlohmann::json;
using platform::crypto::ByteView;
using testsupport::hex;
using testsupport::toHex;

Bytes field(const json& test, const char* key) { return hex(test.at(key).get<std::string>()); }

// The error a call throws, or none.
template <class Call>
std::optional<MLKEM768Error> failure(Call call) {
    try {
        call();
    } catch (const MLKEM768Error& e) {
        return e;
    }
    return std::nullopt;
}

void expectWrongLength(const std::optional<MLKEM768Error>& error, const std::string& what, std::size_t count) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorCase(), MLKEM768Error::Case::wrongLength);
    EXPECT_EQ(error->subject(), what);
    EXPECT_EQ(error->count(), static_cast<int64_t>(count));
}

TEST(MLKEM768Test, WycheproofKeyGenerationFromSeeds) {
    MUVELO_WYCHEPROOF_OR_SKIP(file, "mlkem_768_keygen_seed_test.json");
    cryptotest::forEachTest(file, [](const json&, const json& test, const std::string& result) {
        ASSERT_EQ(result, "valid");
        const auto key = MLKEM768PortableKey::init(field(test, "seed"));
        EXPECT_EQ(toHex(key.encapsulationKey()), test.at("ek").get<std::string>());
        EXPECT_EQ(toHex(key.decapsulationKey().view()), test.at("dk").get<std::string>());
    });
}

// Seeds and ciphertexts of every length; wrong ciphertexts of the right length take the implicit
// rejection, which these vectors include.
TEST(MLKEM768Test, WycheproofDecapsulation) {
    MUVELO_WYCHEPROOF_OR_SKIP(file, "mlkem_768_test.json");
    cryptotest::forEachTest(file, [](const json&, const json& test, const std::string& result) {
        const Bytes seed = field(test, "seed"), ciphertext = field(test, "c");
        if (seed.size() != MLKEM768Sizes::seed) {
            EXPECT_EQ(result, "invalid");
            expectWrongLength(failure([&] { MLKEM768PortableKey::init(seed); }), "seed", seed.size());
            return;
        }
        const auto key = MLKEM768PortableKey::init(seed);
        EXPECT_EQ(toHex(key.encapsulationKey()), test.at("ek").get<std::string>());
        if (ciphertext.size() != MLKEM768Sizes::ciphertext) {
            EXPECT_EQ(result, "invalid");
            expectWrongLength(failure([&] { key.decapsulate(ciphertext); }), "ciphertext", ciphertext.size());
            return;
        }
        EXPECT_EQ(result, "valid");
        EXPECT_EQ(toHex(key.decapsulate(ciphertext).view()), test.at("K").get<std::string>());
    });
}

TEST(MLKEM768Test, WycheproofEncapsulationWithKeyChecks) {
    MUVELO_WYCHEPROOF_OR_SKIP(file, "mlkem_768_encaps_test.json");
    cryptotest::forEachTest(file, [](const json&, const json& test, const std::string& result) {
        const Bytes ek = field(test, "ek"), m = field(test, "m");
        if (result == "valid") {
            const auto out = encapsulateMLKEM768(ek, m);
            EXPECT_EQ(toHex(out.ciphertext), test.at("c").get<std::string>());
            EXPECT_EQ(toHex(out.sharedSecret.view()), test.at("K").get<std::string>());
            return;
        }
        const auto error = failure([&] { encapsulateMLKEM768(ek, m); });
        ASSERT_TRUE(error.has_value());
        if (ek.size() != MLKEM768Sizes::encapsulationKey)
            expectWrongLength(error, "encapsulation key", ek.size());
        else
            EXPECT_EQ(error->errorCase(), MLKEM768Error::Case::encapsulationKeyCheck);
    });
}

// Keys handed over as bytes (the platform hook's form) are checked before use.
TEST(MLKEM768Test, WycheproofDecapsulationKeyChecks) {
    MUVELO_WYCHEPROOF_OR_SKIP(file, "mlkem_768_semi_expanded_decaps_test.json");
    cryptotest::forEachTest(file, [](const json&, const json& test, const std::string& result) {
        const Bytes dk = field(test, "dk"), c = field(test, "c");
        if (result == "valid") {
            EXPECT_EQ(toHex(decapsulateMLKEM768(dk, c).view()), test.at("K").get<std::string>());
            return;
        }
        const auto error = failure([&] { decapsulateMLKEM768(dk, c); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->errorCase(), dk.size() == MLKEM768Sizes::decapsulationKey && c.size() == MLKEM768Sizes::ciphertext
                                          ? MLKEM768Error::Case::encapsulationKeyCheck
                                          : MLKEM768Error::Case::wrongLength);
    });
}

TEST(MLKEM768Test, RoundTripAndImplicitRejection) {
    Bytes seed(64);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(3 * i + 1);
    const auto key = MLKEM768PortableKey::init(seed);
    const auto sent = encapsulateMLKEM768(key.encapsulationKey());
    ASSERT_EQ(sent.ciphertext.size(), MLKEM768Sizes::ciphertext);
    EXPECT_EQ(key.decapsulate(sent.ciphertext), sent.sharedSecret);

    // One flipped bit: no error, and the secret is the rejection key SHAKE256(z || c).
    Bytes flipped = sent.ciphertext;
    flipped[500] ^= 0x10;
    const auto rejected = key.decapsulate(flipped);
    EXPECT_EQ(toHex(rejected.view()),
              toHex(KeccakSponge::shake256().finish({ByteView(seed).subspan(32), flipped}, 32)));

    expectWrongLength(failure([&] { encapsulateMLKEM768(Bytes(1183)); }), "encapsulation key", 1183);
    expectWrongLength(failure([&] { key.decapsulate(Bytes(1087)); }), "ciphertext", 1087);
}

// The platform's ML-KEM-768 runs on the portable code once it is registered.
TEST(MLKEM768Test, ServesThePlatformHook) {
    namespace pc = platform::crypto;
    if (pc::MLKEM768::isAvailable()) GTEST_SKIP() << "the library offers ML-KEM-768 itself";
    pc::registerMLKEM768(portableMLKEM768());
    const auto key = pc::MLKEM768::PrivateKey::generate();
    const auto sent = key.publicKey().encapsulate();
    EXPECT_EQ(key.decapsulate(sent.ciphertext), sent.sharedSecret);
    const auto again = key.publicKey().encapsulate();
    EXPECT_NE(again.ciphertext, sent.ciphertext);
    pc::registerMLKEM768(nullptr);
}

} // namespace
} // namespace muvelo
