#include "shared/options/ProxyKeyMaterial.h"
#include "shared/options/SSHOptions.h"

#include "OptionsTestSupport.h"

#include <sstream>

namespace muvelo {
namespace {

using testing::decoded;
using testing::decodingError;
using testing::encoded;
using testing::parsed;
using Kind = ProxyKeyMaterial::Kind;

Bytes p256Key(uint8_t first = 0x04) {
    Bytes key(97);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i - 1);
    key[0] = first;
    return key;
}

// "BAAB...Xw==": 0x04 followed by the bytes 0 to 95.
const std::string p256Base64 =
    "BAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj9AQUJDREVGR0hJSktMTU5P"
    "UFFSU1RVVldYWVpbXF1eXw==";
const std::string ones32Base64 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

TEST(ProxyKeyMaterial, PlausibilityByKindLengthAndFirstByte) {
    struct Row {
        Kind kind;
        Bytes key;
        bool plausible;
    };
    const Row rows[] = {
        {Kind::ed25519, Bytes(32, 0xAA), true},
        {Kind::ed25519, Bytes(31, 0xAA), false},
        {Kind::ed25519, Bytes(33, 0xAA), false},
        {Kind::p256, p256Key(), true},
        {Kind::p256, p256Key(0x02), false},
        {Kind::p384, p256Key(), false},
        {Kind::p384, [] { Bytes k(145, 1); k[0] = 4; return k; }(), true},
        {Kind::p521, [] { Bytes k(199, 1); k[0] = 4; return k; }(), true},
        {Kind::p521, [] { Bytes k(198, 1); k[0] = 4; return k; }(), false},
        {Kind::rsa, Bytes{}, false},
        {Kind::rsa, Bytes{0x30}, true},
        {Kind::rsa, Bytes{0x31, 0x00}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ProxyKeyMaterial::isPlausiblePrivateKey(row.kind, row.key), row.plausible)
            << ProxyKeyMaterial::rawValue(row.kind) << " with " << row.key.size() << " bytes";
    }
}

TEST(ProxyKeyMaterial, CodingRoundTripsAndChainDefaultsToEmpty) {
    const auto material = decoded<ProxyKeyMaterial>(R"({"kind":"ed25519","privateKey":")" + ones32Base64 + R"("})");
    EXPECT_EQ(material.kind, Kind::ed25519);
    EXPECT_EQ(material.privateKey, Bytes(32, 1));
    EXPECT_TRUE(material.certificateChain.empty());
    EXPECT_EQ(encoded(material),
              parsed(R"({"kind":"ed25519","privateKey":")" + ones32Base64 + R"(","certificateChain":[]})"));

    const auto withChain = decoded<ProxyKeyMaterial>(R"({"kind":"p256","privateKey":")" + p256Base64 +
                                                     R"(","certificateChain":["MIIBAg==",""],"extra":1})");
    EXPECT_EQ(withChain.certificateChain, (std::vector<Bytes>{{0x30, 0x82, 0x01, 0x02}, {}}));
    EXPECT_EQ(decoded<ProxyKeyMaterial>(encoded(withChain).dump()), withChain);
}

