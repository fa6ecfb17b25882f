#pragma once

// The one path of TCP flows decided direct or to a direct entry: chooses the host to dial and the
// interface to bind, dials, falls back once to the default interface when the entry allows it,
// answers a taken-over proxy handshake, sends the probe's bytes and relays through the pump.

#include "extension/decision/FlowDecision.h"
#include "extension/decision/RelayRoute.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/tcp/BidirectionalPump.h"
#include "extension/tcp/DirectDialer.h"
#include "extension/tcp/PendingFlowRead.h"
#include "platform/foundation/Bytes.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Clock.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/network/OutboundInterfaceError.h"
#include "shared/traffic/TrafficAttribution.h"
#include "shared/traffic/TrafficLedger.h"
#include "shared/transport/InboundProxyRequest.h"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

class ConnectionLogger;
class DestinationAttributionCache;

// How a passed-through flow leaves: through a direct entry's interface (falling back to the default
// one when `fallsBack`), or the way the app's own socket is bound.
struct DirectPassThroughEgress {
    struct DirectEntry {
        DirectEntryDTO entry;
        bool fallsBack = false;
    };
    struct AppBound {};
    std::variant<DirectEntry, AppBound> value = AppBound{};

    static DirectPassThroughEgress directEntry(DirectEntryDTO entry, bool fallsBack) {
        return {DirectEntry{std::move(entry), fallsBack}};
    }
    static DirectPassThroughEgress appBound() { return {AppBound{}}; }
};

struct DirectPassThroughRequest {
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow;
    FlowDecision decision;
    // Without an attribution the flow's bytes are not counted.
    std::optional<TrafficAttribution> traffic;
    std::optional<std::string> trafficHost;
    bool writesRow = true;
    // Bytes a probe already read from the app: they go upstream first.
    Bytes prefixBytes;
    bool flowAlreadyOpen = false;
    FakeIPFlowDisposition fakeIPDisposition;
    std::optional<std::string> sniHostname;
    std::shared_ptr<PendingFlowRead> pendingFirstRead;
    DirectPassThroughEgress egress;
    // The decision the relay runs under; none takes the relay out of route changes.
    std::optional<RelayRoute> route;
    // The real target of a flow taken over from the system proxy endpoint.
    std::optional<InboundProxyRequest> inbound;
};

// What the pass-through reaches outside its flow: made once and shared by every flow; the trackers
// must outlive the relay.
struct DirectPassThroughSeams {
    std::shared_ptr<DirectDialer> dialer;
    platform::runtime::Seconds readinessTimeout{30};
    platform::runtime::Seconds openTimeout{30};
    platform::runtime::Clock* clock = &platform::runtime::Clock::system();
    // None: the relay's bytes are not counted.
    TrafficLedger* ledger = nullptr;
    // The live relays a routed flow's pump joins (none: it joins none), and how such a relay
    // re-decides its route; without rechecks a replacement of the rules leaves the relay alone.
    RoutedConnections* routedConnections = nullptr;
    RelayRouteRechecks* rechecks = nullptr;
    // The route records the relays under an equal route share.
    SharedRelayRoutes* relayRoutes = nullptr;
    // Takes over the relay's cleanly ended upstream until the app's last bytes have left it.
    BidirectionalPump::DepartureWatchStart departureWatch;
    // Where the relay's pump counts itself; none: it is not counted.
    ResourceCensus* census = nullptr;
    // The upstream connections a stop of the tunnel cuts (and whether it is stopping).
    TCPConnectionRegistry* connections = nullptr;
    // Where the flow's connection-log rows go.
    ConnectionLogger* rows = nullptr;
    // The names learnt for addresses, for the row of a flow dialled by address; none: none are known.
    const DestinationAttributionCache* attribution = nullptr;

    std::vector<std::string> unsetHooks() const;
};

// Never throws: the flow ends relayed or closed. Returns when the relay is over.
asio::awaitable<void> handleDirectPassThrough(DirectPassThroughRequest request, DirectPassThroughSeams seams);

} // namespace muvelo
