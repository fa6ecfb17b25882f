#pragma once

// The one-line text of an HTTP/2 CONNECT failure, shared by the probes and the latency results.

#include "shared/protocols/http2/HTTP2Error.h"

#include <string>

namespace muvelo::reachability {

std::string http2ConnectFailureText(const HTTP2ConnectError& error);

} // namespace muvelo::reachability
