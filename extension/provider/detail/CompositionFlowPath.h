#pragma once

// The composition's made-once objects of the flow path: the routing-loop guard, the decision engine,
// the relays' route re-checks, the handlers' seams, the relay, the system-proxy hand-on and the
// intake's checks, each built over the ones before it. The extension graph owns one.

#include "extension/connector/ProxyConnectorPools.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/dns/ObservedResolvers.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/AppInventory.h"
#include "extension/identity/FilterFlowSenders.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/identity/SenderIdentity.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "extension/provider/DiscoveryExpiry.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/SystemFullWakeObserver.h"
#include "extension/provider/WakeWindow.h"
#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/dns/DNSOverTCPForwarder.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "extension/udp/ProxyUDPRelayBuilder.h"
#include "extension/udp/UDPCarrierReach.h"
#include "extension/udp/DirectUDPRelay.h"
#include "extension/udp/UDPHandBackChecks.h"
#include "platform/runtime/Executor.h"
#include "platform/system/Bundle.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/network/OutboundInterfaceDirectory.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/traffic/ProxyHealthTrackers.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/RoutingGeneration.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/traffic/TrafficLedger.h"

#include <memory>

namespace muvelo {
class ProxyGroupTester;
class ResourceCensus;
class ResourceCensusReporter;
class RuleStore;
}

namespace muvelo::ExtensionComposition::detail {

class CompositionTasks;

class FlowPath {
public:
    // Over the rule store `store` and the pending flows `pending` planned over it; its relays count themselves in `census`, register their
    // upstreams in `connections`, write their rows to `rows`, read the settings in force from
    // `settings`, open on the session pools of `pools`, keep the proxies' health in `health`, count
    // their traffic in `ledger` and their open connections in `openConnections`, read the fake
    // addresses from `fakeIPs`, the resolvers apps asked from `observedResolvers`, the
    // rules the store published from `snapshot` and this machine's addresses from `localAddresses`,
    // the interfaces direct entries leave by from `interfaces`; senders are looked up through
    // `sender` and their apps identified by `identifier`, the names of direct flows' addresses in
    // `attributions`; routed relays join `routed`; what the user is told goes to `events`; the relays'
    // decisions carry `generation`'s count, and the intake's checks read the system proxy endpoints in
    // force from `systemProxyEndpoints`; a proxy's live connect failures go to `groupTester`, which it
    // holds; routing loops are found by `loopGuard`, the pending-flow cache's as well. All the others
    // must outlive it.
    FlowPath(RuleStore& store, PendingFlowsCache& pending, std::shared_ptr<ProxyGroupTester> groupTester,
             RoutingLoopGuard& loopGuard,
             ResourceCensus& census, TCPConnectionRegistry& connections, ConnectionLogger& rows, ProxySettingsStore& settings,
             ProxyConnectorPools& pools, ProxyHealthTrackers& health,
             TrafficLedger& ledger, TrafficStats& openConnections, FakeIPAllocator& fakeIPs,
             ObservedResolvers& observedResolvers, RuleStoreSnapshot& snapshot,
             LocalInterfaceAddressStore& localAddresses, OutboundInterfaceDirectory& interfaces,
             const SenderIdentity& sender, AppIdentifier& identifier,
             const DestinationAttributionCache& attributions, RoutedConnections& routed, ExtensionEventLogger& events,
             RoutingGeneration& generation, const SystemProxyEndpointsInForce& systemProxyEndpoints);
    ~FlowPath();
    FlowPath(const FlowPath&) = delete;
    FlowPath& operator=(const FlowPath&) = delete;

    struct Parts;
    Parts& parts() noexcept { return *parts_; }

private:
    std::unique_ptr<Parts> parts_;
};

// Closes the forwarder's channels in one of `tasks`, while it is still there.
void closeDNSChannels(CompositionTasks& tasks, std::weak_ptr<DNSOverTCPForwarder> forwarder);

} // namespace muvelo::ExtensionComposition::detail
