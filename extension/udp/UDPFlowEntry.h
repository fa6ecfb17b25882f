#pragma once

// What becomes of a UDP flow the provider took: a planner plans it (by the app's identity for an app
// whose UDP is taken over while DNS is redirected, else from the flow decision engine's decision)
// and a session hands its datagrams to the plan's carrier. Flows the rules block, or whose proxy
// carries no UDP, are refused and counted; every other plan gets a session that plans again when the
// routing changes.

#include "extension/decision/FlowDecision.h"
#include "extension/decision/RelayRoute.h"
#include "extension/udp/PlannedUDPRoute.h"
#include "extension/udp/UDPCarrierConstruction.h"
#include "extension/udp/UDPFlowSession.h"
#include "extension/udp/UDPRoutePlanner.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Awaitable.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficAttribution.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ExtensionEventLogger;
class ProxyUDPHealthTracker;
class PubLog;

// Where a planned UDP flow goes from the entry: the provider's sessions, the traffic ledger and the
// connection log. The composition implements it once per provider; tests give their own.
class UDPFlowStarts {
public:
    virtual ~UDPFlowStarts() = default;
    // Counts one refused flow for the destination host.
    virtual void countRefused(const TrafficAttribution& attribution, std::optional<std::string> host) = 0;
    // Hands a connection-log row to the logger while connection logging is on.
    virtual void logRow(ConnectionLogDTO row) = 0;
    // A new meter of the flow's bytes for the destination host; none: the flow is not counted.
    virtual std::shared_ptr<FlowTrafficMeter> meter(const FlowDecision& decision, std::optional<std::string> host) = 0;
    // Makes the session, registers it with the provider (which ends it at its stop, and is told by its
    // onEnded) and starts it.
    virtual void startSession(UDPFlowSession::Options options) = 0;
};

class UDPFlowEntry : public std::enable_shared_from_this<UDPFlowEntry> {
public:
    using UDPFlowPtr = std::shared_ptr<platform::provider::AppProxyUDPFlow>;

    struct Seams {
        std::shared_ptr<UDPPlanningSources> planning;
        // None: carriers are never started and every flow is refused.
        std::shared_ptr<UDPFlowStarts> starts;
        // Builds each plan's carrier for its session (makeUDPCarrier).
        std::shared_ptr<const UDPCarrierFactory> carriers;
        // How a running flow's route is asked again after the rules were replaced; none: such a
        // replacement leaves running flows alone.
        RelayRouteRechecks* rechecks = nullptr;
        ProxyUDPHealthTracker* udpHealth = nullptr;
        ExtensionEventLogger* events = nullptr;
        const PubLog* log = nullptr;                 // none: the "flow" category

        std::vector<std::string> unsetHooks() const;
    };

    explicit UDPFlowEntry(Seams seams);

    // Plans the flow and hands it to its carrier, or refuses it; never throws. `byIdentity`: the
    // intake took the flow early, as one of an app whose UDP is taken over while DNS is redirected.
    asio::awaitable<void> handle(UDPFlowPtr flow, std::optional<platform::provider::HostEndpoint> initial = std::nullopt,
                                 bool byIdentity = false) const;
    // A plan of the flow by the planner its app calls for now; none when no plan can be had.
    asio::awaitable<std::optional<PlannedUDPRoute>> plan(UDPFlowPtr flow, std::optional<PlannedUDPRoute> previous,
                                                         bool byIdentity) const;

private:
    class Replanner;
    const PubLog& log() const;
    UDPRoutePlanner::Reach reach() const;
    Seams seams_;
};

} // namespace muvelo
