#include "shared/protocols/vless/VLESSEncryptionConfig.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using EncryptionConfig = VLESSEncryptionConfig;
using VLESSProblem = VLESSEncryptionConfig::Problem;

// Base64url without padding of `count` bytes.
std::string encryptionURLKey(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    std::string text;
    for (const char c : base64Encoded(bytes)) {
        if (c != '=') text.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return text;
}

std::string encryptionOutcome(const std::string& text) {
    const auto result = EncryptionConfig::parse(text);
    if (const auto* problem = std::get_if<VLESSProblem>(&result)) return problem->description();
    return "parsed";
}

TEST(VLESSEncryptionConfig, NoneTexts) {
    for (const char* none : {"none", "  none\n", "", " \t\r\n"}) EXPECT_TRUE(EncryptionConfig::isNone(none)) << none;
    EXPECT_FALSE(EncryptionConfig::isNone("NONE"));
    EXPECT_EQ(encryptionOutcome("NONE"), "notThisScheme");
    EXPECT_EQ(encryptionOutcome("none"), "notThisScheme");
}

TEST(VLESSEncryptionConfig, ParsesModeRoundTripsPaddingAndKeys) {
    const std::string x25519 = encryptionURLKey(32);
    const std::string mlkem = encryptionURLKey(1184);
    ASSERT_EQ(x25519.size(), 43u);
    ASSERT_EQ(mlkem.size(), 1579u);

    const auto simple =
        std::get<EncryptionConfig>(EncryptionConfig::parse(" mlkem768x25519plus.xorpub.0rtt." + x25519 + "\n"));
    EXPECT_EQ(simple.mode, EncryptionConfig::Mode::xorpub);
    EXPECT_TRUE(simple.zeroRTT);
    EXPECT_TRUE(simple.padding.empty());
    ASSERT_EQ(simple.keys.size(), 1u);
    EXPECT_EQ(simple.keys[0].kind, EncryptionConfig::ServerKey::Kind::x25519);
    EXPECT_EQ(simple.keys[0].bytes.size(), 32u);

    const auto full = std::get<EncryptionConfig>(EncryptionConfig::parse(
        "mlkem768x25519plus.random.1rtt.100-111-1111.75-0-111.+50-0-3333." + mlkem + "." + x25519 + "." + mlkem));
    EXPECT_EQ(full.mode, EncryptionConfig::Mode::random);
    EXPECT_FALSE(full.zeroRTT);
    EXPECT_EQ(full.padding, EncryptionConfig::defaultPadding());
    ASSERT_EQ(full.keys.size(), 3u);
    EXPECT_EQ(full.keys[0].kind, EncryptionConfig::ServerKey::Kind::mlkem768);
    EXPECT_EQ(full.keys[1].kind, EncryptionConfig::ServerKey::Kind::x25519);
    EXPECT_EQ(full.keys[2].kind, EncryptionConfig::ServerKey::Kind::mlkem768);
}

TEST(VLESSEncryptionConfig, Problems) {
    const std::string key = encryptionURLKey(32);
    const std::string head = "mlkem768x25519plus.native.1rtt.";
    const std::pair<std::string, std::string> rows[] = {
        {"mlkem768x25519plus.native.1rtt", "notThisScheme"},
        {"x25519.native.1rtt." + key, "notThisScheme"},
        {"mlkem768x25519plus.Native.1rtt." + key, R"(mode("Native"))"},
        {"mlkem768x25519plus.native.2rtt." + key, R"(roundTrips("2rtt"))"},
        {head + encryptionURLKey(15), R"(key("15 bytes"))"},
        {head + "abcdefghij+lmnopqrstuvwxyz0123", R"(key("abcdefghij+l"))"},
        {head + "abcdefghijklmnopqrstu", R"(key("abcdefghijkl"))"},  // 21 characters: a remainder of 1
        {head + key + ".100-111-1111", R"(padding("100-111-1111 comes after a key"))"},
        {head + key + ".", R"(padding(" comes after a key"))"},
        {head + "." + key, R"(padding(""))"},
        {head + "100-111." + key, R"(padding("100-111"))"},
        {head + "100-111-", R"(padding("100-111-"))"},
        {head + "100-111-1111", "noKey"},
        {head + "99-111-1111." + key, R"(padding("the first length must always be sent and be at least 35 bytes"))"},
        {head + "100-34-1111." + key, R"(padding("the first length must always be sent and be at least 35 bytes"))"},
        {head + "100-35-65000.0-0-99999999.50-0-554." + key,
         R"(padding("the lengths add up to more than 65,553 bytes"))"},
        {head + "100-35-65000.0-0-99999999.50-0-553." + key, "parsed"},
        {head + "200-35-35." + key, "parsed"},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(encryptionOutcome(text), expected) << text;
}

TEST(VLESSEncryptionConfig, LengthAndGapRanges) {
    using Range = EncryptionConfig::PaddingRange;
    EXPECT_EQ(EncryptionConfig::lengthRanges({}), (std::vector<Range>{{100, 111, 1111}, {50, 0, 3333}}));
    EXPECT_EQ(EncryptionConfig::gapRanges({}), (std::vector<Range>{{75, 0, 111}}));
    const std::vector<Range> one = {{100, 40, 50}};
    EXPECT_EQ(EncryptionConfig::lengthRanges(one), one);
    EXPECT_TRUE(EncryptionConfig::gapRanges(one).empty());
}

} // namespace
} // namespace muvelo
