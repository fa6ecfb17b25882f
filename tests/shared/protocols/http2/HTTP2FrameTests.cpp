/*
 * Checks the HTTP/2 frame layer against bytes and error texts worked out by hand, without a
 * connection. It goes from building frames and splitting header blocks to cutting an arriving byte
 * stream into frames, then to the readers that validate a payload and the peer settings taken from
 * it. Failures are compared as whole HTTP2Error values through expectConnectionError, so both code
 * and wording are part of what is fixed here. HTTP2FrameReader and HTTP2PeerSettings keep state
 * between calls, and their tests depend on the order of the lines.
 */
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http2/HTTP2Frame.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using testsupport::toHex;

// The hex starts with the nine-byte frame header: three bytes of length, one of type, one of flags
// and four of stream number. The payload follows.
std::string wire(const HTTP2Frame& frame) { return toHex(HTTP2Frame::encoded(frame)); }

// Passes when the call throws an HTTP2Error equal to the expected one. Returning normally is
// recorded as a failure, and an exception of another type is not caught here.
void expectConnectionError(const std::function<void()>& call, uint32_t code, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const HTTP2Error& error) {
        EXPECT_EQ(error, HTTP2Error::connectionError(code, text));
    }
}

TEST(HTTP2Frame, BuildersWriteHandWorkedBytes) {
    EXPECT_EQ(toHex(HTTP2Frame::connectionPreface()), toHex(ascii("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")));
    EXPECT_EQ(wire(HTTP2Frame::settingsAck()), "000000040100000000");
    // A setting takes six bytes, two for the id and four for the value, so three make a payload of
    // 18, or 0x12.
    EXPECT_EQ(wire(HTTP2Frame::settings({{2, 0}, {4, 4194304}, {6, 65536}})),
              "000012040000000000" "000200000000" "000400400000" "000600010000");
    // 16777216 - 65535 is 16711681, or 0xff0001: the increment that lifts a window from the
    // protocol's default of 65535 to 16 MiB.
    EXPECT_EQ(wire(HTTP2Frame::windowUpdate(0, 16777216 - 65535)), "000004080000000000" "00ff0001");
    // Stream numbers and increments have 31 bits. The builder clears the top bit, so 0x80000003
    // goes out as 3 and 0xffffffff as 0x7fffffff.
    EXPECT_EQ(wire(HTTP2Frame::windowUpdate(0x80000003, 0xffffffff)), "000004080000000003" "7fffffff");
    EXPECT_EQ(wire(HTTP2Frame::rstStream(0x80000005, 8)), "000004030000000005" "00000008");
    // The 0x80000007 is the last stream number inside the payload; the frame itself goes out on
    // stream 0. Its length is 4 + 4 + 3 = 11.
    EXPECT_EQ(wire(HTTP2Frame::goAway(0x80000007, 1, "bye")), "00000b070000000000" "00000007" "00000001" "627965");
    EXPECT_EQ(wire(HTTP2Frame{HTTP2Frame::data, HTTP2Frame::endStream, 1, ascii("hi")}), "000002000100000001" "6869");
    EXPECT_EQ(wire(HTTP2Frame{HTTP2Frame::ping, HTTP2Frame::ack, 0, hex("0102030405060708")}),
              "000008060100000000" "0102030405060708");
}

TEST(HTTP2Frame, HeaderBlocksAreCutIntoContinuations) {
    // An empty block still has to produce a HEADERS frame, since that frame is what opens the
    // stream and carries the flags.
    auto frames = HTTP2Frame::headerBlockFrames(1, {}, true, 16384);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(wire(frames[0]), "000000010500000001");  // END_STREAM | END_HEADERS

    // One byte over the frame limit forces a second frame. END_STREAM stays on the HEADERS frame,
    // while END_HEADERS moves to the last one, which tells the peer the block is complete.
    const Bytes block(16385, 0x82);
    frames = HTTP2Frame::headerBlockFrames(3, block, true, 16384);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, HTTP2Frame::headers);
    EXPECT_EQ(frames[0].flags, HTTP2Frame::endStream);
    EXPECT_EQ(frames[0].payload.size(), 16384u);
    EXPECT_EQ(frames[1].type, HTTP2Frame::continuation);
    EXPECT_EQ(frames[1].flags, HTTP2Frame::endHeaders);
    EXPECT_EQ(frames[1].payload.size(), 1u);

    // A limit of 0 is treated as 1, so cutting still advances: three bytes become three frames.
    // The middle one carries no flags at all.
    frames = HTTP2Frame::headerBlockFrames(5, hex("828486"), false, 0);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(wire(frames[0]), "000001010000000005" "82");
    EXPECT_EQ(wire(frames[1]), "000001090000000005" "84");
    EXPECT_EQ(wire(frames[2]), "000001090400000005" "86");
}

