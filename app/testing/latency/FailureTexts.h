#pragma once

// Words for machine-readable failures: what went wrong with a proxy, a direct entry or an address and
// what the user can do (an interface text key, its English wording), and the short technical detail
// of a latency test that failed in the gRPC transport (plain text, not localised).

#include "shared/model/ConnectionLogDTO.h"
#include "shared/protocols/http2/GRPCGun.h"

#include <string>
#include <string_view>

namespace muvelo {

std::string_view explanation(ConnectionLogDTO::FailureReason reason);
std::string latencyDetail(const GRPCError& error);

} // namespace muvelo
