#include "shared/options/AnyTLSOptions.h"
#include "shared/options/RealityOptions.h"
#include "shared/options/ShadowsocksOptions.h"
#include "shared/options/V2RayPacketEncoding.h"
#include "shared/options/VLESSOptions.h"
#include "shared/options/VMessOptions.h"

#include "OptionsTestSupport.h"

namespace muvelo {
namespace {

using testing::decoded;
using testing::decodingError;
using testing::encoded;
using testing::parsed;

Bytes counting(std::size_t n, uint8_t start = 0) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(start + i);
    return bytes;
}

// The bytes 0..31 in standard and URL-safe Base64; and FB FF FE... which differs between the alphabets.
const std::string key0to31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string key0to31URLSafe = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
const std::string keyFB = "+//+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v4=";
const std::string keyFBURLSafe = "-__-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v4";

TEST(RealityOptions, PublicKeyParsing) {
    Bytes fb(32, 0xFE);
    fb[0] = 0xFB;
    fb[1] = 0xFF;
    EXPECT_EQ(RealityOptions::parsePublicKey(" \t" + key0to31URLSafe + "  "), counting(32));
    EXPECT_EQ(RealityOptions::parsePublicKey(key0to31), counting(32));
    EXPECT_EQ(RealityOptions::parsePublicKey(keyFB), fb);
    EXPECT_EQ(RealityOptions::parsePublicKey(keyFBURLSafe), fb);
    EXPECT_EQ(RealityOptions::parsePublicKey(key0to31URLSafe.substr(0, 42)), std::nullopt);  // 31 bytes
    EXPECT_EQ(RealityOptions::parsePublicKey(key0to31URLSafe + "AA"), std::nullopt);         // 33 bytes
    EXPECT_EQ(RealityOptions::parsePublicKey("*" + key0to31URLSafe.substr(1)), std::nullopt);
    EXPECT_EQ(RealityOptions::parsePublicKey("\xC3\xA9" + key0to31URLSafe.substr(2)), std::nullopt);
    EXPECT_EQ(RealityOptions::parsePublicKey("  "), std::nullopt);
    EXPECT_EQ(RealityOptions::parsePublicKey("\n" + key0to31), std::nullopt);  // only spaces and tabs are trimmed
}

TEST(RealityOptions, ShortIDParsingAndText) {
    EXPECT_EQ(RealityOptions::parseShortID(""), Bytes{});
    EXPECT_EQ(RealityOptions::parseShortID(" 0123456789abcDEF\t"), (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(RealityOptions::parseShortID("abc"), std::nullopt);
    EXPECT_EQ(RealityOptions::parseShortID("0123456789abcdef01"), std::nullopt);
    EXPECT_EQ(RealityOptions::parseShortID("0g"), std::nullopt);
    EXPECT_EQ(RealityOptions::shortIDText({0x0A, 0xFF, 0x00}), "0aff00");
}

TEST(RealityOptions, CodingDefaultsAndURLSafeKey) {
    const auto empty = decoded<RealityOptions>("{}");
    EXPECT_EQ(empty, (RealityOptions{"", {}, {}, RealityFingerprint::chrome, true}));
    EXPECT_EQ(encoded(empty), parsed(R"({"serverName":"","publicKey":"","shortId":"","fingerprint":"chrome",
        "postQuantum":true})"));

    const auto full = decoded<RealityOptions>(R"({"serverName":"www.example.com","publicKey":")" + keyFB +
                                              R"(","shortId":"0A1B","fingerprint":"chrome","postQuantum":false})");
    EXPECT_EQ(full.shortID, (Bytes{0x0A, 0x1B}));
    EXPECT_FALSE(full.postQuantum);
    EXPECT_EQ(encoded(full), parsed(R"({"serverName":"www.example.com","publicKey":")" + keyFBURLSafe +
                                    R"(","shortId":"0a1b","fingerprint":"chrome","postQuantum":false})"));
    EXPECT_EQ(decoded<RealityOptions>(encoded(full).dump()), full);
}

