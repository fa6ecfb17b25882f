#include "extension/provider/ExtensionGraph.h"

#include "extension/connector/ProxyConnectorPools.h"
#include "extension/decision/PendingFlowsCache.h"
#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/dns/DNSOverTCPForwarder.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/dns/ObservedResolvers.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/AppInventory.h"
#include "extension/identity/FilterFlowSenders.h"
#include "extension/identity/ProxyServingGate.h"
#include "extension/identity/SenderIdentity.h"
#include "extension/provider/DiscoveryExpiry.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/SystemFullWakeObserver.h"
#include "extension/provider/WakeWindow.h"
#include "extension/provider/detail/CompositionFlowPath.h"
#include "extension/provider/detail/CompositionUDP.h"
#include "extension/provider/detail/CompositionTasks.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/rules/RuleStore.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "extension/udp/DirectUDPRelay.h"
#include "extension/udp/UDPCarrierConstruction.h"
#include "extension/udp/ProxyUDPRelayBuilder.h"
#include "extension/udp/UDPCarrierReach.h"
#include "extension/udp/UDPHandBackChecks.h"
#include "platform/runtime/Executor.h"
#include "platform/system/Bundle.h"
#include "shared/groups/ProxyGroupTester.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/network/OutboundInterfaceDirectory.h"
#include "shared/groups/RoutedConnections.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyHealthTrackers.h"
#include "shared/runtime/ResourceCensus.h"
#include "shared/runtime/RoutingGeneration.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/traffic/TrafficLedger.h"