// A single reader is used throughout; bytes of an unfinished frame stay in it until a later append
// completes them.
TEST(HTTP2FrameReader, CutsFramesAsTheyArrive) {
    HTTP2FrameReader reader;
    reader.append(hex("0000000401000000"));  // 8 bytes: no frame yet
    EXPECT_EQ(reader.nextFrame(), std::nullopt);
    reader.append(hex("00"));
    // The ninth byte completes the header, and with a length of 0 the frame is complete too.
    EXPECT_EQ(reader.nextFrame(), (HTTP2Frame{4, 1, 0, {}}));

    // Two frames in one chunk, the second split over two; the reserved stream bit is cleared.
    reader.append(hex("000002000180000001 6869 000003000000000003 61"));
    EXPECT_EQ(reader.nextFrame(), (HTTP2Frame{0, 1, 1, ascii("hi")}));
    EXPECT_EQ(reader.nextFrame(), std::nullopt);
    reader.append(hex("6263"));
    EXPECT_EQ(reader.nextFrame(), (HTTP2Frame{0, 0, 3, ascii("abc")}));
    EXPECT_EQ(reader.nextFrame(), std::nullopt);
    // Frames handed out no longer count as buffered.
    EXPECT_EQ(reader.buffered(), 0u);

    // The largest frame passes; one byte more fails on its header alone.
    const Bytes largest = [] {
        // 004000 is a payload length of 16384; the resize fills in that many bytes behind the nine
        // of the header.
        Bytes frame = hex("004000000000000001");
        frame.resize(9 + 16384, 0x55);
        return frame;
    }();
    reader.append(largest);
    ASSERT_TRUE(reader.nextFrame().has_value());
    // Just the header is appended, so the error comes from the announced length and the reader
    // does not wait for 16385 bytes first.
    reader.append(hex("004001000000000001"));
    expectConnectionError([&] { reader.nextFrame(); }, HTTP2ErrorCode::frameSizeError,
                          "a frame of 16385 bytes, over 16384");
}

