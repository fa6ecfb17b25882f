#pragma once

// The one-line text of an HTTP/2 CONNECT failure, shared by the probes and the latency results, and the
// words for the codes a SOCKS5 reply and a gRPC status carry (English, as the report and the keys of the
// interface texts have them).

#include "shared/protocols/http2/HTTP2Error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace muvelo::reachability {

std::string http2ConnectFailureText(const HTTP2ConnectError& error);
// "Connection refused" for 5; a code no standard assigns reads "Unassigned reply".
std::string_view socks5ReplyWords(unsigned code);
// "Unavailable" for 14; a code no standard assigns reads "Unassigned status".
std::string_view grpcStatusWords(std::int64_t code);

} // namespace muvelo::reachability
