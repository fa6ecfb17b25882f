#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/tls/Options.h"

namespace muvelo::platform::tls {

// The verdict on a peer's certificate chain (DER, leaf first) for TLS stacks that hand the chain
// over whole. With a verify hook the hook alone decides the chain: it runs on the verify queue, and
// a rejection or a dropped completion gives status::verifyHookRejected. Without one the system
// trust store and `name` (a host name or an address literal) decide, and the verdict is given
// before this call returns. `verdict` runs exactly once: none when accepted, else the TLS status.
void verifyPeerChain(const Options& options, std::vector<Bytes> chain, const std::string& name,
                     std::function<void(std::optional<int32_t>)> verdict);

}  // namespace muvelo::platform::tls
