// The stateless VLESS byte forms against bytes worked by hand: the flow's addons, the length of the
// server's response header, and the length framing of datagrams with the frames a stream cuts them into.

#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VLESSRequest.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using testsupport::hex;

TEST(VLESSRequest, AddonsNameTheVisionFlowOnly) {
    EXPECT_TRUE(VLESSRequest::addons(VLESSFlow::none).empty());
    EXPECT_EQ(VLESSRequest::addons(VLESSFlow::vision), hex("0A10 78746c732d727072782d766973696f6e"));
    EXPECT_EQ(VLESSRequest::commandFromByte(3), VLESSRequest::Command::mux);
    EXPECT_EQ(VLESSRequest::commandFromByte(0), std::nullopt);
    EXPECT_EQ(VLESSRequest::commandFromByte(4), std::nullopt);
}

TEST(VLESSRequest, ResponseHeaderLength) {
    struct Row {
        const char* name;
        Bytes received;
        std::optional<std::size_t> length;
    };
    const Row rows[] = {
        {"nothing yet", {}, std::nullopt},
        {"version alone", hex("00"), std::nullopt},
        {"no addons", hex("00 00"), 2},
        {"no addons, payload behind", hex("00 00 AABB"), 2},
        // The length is known before the addons are all there; the caller waits for them.
        {"three addons bytes announced", hex("00 03"), 5},
        {"three addons bytes", hex("00 03 010203 FF"), 5},
        {"longest addons", hex("00 FF"), 257},
    };
    for (const Row& row : rows) EXPECT_EQ(VLESSRequest::responseHeaderLength(row.received), row.length) << row.name;

    for (uint8_t version : {uint8_t{1}, uint8_t{0x48}, uint8_t{255}}) {
        try {
            VLESSRequest::responseHeaderLength(Bytes{version});
            ADD_FAILURE() << "version " << int(version) << " taken";
        } catch (const VLESSError& e) {
            EXPECT_EQ(e, VLESSError::badReply("version " + std::to_string(version)));
        }
    }
    EXPECT_STREQ(VLESSError::badReply("version 1").what(), "VLESS: the server's reply is not VLESS (version 1)");
    EXPECT_STREQ(VLESSError::addressTooLong().what(), "VLESS: the destination's name is longer than 255 bytes");
}

TEST(VLESSRequest, DatagramsAreFramedByTheirLengthUpTo8192Bytes) {
    EXPECT_EQ(VLESSRequest::frameDatagram(hex("AABBCC")), hex("0003 AABBCC"));
    EXPECT_EQ(VLESSRequest::frameDatagram({}), hex("0000"));
    const Bytes largest = VLESSRequest::frameDatagram(Bytes(8192, 7));
    ASSERT_EQ(largest.size(), 8194u);
    EXPECT_EQ(Bytes(largest.begin(), largest.begin() + 2), hex("2000"));
    try {
        VLESSRequest::frameDatagram(Bytes(8193, 7));
        ADD_FAILURE() << "8193 bytes framed";
    } catch (const VLESSError& e) {
        EXPECT_EQ(e, VLESSError::datagramTooLarge(8193));
        EXPECT_STREQ(e.what(), "VLESS: a datagram of 8193 bytes is over what a server takes in one packet");
    }
}

TEST(VLESSRequest, SplitTakesWholeFramesAndKeepsAPartialOne) {
    struct Row {
        const char* name;
        Bytes buffer;
        std::vector<Bytes> datagrams;
        Bytes kept;
    };
    const Row rows[] = {
        {"empty, two bytes, partial", hex("0000 0002AABB 0005AA"), {{}, hex("AABB")}, hex("0005AA")},
        {"one length byte", hex("00"), {}, hex("00")},
        {"nothing", {}, {}, {}},
        {"exactly one", hex("0001FF"), {hex("FF")}, {}},
        {"length alone", hex("0001"), {}, hex("0001")},
    };
    for (Row row : rows) {
        EXPECT_EQ(VLESSRequest::splitDatagrams(row.buffer), row.datagrams) << row.name;
        EXPECT_EQ(row.buffer, row.kept) << row.name;
    }
    // A frame cut at every byte comes out once, when its last byte is there.
    const Bytes stream = hex("0003 010203 0000 0001 09");
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        Bytes buffer(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        std::vector<Bytes> got = VLESSRequest::splitDatagrams(buffer);
        buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end());
        for (Bytes& d : VLESSRequest::splitDatagrams(buffer)) got.push_back(std::move(d));
        EXPECT_EQ(got, (std::vector<Bytes>{hex("010203"), {}, hex("09")})) << "cut at " << cut;
        EXPECT_TRUE(buffer.empty());
    }
}

} // namespace
} // namespace muvelo
