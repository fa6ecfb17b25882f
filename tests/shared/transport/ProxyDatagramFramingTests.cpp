// XUDP frames and Trojan UDP packets against hand-worked bytes, and their decoders against input that
// is cut short, too long or lies about its lengths.

#include "shared/protocols/vless/TrojanError.h"
#include "shared/protocols/vless/XUDPError.h"
#include "shared/transport/TrojanUDPPacket.h"
#include "shared/transport/XUDPPacket.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::hex;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(XUDPPacketTest, FramesAsWorkedByHand) {
    struct Case {
        const char* name;
        Bytes frame;
        Bytes expected;
    };
    const Case cases[] = {
        {"datagram to IPv4", XUDPPacket::datagramFrame(text("abc"), "192.0.2.1", 53),
         hex("000C 0000 02 01 02 0035 01 C0000201 0003 616263")},
        {"datagram to a name", XUDPPacket::datagramFrame(text("x"), "ex.com", 443),
         hex("000F 0000 02 01 02 01BB 02 06 65782E636F6D 0001 78")},
        {"datagram to IPv6", XUDPPacket::datagramFrame({}, "2001:db8::1", 53),
         hex("0018 0000 02 01 02 0035 03 20010DB8000000000000000000000001 0000")},
        {"opening frame", XUDPPacket::newFrame("192.0.2.1", 53, hex("0102030405060708")),
         hex("0014 0000 01 00 02 0035 01 C0000201 0102030405060708")},
    };
    for (const Case& c : cases) EXPECT_EQ(c.frame, c.expected) << c.name;
}

TEST(XUDPPacketTest, RefusesWhatNoFrameCarries) {
    EXPECT_EQ(XUDPPacket::datagramFrame(Bytes(8192, 7), "192.0.2.1", 53).size(), 2u + 12 + 2 + 8192);
    try {
        XUDPPacket::datagramFrame(Bytes(8193, 7), "192.0.2.1", 53);
        ADD_FAILURE() << "accepted 8193 bytes";
    } catch (const XUDPError& e) {
        EXPECT_EQ(e, XUDPError::datagramTooLarge(8193));
    }
    try {
        XUDPPacket::newFrame("192.0.2.1", 53, Bytes(7, 1));
        ADD_FAILURE() << "accepted a short global ID";
    } catch (const XUDPError& e) {
        EXPECT_EQ(e.detail(), "a GlobalID of 7 bytes");
        EXPECT_STREQ(e.what(), "XUDP: the server's reply is not a Mux.Cool frame (a GlobalID of 7 bytes)");
    }
    EXPECT_THROW(XUDPPacket::datagramFrame(text("x"), std::string(256, 'a'), 53), XUDPError);
}

TEST(XUDPPacketTest, DecodesFramesWithAndWithoutSourceOrPayload) {
    using Status = XUDPPacket::Status;
    using Frame = XUDPPacket::Frame;
    struct Case {
        const char* name;
        Bytes bytes;
        Frame expected;
    };
    const Case cases[] = {
        {"keep with source", hex("000C 0000 02 01 02 0035 01 C0000201 0003 616263"),
         Frame{Status::keep, XUDPPacket::Source{"192.0.2.1", 53}, text("abc")}},
        {"keep without address", hex("0004 0000 02 01 0002 6869"), Frame{Status::keep, std::nullopt, text("hi")}},
        {"keep without payload", hex("000C 0000 02 00 02 0035 01 C0000201"),
         Frame{Status::keep, XUDPPacket::Source{"192.0.2.1", 53}, {}}},
        {"data of length 0", hex("0004 0000 02 01 0000"), Frame{Status::keep, std::nullopt, {}}},
        {"opening frame with global ID", hex("0014 0000 01 00 02 0035 01 C0000201 0102030405060708"),
         Frame{Status::new_, XUDPPacket::Source{"192.0.2.1", 53}, {}}},
        {"end", hex("0004 0000 03 00"), Frame{Status::end, std::nullopt, {}}},
        {"keep-alive", hex("0004 0000 04 00"), Frame{Status::keepAlive, std::nullopt, {}}},
        {"name source", hex("000F 0000 02 01 02 01BB 02 06 65782E636F6D 0001 78"),
         Frame{Status::keep, XUDPPacket::Source{"ex.com", 443}, text("x")}},
    };
    for (const Case& c : cases) EXPECT_EQ(XUDPPacket::decode(c.bytes), c.expected) << c.name;
}

TEST(XUDPPacketTest, DecodeRefusesMalformedFrames) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string detail;
    };
    const Case cases[] = {
        {"empty", {}, "not one whole frame"},
        {"metadata of 3 bytes", hex("0003 000002"), "metadata of 3 bytes"},
        {"metadata of 513 bytes", hex("0201"), "metadata of 513 bytes"},
        {"cut inside the metadata", hex("000C 0000 02 01 02"), "not one whole frame"},
        {"cut inside the data", hex("0004 0000 02 01 0005 6869"), "not one whole frame"},
        {"a byte after the frame", hex("0004 0000 02 00 FF"), "not one whole frame"},
        {"unknown status", hex("0004 0000 09 00"), "status 9"},
        {"TCP network", hex("000C 0000 02 00 01 0035 01 C0000201"), "an address that does not read"},
        {"address past the metadata", hex("0008 0000 02 01 02 0035 01 0002 C000"), "an address that does not read"},
        {"metadata ends inside the port", hex("0006 0000 02 00 02 00"), "an address that does not read"},
        {"unknown address type", hex("0009 0000 02 00 02 0035 07 00"), "an address that does not read"},
    };
    for (const Case& c : cases) {
        try {
            XUDPPacket::decode(c.bytes);
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const XUDPError& e) {
            EXPECT_EQ(e.errorCase(), XUDPError::Case::malformedFrame) << c.name;
            EXPECT_EQ(e.detail(), c.detail) << c.name;
        }
    }
}

