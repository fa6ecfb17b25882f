/*
 * Ties a relay's pump to traffic accounting and to the registry of routed connections.
 * makeMeteredRelay builds the pump, then startMeteredRelay installs hooks, meters and route and
 * registers the meter with its ledger. When the pump ends, the wrapped onFinished hook books the
 * remaining bytes and finishes the meter. A null meter means the flow is not accounted, and the
 * functions here accept it.
 */
#include "extension/tcp/RelayTraffic.h"

#include "extension/tcp/PendingFlowRead.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Clock.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/traffic/UpstreamDeparture.h"
#include "shared/traffic/TrafficLedger.h"

#include <limits>

namespace muvelo {

std::shared_ptr<FlowTrafficMeter> makeRelayTrafficMeter(const std::optional<TrafficAttribution>& traffic,
                                                        const std::optional<std::string>& trafficHost,
                                                        TrafficLedger& ledger, std::optional<TrafficOutcome> outcome) {
    if (!traffic) {
        return nullptr;
    }
    TrafficAttribution attribution = *traffic;
    // An outcome given by the caller replaces the attributed one, and the exit is cleared with it
    // so that the traffic is not booked to that exit.
    if (outcome) {
        attribution.outcome = *outcome;
        attribution.exitID.reset();
    }
    // A TCP flow counts as a connection even when it never moves a byte.
    return std::make_shared<FlowTrafficMeter>(std::move(attribution), trafficHost, true, ledger);
}

void startRelayTrafficMeter(const std::shared_ptr<FlowTrafficMeter>& meter) {
    if (meter) {
        meter->ledger().registerMeter(meter);
    }
}

void finishRelayTrafficMeter(const std::shared_ptr<FlowTrafficMeter>& meter, const BidirectionalPump::Ending& ending) {
    if (!meter) {
        return;
    }
    // The pump counts in unsigned 64 bits and the meter takes signed ones, so a larger count is
    // capped instead of turning negative.
    auto clamp = [](std::uint64_t count) {
        constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(count < most ? count : most);
    };
    // What the pump booked as it moved is not added again.
    auto rest = [](std::uint64_t moved, std::uint64_t metered) { return moved > metered ? moved - metered : 0; };
    // With 1000 bytes sent and 700 already metered, 300 are added. If more was metered than moved,
    // the rest is 0, not a wrapped huge number.
    meter->addUp(clamp(rest(ending.bytesSentUpstream, ending.meteredUpstream)));
    meter->addDown(clamp(rest(ending.bytesSentToApp, ending.meteredToApp)));
    auto& ledger = meter->ledger();
    if (ledger.finish(*meter)) {
        ledger.armSealing();
    }
}

void joinRoutedConnections(BidirectionalPump& pump, const std::optional<RelayRoute>& route,
                           const std::shared_ptr<platform::provider::AppProxyTCPFlow>& flow, RelayRouteRechecks* rechecks,
                           RoutedConnections* registry, SharedRelayRoutes* routes) {
    if (!route || !registry) return;
    BidirectionalPump::RouteRecheck recheck;
    if (rechecks) {
        // The flow is held weakly, so the recheck stored in the pump does not keep it alive.
        // `rechecks` is a plain pointer and must outlive the pump's use of it.
        std::weak_ptr<platform::provider::AppProxyFlow> held = flow;
        recheck = [rechecks, held](const RelayRoute& current, std::function<void(std::string change)> interrupt) {
            rechecks->recheck(held, current, std::move(interrupt));
        };
    }
    pump.setRoute(*route, std::move(recheck), *registry, routes);
}

std::shared_ptr<BidirectionalPump> makeMeteredRelay(MeteredRelay& relay) {
    // The pending first read is moved out of `relay`, which is why the parameter is not const: one
    // read belongs to one pump, and a second call would find none.
    auto pump = BidirectionalPump::create(relay.flow, relay.upstream, relay.tag, {}, platform::runtime::Seconds(60),
                                          relay.clock ? *relay.clock : platform::runtime::Clock::system(),
                                          std::exchange(relay.pendingFirstRead, nullptr), relay.registers);
    pump->countPrefixSent(relay.prefixSent);
    if (relay.departureWatch) pump->setDepartureWatch(relay.departureWatch);
    return pump;
}

void startMeteredRelay(BidirectionalPump& pump, BidirectionalPump::Hooks hooks, const MeteredRelay& relay) {
    // The caller's hook is moved into the wrapper before being overwritten, and it runs after the
    // meter is finished. The captured pointer keeps the meter alive until then.
    hooks.onFinished = [meter = relay.meter, then = std::move(hooks.onFinished)](const BidirectionalPump::Ending& ending) {
        finishRelayTrafficMeter(meter, ending);
        if (then) then(ending);
    };
    pump.setHooks(std::move(hooks));
    pump.setTrafficMeter(relay.meter);
    pump.setTransferMeter(UpstreamTransferMeter::make(relay.upstream));
    joinRoutedConnections(pump, relay.route, relay.flow, relay.rechecks, relay.routedConnections, relay.relayRoutes);
    startRelayTrafficMeter(relay.meter);
}

} // namespace muvelo