namespace muvelo {

using platform::runtime::Executor;
using ExtensionComposition::LatePart;

// Declaration order is construction order: a part comes after what it reaches; the two pairs that
// reach each other (the group tester and the rule store, the store and the pending-flow cache) are
// handed over once both are made. Members go in reverse.
struct ExtensionGraph::Parts {
    // Closed before anything goes (drain), so it may come first. Shared: the providers, the group
    // tester and the work they start hold it, and may outlive a test's graph.
    std::shared_ptr<ExtensionComposition::detail::CompositionTasks> tasks{
        std::make_shared<ExtensionComposition::detail::CompositionTasks>()};
    // Shared: its reporter keeps it for the reports it still owes.
    std::shared_ptr<ResourceCensus> census{std::make_shared<ResourceCensus>()};
    std::shared_ptr<ResourceCensusReporter> censusReporter{std::make_shared<ResourceCensusReporter>(census)};
    // Before the rule store and the cache, which read its Discovery mode; the flows' rows read
    // whether logging is on through it.
    ConnectionLogger::LoggingStateBox connectionLogging;
    ConnectionLogger connectionLogger{connectionLogging};
    ConnectionLoggerUDPRows udpFlowRows{connectionLogger};
    // What the user is told, which the app pulls; before every part that tells it.
    ExtensionEventLogger extensionEvents;
    // Shared: the DNS-over-TCP forwarder's dials, which may start after a test's graph is gone, read it.
    std::shared_ptr<ProxySettingsStore> proxySettings{std::make_shared<ProxySettingsStore>()};
    // The connector's session pools, for every opening the graph's parts start. Shared: the forwarder's
    // dials, the group tester's probes and the provider's closing tasks may outlive a test's graph.
    std::shared_ptr<ProxyConnectorPools> connectorPools{std::make_shared<ProxyConnectorPools>()};
    // What the flows learn of the proxies' health. Shared: the provider's resets and stop clear it, and
    // may come after a test's graph is gone.
    std::shared_ptr<ProxyHealthTrackers> proxyHealth{std::make_shared<ProxyHealthTrackers>()};
    // What the flows count and the app collects; before the rule store, which stamps it with the
    // configuration in force, and the flow path and carriers, whose meters book into it.
    TrafficLedger trafficLedger;
    // The connections open now. Shared: the provider's count reset may come after a test's graph is gone.
    std::shared_ptr<TrafficStats> trafficStats{std::make_shared<TrafficStats>()};
    // Before the rule store, which advances it, and the flow path, whose decisions carry it. Shared: the
    // provider's settings and pass-through sessions read it, and may come after a test's graph is gone.
    std::shared_ptr<RoutingGeneration> routingGeneration{std::make_shared<RoutingGeneration>()};
    // Before the UDP carriers' DNS lists, which read it.
    AlwaysRealIPDomains alwaysRealIPDomains;
    // Before the rule store, which asks it whether a session is current. Shared: the provider's start
    // watchdog and the group tester read it after a test's graph is gone.
    std::shared_ptr<ProxyServingGate> servingGate{std::make_shared<ProxyServingGate>()};
    // The bundles and responsible processes the sender's identity and the app identifier read.
    platform::system::SystemProcessAttribution processAttribution;
    SenderIdentity senderIdentity{SenderIdentity::liveSources(processAttribution.responsible)};
    // Before the pending-flow cache, whose first flows look their apps up in it.
    AppInventory appInventory{AppFolderWatch::Layout::standard(), Executor::shared().executor()};
    AppIdentifier appIdentifier{AppIdentifier::liveSources(senderIdentity, processAttribution.bundles),
                                Executor::shared().executor()};
    FilterFlowSenders filterFlowSenders{FilterFlowSenders::uptime()};
    FakeIPAllocator fakeIPs;
    ObservedResolvers observedResolvers;
    DirectFakeNameResolver fakeNames{fakeIPs, observedResolvers};
    DestinationAttributionCache destinationAttributions;
    std::shared_ptr<DNSOverTCPForwarder> dnsOverTCP{
        ExtensionComposition::dnsOverTCPForwarder(proxySettings, connectorPools, destinationAttributions)};
    // The store and the cache below, for the parts made before them that reach them.
    LatePart<RuleStore> lateRuleStore;
    LatePart<PendingFlowsCache> latePendingFlows;
    // Its services reach the store below when they run; the store's environment and the flow path's
    // failure notes hold it.
    std::shared_ptr<ProxyGroupTester> groupTester{
        ExtensionComposition::makeGroupTester(tasks, proxySettings, connectorPools, lateRuleStore)};
    RoutedConnections routedConnections;
    RuleStoreSnapshot ruleSnapshot;
    // Its environment writes the snapshot above and reaches the cache below through the slots.
    // Before the rule store, which finds its local proxies' ports among them.
    LocalInterfaceAddressStore localAddresses;
    // The direct dials and relays find interfaces here once the provider has started it.
    std::shared_ptr<OutboundInterfaceDirectory> outboundInterfaces{OutboundInterfaceDirectory::make()};
    LiveUDPPeerDialer udpPeers{*outboundInterfaces};
    RuleStore ruleStore{ExtensionComposition::liveRuleStoreEnvironment(
        tasks, groupTester, connectionLogger, ruleSnapshot, localAddresses, destinationAttributions,
        routedConnections, extensionEvents, trafficLedger, *routingGeneration, *servingGate, latePendingFlows)};
    // The pending-flow cache's and the flow path's, so that both keep one listener cache.
    RoutingLoopGuard routingLoopGuard{ExtensionComposition::loopGuardSources(senderIdentity, extensionEvents)};
    PendingFlowsCache pendingFlows{
        ExtensionComposition::pendingFlowsSeams(ruleStore, connectionLogger, ruleSnapshot, senderIdentity,
                                                appIdentifier, appInventory, routingLoopGuard)};
    // Handed over before anything can ask: nothing runs on the store or the tester before the graph
    // is whole.
    const bool handedOver = (lateRuleStore.attach(ruleStore), latePendingFlows.attach(pendingFlows), true);
    TCPConnectionRegistry tcpConnections;
    // Before the flow path, whose checks read it. Shared: the provider's tunnel settings publish to it and
    // its stop clears it, and may come after a test's graph is gone.
    std::shared_ptr<SystemProxyEndpointsInForce> systemProxyEndpoints{std::make_shared<SystemProxyEndpointsInForce>()};
    UDPDeclineCensus udpDeclineCensus;
    ProviderRecords providerRecords;
    WakeWindow wakeWindow{WakeWindow::uptime()};
    SystemFullWakeObserver fullWakeObserver{SystemFullWakeObserver::logindRegistration()};
    DiscoveryExpiry discoveryExpiry;
    // Over the fake addresses, the attributions and the forwarder.
    // The relays of the proxied UDP flows, within the settings above.
    ProxyUDPRelayBuilder udpRelays{proxyHealth->udp, extensionEvents, *proxySettings, *connectorPools};
    // The lists the UDP carriers' DNS plans read, as the store above publishes them.
    SnapshotDNSPolicyLists dnsLists{alwaysRealIPDomains, ruleSnapshot};
    UDPCarriers udpCarriers{ExtensionComposition::udpCarrierSeams({
        .census = census.get(),
        .connections = &tcpConnections,
        .rows = &connectionLogger,
        .flowRows = &udpFlowRows,
        .relays = &udpRelays,
        .health = proxyHealth.get(),
        .openConnections = trafficStats.get(),
        .fakeIPs = &fakeIPs,
        .fakeNames = &fakeNames,
        .observedResolvers = &observedResolvers,
        .localAddresses = &localAddresses,
        .policyLists = &dnsLists,
        .attributions = &destinationAttributions,
        .events = &extensionEvents,
        .dnsOverTCP = dnsOverTCP.get(),
        .interfaces = outboundInterfaces.get(),
        .peers = &udpPeers,
        .groupTester = groupTester,
    })};
    // Last, so first to go: what the flow path's objects hold by reference lives on until they are
    // gone.
    ExtensionComposition::detail::FlowPath flowPath{
        ruleStore,         pendingFlows,   groupTester,      routingLoopGuard,
        *census,           tcpConnections, connectionLogger, *proxySettings,      *connectorPools,
        *proxyHealth,      trafficLedger,  *trafficStats,    fakeIPs,             observedResolvers,
        ruleSnapshot,      localAddresses, *outboundInterfaces, senderIdentity,   appIdentifier,
        destinationAttributions, routedConnections, extensionEvents, *routingGeneration, *systemProxyEndpoints};
};

ExtensionGraph::ExtensionGraph(std::vector<ProbeTarget> ownProbeTargets)
    : ownProbeTargets_(std::move(ownProbeTargets)), parts_(std::make_unique<Parts>()) {}

ExtensionGraph::~ExtensionGraph() {
    if (!drained_) drain();
}

bool ExtensionGraph::drain(std::optional<std::chrono::nanoseconds> bound) {
    drained_ = true;
    // The tasks first: a flow's may still plan, match and identify through the cache's store.
    const bool tasksEnded = parts_->tasks->count().close(bound);
    const bool identificationsEnded = parts_->pendingFlows.closeBackground(bound);
    return tasksEnded && identificationsEnded;
}

std::shared_ptr<ExtensionComposition::detail::CompositionTasks> ExtensionGraph::tasks() { return parts_->tasks; }

ProxySettingsStore& ExtensionGraph::proxySettings() { return *parts_->proxySettings; }
AlwaysRealIPDomains& ExtensionGraph::alwaysRealIPDomains() { return parts_->alwaysRealIPDomains; }
RoutingGeneration& ExtensionGraph::routingGeneration() { return *parts_->routingGeneration; }
std::shared_ptr<RoutingGeneration> ExtensionGraph::routingGenerationOwner() { return parts_->routingGeneration; }
ProxyServingGate& ExtensionGraph::servingGate() { return *parts_->servingGate; }
std::shared_ptr<ProxyServingGate> ExtensionGraph::servingGateOwner() { return parts_->servingGate; }
SenderIdentity& ExtensionGraph::senderIdentity() { return parts_->senderIdentity; }
AppInventory& ExtensionGraph::appInventory() { return parts_->appInventory; }
AppIdentifier& ExtensionGraph::appIdentifier() { return parts_->appIdentifier; }
FilterFlowSenders& ExtensionGraph::filterFlowSenders() { return parts_->filterFlowSenders; }
FakeIPAllocator& ExtensionGraph::fakeIPs() { return parts_->fakeIPs; }
ObservedResolvers& ExtensionGraph::observedResolvers() { return parts_->observedResolvers; }
LocalInterfaceAddressStore& ExtensionGraph::localAddresses() { return parts_->localAddresses; }
OutboundInterfaceDirectory& ExtensionGraph::outboundInterfaces() { return *parts_->outboundInterfaces; }
DestinationAttributionCache& ExtensionGraph::destinationAttributions() { return parts_->destinationAttributions; }
DNSOverTCPForwarder& ExtensionGraph::dnsOverTCP() { return *parts_->dnsOverTCP; }
std::shared_ptr<DNSOverTCPForwarder> ExtensionGraph::dnsOverTCPOwner() { return parts_->dnsOverTCP; }
RuleStoreSnapshot& ExtensionGraph::ruleSnapshot() { return parts_->ruleSnapshot; }
RuleStore& ExtensionGraph::ruleStore() { return parts_->ruleStore; }
PendingFlowsCache& ExtensionGraph::pendingFlows() { return parts_->pendingFlows; }
std::shared_ptr<ProxyGroupTester> ExtensionGraph::groupTester() { return parts_->groupTester; }
TCPConnectionRegistry& ExtensionGraph::tcpConnections() { return parts_->tcpConnections; }
RoutedConnections& ExtensionGraph::routedConnections() { return parts_->routedConnections; }
ExtensionEventLogger& ExtensionGraph::extensionEvents() { return parts_->extensionEvents; }
SystemProxyEndpointsInForce& ExtensionGraph::systemProxyEndpoints() { return *parts_->systemProxyEndpoints; }
std::shared_ptr<SystemProxyEndpointsInForce> ExtensionGraph::systemProxyEndpointsOwner() {
    return parts_->systemProxyEndpoints;
}
UDPDeclineCensus& ExtensionGraph::udpDeclineCensus() { return parts_->udpDeclineCensus; }
ProxyConnectorPools& ExtensionGraph::connectorPools() { return *parts_->connectorPools; }
std::shared_ptr<ProxyConnectorPools> ExtensionGraph::connectorPoolsOwner() { return parts_->connectorPools; }
ProxyHealthTrackers& ExtensionGraph::proxyHealth() { return *parts_->proxyHealth; }
std::shared_ptr<ProxyHealthTrackers> ExtensionGraph::proxyHealthOwner() { return parts_->proxyHealth; }
TrafficLedger& ExtensionGraph::trafficLedger() { return parts_->trafficLedger; }
TrafficStats& ExtensionGraph::trafficStats() { return *parts_->trafficStats; }
std::shared_ptr<TrafficStats> ExtensionGraph::trafficStatsOwner() { return parts_->trafficStats; }
ProviderRecords& ExtensionGraph::providerRecords() { return parts_->providerRecords; }
WakeWindow& ExtensionGraph::wakeWindow() { return parts_->wakeWindow; }
SystemFullWakeObserver& ExtensionGraph::fullWakeObserver() { return parts_->fullWakeObserver; }
DiscoveryExpiry& ExtensionGraph::discoveryExpiry() { return parts_->discoveryExpiry; }
UDPCarriers& ExtensionGraph::udpCarriers() { return parts_->udpCarriers; }
ExtensionComposition::detail::FlowPath& ExtensionGraph::flowPath() { return parts_->flowPath; }
ResourceCensus& ExtensionGraph::resourceCensus() { return *parts_->census; }
std::shared_ptr<ResourceCensusReporter> ExtensionGraph::censusReporter() { return parts_->censusReporter; }
ConnectionLogger& ExtensionGraph::connectionLogger() { return parts_->connectionLogger; }
UDPFlowRowLog& ExtensionGraph::udpFlowRows() { return parts_->udpFlowRows; }

} // namespace muvelo
