#pragma once

// The composition's own check that it left no hook empty, part by part; ExtensionComposition's
// unsetHooks() joins them.

#include "extension/udp/UDPFlowSession.h"
#include "platform/provider/AppProxyFlow.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace muvelo {
class ExtensionGraph;
}

namespace muvelo::ExtensionComposition::detail {

using PassThroughUDP =
    std::function<void(std::shared_ptr<platform::provider::AppProxyUDPFlow> flow, std::string bundleID, std::string label)>;

using StartUDPSession = std::function<void(UDPFlowSession::Options options)>;

// `graph`'s pending-flow cache, route handlers' environments and the UDP flow entry over
// `startPassThroughUDP` and `startUDPSession`; the relay and the system-proxy hand-on take typed seams,
// which cannot be left empty.
std::vector<std::string> flowPathUnsetHooks(ExtensionGraph& graph, PassThroughUDP startPassThroughUDP,
                                            StartUDPSession startUDPSession);
// The content filter's collaborators over `graph` and its hooks into the rule store.
std::vector<std::string> contentFilterUnsetHooks(ExtensionGraph& graph);

} // namespace muvelo::ExtensionComposition::detail
