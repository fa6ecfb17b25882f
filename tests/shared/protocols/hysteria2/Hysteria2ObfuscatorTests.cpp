#include "shared/protocols/hysteria2/Hysteria2Obfuscator.h"

#include "shared/protocols/crypto/BLAKE2b.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using Kind = Hysteria2Obfuscation::Kind;

// Random bytes counting up from a seed, so that salts and paddings differ.
struct CountingRandom {
    uint8_t next = 1;
    std::deque<uint8_t> script;  // taken first
    ProxyCodecEnvironment environment() {
        ProxyCodecEnvironment e;
        e.randomBytes = [this](int64_t count) {
            Bytes out;
            for (int64_t i = 0; i < count; ++i) {
                if (!script.empty()) {
                    out.push_back(script.front());
                    script.pop_front();
                } else {
                    out.push_back(next++);
                }
            }
            return out;
        };
        e.now = [] { return Date{}; };
        return e;
    }
};

Hysteria2Obfuscation obfuscation(Kind kind, std::string password, std::optional<int64_t> minimum = {},
                                 std::optional<int64_t> maximum = {}) {
    return {kind, std::move(password), minimum, maximum};
}

TEST(Hysteria2Obfuscation, UsableSettings) {
    struct Case {
        Hysteria2Obfuscation settings;
        bool usable;
    };
    const Case cases[] = {
        {obfuscation(Kind::salamander, "abc"), false},
        {obfuscation(Kind::gecko, "abc"), false},
        {obfuscation(Kind::salamander, "abcd", -1, 99999), true},
        {obfuscation(Kind::gecko, "abcd"), true},
        {obfuscation(Kind::gecko, "abcd", 1300), false},
        {obfuscation(Kind::gecko, "abcd", 0, 600), false},
        {obfuscation(Kind::gecko, "abcd", -5, 600), false},
        {obfuscation(Kind::gecko, "abcd", 100, 2049), false},
        {obfuscation(Kind::gecko, "abcd", 700, 600), false},
        {obfuscation(Kind::gecko, "abcd", 2048, 2048), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hysteria2PacketObfuscator::make(c.settings).has_value(), c.usable)
            << c.settings.password << " " << c.settings.minimumPacketSize.value_or(0) << "-"
            << c.settings.maximumPacketSize.value_or(0);
}

TEST(SalamanderCipher, XorsWithTheDigestOfKeyAndSalt) {
    const SalamanderCipher cipher{ascii("password")};
    const Bytes salt = hex("0001020304050607");
    const Bytes plaintext(70, 0x00);  // past two key-stream periods
    const Bytes datagram = cipher.encode(plaintext, std::span<const uint8_t, 8>(salt.data(), 8));
    ASSERT_EQ(datagram.size(), 78u);
    EXPECT_TRUE(std::equal(salt.begin(), salt.end(), datagram.begin()));
    Bytes keyAndSalt = ascii("password");
    keyAndSalt.insert(keyAndSalt.end(), salt.begin(), salt.end());
    const auto stream = blake2b256(keyAndSalt);
    for (std::size_t i = 0; i < plaintext.size(); ++i) ASSERT_EQ(datagram[8 + i], stream[i % 32]) << i;

    EXPECT_EQ(cipher.decode(datagram), plaintext);
    EXPECT_FALSE(cipher.decode(hex("0001020304050607")));
    EXPECT_EQ(cipher.decode(hex("000102030405060708"))->size(), 1u);
    const SalamanderCipher other{ascii("passwore")};
    const auto wrong = other.decode(datagram);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->size(), plaintext.size());
    EXPECT_NE(*wrong, plaintext);
}

TEST(GeckoPadding, BringsTheDatagramIntoTheSizesWherePossible) {
    CountingRandom random;
    for (int i = 0; i < 50; ++i) {
        const int64_t padding = geckoPaddingLength(300, 512, 1200, random.environment());
        EXPECT_GE(300 + 13 + padding, 512);
        EXPECT_LE(300 + 13 + padding, 1200);
    }
    EXPECT_EQ(geckoPaddingLength(1300, 512, 1200, random.environment()), 0);
    EXPECT_EQ(geckoPaddingLength(100, 600, 600, random.environment()), 487);
}

TEST(GeckoChunk, ParsesOnlyWholeChunks) {
    const Bytes plaintext = geckoChunkPlaintext(7, 2, 3, hex("aabb"), hex("0102"));
    EXPECT_EQ(plaintext, hex("80 07 23 0002 aabb 0102"));
    const auto chunk = parseGeckoChunk(plaintext);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->messageID, 7);
    EXPECT_EQ(chunk->index, 2);
    EXPECT_EQ(chunk->count, 3);
    EXPECT_EQ(chunk->bytes, hex("0102"));
    EXPECT_TRUE(parseGeckoChunk(hex("ff 01 12 0000"))) << "any first byte with the top bit, an empty chunk";
    for (const char* bad : {"80 01 21 00", "80 01 01 0000", "80 01 09 0000", "80 01 22 0000", "80 01 12 0003 aabb"})
        EXPECT_FALSE(parseGeckoChunk(hex(bad))) << bad;
}