TEST(HTTP2Frame, ValidatingReaders) {
    using F = HTTP2Frame;
    const uint32_t protocol = HTTP2ErrorCode::protocolError, size = HTTP2ErrorCode::frameSizeError;
    expectConnectionError([] { F::settingsEntries({F::settingsType, 0, 0, Bytes(5)}); }, size, "SETTINGS of 5 bytes");
    // Six bytes would be a valid entry on an ordinary SETTINGS frame; here the ACK flag alone
    // makes them an error.
    expectConnectionError([] { F::settingsEntries({F::settingsType, F::ack, 0, Bytes(6)}); }, size,
                          "a SETTINGS ACK with a payload");
    expectConnectionError([] { F::settingsEntries({F::settingsType, F::ack, 3, {}}); }, protocol, "SETTINGS on stream 3");
    EXPECT_TRUE(F::settingsEntries({F::settingsType, F::ack, 0, {}}).empty());
    EXPECT_EQ(F::settingsEntries({F::settingsType, 0, 0, hex("0003000000640008 00000001")}),
              (std::vector<std::pair<uint16_t, uint32_t>>{{3, 100}, {8, 1}}));

    EXPECT_EQ(F::windowIncrement(hex("80000001")), 1u);
    // The reserved top bit is cleared before the test for zero, so 0x80000000 is refused as an
    // increment of 0.
    expectConnectionError([] { F::windowIncrement(hex("80000000")); }, protocol, "a WINDOW_UPDATE of 0");
    expectConnectionError([] { F::windowIncrement(hex("000001")); }, size, "WINDOW_UPDATE of 3 bytes");

    EXPECT_EQ(F::resetCode({F::rstStreamType, 0, 1, hex("00000008")}), 8u);
    // Both the stream and the length are wrong here. The stream error is the one expected, which
    // fixes the order of the two checks; the GOAWAY and PING cases below do the same.
    expectConnectionError([] { F::resetCode({F::rstStreamType, 0, 0, Bytes(3)}); }, protocol, "RST_STREAM on stream 0");
    expectConnectionError([] { F::resetCode({F::rstStreamType, 0, 1, Bytes(5)}); }, size, "RST_STREAM of 5 bytes");

    // The reserved bit is dropped from the last stream number as well: 0x80000003 reads as 3.
    // Eight bytes are the minimum and leave the debug text empty.
    auto content = F::goAwayContent({F::goAwayType, 0, 0, hex("8000000300000000")});
    EXPECT_EQ(content.lastStreamID, 3u);
    EXPECT_EQ(content.debugText, "");
    Bytes longDebug = hex("0000000100000002");
    // The debug data is 301 bytes long, of which 256 are kept, so neither the remaining letters
    // nor the invalid byte at the end show up in the text.
    longDebug.resize(8 + 300, 'd');
    longDebug.push_back(0xff);
    EXPECT_EQ(F::goAwayContent({F::goAwayType, 0, 0, longDebug}).debugText, std::string(256, 'd'));
    EXPECT_EQ(F::goAwayContent({F::goAwayType, 0, 0, hex("0000000000000000 6fff6b")}).debugText, "o\xEF\xBF\xBDk");
    expectConnectionError([] { F::goAwayContent({F::goAwayType, 0, 1, Bytes(3)}); }, protocol, "GOAWAY on stream 1");
    expectConnectionError([] { F::goAwayContent({F::goAwayType, 0, 0, Bytes(7)}); }, size, "GOAWAY of 7 bytes");

    EXPECT_EQ(F::pingData({F::ping, 0, 0, hex("0102030405060708")})[7], 8);
    expectConnectionError([] { F::pingData({F::ping, 0, 5, Bytes(2)}); }, protocol, "PING on stream 5");
    expectConnectionError([] { F::pingData({F::ping, 0, 0, Bytes(9)}); }, size, "PING of 9 bytes");
}

TEST(HTTP2Frame, PaddingAndPriorityAreRemoved) {
    using F = HTTP2Frame;
    // Returns as hex what is left of a payload once padding and priority are taken off. The bytes
    // are copied out of the returned span while the local buffer still exists.
    const auto content = [](uint8_t type, uint8_t flags, const char* payload) {
        const Bytes bytes = hex(payload);
        const auto span = F::contentPayload(type, flags, bytes);
        return toHex(Bytes(span.begin(), span.end()));
    };
    EXPECT_EQ(content(F::data, 0, "616263"), "616263");
    EXPECT_EQ(content(F::data, F::padded, "02 61 0000"), "61");
    EXPECT_EQ(content(F::data, F::padded, "02 0000"), "");
    // From the left: a pad length of 1, five bytes of priority, the two bytes of content and one
    // byte of padding.
    EXPECT_EQ(content(F::headers, F::padded | F::priorityFlag, "01 8000000310 8284 00"), "8284");
    EXPECT_EQ(content(F::headers, F::priorityFlag, "0000000010 82"), "82");
    // PRIORITY is a HEADERS flag only; on DATA the bit is ignored.
    EXPECT_EQ(content(F::data, F::priorityFlag, "61"), "61");
    expectConnectionError([&] { content(F::data, F::padded, ""); }, HTTP2ErrorCode::frameSizeError,
                          "a padded frame with no pad length");
    // The pad length byte does not count towards the payload it is measured against: two bytes
    // remain, fewer than the three announced. Padding that uses up everything that remains is
    // still allowed, as the "02 0000" case shows.
    expectConnectionError([&] { content(F::data, F::padded, "03 0000"); }, HTTP2ErrorCode::protocolError,
                          "padding of 3 bytes in a payload of 2");
    expectConnectionError([&] { content(F::headers, F::priorityFlag, "00000000"); }, HTTP2ErrorCode::frameSizeError,
                          "HEADERS too short for its priority");
}

