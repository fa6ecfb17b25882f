#include "shared/protocols/crypto/AESCTR.h"
#include "shared/protocols/crypto/ChaCha20.h"

#include "VectorFiles.h"
#include "platform/crypto/BlockCipher.h"
#include "platform/crypto/CryptoError.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using nlohmann::json;
using platform::crypto::CryptoError;
using testsupport::hex;
using testsupport::toHex;

Bytes counting(std::size_t n, uint8_t from = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(from + i);
    return out;
}

template <class Call>
std::optional<CryptoError::Case> cryptoFailure(Call call) {
    try {
        call();
    } catch (const CryptoError& e) {
        return e.errorCase();
    }
    return std::nullopt;
}

// RFC 8439 section 2.3.2 and the XChaCha draft's section 2.2.1.
TEST(ChaCha20Test, BlockAndHChaCha20KnownAnswers) {
    const Bytes key = counting(32);
    EXPECT_EQ(toHex(chaCha20Block(key, 1, hex("000000090000004a00000000"))),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    EXPECT_EQ(toHex(hChaCha20(key, hex("000000090000004a0000000031415927")).view()),
              "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
    EXPECT_EQ(cryptoFailure([&] { hChaCha20(key, Bytes(12)); }), CryptoError::Case::incorrectParameterSize);
    EXPECT_EQ(cryptoFailure([&] { chaCha20Block(Bytes(16), 0, Bytes(12)); }), CryptoError::Case::incorrectKeySize);
}

TEST(ChaCha20Test, WycheproofXChaCha20Poly1305) {
    MUVELO_WYCHEPROOF_OR_SKIP(file, "xchacha20_poly1305_test.json");
    cryptotest::forEachTest(file, [](const json&, const json& test, const std::string& result) {
        auto f = [&](const char* key) { return hex(test.at(key).get<std::string>()); };
        const Bytes key = f("key"), nonce = f("iv"), aad = f("aad"), msg = f("msg"), ct = f("ct"), tag = f("tag");
        Bytes sealed = ct;
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        const XChaCha20Poly1305 aead(key);
        if (nonce.size() != XChaCha20Poly1305::nonceByteCount) {
            EXPECT_EQ(result, "invalid");
            EXPECT_EQ(cryptoFailure([&] { aead.open(nonce, sealed, aad); }), CryptoError::Case::incorrectParameterSize);
            EXPECT_EQ(cryptoFailure([&] { aead.seal(nonce, msg, aad); }), CryptoError::Case::incorrectParameterSize);
            return;
        }
        if (result == "valid") {
            EXPECT_EQ(toHex(aead.seal(nonce, msg, aad)), toHex(sealed));
            EXPECT_EQ(toHex(aead.open(nonce, sealed, aad)), toHex(msg));
        } else {
            EXPECT_EQ(cryptoFailure([&] { aead.open(nonce, sealed, aad); }), CryptoError::Case::authenticationFailure);
        }
    });
    EXPECT_EQ(cryptoFailure([] { XChaCha20Poly1305 aead(Bytes(16)); }), CryptoError::Case::incorrectKeySize);
    EXPECT_EQ(cryptoFailure([] { XChaCha20Poly1305(Bytes(32)).open(Bytes(24), Bytes(15)); }),
              CryptoError::Case::authenticationFailure);
}

// NIST SP 800-38A F.5.1 (CTR-AES128), then the batches against the platform's own counter mode.
TEST(AESCTRTest, KeystreamKnownAnswerBatchesAndWrap) {
    auto ctr = AESCTR::init(hex("2b7e151628aed2a6abf7158809cf4f3c"), hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
    ASSERT_TRUE(ctr);
    EXPECT_EQ(toHex(ctr->keystream(32)), "ec8cdf7398607cb0f2d21675ea9ea1e4362b7c3c6773516318a077d7fc5073ae");

    for (std::size_t keySize : {16u, 24u, 32u}) {
        SCOPED_TRACE(keySize);
        const Bytes key = counting(keySize, 7), counter = counting(16, 0xF0);
        auto whole = AESCTR::init(key, counter), split = AESCTR::init(key, counter);
        const Bytes once = whole->keystream(5000);
        Bytes pieces = split->keystream(1);
        const Bytes rest = split->keystream(4999);
        pieces.insert(pieces.end(), rest.begin(), rest.end());
        EXPECT_EQ(once, pieces);
        EXPECT_EQ(once, platform::crypto::AESCTRStream(key, counter).keystream(5000));
    }

    // All ones is followed by all zeros.
    const Bytes key = counting(16);
    auto wrapping = AESCTR::init(key, Bytes(16, 0xFF));
    const Bytes stream = wrapping->keystream(32);
    EXPECT_EQ(Bytes(stream.begin() + 16, stream.end()), platform::crypto::AESBlock(key).encrypt(Bytes(16, 0)));

    EXPECT_FALSE(AESCTR::init(Bytes(20), Bytes(16)));
    EXPECT_FALSE(AESCTR::init(Bytes(16), Bytes(12)));
}

} // namespace
} // namespace muvelo