TEST(ProxyKeyMaterial, DecodingRefusesImplausibleOrMissingParts) {
    const auto wrongKind = decodingError<ProxyKeyMaterial>(R"({"kind":"p384","privateKey":")" + p256Base64 + R"("})");
    EXPECT_EQ(wrongKind.kind(), json::DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(wrongKind.debugDescription(), "not a p384 private key");
    ASSERT_EQ(wrongKind.codingPath().size(), 1u);
    EXPECT_EQ(wrongKind.codingPath()[0].stringValue, "privateKey");

    EXPECT_EQ(decodingError<ProxyKeyMaterial>(R"({"kind":"rsa","privateKey":""})").debugDescription(),
              "not a rsa private key");
    EXPECT_EQ(decodingError<ProxyKeyMaterial>(R"({"kind":"dsa","privateKey":"MA=="})").kind(),
              json::DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(decodingError<ProxyKeyMaterial>(R"({"privateKey":"MA=="})").kind(),
              json::DecodingError::Kind::keyNotFound);
    EXPECT_EQ(decodingError<ProxyKeyMaterial>(R"({"kind":"rsa"})").kind(), json::DecodingError::Kind::keyNotFound);
    decodingError<ProxyKeyMaterial>(R"({"kind":"rsa","privateKey":"not base64!"})");
}

TEST(ProxyKeyMaterial, DigestFeedsKindThenLengthPrefixedBuffers) {
    const ProxyKeyMaterial ed{Kind::ed25519, Bytes(32, 1), {}};
    // SHA-256 of "ed25519", 00 00 00 20 and 32 bytes 01.
    EXPECT_EQ(ed.sha256Digest(), "68e74c04801cfef63f286fe5615f4064383d54efe4da1fe3f7ed109a4563e3e4");
    const ProxyKeyMaterial p256{Kind::p256, p256Key(), {{0x30, 0x82, 0x01, 0x02}}};
    EXPECT_EQ(p256.sha256Digest(), "cc4940d8ba2d73d5e0c108192bfb1fc979e1138128af257d69a7b5b226140b4e");

    // The length prefixes keep key and certificate apart.
    ProxyKeyMaterial moved{Kind::rsa, {0x30, 0x01, 0x02}, {{0x03}}};
    ProxyKeyMaterial shifted{Kind::rsa, {0x30, 0x01}, {{0x02, 0x03}}};
    EXPECT_NE(moved.sha256Digest(), shifted.sha256Digest());
    ProxyKeyMaterial swapped = moved;
    swapped.certificateChain = {{0x04}, {0x03}};
    moved.certificateChain = {{0x03}, {0x04}};
    EXPECT_NE(moved.sha256Digest(), swapped.sha256Digest());
    ProxyKeyMaterial otherKind = moved;
    otherKind.kind = Kind::ed25519;
    EXPECT_NE(moved.sha256Digest(), otherKind.sha256Digest());
}

TEST(ProxyKeyMaterial, DescriptionShowsKindCountAndShortDigestOnly) {
    const ProxyKeyMaterial material{Kind::ed25519, Bytes(32, 1), {}};
    EXPECT_EQ(material.description(), "ProxyKeyMaterial(ed25519, 0 certificate(s), 68e74c04)");
    std::ostringstream out;
    out << material;
    EXPECT_EQ(out.str(), material.description());
    EXPECT_EQ(out.str().find(ones32Base64.substr(0, 8)), std::string::npos);
}

TEST(SSHOptions, CodingDefaultsAndRoundTrip) {
    const auto empty = decoded<SSHOptions>("{}");
    EXPECT_EQ(empty, SSHOptions{});
    EXPECT_EQ(encoded(empty), parsed(R"({"hostKeys":[],"acceptsAnyHostKey":false})"));
    EXPECT_EQ(decoded<SSHOptions>(R"({"hostKeys":null,"acceptsAnyHostKey":null,"privateKey":null})"), SSHOptions{});

    const auto full = decoded<SSHOptions>(R"({"hostKeys":["ssh-ed25519 AAAA"],"acceptsAnyHostKey":true,
        "privateKey":{"kind":"ed25519","privateKey":")" + ones32Base64 + R"("}})");
    EXPECT_EQ(full.hostKeys, std::vector<std::string>{"ssh-ed25519 AAAA"});
    EXPECT_TRUE(full.acceptsAnyHostKey);
    ASSERT_TRUE(full.privateKey);
    EXPECT_EQ(decoded<SSHOptions>(encoded(full).dump()), full);

    EXPECT_EQ(decodingError<SSHOptions>(R"({"hostKeys":"ssh-ed25519 AAAA"})").kind(),
              json::DecodingError::Kind::typeMismatch);
}

TEST(SSHOptions, DigestOverHostKeysTrustAndKeyDigest) {
    EXPECT_EQ(SSHOptions{}.sha256Digest(), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
    SSHOptions trusting;
    trusting.acceptsAnyHostKey = true;
    EXPECT_EQ(trusting.sha256Digest(), "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a");

    SSHOptions full;
    full.hostKeys = {"ssh-ed25519 AAAA", "ecdsa-sha2-nistp256 BBBB"};
    full.acceptsAnyHostKey = true;
    full.privateKey = ProxyKeyMaterial{Kind::ed25519, Bytes(32, 1), {}};
    EXPECT_EQ(full.sha256Digest(), "595097ccddca1f4101500827ab1ad39820c119de4642b08678db6847bff3b0b0");

    SSHOptions reordered = full;
    std::swap(reordered.hostKeys[0], reordered.hostKeys[1]);
    EXPECT_NE(reordered, full);
    EXPECT_NE(reordered.sha256Digest(), full.sha256Digest());
    SSHOptions otherChain = full;
    otherChain.privateKey->certificateChain = {{0x30}};
    EXPECT_NE(otherChain, full);
    EXPECT_NE(otherChain.sha256Digest(), full.sha256Digest());
}

} // namespace
} // namespace muvelo
