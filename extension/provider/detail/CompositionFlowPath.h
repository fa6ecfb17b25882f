#pragma once

// The composition's made-once objects of the flow path: the routing-loop guard, the decision engine,
// the relays' route re-checks, the handlers' seams, the relay, the system-proxy hand-on and the
// intake's checks, each built over the ones before it. The extension graph owns one; without a graph
// the composition makes its own on first use and never frees it.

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

class FlowPath {
public:
    // Over the rule store `store`; its relays count themselves in `census`, register their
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
    FlowPath(RuleStore& store, std::shared_ptr<ProxyGroupTester> groupTester, RoutingLoopGuard& loopGuard,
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

// The installed graph's flow path, else the composition's own.
FlowPath& flowPath();

// What the composition's own parts reach while no graph is installed: made on first use and never
// freed, as those parts are not.
struct GraphlessParts {
    std::shared_ptr<ResourceCensus> census;
    TCPConnectionRegistry connections;
    ConnectionLogger::LoggingStateBox logging{};
    ConnectionLogger rows{logging};
    ConnectionLoggerUDPRows udpRows{rows};
    ExtensionEventLogger events{};
    // Shared: the DNS-over-TCP forwarder below holds them.
    std::shared_ptr<ProxySettingsStore> settings{std::make_shared<ProxySettingsStore>()};
    std::shared_ptr<ProxyConnectorPools> pools{std::make_shared<ProxyConnectorPools>()};
    // Shared: the provider's resets and stop hold it.
    std::shared_ptr<ProxyHealthTrackers> health{std::make_shared<ProxyHealthTrackers>()};
    TrafficLedger ledger{};
    // Shared: the provider's count reset holds it.
    std::shared_ptr<TrafficStats> trafficStats{std::make_shared<TrafficStats>()};
    // Shared: the provider's settings and pass-through sessions hold it.
    std::shared_ptr<RoutingGeneration> routingGeneration{std::make_shared<RoutingGeneration>()};
    AlwaysRealIPDomains alwaysRealIPDomains{};
    // Shared: the provider's start watchdog and the group tester hold it.
    std::shared_ptr<ProxyServingGate> gate{std::make_shared<ProxyServingGate>()};
    // Shared: the provider's tunnel settings and stop hold it.
    std::shared_ptr<SystemProxyEndpointsInForce> systemProxyEndpoints{std::make_shared<SystemProxyEndpointsInForce>()};
    ProviderRecords records{};
    WakeWindow wakeWindow{WakeWindow::uptime()};
    SystemFullWakeObserver fullWakeObserver{SystemFullWakeObserver::logindRegistration()};
    DiscoveryExpiry discoveryExpiry{};
    platform::system::SystemProcessAttribution processAttribution;
    SenderIdentity sender{SenderIdentity::liveSources(processAttribution.responsible)};
    RoutingLoopGuard loopGuard{loopGuardSources(sender, events)};
    AppIdentifier identifier{AppIdentifier::liveSources(sender, processAttribution.bundles),
                             platform::runtime::Executor::shared().executor()};
    AppInventory appInventory{AppFolderWatch::Layout::standard(), platform::runtime::Executor::shared().executor()};
    FilterFlowSenders filterFlowSenders{FilterFlowSenders::uptime()};
    DestinationAttributionCache attributions{};
    RoutedConnections routed{};
    ProxyUDPRelayBuilder udpRelays{health->udp, events, *settings, *pools};
    FakeIPAllocator fakeIPs{};
    ObservedResolvers observedResolvers{};
    LocalInterfaceAddressStore localAddresses{};
    std::shared_ptr<OutboundInterfaceDirectory> interfaces{OutboundInterfaceDirectory::make()};
    LiveUDPPeerDialer udpPeers{*interfaces};
    DirectFakeNameResolver fakeNames{fakeIPs, observedResolvers};
    RuleStoreSnapshot snapshot{};
    SnapshotDNSPolicyLists policyLists{alwaysRealIPDomains, snapshot};
    UDPDeclineCensus udpDeclineCensus{};
    std::shared_ptr<DNSOverTCPForwarder> dnsOverTCP{dnsOverTCPForwarder(settings, pools, attributions)};
};
GraphlessParts& graphless();
// The UDP carriers' share of them.
UDPCarrierParts graphlessCarrierParts();

// The installed graph's census reporter, TCP registry, connection log (with the UDP carriers' view
// of it), proxy settings, rule snapshot, observed resolvers and local addresses, else ones over the
// graphless parts.
std::shared_ptr<ResourceCensusReporter> censusReporter();
TCPConnectionRegistry& tcpConnections();
ConnectionLogger& connectionLogger();
UDPFlowRowLog& udpFlowRows();
RoutedConnections& routedConnections();
ExtensionEventLogger& extensionEvents();
ProxySettingsStore& proxySettings();
// The installed graph's connector pools, else the graphless ones; held by work that may outlive a
// test's graph.
std::shared_ptr<ProxyConnectorPools> connectorPools();
// The installed graph's proxy health, else the graphless one; held by the provider's steps, which may
// outlive a test's graph.
std::shared_ptr<ProxyHealthTrackers> proxyHealth();
// The installed graph's traffic ledger and open-connection counts, else the graphless ones; the counts
// are held by the provider's reset, which may outlive a test's graph.
TrafficLedger& trafficLedger();
std::shared_ptr<TrafficStats> trafficStats();
// The installed graph's routing generation, else the graphless one; held by the provider's steps, which
// may outlive a test's graph.
std::shared_ptr<RoutingGeneration> routingGeneration();
// The installed graph's names that always resolve for real, else the graphless ones.
AlwaysRealIPDomains& alwaysRealIPDomains();
// The installed graph's installed apps and content filter's senders, else the graphless ones.
AppInventory& appInventory();
FilterFlowSenders& filterFlowSenders();
// The installed graph's system proxy endpoints in force, else the graphless ones; held by the provider's
// tunnel settings and stop, which may outlive a test's graph.
std::shared_ptr<SystemProxyEndpointsInForce> systemProxyEndpoints();
// The installed graph's provider records, wake window, full-wake observer and Discovery mode's expiry,
// else the graphless ones.
ProviderRecords& providerRecords();
WakeWindow& wakeWindow();
SystemFullWakeObserver& fullWakeObserver();
DiscoveryExpiry& discoveryExpiry();
RuleStoreSnapshot& ruleSnapshot();
ObservedResolvers& observedResolvers();
LocalInterfaceAddressStore& localAddresses();
// The installed graph's DNS-over-TCP forwarder, else the graphless one; held weakly by work that
// may outlive a test's graph.
std::shared_ptr<DNSOverTCPForwarder> dnsOverTCP();
// The installed graph's directory of outbound interfaces, else the graphless one.
OutboundInterfaceDirectory& outboundInterfaces();
// The installed graph's count of UDP flows declined back to the system, else the graphless one.
UDPDeclineCensus& udpDeclineCensus();
// Closes the forwarder's channels in one of the composition's tasks, while it is still there.
void closeDNSChannels(std::weak_ptr<DNSOverTCPForwarder> forwarder);

} // namespace muvelo::ExtensionComposition::detail
