#pragma once

// The rule store's verdict on a decided flow, as the pending-flow cache keeps it per identity.

#include "extension/decision/FlowDecision.h"
#include "extension/decision/PrivateNetworkReach.h"

namespace muvelo {

struct ResolvedFlowVerdict {
    InterceptVerdict intercept;
    PrivateNetworkReach privateReach;
    bool killSwitchHolds = false;
    bool takesSystemProxyRequests = false;
    friend bool operator==(const ResolvedFlowVerdict&, const ResolvedFlowVerdict&) = default;
};

} // namespace muvelo
