#pragma once

// The debug line written when the provider declines a UDP flow: who sent it, what kind of
// destination, and the sender's UDP sockets on the flow's local port.

#include "extension/identity/SenderIdentity.h"
#include "platform/foundation/Bytes.h"
#include "platform/provider/NetworkRules.h"

#include <functional>
#include <optional>
#include <string>

namespace muvelo {

struct DeclinedUDPFlowFacts {
    Bytes auditToken;
    std::string bundleID;
    std::optional<platform::provider::HostEndpoint> initialDestination;
    std::optional<std::string> remoteHostname;  // the name the app dialled
    std::optional<platform::provider::HostEndpoint> localEndpoint;
};

struct DeclinedUDPCensusSources {
    std::function<std::optional<std::string>(std::span<const std::uint8_t> auditToken)> executablePath;
    std::function<UDPSocketCensus(std::int32_t pid, std::uint16_t localPort)> census;
    // Nanoseconds of the uptime clock.
    std::function<std::uint64_t()> uptimeNanoseconds;

    // The sockets counted through `sender`, which must outlive the sources.
    static DeclinedUDPCensusSources live(const SenderIdentity& sender);
};

// "IPv4", "IPv6" or "name" for the destination host, then ":" and its port.
std::string declinedUDPDestinationText(const std::optional<platform::provider::HostEndpoint>& destination);

std::string declinedUDPCensusLine(const DeclinedUDPFlowFacts& flow, const DeclinedUDPCensusSources& sources);

} // namespace muvelo
