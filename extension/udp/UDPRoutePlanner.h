#pragma once

// The plan of a UDP flow from its decision. While DNS redirection is on for the app's UDP, a proxy
// route serves the app's DNS (answered on the device, or over TCP through the proxy); otherwise a
// proxy that cannot carry the flow's UDP refuses it.
// While DNS is redirected a healthy proxy that can carry the flow's UDP gets the datagram pump, and
// any other proxy (or one whose UDP is marked unhealthy) DNS over TCP.
// Least version: the redirecting planner's own app identification, match counting and log lines,
// and the rule store's UDP contexts complete it.

#include "extension/udp/PlannedUDPRoute.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"

#include <cstdint>

namespace muvelo {

struct UDPRoutePlanner {
    struct Inputs {
        // A copy of the provider's settings, taken for this plan.
        ProxySettings settings;
        // DNS redirection is on and the app's UDP is taken over.
        bool redirectsDNS = false;
        // The decision's rule holds Target Hosts (its datagrams are then sorted one by one).
        bool hasTargetFilter = false;
        std::uint64_t generation = 0;
        // Whether the proxy's UDP is marked unhealthy now (an expired mark is cleared by asking);
        // none: every proxy counts as healthy.
        ProxyUDPHealthTracker* udpHealth = nullptr;
    };

    static PlannedUDPRoute planFromDecision(FlowDecision decision, const Inputs& inputs);
};

} // namespace muvelo
