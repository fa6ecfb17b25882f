#pragma once

// The connection-log row of a UDP flow as its attribution fills it (app, rule, match level, groups,
// front proxies); the caller says what happened to the flow.

#include "platform/foundation/Date.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/FlowAttribution.h"

#include <string>

namespace muvelo {

ConnectionLogDTO udpConnectionRow(const FlowAttribution& attribution, std::string destination, Date at);

} // namespace muvelo
