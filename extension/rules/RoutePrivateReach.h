#pragma once

// The private-network reach of a decided route.

#include "extension/decision/FlowDecision.h"
#include "extension/rules/PrivateNetworkReach.h"

namespace muvelo {

// A direct entry routes private networks only when it says so, block takes all, direct none, a
// proxy its listed networks when it can reach private networks at all.
PrivateNetworkReach privateNetworkReach(const FlowRoute& route);

} // namespace muvelo
