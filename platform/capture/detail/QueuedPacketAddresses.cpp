#include "platform/capture/detail/QueuedPacketAddresses.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace muvelo::platform::capture::detail {

bool readQueuedPacketAddresses(const QueuedPacket& packet, QueuedPacketAddresses& out) {
    const std::uint8_t* p = packet.data;
    if (!p || packet.size < 20) return false;
    std::size_t transport = 0;
    if ((p[0] >> 4) == 4) {
        transport = static_cast<std::size_t>(p[0] & 0x0f) * 4;
        out.protocol = p[9];
        auto& s = reinterpret_cast<sockaddr_in&>(out.source);
        auto& d = reinterpret_cast<sockaddr_in&>(out.destination);
        s.sin_family = d.sin_family = AF_INET;
        std::memcpy(&s.sin_addr, p + 12, 4);
        std::memcpy(&d.sin_addr, p + 16, 4);
    } else if ((p[0] >> 4) == 6 && packet.size >= 40) {
        transport = 40;
        out.protocol = p[6];
        auto& s = reinterpret_cast<sockaddr_in6&>(out.source);
        auto& d = reinterpret_cast<sockaddr_in6&>(out.destination);
        s.sin6_family = d.sin6_family = AF_INET6;
        std::memcpy(&s.sin6_addr, p + 8, 16);
        std::memcpy(&d.sin6_addr, p + 24, 16);
    } else {
        return false;
    }
    if (out.protocol != IPPROTO_TCP && out.protocol != IPPROTO_UDP) return false;
    if (transport < 20 || packet.size < transport + 4) return false;
    std::uint16_t sourcePort, destinationPort;
    std::memcpy(&sourcePort, p + transport, 2);
    std::memcpy(&destinationPort, p + transport + 2, 2);
    if (out.source.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(out.source).sin_port = sourcePort;
        reinterpret_cast<sockaddr_in&>(out.destination).sin_port = destinationPort;
    } else {
        reinterpret_cast<sockaddr_in6&>(out.source).sin6_port = sourcePort;
        reinterpret_cast<sockaddr_in6&>(out.destination).sin6_port = destinationPort;
    }
    if (out.protocol == IPPROTO_TCP && packet.size >= transport + 14) {
        const std::uint8_t flags = p[transport + 13];
        out.tcpSyn = (flags & 0x02) && !(flags & 0x10);
    }
    return true;
}

} // namespace muvelo::platform::capture::detail
