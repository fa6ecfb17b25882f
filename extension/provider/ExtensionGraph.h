#pragma once

// The extension's object graph, owned by one object: MuveloCore's main builds it before anything
// else and tears it down last, after the executors have stopped; a test builds a fresh one instead
// of putting process-wide state back by hand. Parts are made in dependency order and destroyed in
// reverse; the graph hands a part to those it serves when it makes them, and the composition makes
// the providers and the app's messages' services over a graph it is handed.

#include "shared/network/DataPlaneProbe.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace muvelo {

class AlwaysRealIPDomains;
class ConnectionLogger;
class ProxyConnectorPools;
struct ProxyHealthTrackers;
class TrafficLedger;
class TrafficStats;
class AppIdentifier;
class AppInventory;
class DestinationAttributionCache;
class DiscoveryExpiry;
class DNSOverTCPForwarder;
class ExtensionEventLogger;
class FakeIPAllocator;
class FilterFlowSenders;
class LocalInterfaceAddressStore;
class ObservedResolvers;
class OutboundInterfaceDirectory;
class PendingFlowsCache;
class ProviderRecords;
class ProxyGroupTester;
class ProxyServingGate;
class ProxySettingsStore;
class ResourceCensus;
class ResourceCensusReporter;
class RoutedConnections;
class RoutingGeneration;
class RuleStore;
class RuleStoreSnapshot;
class SenderIdentity;
class SystemFullWakeObserver;
class SystemProxyEndpointsInForce;
class TCPConnectionRegistry;
class UDPCarriers;
class UDPDeclineCensus;
class UDPFlowRowLog;
class WakeWindow;

namespace ExtensionComposition::detail {
class CompositionTasks;
class FlowPath;
}

class ExtensionGraph {
public:
    // `ownProbeTargets`: where the app's requests to probe MuveloCore's own connections go (none: the
    // public defaults).
    explicit ExtensionGraph(std::vector<ProbeTarget> ownProbeTargets = {});
    // Drains first unless drain() came before (see there), while every part is still in place.
    ~ExtensionGraph();
    ExtensionGraph(const ExtensionGraph&) = delete;
    ExtensionGraph& operator=(const ExtensionGraph&) = delete;

    // Lets the work the graph's parts started on the executors run out, and starts no more: the
    // composition's tasks (a taken flow's, a stop's resets; a flow taken later is refused) and the
    // pending-flow cache's background identifications (later flows are planned from what is known). Waits at most `bound` for each
    // (none: as long as they take); true when all of it ended. MuveloCore calls it once the host has
    // stopped, before the executors stop: work left then never runs again, and the graph goes
    // without waiting for it.
    bool drain(std::optional<std::chrono::nanoseconds> bound = std::nullopt);

    // The count of the work the composition starts for the graph, held by the parts it hands out:
    // closed by the drain, after which it starts none.
    std::shared_ptr<ExtensionComposition::detail::CompositionTasks> tasks();