TEST(XUDPPacketTest, MeasuresTheFirstFrameOfAStream) {
    using Length = XUDPPacket::Length;
    const Bytes two = hex("0004 0000 02 01 0002 6869  000C 0000 02 00 02 0035 01 C0000201");
    EXPECT_EQ(XUDPPacket::frameLength(two), Length(std::size_t(10)));
    EXPECT_EQ(XUDPPacket::frameLength(hex("00")), Length(XUDPPacket::NeedsMore{}));
    EXPECT_EQ(XUDPPacket::frameLength(hex("0004 0000 02")), Length(XUDPPacket::NeedsMore{}));
    EXPECT_EQ(XUDPPacket::frameLength(hex("0004 0000 02 01 00")), Length(XUDPPacket::NeedsMore{}));
    EXPECT_EQ(XUDPPacket::frameLength(hex("0004 0000 02 00")), Length(std::size_t(6)));
}

TEST(TrojanUDPPacketTest, EncodesAsWorkedByHand) {
    EXPECT_EQ(TrojanUDPPacket::encode(text("hi"), "192.0.2.1", 53), hex("01 C0000201 0035 0002 0D0A 6869"));
    EXPECT_EQ(TrojanUDPPacket::encode(text("x"), "ex.com", 443), hex("03 06 65782E636F6D 01BB 0001 0D0A 78"));
    EXPECT_EQ(TrojanUDPPacket::encode({}, "2001:db8::1", 53),
              hex("04 20010DB8000000000000000000000001 0035 0000 0D0A"));
    EXPECT_EQ(TrojanUDPPacket::encode(Bytes(8192, 1), "192.0.2.1", 53).size(), 11u + 8192);
    try {
        TrojanUDPPacket::encode(Bytes(8193, 1), "192.0.2.1", 53);
        ADD_FAILURE() << "accepted 8193 bytes";
    } catch (const TrojanError& e) {
        EXPECT_EQ(e, TrojanError::datagramTooLarge(8193));
        EXPECT_STREQ(e.what(), "Trojan UDP datagram not sent: 8193 bytes is more than the 8192 a server takes in one packet");
    }
    try {
        TrojanUDPPacket::encode(text("x"), std::string(256, 'a'), 53);
        ADD_FAILURE() << "accepted a 256-byte name";
    } catch (const TrojanError& e) {
        EXPECT_EQ(e.errorCase(), TrojanError::Case::requestTooLong);
    }
}

TEST(TrojanUDPPacketTest, DecodesOnePacketAndRefusesAnythingElse) {
    EXPECT_EQ(TrojanUDPPacket::decode(hex("01 C0000201 0035 0002 0D0A 6869")),
              (TrojanUDPPacket::Decoded{text("hi"), "192.0.2.1", 53}));
    EXPECT_EQ(TrojanUDPPacket::decode(hex("03 06 65782E636F6D 01BB 0000 0D0A")),
              (TrojanUDPPacket::Decoded{{}, "ex.com", 443}));
    EXPECT_EQ(TrojanUDPPacket::decode(hex("04 20010DB8000000000000000000000001 0035 0001 0D0A 78")).host,
              "2001:db8:0:0:0:0:0:1");

    struct Case {
        const char* name;
        Bytes bytes;
        std::string detail;
    };
    const Case cases[] = {
        {"empty", {}, "cut short"},
        {"name length only", hex("03"), "cut short"},
        {"cut inside the header", hex("01 C0000201 0035 00"), "cut short"},
        {"length says more than was read", hex("01 C0000201 0035 0005 0D0A 6869"), "13 bytes where the header says 16"},
        {"a byte after the payload", hex("01 C0000201 0035 0001 0D0A 6869"), "13 bytes where the header says 12"},
        {"unknown address type", hex("05 C0000201 0035 0001 0D0A 68"), "unknown address type 5"},
        {"no CR LF", hex("01 C0000201 0035 0001 0A0D 68"), "no CRLF after the length"},
    };
    for (const Case& c : cases) {
        try {
            TrojanUDPPacket::decode(c.bytes);
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const TrojanError& e) {
            EXPECT_EQ(e.errorCase(), TrojanError::Case::malformedPacket) << c.name;
            EXPECT_EQ(e.detail(), c.detail) << c.name;
        }
    }
}

TEST(TrojanUDPPacketTest, MeasuresWhatAStreamStillNeeds) {
    using Measure = TrojanUDPPacket::Measure;
    EXPECT_EQ(TrojanUDPPacket::measure({}), Measure(TrojanUDPPacket::NeedsMore{1}));
    EXPECT_EQ(TrojanUDPPacket::measure(hex("03")), Measure(TrojanUDPPacket::NeedsMore{2}));
    EXPECT_EQ(TrojanUDPPacket::measure(hex("03 06 6578")), Measure(TrojanUDPPacket::NeedsMore{14}));
    EXPECT_EQ(TrojanUDPPacket::measure(hex("01 C000")), Measure(TrojanUDPPacket::NeedsMore{11}));
    // The largest packet a server may send is still measured, not refused.
    EXPECT_EQ(TrojanUDPPacket::measure(hex("01 C0000201 0035 FFFF 0D0A")), Measure(std::size_t(11 + 65535)));
}

} // namespace
} // namespace muvelo
