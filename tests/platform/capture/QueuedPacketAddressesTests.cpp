// What both queue readers take from a queued packet's headers, over fixed bytes: a short, odd or
// foreign packet reads as nothing rather than past its end.
#include "platform/capture/detail/QueuedPacketAddresses.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace muvelo::platform::capture::detail {
namespace {

// The first byte holds version 4 and the header length in 32-bit words: 0x45 is 20 bytes, and two
// option words give 0x47, or 28 bytes. At most 10 words fit (0x4f, 60 bytes); an eleventh would
// carry into the version. Total length and checksum stay 0, so the readers are tested on the
// buffer's size, not on those fields.
std::vector<std::uint8_t> ipv4(std::uint8_t protocol, std::vector<std::uint8_t> transport, int optionWords = 0) {
    std::vector<std::uint8_t> p{static_cast<std::uint8_t>(0x45 + optionWords), 0, 0, 0, 0, 0, 0, 0, 64, protocol, 0, 0,
                                10, 0, 0, 1, 192, 0, 2, 7};
    // Each option byte is 1, the no-operation option, so the options are well formed as well as
    // long enough.
    p.insert(p.end(), static_cast<std::size_t>(optionWords) * 4, 1);
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
}

std::vector<std::uint8_t> ipv6(std::uint8_t next, std::vector<std::uint8_t> transport) {
    // The IPv6 header has a fixed size of 40 bytes. Its payload length is left at 0, as the length
    // fields are in the IPv4 builder.
    std::vector<std::uint8_t> p(40, 0);
    p[0] = 0x60;
    p[6] = next;
    p[8] = 0xfd; p[23] = 0x01;  // fd00::1
    p[24] = 0x20; p[25] = 0x01; p[26] = 0x0d; p[27] = 0xb8; p[39] = 0x07;  // 2001:db8::7
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
}

// Source port 40000, destination port 443, then TCP's sequence numbers and the flags byte.
std::vector<std::uint8_t> tcp(std::uint8_t flags) {
    // 0x9c40 is 40000 and 0x01bb is 443. The 0x50 gives a TCP header of five words, which is the
    // 20 bytes present, and the flags follow at offset 13.
    std::vector<std::uint8_t> t{0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, flags, 0, 0, 0, 0, 0, 0};
    return t;
}
// Takes its bytes by value, so the caller's packet is untouched. A size above the current one
// would pad with zeros instead of cutting.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

// Source port 40000, destination port 0x0035 = 53, and a length of 8: a header without payload.
const std::vector<std::uint8_t> udp{0x9c, 0x40, 0x00, 0x35, 0, 8, 0, 0};

// An address whose family is neither of the two gives an empty string, so a reader that left it
// unset fails the comparison with the expected text.
std::string address(const sockaddr_storage& s) {
    char text[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, text, sizeof text);
    if (s.ss_family == AF_INET6) inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(s).sin6_addr, text, sizeof text);
    return text;
}
int port(const sockaddr_storage& s) {
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
}

// What `reader` makes of a case's bytes, checked against the case.
template <class Case>
void expectReadAs(bool (*reader)(const QueuedPacket&, QueuedPacketAddresses&), const Case& c, int sourcePort, bool echo) {
    QueuedPacket packet;
    // An empty case is passed as a null pointer with size 0, so a reader that touches the first
    // byte before checking the size would crash here.
    packet.data = c.bytes.empty() ? nullptr : c.bytes.data();
    packet.size = c.bytes.size();
    QueuedPacketAddresses read;
    // A mismatch leaves this helper but not the caller's loop, so the remaining cases still run.
    ASSERT_EQ(reader(packet, read), c.read) << c.what;
    // After a refused packet the output is not looked at, which is why those rows can stop at
    // false.
    if (!c.read) return;
    EXPECT_EQ(read.protocol, c.protocol) << c.what;
    EXPECT_EQ(address(read.source), c.source) << c.what;
    EXPECT_EQ(address(read.destination), c.destination) << c.what;
    EXPECT_EQ(port(read.source), sourcePort) << c.what;
    EXPECT_EQ(port(read.destination), c.destinationPort) << c.what;
    EXPECT_EQ(read.echoRequest, echo) << c.what;
    EXPECT_EQ(read.tcpSyn, c.syn) << c.what;
}

