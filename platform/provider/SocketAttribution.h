#pragma once

// Who owns the app's end of a connection: the socket found by sock_diag from its addresses, then the
// process holding it (/proc), its audit token and signing identifier.

#include "platform/provider/AppProxyFlow.h"
#include "platform/system/CodeIdentity.h"

#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace muvelo::platform::provider {

struct SocketAttribution {
    FlowMetaData metaData;
    FlowOrigin origin;
    std::optional<system::ProcessID> processID;
    std::uint64_t cookie = 0;
};

// `appLocal` is the app socket's own address, `appRemote` the one it is connected to (ignored for
// UDP, where the local endpoint alone names the socket). `identity` may be null: identifiers stay
// empty. The /proc scan for the owner stops after a short budget.
SocketAttribution attributeSocket(int protocol, const sockaddr_storage& appLocal, const sockaddr_storage& appRemote,
                                  const system::IdentitySource* identity);

// The address and port of a socket address as texts.
HostEndpoint hostEndpointOf(const sockaddr_storage& address);

} // namespace muvelo::platform::provider
