/*
 * Turns the raw bytes of a queued packet into protocol, addresses and ports. Both entry points
 * call readIPHeader first, whose return value is the offset of the transport header, and hand that
 * offset to readPorts for TCP and UDP. They part on other protocols: one refuses them, the other
 * keeps the addresses and looks for an echo request. Fields are written to out as they are parsed,
 * so out may be partly filled when the result is false.
 */
#include "platform/capture/detail/QueuedPacketAddresses.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace muvelo::platform::capture::detail {

namespace {

// The address family must be set before this runs, as it alone picks the layout. The port stays in
// network order, which is what a sockaddr holds.
void setPort(sockaddr_storage& address, std::uint16_t networkOrder) {
    if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address).sin_port = networkOrder;
    else reinterpret_cast<sockaddr_in6&>(address).sin6_port = networkOrder;
}

// The IP header: the protocol, both addresses and where the transport header starts; 0 when the
// packet is neither IPv4 nor IPv6 or its header is cut short.
std::size_t readIPHeader(const QueuedPacket& packet, QueuedPacketAddresses& out) {
    const std::uint8_t* p = packet.data;
    if (!p || packet.size < 20) return 0;
    if ((p[0] >> 4) == 4) {
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with
        // options.
        const std::size_t transport = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        if (transport < 20 || transport > packet.size) return 0;
        out.protocol = p[9];
        auto& s = reinterpret_cast<sockaddr_in&>(out.source);
        auto& d = reinterpret_cast<sockaddr_in&>(out.destination);
        s.sin_family = d.sin_family = AF_INET;
        std::memcpy(&s.sin_addr, p + 12, 4);
        std::memcpy(&d.sin_addr, p + 16, 4);
        return transport;
    }
    if ((p[0] >> 4) == 6 && packet.size >= 40) {
        out.protocol = p[6];
        auto& s = reinterpret_cast<sockaddr_in6&>(out.source);
        auto& d = reinterpret_cast<sockaddr_in6&>(out.destination);
        s.sin6_family = d.sin6_family = AF_INET6;
        std::memcpy(&s.sin6_addr, p + 8, 16);
        std::memcpy(&d.sin6_addr, p + 24, 16);
        return 40;
    }
    return 0;
}

// TCP's and UDP's ports (and TCP's SYN); false when the ports are cut off.
bool readPorts(const QueuedPacket& packet, std::size_t transport, QueuedPacketAddresses& out) {
    const std::uint8_t* p = packet.data;
    if (packet.size < transport + 4) return false;
    std::uint16_t sourcePort, destinationPort;
    std::memcpy(&sourcePort, p + transport, 2);
    std::memcpy(&destinationPort, p + transport + 2, 2);
    setPort(out.source, sourcePort);
    setPort(out.destination, destinationPort);
    // The flags are byte 13 of the TCP header, so 14 bytes are needed; with fewer, the ports still
    // count and tcpSyn is left as it was. 0x02 (SYN) sets it, 0x12 (SYN and ACK) does not.
    if (out.protocol == IPPROTO_TCP && packet.size >= transport + 14) {
        const std::uint8_t flags = p[transport + 13];
        out.tcpSyn = (flags & 0x02) && !(flags & 0x10);
    }
    return true;
}

} // namespace

bool readQueuedPacketAddresses(const QueuedPacket& packet, QueuedPacketAddresses& out) {
    const std::size_t transport = readIPHeader(packet, out);
    if (transport == 0) return false;
    if (out.protocol != IPPROTO_TCP && out.protocol != IPPROTO_UDP) return false;
    return readPorts(packet, transport, out);
}

bool readQueuedPacketEnds(const QueuedPacket& packet, QueuedPacketAddresses& out) {
    const std::size_t transport = readIPHeader(packet, out);
    if (transport == 0) return false;
    if (out.protocol == IPPROTO_TCP || out.protocol == IPPROTO_UDP) return readPorts(packet, transport, out);
    // Each echo protocol counts only over its own IP version; other packets pass with their
    // addresses alone.
    const bool icmp = out.protocol == IPPROTO_ICMP && out.source.ss_family == AF_INET;
    const bool icmp6 = out.protocol == IPPROTO_ICMPV6 && out.source.ss_family == AF_INET6;
    // Type, code, checksum, then the echo's identifier: a ping socket's own number, as a port is.
    if ((icmp || icmp6) && packet.size >= transport + 6 && packet.data[transport] == (icmp ? 8 : 128)) {
        std::uint16_t identifier;
        std::memcpy(&identifier, packet.data + transport + 4, 2);
        setPort(out.source, identifier);
        out.echoRequest = true;
    }
    return true;
}

} // namespace muvelo::platform::capture::detail
