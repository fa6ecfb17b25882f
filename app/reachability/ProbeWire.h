#pragma once

// The bytes the probes write and read themselves: the egress request through a tunnel, the DNS question
// of the round-trip test and its answer's identifier, and the SOCKS5 UDP header around a relayed datagram.

#include "app/reachability/ReachabilityEndpoints.h"
#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace muvelo::reachability {

// A GET of the connectivity-check path with a Host header and "Connection: close", nothing else.
Bytes egressRequest(const ReachabilityEndpoints& endpoints);
// One question of type A, class IN, recursion desired. Empty labels are dropped; a label over 63 bytes is
// cut to 63, which the fixed resolver name never needs.
Bytes dnsQuery(std::string_view name, uint16_t id);
std::optional<uint16_t> dnsReplyID(const Bytes& reply);
// Throws WireError for a name over 255 bytes.
Bytes socksUDPDatagram(const Bytes& payload, std::string_view host, uint16_t port);
// What follows the relay's header; throws WireError for a datagram shorter than its header or of an
// address type other than 1, 3 and 4.
Bytes socksUDPPayload(const Bytes& datagram);

} // namespace muvelo::reachability
