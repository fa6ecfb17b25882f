// The AnyTLS byte forms against bytes worked by hand: frames and their size limit, data cut into push
// frames, a stream's opening, the authentication message, the settings both ways, and the frame reader
// fed in pieces.

#include "shared/options/AnyTLSOptions.h"
#include "shared/protocols/anytls/AnyTLSFrames.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;

TEST(AnyTLSFraming, FramesAndTheirLimit) {
    EXPECT_EQ(AnyTLSFraming::encodeFrame(AnyTLSCommand::fin, 0x01020304), hex("03 01020304 0000"));
    EXPECT_EQ(AnyTLSFraming::encodeFrame(AnyTLSCommand::push, 7, ascii("hi")), hex("02 00000007 0002 6869"));
    EXPECT_EQ(AnyTLSFraming::encodeFrame(AnyTLSCommand::settings, 0, Bytes(65535, 1))->size(), 65542u);
    EXPECT_EQ(AnyTLSFraming::encodeFrame(AnyTLSCommand::push, 1, Bytes(65536, 1)), std::nullopt);
}

TEST(AnyTLSFraming, PushFramesCutAtTheLargestPayload) {
    struct Row {
        std::size_t size;
        std::vector<std::size_t> payloads;
    };
    const Row rows[] = {{0, {0}}, {1, {1}}, {65535, {65535}}, {65536, {65535, 1}}, {140000, {65535, 65535, 8930}}};
    for (const auto& row : rows) {
        Bytes data(row.size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        AnyTLSFrameReader reader;
        reader.append(AnyTLSFraming::pushFrames(data, 9));
        Bytes joined;
        std::vector<std::size_t> payloads;
        while (auto frame = reader.next()) {
            EXPECT_EQ(frame->command, 2);
            EXPECT_EQ(frame->streamID, 9u);
            payloads.push_back(frame->payload.size());
            joined.insert(joined.end(), frame->payload.begin(), frame->payload.end());
        }
        EXPECT_EQ(payloads, row.payloads) << row.size;
        EXPECT_EQ(joined, data) << row.size;
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(AnyTLSFraming, StreamOpeningNamesTheDestination) {
    struct Row {
        const char* host;
        std::uint16_t port;
        std::optional<Bytes> bytes;
    };
    const Row rows[] = {
        {"10.1.2.3", 443, hex("01 00000005 0000  02 00000005 0007 01 0A010203 01BB")},
        {"::1", 53, hex("01 00000005 0000  02 00000005 0013 04 00000000000000000000000000000001 0035")},
        {"example.com", 80, hex("01 00000005 0000  02 00000005 000F 03 0B 6578616d706c652e636f6d 0050")},
    };
    for (const auto& row : rows) EXPECT_EQ(AnyTLSFraming::streamOpening(5, row.host, row.port), row.bytes) << row.host;
    EXPECT_TRUE(AnyTLSFraming::streamOpening(5, std::string(255, 'a'), 1).has_value());
    EXPECT_EQ(AnyTLSFraming::streamOpening(5, std::string(256, 'a'), 1), std::nullopt);
}

TEST(AnyTLSFraming, AuthenticationIsTheDigestAndZeroPadding) {
    const Bytes emptyDigest = hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Bytes expected = emptyDigest;
    expected.insert(expected.end(), {0x00, 0x1E});
    expected.insert(expected.end(), 30, 0);
    EXPECT_EQ(AnyTLSFraming::authentication("", 30), expected);

    const Bytes secret = AnyTLSFraming::authentication("secret", 0);
    EXPECT_EQ(secret, hex("2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b 0000"));
    // The requested length is clamped to what two bytes say.
    EXPECT_EQ(AnyTLSFraming::authentication("", -5).size(), 34u);
    const Bytes longest = AnyTLSFraming::authentication("", 70000);
    EXPECT_EQ(longest.size(), 34u + 65535u);
    EXPECT_EQ(longest[32], 0xFF);
    EXPECT_EQ(longest[33], 0xFF);
}

TEST(AnyTLSFraming, SettingsTextAndTheClientsItAnnounces) {
    const std::string digest = "75cff2ad89aadf5e257059ee571ebe11";
    const Bytes plain = AnyTLSFraming::settingsText(digest, std::nullopt);
    EXPECT_EQ(plain, ascii("v=2\npadding-md5=75cff2ad89aadf5e257059ee571ebe11"));
    EXPECT_EQ(plain.size(), 48u);
    EXPECT_EQ(AnyTLSFraming::settingsText(digest, "me 1.0"),
              ascii("v=2\nclient=me 1.0\npadding-md5=75cff2ad89aadf5e257059ee571ebe11"));

    // The longest accepted name still fits one frame with the settings around it.
    const std::string longest(AnyTLSOptions::maximumClientLength(), 'x');
    EXPECT_EQ(AnyTLSOptions::maximumClientLength(), 65479u);
    EXPECT_EQ(AnyTLSFraming::settingsText(digest, longest).size(), AnyTLSFraming::maxPayload);
    EXPECT_EQ(AnyTLSOptions::acceptedClient(longest + "x"), std::nullopt);
    EXPECT_EQ(AnyTLSOptions::acceptedClient("tab\there"), std::nullopt);
    EXPECT_EQ(AnyTLSOptions::acceptedClient("caf\xC3\xA9"), std::nullopt);
    EXPECT_EQ(AnyTLSOptions::acceptedClient(""), std::string());
}

TEST(AnyTLSFraming, ServerSettings) {
    struct Row {
        const char* name;
        Bytes bytes;
        std::optional<std::int64_t> version;
    };
    const Row rows[] = {
        {"version 2", ascii("v=2"), 2},
        {"among other keys, CR LF", ascii("padding-md5=x\r\nv=+3\r\n"), 3},
        {"the later duplicate wins", ascii("v=1\nv=2"), 2},
        {"values are not trimmed", ascii("v= 2"), std::nullopt},
        {"no version", ascii("client=x"), std::nullopt},
        {"not a number", ascii("v=two"), std::nullopt},
        {"not UTF-8", hex("763d32 ff"), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(AnyTLSFraming::serverVersion(row.bytes), row.version) << row.name;

    const auto pairs = AnyTLSFraming::settingsPairs(ascii("a=b=c\n=x\ny=\nnothing\n k = v "));
    ASSERT_TRUE(pairs.has_value());
    const std::map<std::string, std::string> expected = {{"a", "b=c"}, {" k ", " v "}};
    EXPECT_EQ(*pairs, expected);
    EXPECT_EQ(AnyTLSFraming::settingsPairs(hex("C0AF")), std::nullopt);
}

TEST(AnyTLSFrameReader, FramesCutAnywhereReadTheSame) {
    Bytes stream;
    const std::vector<AnyTLSFrame> frames = {
        {0, 0, Bytes(30, 0)}, {7, 1, {}}, {2, 1, ascii("hello")}, {200, 0xFFFFFFFF, Bytes(300, 0xAB)}, {3, 1, {}}};
    for (const auto& frame : frames) {
        stream.push_back(frame.command);
        for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(frame.streamID >> shift));
        stream.push_back(static_cast<std::uint8_t>(frame.payload.size() >> 8));
        stream.push_back(static_cast<std::uint8_t>(frame.payload.size()));
        stream.insert(stream.end(), frame.payload.begin(), frame.payload.end());
    }
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}, stream.size()}) {
        AnyTLSFrameReader reader;
        std::vector<AnyTLSFrame> read;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const auto piece = std::span<const std::uint8_t>(stream).subspan(at, std::min(chunk, stream.size() - at));
            reader.append(piece);
            while (auto frame = reader.next()) read.push_back(std::move(*frame));
            // The consumed front goes once it is half the buffer: what is held stays within twice the
            // largest frame (307 bytes) and the piece just given.
            EXPECT_LE(reader.held(), 2 * 307 + chunk);
        }
        EXPECT_EQ(read, frames) << chunk;
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

// The header is told as soon as it is whole, before its payload; a returned frame's header is no longer.
TEST(AnyTLSFrameReader, HeaderInTwoPieces) {
    using Header = std::pair<std::uint8_t, std::uint32_t>;
    AnyTLSFrameReader reader;
    reader.append(hex("02 0000"));
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(reader.nextHeader(), std::nullopt);
    reader.append(hex("0001 0002 AB"));
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(reader.nextHeader(), (Header{2, 1}));
    reader.append(hex("CD 53 5348 2D32 2E30"));
    const auto frame = reader.next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, (AnyTLSFrame{2, 1, hex("ABCD")}));
    EXPECT_EQ(reader.nextHeader(), (Header{0x53, 0x53482D32}));
    EXPECT_EQ(reader.next(), std::nullopt);
}

} // namespace
} // namespace muvelo
