#pragma once

// The connection-log row of a UDP flow: app, rule and exit from the flow's attribution.

#include "extension/decision/FlowDecision.h"
#include "platform/foundation/Date.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/FlowAttribution.h"

#include <string>

namespace muvelo {

// The decision's attribution as a UDP flow's rows and lines show it, with its groups and front proxies.
FlowAttribution udpRouteAttribution(const FlowDecision& decision);

// What the attribution fills in (app, rule, match level, groups, front proxies); the caller says what
// happened to the flow and how the rule matched.
ConnectionLogDTO udpConnectionRow(const FlowAttribution& attribution, std::string destination, Date at);

// The same with the action and the attribution's match detail.
ConnectionLogDTO udpFlowRow(const FlowAttribution& attribution, ConnectionLogDTO::ConnectionAction action,
                            std::string destination, Date now);

} // namespace muvelo
