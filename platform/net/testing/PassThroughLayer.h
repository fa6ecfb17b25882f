#pragma once

#include "platform/net/Parameters.h"

namespace muvelo::platform::net::testing {

// TCP with a protocol layer on top that passes the bytes on unchanged, at little cost of its own:
// a connection the kernel cannot splice into, as a proxy's own framing makes one. Each read and each
// send is taken whole, as the proxy layers take them.
Parameters tcpWithPassThroughLayer();

} // namespace muvelo::platform::net::testing