TEST(RealityOptions, BadKeysFailWithTheirDescriptions) {
    const auto key = decodingError<RealityOptions>(R"({"publicKey":"short"})");
    EXPECT_EQ(key.kind(), json::DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(key.debugDescription(), "not a 32-byte key");
    EXPECT_EQ(key.codingPath().at(0).stringValue, "publicKey");
    const auto shortID = decodingError<RealityOptions>(R"({"shortId":"abc"})");
    EXPECT_EQ(shortID.debugDescription(), "not a short id");
    EXPECT_EQ(shortID.codingPath().at(0).stringValue, "shortId");
    decodingError<RealityOptions>(R"({"fingerprint":"firefox"})");
}

TEST(ShadowsocksOptions, CodingWithNestedOptions) {
    const std::string text = R"({"method":"2022-blake3-aes-128-gcm","udpPort":8389,
        "shadowTLS":{"version":3,"serverName":"cover.example","password":"pw"},
        "obfs":{"mode":"tls","host":"cdn.example"}})";
    const auto options = decoded<ShadowsocksOptions>(text);
    EXPECT_EQ(options.method, ShadowsocksMethod::blake3AES128GCM);
    EXPECT_EQ(options.udpPort, 8389);
    ASSERT_TRUE(options.shadowTLS);
    EXPECT_EQ(options.shadowTLS->version, ShadowTLSVersion::v3);
    ASSERT_TRUE(options.obfs);
    EXPECT_EQ(options.obfs->mode, SimpleObfsOptions::Mode::tls);
    EXPECT_EQ(options.obfs->uri, std::nullopt);
    EXPECT_EQ(encoded(options), parsed(text));

    EXPECT_EQ(encoded(decoded<ShadowsocksOptions>(R"({"method":"none","obfs":null})")), parsed(R"({"method":"none"})"));
    decodingError<ShadowsocksOptions>(R"({"method":"AES-128-GCM"})");
    decodingError<ShadowsocksOptions>("{}");
    decodingError<ShadowsocksOptions>(R"({"method":"none","udpPort":70000})");
    decodingError<ShadowsocksOptions>(R"({"method":"none","shadowTLS":{"version":4,"serverName":"a","password":"b"}})");
    decodingError<ShadowsocksOptions>(R"({"method":"none","shadowTLS":{"version":2,"serverName":"a"}})");
    decodingError<ShadowsocksOptions>(R"({"method":"none","obfs":{"mode":"HTTP"}})");
    EXPECT_EQ(decoded<ShadowsocksOptions>(R"({"method":"none","shadowTLS":{"version":2,"serverName":"a","password":"b"}})")
                  .shadowTLS->version,
              ShadowTLSVersion::v2);
}

TEST(ShadowsocksMethod, TableOfMethods) {
    struct Row {
        const char* raw;
        ShadowsocksMethod::Family family;
        int keySize;
        int nonceSize;
        bool keyList;
    };
    using F = ShadowsocksMethod::Family;
    const Row rows[] = {
        {"none", F::plain, 0, 0, false},
        {"aes-128-gcm", F::aead, 16, 12, false},
        {"aes-192-gcm", F::aead, 24, 12, false},
        {"aes-256-gcm", F::aead, 32, 12, false},
        {"chacha20-ietf-poly1305", F::aead, 32, 12, false},
        {"xchacha20-ietf-poly1305", F::aead, 32, 24, false},
        {"2022-blake3-aes-128-gcm", F::shadowsocks2022, 16, 12, true},
        {"2022-blake3-aes-256-gcm", F::shadowsocks2022, 32, 12, true},
        {"2022-blake3-chacha20-poly1305", F::shadowsocks2022, 32, 12, false},
    };
    ASSERT_EQ(std::size(rows), std::size(ShadowsocksMethod::allCases));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const ShadowsocksMethod method = ShadowsocksMethod::allCases[i];
        EXPECT_EQ(method.rawValue(), rows[i].raw);
        EXPECT_EQ(ShadowsocksMethod::fromRawValue(rows[i].raw), method);
        EXPECT_EQ(method.family(), rows[i].family) << rows[i].raw;
        EXPECT_EQ(method.keySize(), rows[i].keySize) << rows[i].raw;
        EXPECT_EQ(method.saltSize(), rows[i].keySize) << rows[i].raw;
        EXPECT_EQ(method.nonceSize(), rows[i].nonceSize) << rows[i].raw;
        EXPECT_EQ(method.acceptsKeyList(), rows[i].keyList) << rows[i].raw;
    }
}

