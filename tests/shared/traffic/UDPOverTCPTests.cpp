// Datagrams over one stream: the request header and packets against byte vectors worked by hand, and
// the reader cutting a stream back into datagrams however it is chunked.

#include "shared/traffic/UDPOverTCP.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

// Takes ints so that the vectors can mix numbers and characters without a cast each. A value above
// 255 would lose its upper bits unnoticed, so keep to single bytes.
Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The left side is a copy, so the operands stay as they were and one packet can be used several
// times in an expression.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(UDPOverTCP, HeaderAndPacketBytes) {
    struct Case {
        std::string name;
        std::optional<Bytes> written;
        std::optional<Bytes> expected;
    };
    const Bytes v6 = bytesOf({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
    // The two layouts number their address types differently: a header has 1 for IPv4, 3 for a
    // name and 4 for IPv6, a packet has 0, 2 and 1. Ports and payload lengths are two bytes, high
    // byte first, so 443 is 0x01 0xbb. A name follows a one-byte length, hence the refusal at 256
    // characters.
    const std::vector<Case> cases{
        {"header, IPv4", UDPOverTCP::requestHeader(false, "1.2.3.4", 53), bytesOf({0, 1, 1, 2, 3, 4, 0x00, 0x35})},
        {"header, connect flag", UDPOverTCP::requestHeader(true, "1.2.3.4", 53), bytesOf({1, 1, 1, 2, 3, 4, 0x00, 0x35})},
        {"header, name", UDPOverTCP::requestHeader(false, "example.com", 443),
         bytesOf({0, 3, 11}) + text("example.com") + bytesOf({0x01, 0xbb})},
        {"header, IPv6", UDPOverTCP::requestHeader(false, "2001:db8::1", 8080), bytesOf({0, 4}) + v6 + bytesOf({0x1f, 0x90})},
        {"packet, IPv4", UDPOverTCP::encodePacket(text("hi"), "8.8.8.8", 53),
         bytesOf({0, 8, 8, 8, 8, 0x00, 0x35, 0x00, 0x02, 'h', 'i'})},
        {"packet, IPv6", UDPOverTCP::encodePacket(text("x"), "2001:db8::1", 443),
         bytesOf({1}) + v6 + bytesOf({0x01, 0xbb, 0x00, 0x01, 'x'})},
        {"packet, name, empty payload", UDPOverTCP::encodePacket({}, "a.io", 3478),
         bytesOf({2, 4, 'a', '.', 'i', 'o', 0x0d, 0x96, 0x00, 0x00})},
        {"packet, name over 255 bytes", UDPOverTCP::encodePacket(text("x"), std::string(256, 'a'), 1), std::nullopt},
        {"header, name over 255 bytes", UDPOverTCP::requestHeader(false, std::string(256, 'a'), 1), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;

    const Bytes largest(65535, 0xab);
    const auto framed = UDPOverTCP::encodePacket(largest, "1.2.3.4", 9);
    ASSERT_TRUE(framed);
    // One type byte and four address bytes, two for the port, two for the length, then the
    // payload. The length therefore sits at offsets 7 and 8, and 65535 fills both with 0xff.
    EXPECT_EQ(framed->size(), 5 + 2 + 2 + 65535u);
    EXPECT_EQ((*framed)[7], 0xff);
    EXPECT_EQ((*framed)[8], 0xff);
    EXPECT_FALSE(UDPOverTCP::encodePacket(Bytes(65536, 0), "1.2.3.4", 9)) << "one byte over the length field";
}

// Reads until the reader has no further datagram and leaves the reason in last, so the caller can
// tell a stream that waits for bytes from one that is broken. A datagram with an empty payload
// does not end the loop, as only the status counts.
std::vector<UDPOverTCP::Datagram> drain(UDPOverTCP::PacketReader& reader, UDPOverTCP::Next::Status& last) {
    std::vector<UDPOverTCP::Datagram> out;
    for (;;) {
        auto next = reader.next();
        last = next.status;
        if (next.status != UDPOverTCP::Next::Status::datagram) return out;
        out.push_back(std::move(next.datagram));
    }
}

TEST(UDPOverTCP, ReaderCutsTheStreamHoweverItIsChunked) {
    using Status = UDPOverTCP::Next::Status;
    const Bytes first = *UDPOverTCP::encodePacket(text("one"), "8.8.8.8", 53);
    const Bytes second = *UDPOverTCP::encodePacket({}, "2001:db8::1", 443);
    const Bytes third = *UDPOverTCP::encodePacket(text("three"), "stun.example", 3478);
    const std::vector<UDPOverTCP::Datagram> expected{
        {text("one"), "8.8.8.8", 53}, {{}, "2001:db8::1", 443}, {text("three"), "stun.example", 3478}};
    const Bytes stream = first + second + third;

    struct Case {
        std::string name;
        std::vector<std::size_t> cuts;  // chunk boundaries
        // Datagrams out after each chunk.
        std::vector<std::size_t> outAfter;
    };
    // The first packet is 1 + 4 + 2 + 2 + 3 = 12 bytes. Cuts at 2 and 7 fall inside its address
    // and just before its length. Cuts at 9, 10 and 11 deliver its payload byte by byte, and
    // nothing may come out until the twelfth byte is there.
    const std::vector<Case> cases{
        {"all in one chunk", {}, {3}},
        {"the first packet over three chunks", {2, 7}, {0, 0, 3}},
        {"a byte at a time around the length", {first.size() - 3, first.size() - 2, first.size() - 1}, {0, 0, 0, 3}},
        {"two packets in one chunk, then the rest", {first.size() + second.size()}, {2, 1}},
    };
    for (const auto& c : cases) {
        UDPOverTCP::PacketReader reader;
        std::vector<UDPOverTCP::Datagram> got;
        std::size_t from = 0;
        std::vector<std::size_t> outAfter;
        std::vector<std::size_t> bounds = c.cuts;
        // Closes the last chunk at the end of the stream, so a case without cuts still feeds
        // everything in one go.
        bounds.push_back(stream.size());
        for (std::size_t to : bounds) {
            reader.append(std::span<const std::uint8_t>(stream).subspan(from, to - from));
            from = to;
            Status last = Status::datagram;
            auto out = drain(reader, last);
            // Holds at the end of the stream as well: an empty buffer on a packet boundary asks
            // for more and is no error.
            EXPECT_EQ(last, Status::needMore) << c.name;
            outAfter.push_back(out.size());
            got.insert(got.end(), out.begin(), out.end());
        }
        EXPECT_EQ(outAfter, c.outAfter) << c.name;
        EXPECT_EQ(got, expected) << c.name;
        EXPECT_EQ(reader.buffered(), 0u) << c.name;
    }
}

TEST(UDPOverTCP, AnUnknownAddressTypeMakesTheStreamUnreadable) {
    using Status = UDPOverTCP::Next::Status;
    UDPOverTCP::PacketReader reader;
    EXPECT_EQ(reader.next().status, Status::needMore) << "nothing held";
    const Bytes good = *UDPOverTCP::encodePacket(text("ok"), "1.1.1.1", 53);
    // The middle piece is shaped like an IPv4 packet but has type 3, which means a name in a
    // request header and nothing in a packet. Without a known type the packet's length is unknown,
    // so the good packet behind it cannot be found.
    reader.append(good + bytesOf({3, 1, 1, 1, 1, 0, 53, 0, 0}) + good);
    EXPECT_EQ(reader.next().status, Status::datagram);
    EXPECT_EQ(reader.next().status, Status::unreadable) << "type 3 is no packet address, whatever follows";
    // The failure sticks. Even a well-formed packet does not bring the reader back, and its bytes
    // are not held, so a broken stream cannot pile up memory.
    reader.append(good);
    EXPECT_EQ(reader.next().status, Status::unreadable) << "the stream cannot be read on";
    EXPECT_EQ(reader.buffered(), 0u);
}

} // namespace
} // namespace muvelo
