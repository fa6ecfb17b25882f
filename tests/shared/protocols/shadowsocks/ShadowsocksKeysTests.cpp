// Key material from passwords and key lists, the subkey derivations, the ciphers, the address form and
// the 2022 timestamp check, against values worked out by hand from the protocol.

#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/shadowsocks/ShadowsocksKeys.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::hex;
using testsupport::toHex;
using M = ShadowsocksMethod;

ShadowsocksError keysFailure(M method, std::optional<std::string> password) {
    try {
        ShadowsocksKeyMaterial::make(method, password);
    } catch (const ShadowsocksError& e) {
        return e;
    }
    ADD_FAILURE() << "no error for " << method.rawValue();
    return ShadowsocksError::decryptionFailed();
}

TEST(ShadowsocksKeys, PasswordKeysAreStretchedMD5) {
    // MD5("foobar"), then MD5(that, "foobar").
    EXPECT_EQ(toHex(ShadowsocksKeyMaterial::make(M::aes128GCM, "foobar").userKey()), "3858f62230ac3c915f300c664312c63f");
    EXPECT_EQ(toHex(ShadowsocksKeyMaterial::make(M::chacha20IETFPoly1305, "foobar").userKey()),
              "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
    EXPECT_EQ(ShadowsocksKeyMaterial::make(M::aes192GCM, "foobar").userKey().size(), 24u);
    EXPECT_EQ(toHex(shadowsocks::classicSubkey(hex("3858f62230ac3c915f300c664312c63f"), hex("000102030405060708090a0b0c0d0e0f"))),
              "e59e945699e8699144c332b9e641ef65");
    // The 2022 session subkey: BLAKE3 key derivation of key and salt.
    EXPECT_EQ(toHex(shadowsocks::sessionSubkey2022(hex("000102030405060708090a0b0c0d0e0f"),
                                                   hex("101112131415161718191a1b1c1d1e1f"))),
              "bc32fb8d5205f7b84f9691dfb9f04ff3");
}

TEST(ShadowsocksKeys, MaterialOfEveryMethod) {
    EXPECT_TRUE(ShadowsocksKeyMaterial::make(M::none, std::nullopt).keys.empty());
    EXPECT_TRUE(ShadowsocksKeyMaterial::make(M::none, "").keys.empty());
    for (M method : M::allCases) {
        if (method == M::none) continue;
        SCOPED_TRACE(std::string(method.rawValue()));
        EXPECT_EQ(keysFailure(method, std::nullopt), ShadowsocksError::passwordMissing());
        EXPECT_EQ(keysFailure(method, ""), ShadowsocksError::passwordMissing());
    }
    const auto two = ShadowsocksKeyMaterial::make(M::blake3AES128GCM, "ICEiIyQlJicoKSorLC0uLw==:AAECAwQFBgcICQoLDA0ODw");
    ASSERT_EQ(two.keys.size(), 2u);
    EXPECT_EQ(toHex(two.userKey()), "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(toHex(two.keys[0]), "202122232425262728292a2b2c2d2e2f");
    EXPECT_EQ(ShadowsocksKeyMaterial::make(M::blake3ChaCha20Poly1305, std::string(43, 'A')).userKey(), Bytes(32, 0));
}

TEST(ShadowsocksKeys, KeyListsThatDoNotRead) {
    const std::string key16 = "AAECAwQFBgcICQoLDA0ODw==";
    const std::string key32 = std::string(43, 'A') + "=";
    struct Case {
        M method;
        std::string password;
        std::string detail;
    };
    const Case cases[] = {
        {M::blake3ChaCha20Poly1305, key32 + ":" + key32, "2022-blake3-chacha20-poly1305 takes one key, not a list"},
        {M::blake3AES128GCM, ":" + key16, "each key must be Base64 of 16 bytes"},
        {M::blake3AES128GCM, key16 + ":", "each key must be Base64 of 16 bytes"},
        {M::blake3AES128GCM, key16 + "::" + key16, "each key must be Base64 of 16 bytes"},
        {M::blake3AES128GCM, "AAECAwQFBgcICQoLDA0ODw===", "each key must be Base64 of 16 bytes"},
        {M::blake3AES128GCM, key32, "each key must be Base64 of 16 bytes"},
        {M::blake3AES256GCM, key16, "each key must be Base64 of 32 bytes"},
        {M::blake3AES256GCM, "not base64 at all!", "each key must be Base64 of 32 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        const ShadowsocksError e = keysFailure(c.method, c.password);
        EXPECT_EQ(e, ShadowsocksError::invalidKey(c.detail));
        EXPECT_EQ(std::string(e.what()), "Shadowsocks: the password is not a key for this cipher: " + c.detail);
    }
}

TEST(ShadowsocksKeys, AddressForms) {
    EXPECT_EQ(toHex(shadowsocks::address("127.0.0.1", 80)), "017f0000010050");
    EXPECT_EQ(toHex(shadowsocks::address("::1", 443)), "0400000000000000000000000000000001" "01bb");
    EXPECT_EQ(toHex(shadowsocks::address("a.b", 1)), "0303612e620001");
    EXPECT_EQ(shadowsocks::address(std::string(255, 'n'), 1).size(), 1 + 1 + 255 + 2u);
    EXPECT_THROW(shadowsocks::address(std::string(256, 'n'), 1), ShadowsocksError);
    const Bytes written = shadowsocks::address("example.com", 443);
    const auto read = shadowsocks::readAddress(written, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->host, "example.com");
    EXPECT_EQ(read->port, 443);
    EXPECT_EQ(read->size, written.size());
    EXPECT_FALSE(shadowsocks::readAddress(Bytes(written.begin(), written.end() - 1), 0));
    EXPECT_FALSE(shadowsocks::readAddress(written, written.size()));
    EXPECT_FALSE(shadowsocks::readAddress(hex("0201020304"), 0));
}

TEST(ShadowsocksKeys, TimestampsWithinThirtySeconds) {
    const Date now = Date::fromTimeIntervalSince1970(1700000000.75);
    EXPECT_TRUE(shadowsocks::timestampAccepted(1700000030, now));
    EXPECT_TRUE(shadowsocks::timestampAccepted(1699999970, now));
    EXPECT_FALSE(shadowsocks::timestampAccepted(1700000031, now));
    EXPECT_FALSE(shadowsocks::timestampAccepted(1699999969, now));
    EXPECT_FALSE(shadowsocks::timestampAccepted(UINT64_MAX, now));
    // Before 1970 counts as 0.
    EXPECT_TRUE(shadowsocks::timestampAccepted(30, Date::fromTimeIntervalSince1970(-5000)));
}

TEST(ShadowsocksKeys, CiphersOpenWhatTheySealAndNothingElse) {
    using C = M::Cipher;
    struct Case {
        C cipher;
        std::size_t keySize, nonceSize;
    };
    for (const Case& c : {Case{C::aesGCM, 16, 12}, Case{C::aesGCM, 24, 12}, Case{C::aesGCM, 32, 12},
                          Case{C::chaChaPoly, 32, 12}, Case{C::xChaChaPoly, 32, 24}}) {
        const Bytes key(c.keySize, 7), nonce(c.nonceSize, 1), text = testsupport::ascii("plain");
        Bytes sealed = shadowsocks::seal(c.cipher, key, nonce, text);
        ASSERT_EQ(sealed.size(), text.size() + 16);
        EXPECT_EQ(shadowsocks::open(c.cipher, key, nonce, sealed), text);
        EXPECT_THROW(shadowsocks::open(c.cipher, key, nonce, Bytes(15, 0)), ShadowsocksError);
        sealed.back() ^= 1;
        try {
            shadowsocks::open(c.cipher, key, nonce, sealed);
            ADD_FAILURE() << "a changed tag opened";
        } catch (const ShadowsocksError& e) {
            EXPECT_EQ(e, ShadowsocksError::decryptionFailed());
        }
    }
    EXPECT_FALSE(shadowsocks::aesBlockTransform(true, Bytes(16), Bytes(15)));
    EXPECT_FALSE(shadowsocks::aesBlockTransform(true, Bytes(15), Bytes(16)));
    EXPECT_FALSE(shadowsocks::aesBlockTransform(true, Bytes{}, Bytes(16)));
    const Bytes block = *shadowsocks::aesBlockTransform(true, Bytes(32, 3), Bytes(32, 9));
    EXPECT_EQ(*shadowsocks::aesBlockTransform(false, block, Bytes(32, 9)), Bytes(32, 3));
}

} // namespace
} // namespace muvelo