TEST(HTTP2PeerSettings, AppliesInOrderWithinLimits) {
    HTTP2PeerSettings peer;
    // apply returns how far the initial window moved, the amount by which open streams must be
    // adjusted. It starts from 65535, so a value of 1000 gives -64535. Of the two frame sizes the
    // later one stands, and ids 7 and 9 change nothing.
    EXPECT_EQ(peer.apply({{2, 1}, {4, 1000}, {5, 16384}, {5, 16777215}, {7, 9}, {9, 9}}), 1000 - 65535);
    EXPECT_EQ(peer.maxFrameSize, 16777215);
    // The difference is taken from the value applied before, 1000, and not from the default.
    EXPECT_EQ(peer.apply({{4, 2147483647u}}), 2147483647 - 1000);
    EXPECT_EQ(peer.apply({{8, 1}, {1, 100}, {3, 100}, {6, 8192}}), 0);
    EXPECT_EQ(peer.apply({{8, 0}}), 0);
    // Once a peer has offered the CONNECT protocol, a later 0 does not take it back.
    EXPECT_TRUE(peer.enablesConnectProtocol);
    EXPECT_EQ(peer.maxConcurrentStreams, 100);
    EXPECT_EQ(peer.maxHeaderListSize, 8192);
    EXPECT_EQ(peer.headerTableSize, 100);

    struct Case {
        uint16_t id;
        uint32_t value;
        uint32_t code;
        const char* text;
    };
    // These values sit just past an edge: the window may reach 2147483647, and a frame size must
    // lie from 16384 to 16777215. A window that is too large has its own error code, unlike the
    // others.
    const Case refused[] = {
        {2, 2, HTTP2ErrorCode::protocolError, "ENABLE_PUSH 2"},
        {4, 2147483648u, HTTP2ErrorCode::flowControlError, "INITIAL_WINDOW_SIZE 2147483648"},
        {5, 16383, HTTP2ErrorCode::protocolError, "MAX_FRAME_SIZE 16383"},
        {5, 16777216, HTTP2ErrorCode::protocolError, "MAX_FRAME_SIZE 16777216"},
    };
    for (const auto& c : refused) {
        HTTP2PeerSettings fresh;
        expectConnectionError([&] { fresh.apply({{3, 7}, {c.id, c.value}}); }, c.code, c.text);
        EXPECT_EQ(fresh.maxConcurrentStreams, 7);  // pairs before the failing one stay applied
    }
}

TEST(HTTP2Error, Texts) {
    // 14 lies beyond the codes that have a name, the last of which is 0xd, so it is shown in hex.
    EXPECT_EQ(HTTP2ErrorCode{14}.name(), "0xe");
    EXPECT_EQ(HTTP2ErrorCode{0xb}.name(), "ENHANCE_YOUR_CALM");
    EXPECT_STREQ(HTTP2Error::connectionError(1, "DATA on stream 0").what(), "HTTP/2 PROTOCOL_ERROR: DATA on stream 0");
    EXPECT_STREQ(HTTP2Error::streamReset(8).what(), "HTTP/2 stream reset: CANCEL");
    // With an empty debug text the colon is left out as well.
    EXPECT_STREQ(HTTP2Error::goAway(0, "").what(), "HTTP/2 GOAWAY NO_ERROR");
    EXPECT_STREQ(HTTP2Error::goAway(2, "busy").what(), "HTTP/2 GOAWAY INTERNAL_ERROR: busy");
    EXPECT_STREQ(HTTP2Error::alpnNotH2(std::string("http/1.1")).what(), "TLS settled on http/1.1, not h2");
    EXPECT_STREQ(HTTP2Error::alpnNotH2(std::nullopt).what(), "no application protocol, not h2");
    EXPECT_NE(HTTP2Error::goAway(0, ""), HTTP2Error::goAway(1, ""));
    EXPECT_EQ(HTTP2ConnectError::refused(403), HTTP2ConnectError::refused(403));
    // Equality looks at the kind of failure as well as the status, so the same 403 can stand for
    // two different errors.
    EXPECT_NE(HTTP2ConnectError::refused(403), HTTP2ConnectError::authenticationFailed(403));
}

} // namespace
} // namespace muvelo