TEST(QueuedPacketAddresses, ReadsTheHeadersOfWhatItKnowsAndNothingPastTheEnd) {
    // Accepted rows differ from refused ones in small steps. Four transport bytes still hold both
    // ports, so that TCP packet is read with syn false; three bytes do not. Ten option words
    // announce a 60-byte header in a 24-byte packet, and 0x44 announces 16 bytes, below the
    // minimum of 20. The flags 0x12 are SYN and ACK together, so testing the SYN bit alone would
    // wrongly set syn.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool read;
        int protocol = 0;
        std::string source, destination;
        int destinationPort = 0;
        bool syn = false;
    } cases[] = {
        {"IPv4 TCP SYN", ipv4(IPPROTO_TCP, tcp(0x02)), true, IPPROTO_TCP, "10.0.0.1", "192.0.2.7", 443, true},
        {"IPv4 TCP SYN-ACK is no first packet", ipv4(IPPROTO_TCP, tcp(0x12)), true, IPPROTO_TCP, "10.0.0.1", "192.0.2.7", 443, false},
        {"IPv4 with options", ipv4(IPPROTO_TCP, tcp(0x02), 2), true, IPPROTO_TCP, "10.0.0.1", "192.0.2.7", 443, true},
        {"IPv4 UDP", ipv4(IPPROTO_UDP, udp), true, IPPROTO_UDP, "10.0.0.1", "192.0.2.7", 53},
        {"IPv6 TCP SYN", ipv6(IPPROTO_TCP, tcp(0x02)), true, IPPROTO_TCP, "fd00::1", "2001:db8::7", 443, true},
        {"IPv6 UDP", ipv6(IPPROTO_UDP, udp), true, IPPROTO_UDP, "fd00::1", "2001:db8::7", 53},
        {"TCP cut before its flags: ports only", ipv4(IPPROTO_TCP, {0x9c, 0x40, 0x01, 0xbb}), true, IPPROTO_TCP, "10.0.0.1", "192.0.2.7", 443, false},
        {"ICMP", ipv4(IPPROTO_ICMP, {8, 0, 0, 0}), false},
        {"IPv6 hop-by-hop header first", ipv6(0, udp), false},
        {"ports cut off", ipv4(IPPROTO_UDP, {0x9c, 0x40, 0x00}), false},
        {"options longer than the packet", cut(ipv4(IPPROTO_TCP, {}, 10), 24), false},
        {"a header length under 20", [] { auto p = ipv4(IPPROTO_UDP, udp); p[0] = 0x44; return p; }(), false},
        {"IPv6 shorter than its header", cut(ipv6(IPPROTO_UDP, {}), 30), false},
        {"IP version 5", [] { auto p = ipv4(IPPROTO_UDP, udp); p[0] = 0x55; return p; }(), false},
        {"nineteen bytes", std::vector<std::uint8_t>(19, 0x45), false},
        {"empty", {}, false},
    };
    // The builders put 40000 into every source port, so the rows do not carry it. No row expects
    // an echo request from this reader.
    for (const auto& c : cases) expectReadAs(readQueuedPacketAddresses, c, 40000, false);
}

// What the kill switch asks about: any protocol, an echo request named by its identifier as a ping
// socket is.
TEST(QueuedPacketAddresses, ReadsTheEndsOfAPacketOfAnyProtocol) {
    // Echo request (type 8 / 128), code, checksum, identifier 40000, sequence 1.
    const std::vector<std::uint8_t> echo4{8, 0, 0, 0, 0x9c, 0x40, 0, 1};
    // Same layout as echo4 with only the type changed. That makes it usable over IPv4 too, where
    // type 128 must not be taken for an echo request.
    const std::vector<std::uint8_t> echo6{128, 0, 0, 0, 0x9c, 0x40, 0, 1};
    // The identifier of an echo request is expected as the source port, with destination port 0.
    // Portless packets expect 0 for both, yet count as read. The ICMP case with five bytes ends
    // inside the identifier, which occupies bytes 4 and 5, so it gives addresses without echo. Cut
    // UDP ports are still a refusal, not a fallback to addresses. With a hop-by-hop header first,
    // the protocol reported is that header's own number, 0, not the UDP behind it.
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool read;
        int protocol = 0;
        std::string source, destination;
        int sourcePort = 0, destinationPort = 0;
        bool echo = false, syn = false;
    } cases[] = {
        {"IPv4 TCP SYN", ipv4(IPPROTO_TCP, tcp(0x02)), true, IPPROTO_TCP, "10.0.0.1", "192.0.2.7", 40000, 443, false, true},
        {"IPv6 UDP", ipv6(IPPROTO_UDP, udp), true, IPPROTO_UDP, "fd00::1", "2001:db8::7", 40000, 53},
        {"ICMP echo request", ipv4(IPPROTO_ICMP, echo4), true, IPPROTO_ICMP, "10.0.0.1", "192.0.2.7", 40000, 0, true},
        {"ICMPv6 echo request", ipv6(IPPROTO_ICMPV6, echo6), true, IPPROTO_ICMPV6, "fd00::1", "2001:db8::7", 40000, 0, true},
        {"ICMP echo reply: addresses alone", ipv4(IPPROTO_ICMP, {0, 0, 0, 0, 0x9c, 0x40, 0, 1}), true, IPPROTO_ICMP,
         "10.0.0.1", "192.0.2.7"},
        {"ICMPv6's echo type over IPv4 is no echo", ipv4(IPPROTO_ICMP, echo6), true, IPPROTO_ICMP, "10.0.0.1", "192.0.2.7"},
        {"ICMP cut before its identifier", ipv4(IPPROTO_ICMP, {8, 0, 0, 0, 0x9c}), true, IPPROTO_ICMP, "10.0.0.1", "192.0.2.7"},
        {"GRE: addresses alone", ipv4(47, {0, 0, 0x08, 0}), true, 47, "10.0.0.1", "192.0.2.7"},
        {"IPv6 hop-by-hop header first: addresses alone", ipv6(0, udp), true, 0, "fd00::1", "2001:db8::7"},
        {"UDP ports cut off", ipv4(IPPROTO_UDP, {0x9c, 0x40, 0x00}), false},
        {"options longer than the packet", cut(ipv4(IPPROTO_ICMP, {}, 10), 24), false},
        {"IP version 5", [&echo4] { auto p = ipv4(IPPROTO_ICMP, echo4); p[0] = 0x55; return p; }(), false},
        {"empty", {}, false},
    };
    // Source port and echo come from the row here, because they vary with the protocol.
    for (const auto& c : cases) expectReadAs(readQueuedPacketEnds, c, c.sourcePort, c.echo);
}

} // namespace
} // namespace muvelo::platform::capture::detail
