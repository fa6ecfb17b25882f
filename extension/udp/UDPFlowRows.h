#pragma once

// The connection-log row of a UDP flow: app, rule and exit from the flow's attribution.

#include "platform/foundation/Date.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/FlowAttribution.h"

#include <string>

namespace muvelo {

ConnectionLogDTO udpFlowRow(const FlowAttribution& attribution, ConnectionLogDTO::ConnectionAction action,
                            std::string destination, Date now);

} // namespace muvelo
