#pragma once

// What becomes of a UDP flow the provider took: the flow decision engine decides it, the route
// planner plans it and a session hands its datagrams to the plan's carrier. Flows the rules block, or
// whose proxy carries no UDP, are refused and counted; every other plan gets a session that plans
// again when the routing changes.

#include "extension/decision/FlowDecision.h"
#include "extension/decision/RelayRoute.h"
#include "extension/udp/PlannedUDPRoute.h"
#include "extension/udp/UDPFlowSession.h"
#include "extension/udp/UDPRoutePlanner.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Awaitable.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/ProxySettings.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficAttribution.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

class ExtensionEventLogger;
class ProxyUDPHealthTracker;

class PubLog;

class UDPFlowEntry : public std::enable_shared_from_this<UDPFlowEntry> {
public:
    using UDPFlowPtr = std::shared_ptr<platform::provider::AppProxyUDPFlow>;
    // Decides a running flow again after the rules were replaced and calls the second argument with
    // the change's description when its route changed.
    using RouteRecheck = std::function<void(const RelayRoute& route, std::function<void(std::string change)> moved)>;

    struct Environment {
        // The flow's decision; the engine reads no destination from a UDP flow.
        std::function<asio::awaitable<FlowDecision>(UDPFlowPtr flow)> decide;
        // The rule store's UDP contexts of the decision's rule (UDPRouteContexts::of on the store).
        std::function<asio::awaitable<UDPRouteContexts>(const FlowDecision& decision)> ruleContexts;
        // A copy of the provider's settings now; none: the defaults.
        std::function<ProxySettings()> settings;
        // The routing generation now; none: 0.
        std::function<std::uint64_t()> generation;
        // Counts one refused flow for the destination host.
        std::function<void(const TrafficAttribution& attribution, std::optional<std::string> host)> countRefused;
        // Hands a connection-log row to the logger while connection logging is on.
        std::function<void(ConnectionLogDTO row)> logRow;
        // The re-check of one flow's route after the rules were replaced.
        std::function<RouteRecheck(UDPFlowPtr flow)> recheck;
        // A new meter of the flow's bytes for the destination host; none: the flow is not counted.
        std::function<std::shared_ptr<FlowTrafficMeter>(const FlowDecision& decision, std::optional<std::string> host)>
            traffic;
        // Builds the plan's carrier for a session (see makeUDPCarrier).
        UDPFlowSession::MakeCarrier makeCarrier;
        // Makes the session, registers it with the provider (which ends it at its stop, and is told by
        // its onEnded) and starts it. None: carriers are never started and the flow is refused.
        std::function<void(UDPFlowSession::Options options)> startSession;
        ProxyUDPHealthTracker* udpHealth = nullptr;  // the shared one when absent
        ExtensionEventLogger* events = nullptr;      // the shared one when absent
        const PubLog* log = nullptr;                 // none: the "flow" category

        std::vector<std::string> unsetHooks() const;
    };

    explicit UDPFlowEntry(Environment environment);

    // Decides and plans the flow and hands it to its carrier, or refuses it; never throws.
    asio::awaitable<void> handle(UDPFlowPtr flow, std::optional<platform::provider::HostEndpoint> initial = std::nullopt) const;
    // A new plan of a running flow; none when no decision can be had.
    asio::awaitable<std::optional<PlannedUDPRoute>> plan(UDPFlowPtr flow) const;

private:
    class Replanner;
    const PubLog& log() const;
    Environment environment_;
};

} // namespace muvelo
