#pragma once

// The extension's one wiring place: what each part of the extension graph is handed, and the
// providers, intake and messages' services made over a graph's parts. Nothing below this folder
// makes a store or cache of its own.

#include "extension/connector/ProxyGroupMemberProbe.h"
#include "extension/decision/PendingFlowsCache.h"
#include "extension/engine/RoutingLoopGuard.h"
#include "extension/identity/MuveloFilterProvider.h"
#include "extension/udp/UDPFlowSession.h"
#include "shared/model/ProxySettings.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo::platform::host {
struct ProviderFactory;
} // namespace muvelo::platform::host

namespace muvelo {

class FlowIntakeHost;
class NewFlowIntake;
class AppIdentifier;
class AppInventory;
class DNSOverTCPForwarder;
class OutboundInterfaceDirectory;
class UDPPeerDialer;
class DNSPolicyLists;
class FakeIPAllocator;
class FakeNameResolver;
class LocalInterfaceAddressStore;
class ObservedResolvers;
class DestinationAttributionCache;
class ExtensionEventLogger;
class ProxyGroupTester;
class ProxyServingGate;
class ProxyConnectorPools;
struct ProxyHealthTrackers;
class TrafficLedger;
class TrafficStats;
class RoutingGeneration;
class ProxySettingsStore;
class ConnectionLogger;
class ResourceCensus;
class RoutedConnections;
class RuleStore;
class RuleStoreSnapshot;
class SenderIdentity;
class UDPFlowRowLog;
class UDPRelayBuilder;
class TCPConnectionRegistry;
class RuleStoreEnvironment;
class ExtensionGraph;
struct ProviderServices;
struct AppMessageServices;
struct UDPCarrierSeams;

namespace ExtensionComposition {

namespace detail {
class CompositionTasks;
}

// A part that the one reaching it is made before (the two reach each other): empty until the graph
// that made both hands it over, and the reaching part does without it until then.
template <class T>
class LatePart {
public:
    void attach(T& part) noexcept { part_.store(&part, std::memory_order_release); }
    T* get() const noexcept { return part_.load(std::memory_order_acquire); }

private:
    std::atomic<T*> part_{nullptr};
};

// The live environment of a rule store: serving gate, traffic ledger, routing generation, the
// shared pending-flow cache, routed connections, event and connection loggers, DNS attributions,
// interface addresses, a link watcher that re-resolves the attached store's rule paths, the system
// clock and random source; the group tester it is handed. The Discovery mode it reads is `logger`'s,
// the store publishes to `snapshot` and finds its local proxies' ports among `localAddresses`, the
// names learnt for addresses are `attributions`', the relays a replacement or a group's switch
// reaches are `routed`'s, its events go to `events`, the configuration it applies stamps `ledger`'s
// traffic, its routing changes advance `generation` and its sessions are `gate`'s; the pending flows'
// identities and decisions are `pendingFlows`' once attached; all must outlive it. Its own work runs as
// `tasks`.
std::shared_ptr<RuleStoreEnvironment> liveRuleStoreEnvironment(std::shared_ptr<detail::CompositionTasks> tasks,
                                                               std::shared_ptr<ProxyGroupTester> groupTester,
                                                               ConnectionLogger& logger, RuleStoreSnapshot& snapshot,
                                                               const LocalInterfaceAddressStore& localAddresses,
                                                               DestinationAttributionCache& attributions,
                                                               RoutedConnections& routed, ExtensionEventLogger& events,
                                                               TrafficLedger& ledger, RoutingGeneration& generation,
                                                               const ProxyServingGate& gate,
                                                               const LatePart<PendingFlowsCache>& pendingFlows);

// The routing-loop guard's sources: who sent a flow, and where a prevented loop is told.
RoutingLoopGuard::Sources loopGuardSources(const SenderIdentity& sender, ExtensionEventLogger& events);

// The cache's seams: the rules over `store`, its snapshot and `loopGuard`'s routing-loop test against
// it (the flow path's guard, so that both keep one listener cache), and the senders over `identifier`
// and the first-flow resolution from that snapshot, the one `store` publishes to, and from the apps
// `inventory` knows. Discovery mode is `logger`'s, and a first flow's script is read through `sender`;
// all must outlive them.
PendingFlowsCache::Seams pendingFlowsSeams(RuleStore& store, ConnectionLogger& logger,
                                           const RuleStoreSnapshot& snapshot, const SenderIdentity& sender,
                                           AppIdentifier& identifier, const AppInventory& inventory,
                                           RoutingLoopGuard& loopGuard);

// What the content filter reaches: `graph`'s rule store, snapshot and pending-flow cache, and the
// stop reasons' names.
MuveloFilterProvider::Collaborators contentFilterCollaborators(ExtensionGraph& graph);

// What the transparent proxy provider reaches: `graph`'s serving gate, stores and loggers.
ProviderServices providerServices(ExtensionGraph& graph);
// What the app's messages reach: `graph`'s stores and loggers, ledger, open-connection counts and
// delivery health, the proxy checks over the connector and the packet-filter reader.
AppMessageServices appMessageServices(ExtensionGraph& graph);
// What a member probe needs: the front chains of proxies, resolved on `graph`'s rule store, and the
// timeouts in force in its settings now.
ProxyGroupProbe::Services memberProbeServices(ExtensionGraph& graph);
// The answer to a provider's new flows, over `graph`'s parts: the pending-flow cache's plans, the decision engine, the
// relay and its proxy, direct and blocked handlers, the UDP flow entry with its planner and carriers;
// `host` (settings, log throttle, whether the flows come from the local proxy), `startPassThroughUDP`
// (a direct UDP session registered with the provider) and `startUDPSession` (a routed UDP flow's
// session registered with the provider) are the provider's own. Without `startPassThroughUDP`
// every UDP flow the plan leaves is handed back and a taken one refused.
std::shared_ptr<NewFlowIntake> newFlowIntake(
    ExtensionGraph& graph, std::shared_ptr<FlowIntakeHost> host,
    std::function<void(std::shared_ptr<platform::provider::AppProxyUDPFlow> flow, std::string bundleID,
                       std::string label)>
        startPassThroughUDP = {},
    std::function<void(UDPFlowSession::Options options)> startUDPSession = {});
// The providers MuveloCore's host makes over `graph`, which outlives them: the transparent proxy
// provider and the content filter. The first provider made logs the hooks the composition left empty.
platform::host::ProviderFactory providerFactory(ExtensionGraph& graph);

// "Owner.member" of every hook the composition leaves empty: those of a provider and its new-flow
// intake as the factory makes them over `graph`, of its flow path and of the content filter.
std::vector<std::string> unsetHooks(ExtensionGraph& graph);

// A group tester whose probes go through the connector on `pools` within `settings`' timeouts, and
// whose choices and reads hop to `store` once attached; its hops are `tasks`' work, and do nothing once
// the graph that owns them is going. The graph owns one.
std::shared_ptr<ProxyGroupTester> makeGroupTester(std::shared_ptr<detail::CompositionTasks> tasks,
                                                  std::shared_ptr<ProxySettingsStore> settings,
                                                  std::shared_ptr<ProxyConnectorPools> pools,
                                                  const LatePart<RuleStore>& store);

// The graph's DNS-over-TCP forwarder: it dials through the proxy connector within the timeouts in
// force in `settings`, on `pools`, both held for the dials it still starts after the graph is gone, and
// learns the answers' names into `attributions`, which must outlive it.
std::shared_ptr<DNSOverTCPForwarder> dnsOverTCPForwarder(std::shared_ptr<ProxySettingsStore> settings,
                                                         std::shared_ptr<ProxyConnectorPools> pools,
                                                         DestinationAttributionCache& attributions);

// The UDP carriers' seams over the parts current now (the graph's carriers are made over them after
// those parts, and go before them), and what they take from the graph.
struct UDPCarrierParts {
    // Where the pumps count themselves; none: not counted.
    ResourceCensus* census = nullptr;
    // Asked whether the tunnel is stopping; none: it never is.
    const TCPConnectionRegistry* connections = nullptr;
    // Where the carriers' rows go.
    ConnectionLogger* rows = nullptr;
    UDPFlowRowLog* flowRows = nullptr;
    // The relays through proxies.
    UDPRelayBuilder* relays = nullptr;
    // The proxies' health the pumps and the DNS paths read and write; none: left unset.
    ProxyHealthTrackers* health = nullptr;
    // Where the pumps count their open sessions.
    TrafficStats* openConnections = nullptr;
    // The fake addresses the DNS answers hand out and the pumps read, and the resolution of the
    // names behind them outside the tunnel.
    FakeIPAllocator* fakeIPs = nullptr;
    FakeNameResolver* fakeNames = nullptr;
    // The resolvers apps were seen asking, and this machine's own addresses.
    ObservedResolvers* observedResolvers = nullptr;
    LocalInterfaceAddressStore* localAddresses = nullptr;
    // The lists the DNS plans read.
    const DNSPolicyLists* policyLists = nullptr;
    // Where DNS answers teach the names of addresses.
    DestinationAttributionCache* attributions = nullptr;
    // Where what the user is told goes.
    ExtensionEventLogger* events = nullptr;
    // What proxied apps' DNS questions go through over TCP.
    DNSOverTCPForwarder* dnsOverTCP = nullptr;
    // The interfaces direct entries leave by, and the direct relays' peers over them.
    OutboundInterfaceDirectory* interfaces = nullptr;
    UDPPeerDialer* peers = nullptr;
    // Who weighs a relay through a proxy that could not be built, held by the pumps' notes; none: no
    // pump can be made.
    std::shared_ptr<ProxyGroupTester> groupTester;
};
UDPCarrierSeams udpCarrierSeams(UDPCarrierParts parts);

} // namespace ExtensionComposition

} // namespace muvelo
