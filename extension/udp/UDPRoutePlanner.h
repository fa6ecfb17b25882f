#pragma once

// The plan of a UDP flow from its decision. While DNS redirection is on for the app's UDP, a proxy
// route serves the app's DNS (answered on the device, or over TCP through the proxy); otherwise a
// proxy that cannot carry the flow's UDP refuses it.
// While DNS is redirected a healthy proxy that can carry the flow's UDP gets the datagram pump, and
// any other proxy (or one whose UDP is marked unhealthy) DNS over TCP.
// Least version: the redirecting planner's own app identification and match counting complete it.

#include "extension/rules/RuleStore.h"
#include "extension/udp/PlannedUDPRoute.h"

#include <cstdint>
#include <optional>

namespace muvelo {

// What the rule store says of the decision's rule for its UDP, asked once per plan.
struct UDPRouteContexts {
    // A proxy or direct-entry route: the rule's filter, with the outbound's identifier as the pump's.
    std::optional<RuleStore::UDPFilterContext> filter;
    // A direct route: present when its rule has Target Hosts and misses do not go direct anyway.
    std::optional<RuleStore::FilteredDirectUDPContext> filteredDirect;
    // A block route: present when its rule has Target Hosts.
    std::optional<RuleStore::FilteredBlockUDPContext> filteredBlock;

    // On the store's actor; asks only what the decision's route needs.
    static UDPRouteContexts of(RuleStore& store, const FlowDecision& decision);
};

struct UDPRoutePlanner {
    struct Inputs {
        // A copy of the provider's settings, taken for this plan.
        ProxySettings settings;
        // DNS redirection is on and the app's UDP is taken over.
        bool redirectsDNS = false;
        // The rule store's answers for the decision (UDPRouteContexts::of).
        UDPRouteContexts contexts;
        std::uint64_t generation = 0;
        // The decision's proxy's UDP is marked unhealthy now, as the caller observed it on the tracker
        // (an observation clears a mark that ran out).
        bool proxyUDPUnhealthy = false;
    };

    static PlannedUDPRoute planFromDecision(FlowDecision decision, const Inputs& inputs);
};

} // namespace muvelo
