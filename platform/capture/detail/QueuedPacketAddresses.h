#pragma once

// The addresses, ports and protocol of a packet netfilter queued, read from its IP and transport
// headers: what both queue readers (the capture's and the filter's) decide on.

#include "platform/capture/NfQueueReader.h"

#include <sys/socket.h>

namespace muvelo::platform::capture::detail {

struct QueuedPacketAddresses {
    int protocol = 0;
    sockaddr_storage source{};
    sockaddr_storage destination{};
    // A TCP SYN without ACK: the connection's first packet.
    bool tcpSyn = false;
    // An ICMP or ICMPv6 echo request, its identifier read as the source's port.
    bool echoRequest = false;
};

// False for what is neither TCP nor UDP over IPv4 or IPv6, or too short to hold its ports. IPv6
// extension headers are not walked: such a packet reads as neither.
bool readQueuedPacketAddresses(const QueuedPacket& packet, QueuedPacketAddresses& out);
// A packet of any protocol over IPv4 or IPv6 (false only for neither, or an IP header cut short): TCP
// and UDP with their ports as above (false when they are cut off), an ICMP or ICMPv6 echo request with
// its identifier as the source's port (what a ping socket is bound to), anything else with its
// addresses alone.
bool readQueuedPacketEnds(const QueuedPacket& packet, QueuedPacketAddresses& out);

} // namespace muvelo::platform::capture::detail
