#pragma once

// The carrier a plan's carriage names, built and wired but not started: the session starts, keeps
// and stops it.
// Least version: the datagram pump and the direct-entry, filtered, dropping and pass-through carriers
// complete it; until then their carriages build no carrier.

#include "extension/udp/DNSTCPHandler.h"
#include "extension/udp/PlannedUDPRoute.h"
#include "extension/udp/UDPFlowSession.h"

#include <memory>

namespace muvelo {

struct UDPCarrierEnvironment {
    DNSTCPHandler::Environment dnsOverTCP;

    static UDPCarrierEnvironment live();
};

// None for a carriage whose carrier this build lacks.
std::shared_ptr<UDPFlowCarrier> makeUDPCarrier(const PlannedUDPRoute& route, UDPFlowSession& session,
                                               const UDPCarrierEnvironment& environment);

} // namespace muvelo
