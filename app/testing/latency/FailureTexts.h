#pragma once

// Words for machine-readable failures: what went wrong with a proxy, a direct entry or an address and
// what the user can do (an interface text key, its English wording), and the short technical details of
// a latency test that failed in the gRPC transport or on a SOCKS5 reply: a code a user reads in its popup
// is named in the interface language chosen now, the code beside its words.

#include "shared/model/ConnectionLogDTO.h"
#include "shared/protocols/http2/GRPCGun.h"

#include <string>
#include <string_view>

namespace muvelo {

std::string_view explanation(ConnectionLogDTO::FailureReason reason);
std::string latencyDetail(const GRPCError& error);
std::string socks5ReplyDetail(unsigned code);

} // namespace muvelo