TEST(VMessOptions, SecurityRawValues) {
    const std::pair<const char*, VMessSecurity> rows[] = {
        {"auto", VMessSecurity::auto_},       {"aes-128-gcm", VMessSecurity::aes128GCM},
        {"chacha20-poly1305", VMessSecurity::chacha20Poly1305}, {"none", VMessSecurity::none},
        {"zero", VMessSecurity::zero},
    };
    for (const auto& [raw, security] : rows) {
        const std::string text = std::string(R"({"security":")") + raw + R"("})";
        EXPECT_EQ(decoded<VMessOptions>(text).security, security) << raw;
        EXPECT_EQ(encoded(VMessOptions{security}), parsed(text));
    }
    decodingError<VMessOptions>(R"({"security":"aes128GCM"})");
    EXPECT_EQ(decodingError<VMessOptions>("{}").kind(), json::DecodingError::Kind::keyNotFound);
}

TEST(VLESSOptions, FlowIsRequiredAndEncryptionOptional) {
    EXPECT_EQ(decoded<VLESSOptions>(R"({"flow":"xtls-rprx-vision"})"), (VLESSOptions{VLESSFlow::vision, std::nullopt}));
    EXPECT_EQ(encoded(VLESSOptions{VLESSFlow::vision, std::nullopt}), parsed(R"({"flow":"xtls-rprx-vision"})"));
    const auto withEncryption = decoded<VLESSOptions>(R"({"flow":"none","encryption":" none "})");
    EXPECT_EQ(withEncryption.encryption, " none ");
    EXPECT_EQ(encoded(withEncryption), parsed(R"({"flow":"none","encryption":" none "})"));
    decodingError<VLESSOptions>(R"({"flow":"vision"})");
    EXPECT_EQ(decodingError<VLESSOptions>(R"({"encryption":"x"})").kind(), json::DecodingError::Kind::keyNotFound);
}

TEST(V2RayPacketEncoding, TwoTexts) {
    EXPECT_EQ(decoded<V2RayPacketEncoding>(R"("xudp")"), V2RayPacketEncoding::xudp);
    EXPECT_EQ(encoded(V2RayPacketEncoding::plain), parsed(R"("plain")"));
    decodingError<V2RayPacketEncoding>(R"("XUDP")");
    decodingError<V2RayPacketEncoding>("1");
}

TEST(AnyTLSOptions, CodingAndAcceptedClientNames) {
    EXPECT_EQ(decoded<AnyTLSOptions>("{}"), AnyTLSOptions{});
    EXPECT_EQ(encoded(AnyTLSOptions{}), parsed("{}"));
    EXPECT_EQ(encoded(decoded<AnyTLSOptions>(R"({"client":"muvelo/1"})")), parsed(R"({"client":"muvelo/1"})"));

    EXPECT_EQ(AnyTLSOptions::maximumClientLength(), 65479u);
    EXPECT_EQ(AnyTLSOptions::acceptedClient(""), "");
    EXPECT_EQ(AnyTLSOptions::acceptedClient("a b~"), "a b~");
    EXPECT_EQ(AnyTLSOptions::acceptedClient("tab\t"), std::nullopt);
    EXPECT_EQ(AnyTLSOptions::acceptedClient("caf\xC3\xA9"), std::nullopt);
    EXPECT_EQ(AnyTLSOptions::acceptedClient(std::string(65479, 'x')), std::string(65479, 'x'));
    EXPECT_EQ(AnyTLSOptions::acceptedClient(std::string(65480, 'x')), std::nullopt);
}

} // namespace
} // namespace muvelo