TEST(Hysteria2PacketObfuscator, SalamanderAndGeckoRoundTrip) {
    CountingRandom random;
    auto salamander = *Hysteria2PacketObfuscator::make(obfuscation(Kind::salamander, "secret"));
    const Bytes longHeader = [] {
        Bytes p(1200, 0x11);
        p[0] = 0xC3;
        return p;
    }();
    auto sent = salamander.obfuscate(longHeader, random.environment());
    ASSERT_EQ(sent.size(), 1u) << "salamander never splits";
    EXPECT_EQ(salamander.deobfuscate(sent[0], Date{}), longHeader);

    auto gecko = *Hysteria2PacketObfuscator::make(obfuscation(Kind::gecko, "secret"));
    Bytes shortHeader(1200, 0x22);
    shortHeader[0] = 0x40;
    sent = gecko.obfuscate(shortHeader, random.environment());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 1208u);
    EXPECT_EQ(gecko.deobfuscate(sent[0], Date{}), shortHeader);

    Bytes large(1445, 0x33);
    large[0] = 0x40;
    EXPECT_GE(gecko.obfuscate(large, random.environment()).size(), 2u) << "a short-header packet of 1,445 bytes is split";

    // A handshake packet: 2 to 8 chunks of one message, joined in any order, once.
    random.script = {0, 0, 0, 4};  // 4 % 7 + 2 = 6 chunks
    sent = gecko.obfuscate(longHeader, random.environment());
    ASSERT_EQ(sent.size(), 6u);
    std::set<uint8_t> ids;
    SalamanderCipher cipher{ascii("secret")};
    for (const Bytes& datagram : sent) {
        EXPECT_GE(datagram.size(), 512u);
        EXPECT_LE(datagram.size(), 1200u);
        const auto chunk = parseGeckoChunk(*cipher.decode(datagram));
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->count, 6);
        ids.insert(chunk->messageID);
    }
    EXPECT_EQ(ids.size(), 1u);
    std::reverse(sent.begin(), sent.end());
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_FALSE(gecko.deobfuscate(sent[i], Date{}));
    EXPECT_FALSE(gecko.deobfuscate(sent[0], Date{})) << "a repeated chunk";
    EXPECT_EQ(gecko.deobfuscate(sent.back(), Date{}), longHeader);
    EXPECT_FALSE(gecko.deobfuscate(sent.back(), Date{})) << "the message is gone once joined";
}

TEST(GeckoReassembler, BoundsMessagesInNumberAndTime) {
    GeckoReassembler reassembler;
    const Date start{};
    for (uint8_t id = 1; id <= 8; ++id) EXPECT_FALSE(reassembler.add(id, 0, 2, hex("aa"), start));
    EXPECT_EQ(reassembler.pendingCount(), 8u);
    EXPECT_FALSE(reassembler.add(9, 0, 2, hex("aa"), start)) << "a ninth message is dropped";
    EXPECT_FALSE(reassembler.add(9, 1, 2, hex("bb"), start));
    EXPECT_EQ(reassembler.pendingCount(), 8u);
    EXPECT_FALSE(reassembler.add(1, 1, 3, hex("bb"), start)) << "another count than the entry's";
    EXPECT_EQ(reassembler.add(1, 1, 2, hex("bb"), start.addingTimeInterval(7.9)), hex("aabb"));
    // Eight seconds after their first chunk the others are gone: a late chunk starts afresh.
    EXPECT_FALSE(reassembler.add(2, 1, 2, hex("bb"), start.addingTimeInterval(8)));
    EXPECT_EQ(reassembler.pendingCount(), 1u);
    EXPECT_EQ(reassembler.add(2, 0, 2, hex("aa"), start.addingTimeInterval(8)), hex("aabb"));
}

// A flood of chunks of every kind, valid or not, over sixty seconds: never more than eight messages
// pending, nothing outside a chunk's own bounds taken, and entries gone eight seconds after they began.
TEST(GeckoReassembler, KeepsItsLimitsUnderAFlood) {
    std::mt19937 random(5);
    GeckoReassembler reassembler;
    Date now{};
    std::size_t mostPending = 0;
    for (int i = 0; i < 20000; ++i) {
        now = now.addingTimeInterval(0.003);
        const int count = static_cast<int>(random() % 12) - 1;  // -1 to 10: the invalid ones too
        const int index = static_cast<int>(random() % 12) - 1;
        reassembler.add(static_cast<uint8_t>(random()), index, count, Bytes(100, 0x61), now);
        mostPending = std::max(mostPending, reassembler.pendingCount());
    }
    EXPECT_EQ(mostPending, GeckoReassembler::maximumMessages);
    // Eight quiet seconds later every entry has expired; a message then joins as ever.
    now = now.addingTimeInterval(8);
    EXPECT_FALSE(reassembler.add(200, 1, 2, hex("bb"), now));
    EXPECT_EQ(reassembler.pendingCount(), 1u);
    EXPECT_EQ(reassembler.add(200, 0, 2, hex("aa"), now), hex("aabb"));
}

} // namespace
} // namespace muvelo