    // The proxy settings in force and the names that always resolve for real.
    ProxySettingsStore& proxySettings();
    AlwaysRealIPDomains& alwaysRealIPDomains();
    // The count of routing changes the flows compare their decisions' with, and its owner for the
    // provider's steps, which may come after a test's graph is gone.
    RoutingGeneration& routingGeneration();
    std::shared_ptr<RoutingGeneration> routingGenerationOwner();
    // The serving session's gate.
    ProxyServingGate& servingGate();
    // The same, for readers that may outlive the graph.
    std::shared_ptr<ProxyServingGate> servingGateOwner();
    // Who sends a flow: the sender's process, the installed apps, the app identifier over both, the
    // content filter's record of senders.
    SenderIdentity& senderIdentity();
    AppInventory& appInventory();
    AppIdentifier& appIdentifier();
    FilterFlowSenders& filterFlowSenders();
    // DNS: the fake addresses, the resolvers apps were seen asking, the names behind addresses, and
    // the forwarder of proxied apps' questions over TCP.
    FakeIPAllocator& fakeIPs();
    ObservedResolvers& observedResolvers();
    DestinationAttributionCache& destinationAttributions();
    DNSOverTCPForwarder& dnsOverTCP();
    std::shared_ptr<DNSOverTCPForwarder> dnsOverTCPOwner();
    // This machine's own addresses and attached networks, as the provider last refreshed them, and
    // the interfaces of the network path, which the provider starts following.
    LocalInterfaceAddressStore& localAddresses();
    OutboundInterfaceDirectory& outboundInterfaces();
    // The rules: the snapshot the flow path reads at once, the store that writes it, the pending
    // flows' cache over the store.
    RuleStoreSnapshot& ruleSnapshot();
    RuleStore& ruleStore();
    PendingFlowsCache& pendingFlows();
    // The group tester the store hands its groups to, held by readers whose tasks may outlive the graph.
    std::shared_ptr<ProxyGroupTester> groupTester();
    // TCP: the relays' upstream connections and the system-proxy endpoints in force.
    TCPConnectionRegistry& tcpConnections();
    // The routed relays a replacement of the rules or a group's switch reaches.
    RoutedConnections& routedConnections();
    SystemProxyEndpointsInForce& systemProxyEndpoints();
    // Their owner, for the provider's tunnel settings and stop, which may come after a test's graph is gone.
    std::shared_ptr<SystemProxyEndpointsInForce> systemProxyEndpointsOwner();
    // UDP: the flows declined back to the system, by source.
    UDPDeclineCensus& udpDeclineCensus();
    // The connector's session pools every opening of the graph's parts uses, and their owner for the
    // parts that may outlive a test's graph.
    ProxyConnectorPools& connectorPools();
    std::shared_ptr<ProxyConnectorPools> connectorPoolsOwner();
    // The proxies' UDP, delivery and IPv6 health the graph's flows write and its provider's resets clear,
    // and their owner for the provider's steps that may come after a test's graph is gone.
    ProxyHealthTrackers& proxyHealth();
    std::shared_ptr<ProxyHealthTrackers> proxyHealthOwner();
    // The book of the graph's traffic the flows count into and the app collects, and the connections
    // open now, with their owner for the provider's count reset, which may come after a test's graph is gone.
    TrafficLedger& trafficLedger();
    TrafficStats& trafficStats();
    std::shared_ptr<TrafficStats> trafficStatsOwner();
    // The provider's start and stop records, the window after a wake, the full-wake observer.
    ProviderRecords& providerRecords();
    WakeWindow& wakeWindow();
    SystemFullWakeObserver& fullWakeObserver();
    // The scheduled end of discovery mode.
    DiscoveryExpiry& discoveryExpiry();
    // The carriers of the provider's UDP sessions.
    UDPCarriers& udpCarriers();
    // The live counts the flows keep of their relays and handlers, and their reporter, held by a
    // provider for reports due after the graph is gone.
    ResourceCensus& resourceCensus();
    std::shared_ptr<ResourceCensusReporter> censusReporter();
    // The event log the app pulls, which every part that tells the user something writes to.
    ExtensionEventLogger& extensionEvents();
    // The connection log the app pulls, which every flow's row goes to, and the UDP carriers' view of it.
    ConnectionLogger& connectionLogger();
    UDPFlowRowLog& udpFlowRows();
    // The composition's flow path (the decision engine, the relay and the handlers' seams). It goes
    // first.
    ExtensionComposition::detail::FlowPath& flowPath();

    const std::vector<ProbeTarget>& ownProbeTargets() const noexcept { return ownProbeTargets_; }

private:
    struct Parts;
    const std::vector<ProbeTarget> ownProbeTargets_;
    std::unique_ptr<Parts> parts_;
    bool drained_ = false;
};

} // namespace muvelo
