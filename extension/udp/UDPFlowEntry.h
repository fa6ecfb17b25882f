#pragma once

// What becomes of a UDP flow the provider took: the flow decision engine decides it, the route
// planner plans it and the plan's carrier takes its datagrams. Flows routed direct pass through a
// socket of their own; a proxied app's flow has its DNS served while DNS redirection is on; flows the
// rules block, or whose proxy carries no UDP, are refused; a route whose carrier is not part of this
// build (a proxy's datagram relay, a direct entry, Target Hosts that sort datagrams one by one) is
// refused too rather than sent another way than its rule says.

#include "extension/decision/FlowDecision.h"
#include "extension/udp/PlannedUDPRoute.h"
#include "extension/udp/UDPFlowSession.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Awaitable.h"
#include "shared/model/ProxySettings.h"
#include "shared/traffic/FlowTrafficMeter.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

class PubLog;

class UDPFlowEntry {
public:
    using UDPFlowPtr = std::shared_ptr<platform::provider::AppProxyUDPFlow>;

    struct Environment {
        // The flow's decision; the engine reads no destination from a UDP flow.
        std::function<asio::awaitable<FlowDecision>(UDPFlowPtr flow)> decide;
        // The decision's rule holds Target Hosts (its datagrams are then sorted one by one).
        std::function<bool(const FlowDecision& decision)> hasTargetFilter;
        // A copy of the provider's settings now; none: the defaults.
        std::function<ProxySettings()> settings;
        // The routing generation now; none: 0.
        std::function<std::uint64_t()> generation;
        // Starts and registers the direct pass-through session of the flow.
        std::function<void(UDPFlowPtr flow, std::string bundleID, std::string label)> startPassThrough;
        // A new meter of the flow's bytes for the destination host; none: the flow is not counted.
        std::function<std::shared_ptr<FlowTrafficMeter>(const FlowDecision& decision, std::optional<std::string> host)>
            traffic;
        // Builds the plan's carrier for a session (see makeUDPCarrier).
        UDPFlowSession::MakeCarrier makeCarrier;
        // Makes the session, registers it with the provider (which ends it at its stop, and is told by
        // its onEnded) and starts it. None: carriers are never started and the flow is refused.
        std::function<void(UDPFlowSession::Options options)> startSession;
        const PubLog* log = nullptr;  // none: the "flow" category

        std::vector<std::string> unsetHooks() const;
    };

    explicit UDPFlowEntry(Environment environment);

    // Decides and plans the flow and hands it to its carrier, or refuses it; never throws.
    asio::awaitable<void> handle(UDPFlowPtr flow, std::optional<platform::provider::HostEndpoint> initial = std::nullopt) const;

private:
    const PubLog& log() const;
    Environment environment_;
};

} // namespace muvelo
