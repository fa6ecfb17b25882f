#pragma once

// The walk every carrier makes over a batch the app sent: each datagram with its destination host and
// port, skipping pairs whose endpoint names no host or whose port text is not a decimal port.

#include "extension/udp/UDPFlowSession.h"
#include "platform/foundation/Bytes.h"
#include "platform/provider/AppProxyFlow.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace muvelo {

// Calls `visit(datagram, endpoint, port)` for each usable pair, in order (the port read as
// `UDPFlowCarrier::endpointPort` reads it); stops early when it answers false. Pairs past the shorter
// of the two lists are left out.
template <class Visit>
void forEachHostDatagram(std::vector<Bytes>& datagrams, const std::vector<platform::provider::HostEndpoint>& endpoints,
                         Visit&& visit) {
    const std::size_t count = std::min(datagrams.size(), endpoints.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& endpoint = endpoints[i];
        if (endpoint.hostname.empty()) continue;
        const std::optional<std::uint16_t> port = UDPFlowCarrier::endpointPort(endpoint.port);
        if (!port) continue;
        if (!visit(datagrams[i], endpoint, *port)) return;
    }
}

} // namespace muvelo
