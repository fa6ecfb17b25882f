#pragma once

// The byte meter of one relay: made at set-up from the flow's traffic attribution, taken into the
// ledger before the pump runs, given the relay's bytes as they move (by a pump it was handed to) or
// when the pump has ended, and closed then.

#include "extension/decision/RelayRoute.h"
#include "extension/tcp/BidirectionalPump.h"
#include "platform/provider/AppProxyFlow.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficAttribution.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class PendingFlowRead;
class RoutedConnections;
class SharedRelayRoutes;
class TrafficLedger;

namespace platform::net {
class Connection;
}
namespace platform::runtime {
class Clock;
}

// None without an attribution. A relay that left some other way than the decision said (the direct
// fallback of a proxied flow) passes that `outcome`: the bytes then count for no exit.
std::shared_ptr<FlowTrafficMeter> makeRelayTrafficMeter(const std::optional<TrafficAttribution>& traffic,
                                                        const std::optional<std::string>& trafficHost,
                                                        TrafficLedger& ledger,
                                                        std::optional<TrafficOutcome> outcome = std::nullopt);

// Registers the meter with its ledger; nothing without a meter.
void startRelayTrafficMeter(const std::shared_ptr<FlowTrafficMeter>& meter);

// Adds what the relay moved each way (the prefix included) that the pump did not meter as it went,
// and closes the meter.
void finishRelayTrafficMeter(const std::shared_ptr<FlowTrafficMeter>& meter, const BidirectionalPump::Ending& ending);

// Joins a routed relay to the live relays, where a group switch reaches it, and a replacement of the
// rules through `rechecks` (none: the rules' replacement leaves it alone); its route's record is the
// one `routes` shares. Nothing without a route or a registry.
void joinRoutedConnections(BidirectionalPump& pump, const std::optional<RelayRoute>& route,
                           const std::shared_ptr<platform::provider::AppProxyTCPFlow>& flow, RelayRouteRechecks* rechecks,
                           RoutedConnections* registry, SharedRelayRoutes* routes);

// One relay between the app's flow and its upstream, metered, as the proxy path, its direct
// fall-back and the direct path start it: made (makeMeteredRelay), given its hooks, then started
// (startMeteredRelay) before it runs.
struct MeteredRelay {
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow;
    std::shared_ptr<platform::net::Connection> upstream;
    std::string tag;
    platform::runtime::Clock* clock = nullptr;
    // The app's first read, already under way.
    std::shared_ptr<PendingFlowRead> pendingFirstRead;
    // What went upstream before the relay: counted, not sent again.
    std::size_t prefixSent = 0;
    // None: the relay is not metered.
    std::shared_ptr<FlowTrafficMeter> meter;
    std::optional<RelayRoute> route;
    RelayRouteRechecks* rechecks = nullptr;
    RoutedConnections* routedConnections = nullptr;
    SharedRelayRoutes* relayRoutes = nullptr;
    // None: a cleanly ended upstream is cancelled at once.
    BidirectionalPump::DepartureWatchStart departureWatch;
    // Where the pump counts itself and learns whether the tunnel is stopping.
    BidirectionalPump::Registers registers;
};

// The relay's pump (a minute's quiet after a half-close), the prefix counted; it takes the first read.
std::shared_ptr<BidirectionalPump> makeMeteredRelay(MeteredRelay& relay);
// Gives the pump its hooks (its end closes the meter before `hooks.onFinished` runs), its meters and
// its route, and takes the meter into the ledger.
void startMeteredRelay(BidirectionalPump& pump, BidirectionalPump::Hooks hooks, const MeteredRelay& relay);

} // namespace muvelo
