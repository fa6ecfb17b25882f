// The new-flow path of the live provider: the intake's answers and the tasks that carry a taken flow
// from its decision to the proxy, direct or blocked handler.

#include "extension/connector/ProxyConnector.h"
#include "extension/engine/ColdFlowResolver.h"
#include "extension/engine/FlowDecisionEngine.h"
#include "extension/engine/RoutingLoopGuard.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/dns/ObservedResolvers.h"
#include "extension/flowrouting/NewFlowIntake.h"
#include "extension/flowrouting/OwnAppSender.h"
#include "extension/flowrouting/RelayRouteRecheck.h"
#include "extension/flowrouting/SystemProxyHandOn.h"
#include "extension/flowrouting/TCPFlowRelay.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/AppInventory.h"
#include "extension/identity/FilterFlowSenders.h"
#include "extension/identity/SenderIdentity.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/ExtensionGraph.h"
#include "extension/provider/detail/CompositionFlowPath.h"
#include "extension/provider/UDPPassThroughWiring.h"
#include "extension/provider/detail/CompositionHooks.h"
#include "extension/provider/detail/CompositionTasks.h"
#include "extension/provider/detail/CompositionUDP.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/decision/PrivateNetworkReach.h"
#include "extension/rules/RuleStore.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "extension/tcp/DirectPassThrough.h"
#include "extension/tcp/DirectUpstream.h"
#include "extension/tcp/FlowClose.h"
#include "extension/tcp/FlowEndpoints.h"
#include "extension/tcp/SNIProbe.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "extension/tcp/SystemProxyFlowHandler.h"
#include "extension/tcp/TCPFlowHandler.h"
#include "extension/tcp/TCPFlowRows.h"
#include "extension/udp/UDPFlowEntry.h"
#include "extension/udp/UpstreamDepartureWatch.h"
#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/logging/PubLog.h"
#include "shared/groups/ProxyGroupTester.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/network/OutboundInterfaceDirectory.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyHealthTrackers.h"
#include "shared/runtime/RoutingGeneration.h"
#include "shared/runtime/UnsetHooks.h"
#include "shared/traffic/TrafficAttribution.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficLedger.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "extension/tcp/ConnectorProxyDialer.h"
#include "extension/tcp/SharedRelayRoutes.h"
#include "extension/flowrouting/EngineFlowDecider.h"
#include "extension/flowrouting/CachedFlowChecks.h"
#include "extension/flowrouting/FlowRouteHandlers.h"
#include "shared/runtime/ResourceCensus.h"
#include "shared/runtime/TrafficStats.h"

#include <utility>

namespace muvelo {

namespace {

using platform::runtime::Executor;
using platform::runtime::Task;
using TCPFlowPtr = std::shared_ptr<platform::provider::AppProxyTCPFlow>;
using ExtensionComposition::detail::CompositionTasks;

// The direct dial of the direct path and of a proxied flow's fall-back, over the shared resolver,
// and the fake addresses, observed resolvers, local addresses, interface directory and settings it is
// given.
class LiveDirectDialer final : public DirectDialer {
public:
    // Each argument is kept as a reference, so the dialer owns none of them and they must outlive
    // it. One dialer serves both the direct path and the proxied fall-back, which means it
    // outlasts single flows and must hold no state of a particular flow.
    LiveDirectDialer(ProxySettingsStore& settings, FakeIPAllocator& fakeIPs, ObservedResolvers& observedResolvers,
                     const LocalInterfaceAddressStore& localAddresses, OutboundInterfaceDirectory& interfaces)
        : settings_(settings), fakeIPs_(fakeIPs), observedResolvers_(observedResolvers),
          localAddresses_(localAddresses), interfaces_(interfaces) {}

    asio::awaitable<OutboundInterfaceLookup> lookupInterface(std::string name) override {
        return interfaces_.resolve(std::move(name));
    }
    // A flow that names no interface gives an empty result, which later leaves the connection
    // without an interface to bind to. Otherwise the name is looked up in the directory as it
    // stands now, so the answer can differ between two dials of the same flow. The flow's bound
    // flag goes along with the name, and the directory weighs it.
    std::optional<platform::net::Interface> appBoundInterface(const platform::provider::AppProxyFlow& flow) override {
        if (!flow.networkInterface()) return std::nullopt;
        return interfaces_.currentInterface(platform::net::interfaceNamed(*flow.networkInterface()), flow.isBound());
    }
    asio::awaitable<std::optional<DirectDNSResolver::Resolution>> resolve(
        std::string name, std::optional<platform::net::Interface> through) override {
        // With an interface given, the lookup is tied to that interface and is handed neither the
        // fake addresses nor the observed resolvers. The environment below is built just for the
        // lookup without an interface. The early return keeps the two ways apart: one call never
        // tries both.
        if (through) {
            auto resolving = DirectDNSResolver::resolveThroughInterface(std::move(name), std::move(*through));
            co_return co_await std::move(resolving);
        }
        // Kept for the whole resolution.
        const DirectDNSResolver::Environment environment =
            DirectDNSResolver::Environment::over(fakeIPs_, observedResolvers_);
        auto resolving = DirectDNSResolver::resolve(std::move(name), environment);
        co_return co_await std::move(resolving);
    }
    bool isFakeMapped(const std::string& name) override { return fakeIPs_.isMapped(name); }
    bool egressAllowed(const std::string& host, const DirectEntryDTO& entry) override {
        // The setting is read at each check instead of being stored at construction, so switching
        // the private-network bypass takes effect with the next dial, without rebuilding the
        // dialer or the flow path that holds it.
        const bool bypass = settings_.settingsNow().bypassPrivateNetworks;
        return isDirectEntryEgressAllowed(host, entry, bypass, localAddresses_);
    }
    std::shared_ptr<platform::net::Connection> makeConnection(const std::string& host, std::uint16_t port,
                                                              const std::optional<platform::net::Interface>& bound) override {
        return makeDirectTCPConnection(host, port, bound);
    }

private:
    ProxySettingsStore& settings_;
    FakeIPAllocator& fakeIPs_;
    ObservedResolvers& observedResolvers_;
    const LocalInterfaceAddressStore& localAddresses_;
    OutboundInterfaceDirectory& interfaces_;
};

// A connect that failed on live traffic, told to the group tester.
class LiveGroupFailureNotes final : public LiveFailureNotes {
public:
    // Shares ownership of the tester, so a failure can still be noted for as long as these notes
    // exist, whoever else has let the tester go. The notes themselves are handed to the proxied
    // seams as a plain pointer and need an owner of their own.
    explicit LiveGroupFailureNotes(std::shared_ptr<ProxyGroupTester> tester) : tester_(std::move(tester)) {}
    void noteLiveFailure(const UUID& proxyID, ProxyFailureWeight weight) override {
        tester_->noteLiveFailure(proxyID, weight);
    }

private:
    const std::shared_ptr<ProxyGroupTester> tester_;
};

// What the proxy and direct handlers reach, made once for every flow.
// A relay's cleanly ended upstream goes under the departure watch, which the registry's teardown ends.
BidirectionalPump::DepartureWatchStart liveDepartureWatch(TCPConnectionRegistry& registry) {
    // The closure holds the registry by reference, so the registry must outlive every function
    // returned here and every copy of it. The connection, meter and bundle identifier are moved on
    // into the watch: after this call the relay has given up the references it passed in.
    return [&registry](std::shared_ptr<platform::net::Connection> connection, std::function<bool()> layersHoldOutput,
                       std::shared_ptr<UpstreamTransferMeter> meter, std::string bundleID) {
        UpstreamDepartureWatch::begin(std::move(connection), std::move(layersHoldOutput), std::move(meter),
                                      std::move(bundleID), registry);
    };
}

// The seams point back into this object: `liveFailures` at `groupNotes` and `relayRoutes` at the
// record held here. It must therefore stay at the address it was built at; a copied or moved one
// would carry pointers to the members of the old one. `Parts` builds it in place and does not move
// it.
struct LiveHandlerSeams {
    LiveGroupFailureNotes groupNotes;
    // One record per route for the proxied and the direct relays alike.
    SharedRelayRoutes relayRoutes;
    TCPFlowHandler::Seams proxied;
    DirectPassThroughSeams direct;

    LiveHandlerSeams(std::shared_ptr<ProxyGroupTester> groupTester, RelayRouteRechecks& rechecks,
                     ResourceCensus& census, TCPConnectionRegistry& connections, ConnectionLogger& rows,
                     ProxySettingsStore& settings, ProxyConnectorPools& pools,
                     ProxyHealthTrackers& health, TrafficLedger& ledger, TrafficStats& openConnections,
                     FakeIPAllocator& fakeIPs, ObservedResolvers& observedResolvers,
                     const LocalInterfaceAddressStore& localAddresses, OutboundInterfaceDirectory& interfaces,
                     const DestinationAttributionCache& attributions, RoutedConnections& routed,
                     ExtensionEventLogger& events)
        : groupNotes(std::move(groupTester)) {
        // One dialer goes into both sets of seams. A proxied flow that falls back to direct thus
        // resolves names, checks private-network egress and picks interfaces by the same rules as
        // a flow that was direct from the start.
        const auto dialer =
            std::make_shared<LiveDirectDialer>(settings, fakeIPs, observedResolvers, localAddresses, interfaces);
        proxied.dialer = std::make_shared<ConnectorProxyDialer>(settings, pools);
        proxied.direct = dialer;
        proxied.liveFailures = &groupNotes;
        proxied.settings = &settings;
        // Both handlers get the same `rechecks`, and further down the same routed connections and
        // relay routes. A change of routing then finds proxied and direct relays in one place.
        // Giving one handler a separate object would leave its relays out of what the other's
        // callers see.
        proxied.rechecks = &rechecks;
        direct.dialer = dialer;
        direct.rechecks = &rechecks;
        // Two closures are made, but both register with the same connection registry, so one
        // teardown of that registry ends the watches of proxied and of direct relays.
        proxied.departureWatch = liveDepartureWatch(connections);
        direct.departureWatch = liveDepartureWatch(connections);
        proxied.ledger = &ledger;
        direct.ledger = &ledger;
        proxied.deliveryHealth = &health.delivery;
        proxied.ipv6Health = &health.ipv6;
        proxied.routedConnections = &routed;
        direct.routedConnections = &routed;
        proxied.relayRoutes = &relayRoutes;
        direct.relayRoutes = &relayRoutes;
        proxied.events = &events;
        proxied.connections = &connections;
        direct.connections = &connections;
        proxied.rows = &rows;
        direct.rows = &rows;
        direct.attribution = &attributions;
        proxied.census = &census;
        direct.census = &census;
        proxied.openConnections = &openConnections;
    }
};

// Keeps references alone and adds no locking of its own. What needs the rules goes through the
// store's `run`, while the ledger and the connection log are called directly from the flow's task.
class LiveRelayBookkeeping final : public RelayBookkeeping {
public:
    LiveRelayBookkeeping(RuleStore& store, ConnectionLogger& rows, TrafficLedger& ledger)
        : store_(store), rows_(rows), ledger_(ledger) {}

    // The decision is taken by value and so lives in this coroutine's frame. The lambda borrows it
    // by reference, which holds because the frame stays until `run` has answered. Taking the
    // parameter by reference would tie it to a caller that may be gone by the time the store runs
    // the check.
    asio::awaitable<bool> countsDirectFlow(FlowDecision decision) override {
        auto reevaluate = [&decision](RuleStore& store) { return store.reevaluateFallback(decision); };
        co_return co_await store_.run(reevaluate);
    }
    // The row of a fake-address flow refused because its app was never handed the address.
    asio::awaitable<void> recordRefusedFakeAddressFlow(FlowDecision decision, std::string destination,
                                                       std::optional<std::string> sni) override {
        // Asked first, so that with connection logging off no row is built and nothing waits on
        // the log.
        if (!connectionLoggingEnabled(rows_)) co_return;
        auto row = tcpFlowRow(decision, ConnectionLogDTO::ConnectionAction::failed, std::move(destination));
        row.sniHostname = std::move(sni);
        // A route without a proxy profile, such as a direct one, leaves the proxy name unset. The
        // pointer leads into `decision`, which this frame owns, and the name is copied before
        // anything is awaited.
        if (const ProxyProfileDTO* proxy = decision.route.proxyProfile()) row.proxyName = proxy->name;
        row.failureReason = ConnectionLogDTO::FailureReason::fakeIPNotHeld;
        row.frontProxies = decision.route.frontProxiesText();
        co_await appendConnectionRow(rows_, std::move(row));
    }
    // Touches the ledger alone and writes no row, so it needs no coroutine and counts the flow
    // whether connection logging is on or off.
    void countBlockedFlow(const FlowDecision& decision, const std::optional<std::string>& host) override {
        ledger_.recordConnection(decision.trafficAttribution(), host);
    }

private:
    RuleStore& store_;
    ConnectionLogger& rows_;
    TrafficLedger& ledger_;
};

// The system-proxy flow's own handler; none when the flow names no host endpoint with a port, and
// then the flow is refused.
std::optional<SystemProxyFlowHandler> compositionSystemProxyHandler(const TCPFlowPtr& flow,
                                                                   const SystemProxyTarget& target,
                                                                   ResourceCensus& census,
                                                                   TCPConnectionRegistry& connections) {
    // Starts from the handler's live environment and replaces three of its hooks with the graph's
    // own. A fresh environment is made for each handler, so what one step does to its environment
    // doesn't carry over to the next step or to another flow.
    SystemProxyFlowHandler::Environment environment = SystemProxyFlowHandler::Environment::live();
    environment.census = &census;
    environment.connections = &connections;
    environment.departureWatch = liveDepartureWatch(connections);
    auto handler = SystemProxyFlowHandler::make(flow, target.bundleID, std::move(environment));
    // The flow is closed here, before the empty result is returned. Callers therefore just stop on
    // an empty handler; they don't close the flow themselves, and code that adds a new step should
    // follow the same pattern.
    if (!handler) closeRefused(*flow);
    return handler;
}

// The system proxy endpoint's side, each step over the flow's own `SystemProxyFlowHandler`.
class LiveSystemProxyHandlers final : public SystemProxyHandlers {
public:
    LiveSystemProxyHandlers(ResourceCensus& census, TCPConnectionRegistry& connections, ConnectionLogger& rows,
                            TrafficLedger& ledger)
        : census_(census), connections_(connections), rows_(rows), ledger_(ledger) {}

    // The handler is a local of the coroutine, so it stays in the frame until the hand-on has
    // finished. Returning the handler's awaitable directly, without `co_await`, would destroy the
    // handler while its work still refers to it.
    asio::awaitable<void> handOnUnread(TCPFlowPtr flow, SystemProxyTarget target) override {
        auto handler = compositionSystemProxyHandler(flow, target, census_, connections_);
        if (handler) co_await handler->handOnUnread();
    }
    asio::awaitable<std::optional<InboundProxyRequest>> readRequest(TCPFlowPtr flow, SystemProxyTarget target) override {
        auto handler = compositionSystemProxyHandler(flow, target, census_, connections_);
        // An empty request here means that no handler could be made and that the flow has been
        // refused already, so there is nothing left to answer on it.
        if (!handler) co_return std::nullopt;
        co_return co_await handler->readProxyRequest();
    }
    // Makes a new handler from the same flow and target as `readRequest` did. Nothing stays in a
    // handler between the two steps: what was read from the client reaches this one through
    // `request` alone, so anything the hand-on needs from the reading must travel in it.
    asio::awaitable<void> handOn(TCPFlowPtr flow, SystemProxyTarget target, InboundProxyRequest request,
                                 RelayRoute route) override {
        auto handler = compositionSystemProxyHandler(flow, target, census_, connections_);
        if (handler) co_await handler->handOn(std::move(request), std::move(route));
    }
    // A handshake the rules block: one flow without bytes, and its row while connection logging is on.
    asio::awaitable<void> recordBlocked(FlowDecision decision, std::string host, std::string destination) override {
        // Counted before the logging check, so that a blocked handshake shows in the traffic
        // figures even when the connection log is off. Moving this line below the check would make
        // the figures depend on a logging setting.
        ledger_.recordConnection(decision.trafficAttribution(), host);
        if (!connectionLoggingEnabled(rows_)) co_return;
        auto row = tcpFlowRow(decision, ConnectionLogDTO::ConnectionAction::block, std::move(destination));
        row.frontProxies = decision.route.frontProxiesText();
        co_await appendConnectionRow(rows_, std::move(row));
    }
    // Not a coroutine itself: it passes its arguments on and returns the closing's own awaitable.
    // That works because the call uses none of this object's members and leaves no local behind
    // that the closing would need.
    asio::awaitable<void> refuseHandshake(TCPFlowPtr flow, InboundProxyRequest request) override {
        return closeAnsweringHandshake(std::move(flow), FlowCloseReason::refused(), std::move(request));
    }

private:
    ResourceCensus& census_;
    TCPConnectionRegistry& connections_;
    ConnectionLogger& rows_;
    TrafficLedger& ledger_;
};

// Answers two separate questions for the hand-on: what a route can reach of private networks, and
// whether the user's settings bypass them. The first depends on the route alone, the second is
// read afresh from the settings at each call, so the two aren't guaranteed to come from the same
// moment.
class LiveRouteReach final : public RouteReach {
public:
    explicit LiveRouteReach(ProxySettingsStore& settings) : settings_(settings) {}

    PrivateNetworkReach reachOf(const FlowRoute& route) const override { return privateNetworkReach(route); }
    bool bypassesPrivateNetworks() const override { return settings_.settingsNow().bypassPrivateNetworks; }

private:
    ProxySettingsStore& settings_;
};

// A flow that goes direct while Discovery mode falls back to direct: its app is identified and
// matched, and the flow gets a row, so that the app learns of it.
asio::awaitable<void> compositionLogDiscoveredDirectFlow(ConnectionLogger& rows, AppIdentifier& identifier,
                                                         RuleStore& store, Bytes token, std::string signing,
                                                         std::string protocol, std::string destination) {
    if (!connectionLoggingEnabled(rows)) co_return;
    std::optional<std::string> signingIdentifier;
    // An empty signing text becomes no identifier at all, so that the identifier isn't asked to
    // look for an app whose signing name is the empty string.
    if (!signing.empty()) signingIdentifier = std::move(signing);
    const std::optional<AppIdentity> identity =
        co_await identifier.identify(std::move(token), std::move(signingIdentifier));
    // Without an identity there is no label to match a rule by or to show, so the flow gets no
    // row. It isn't affected otherwise: this task works from copied text and holds no flow.
    if (!identity) co_return;
    const std::string label = identity->label();
    // The lambda borrows `label` and `identity` from this frame, which waits until the store has
    // run it. An empty executable path is passed as none, and no script is given, so rules are
    // matched here by label, path and host process.
    auto match = [&](RuleStore& s) {
        std::optional<std::string_view> path;
        if (!identity->executablePath.empty()) path = identity->executablePath;
        return s.matchRule(label, path, std::nullopt, identity->host);
    };
    FlowDecision decision = co_await store.run(match);
    // The sender's identity is put on the decision the store returned, before `tcpFlowRow` reads
    // it. Filled in after the row was built, these fields would not show in the log.
    decision.bundleID = label;
    decision.executablePath =
        identity->executablePath.empty() ? SharedText() : SharedText(identity->executablePath);
    decision.hostProcess = identity->host;
    // The action is logged as direct whatever route the matched rule names, because that is how
    // the flow really went. The rule's front proxies are still noted on the row, so the row can
    // show a direct flow next to a rule that would route it elsewhere.
    auto row = tcpFlowRow(decision, ConnectionLogDTO::ConnectionAction::direct, std::move(destination));
    // The row comes from the TCP builder, so the protocol from the note is set over what it filled
    // in. It is copied, not moved, since the debug line at the end still needs it.
    row.protocolType = protocol;
    row.frontProxies = decision.route.frontProxiesText();
    co_await appendConnectionRow(rows, std::move(row));
    // An absent and an empty bundle identifier count alike. A sender labelled `tool` with an empty
    // one is logged as `tool` with the suffix ` [CLI]`; with a bundle identifier present the
    // suffix is empty.
    const bool noBundle = !identity->bundleID || identity->bundleID->empty();
    PubLog::flow().debugDirectFlowDiscovered(label, noBundle ? " [CLI]" : "", protocol);
}

} // namespace

// Declaration order is construction order: each part is built over the ones before it, and goes
// before them.
struct ExtensionComposition::detail::FlowPath::Parts {
    // The parameters share their names with the members. In the default initialisers below, such a
    // name means the member, not the parameter, so `handlerSeams` gets the tester from the member
    // after the parameter has been moved from. The references are bound first for the same reason:
    // everything built below reads them.
    Parts(RuleStore& store, PendingFlowsCache& pending, std::shared_ptr<ProxyGroupTester> groupTester,
          RoutingLoopGuard& loopGuard, ResourceCensus& census, TCPConnectionRegistry& connections, ConnectionLogger& rows,
          ProxySettingsStore& settings, ProxyConnectorPools& pools, ProxyHealthTrackers& health,
          TrafficLedger& ledger, TrafficStats& openConnections,
          FakeIPAllocator& fakeIPs, ObservedResolvers& observedResolvers, RuleStoreSnapshot& snapshot,
          LocalInterfaceAddressStore& localAddresses,
          OutboundInterfaceDirectory& interfaces, const SenderIdentity& sender, AppIdentifier& identifier,
          const DestinationAttributionCache& attributions, RoutedConnections& routed, ExtensionEventLogger& events,
          RoutingGeneration& generation, const SystemProxyEndpointsInForce& systemProxyEndpoints)
        : store(store),
          pending(pending),
          groupTester(std::move(groupTester)),
          loopGuard(loopGuard),
          census(census),
          connections(connections),
          rows(rows),
          settings(settings),
          pools(pools),
          health(health),
          ledger(ledger),
          openConnections(openConnections),
          fakeIPs(fakeIPs),
          observedResolvers(observedResolvers),
          snapshot(snapshot),
          localAddresses(localAddresses),
          interfaces(interfaces),
          sender(sender),
          identifier(identifier),
          attributions(attributions),
          routed(routed),
          events(events),
          generation(generation),
          systemProxyEndpoints(systemProxyEndpoints) {}

    // References to parts owned elsewhere, all of which must outlive this object. They stand ahead
    // of the parts built here because members are initialised in the order of their declaration,
    // whatever order the constructor lists them in. Moving one below `engine` could make a part be
    // built from a reference not yet bound.
    RuleStore& store;
    PendingFlowsCache& pending;
    // Held for the handlers' failure notes, made over it below.
    std::shared_ptr<ProxyGroupTester> groupTester;
    // The pending-flow cache's too: one listener cache for both.
    RoutingLoopGuard& loopGuard;
    ResourceCensus& census;
    TCPConnectionRegistry& connections;
    ConnectionLogger& rows;
    ProxySettingsStore& settings;
    ProxyConnectorPools& pools;
    ProxyHealthTrackers& health;
    TrafficLedger& ledger;
    TrafficStats& openConnections;
    FakeIPAllocator& fakeIPs;
    ObservedResolvers& observedResolvers;
    RuleStoreSnapshot& snapshot;
    LocalInterfaceAddressStore& localAddresses;
    OutboundInterfaceDirectory& interfaces;
    const SenderIdentity& sender;
    AppIdentifier& identifier;
    const DestinationAttributionCache& attributions;
    RoutedConnections& routed;
    ExtensionEventLogger& events;
    RoutingGeneration& generation;
    const SystemProxyEndpointsInForce& systemProxyEndpoints;
    // Decides for the TCP relay, the system-proxy hand-on, the route rechecks and UDP planning
    // alike. Being one object over one store, snapshot and loop guard, it gives every kind of flow
    // the same rules, and a change to how it is built reaches all of them.
    FlowDecisionEngine engine{identifier, store, loopGuard, nullptr, &snapshot};
    // Needs the engine before it and is itself needed by the handler seams after it, since both
    // relays take its address. UDP flow entries point at it too, so they must not outlive this
    // object.
    EngineRouteRechecks rechecks{engine, store, Executor::shared().executor()};
    LiveHandlerSeams handlerSeams{groupTester,     rechecks,     census,            connections,
                                  rows,            settings,     pools,             health,
                                  ledger,          openConnections, fakeIPs,        observedResolvers,
                                  localAddresses,  interfaces,   attributions,      routed,
                                  events};
    // Shared by the first-bytes probe, the TCP relay and the system-proxy hand-on. It joins the
    // engine's decisions with the routing generation, so it must come after the engine and before
    // those three.
    EngineFlowDecider decider{engine, generation};
    SettingsFirstBytesProbe probe{decider, settings};
    // The single way from a decided route to a handler: the relay uses it as `handlers` and the
    // hand-on as `routes`. A flow that came in through the system proxy endpoint is therefore
    // carried by the same proxied and direct seams as an ordinary one.
    FlowRouteHandlers handlers{handlerSeams.proxied, handlerSeams.direct, fakeIPs, rows};
    LiveRelayBookkeeping bookkeeping{store, rows, ledger};
    // Built from references to the five parts and stores named here, so the relay can't be
    // declared above them. Each relayed flow runs as a coroutine on this one object, and several
    // may be under way at once.
    TCPFlowRelay relay{{.decider = decider,
                        .probe = probe,
                        .handlers = handlers,
                        .bookkeeping = bookkeeping,
                        .fakeIPs = fakeIPs,
                        .localAddresses = localAddresses}};
    LiveSystemProxyHandlers endpoint{census, connections, rows, ledger};
    LiveRouteReach reach{settings};
    SystemProxyHandOn handOn{{.decider = decider,
                              .routes = handlers,
                              .endpoint = endpoint,
                              .reach = reach,
                              .fakeIPs = fakeIPs,
                              .localAddresses = localAddresses}};
    // Answers the intake both for its plans and for its sender checks. It reads the same pending
    // cache and loop guard as the rest of the path, so a verdict reached while a flow was planned
    // is there when the flow is checked.
    CachedFlowChecks checks{pending, snapshot, systemProxyEndpoints, loopGuard, identifier};
};

// The parts live behind a pointer, so their address stays the same for the life of the flow path.
// That matters because the intake, the taken-flow starts and the UDP planning keep references and
// pointers into them.
ExtensionComposition::detail::FlowPath::FlowPath(RuleStore& store, PendingFlowsCache& pending,
                                                 std::shared_ptr<ProxyGroupTester> groupTester,
                                                 RoutingLoopGuard& loopGuard,
                                                 ResourceCensus& census, TCPConnectionRegistry& connections,
                                                 ConnectionLogger& rows, ProxySettingsStore& settings,
                                                 ProxyConnectorPools& pools, ProxyHealthTrackers& health,
                                                 TrafficLedger& ledger, TrafficStats& openConnections,
                                                 FakeIPAllocator& fakeIPs,
                                                 ObservedResolvers& observedResolvers,
                                                 RuleStoreSnapshot& snapshot,
                                                 LocalInterfaceAddressStore& localAddresses,
                                                 OutboundInterfaceDirectory& interfaces,
                                                 const SenderIdentity& sender, AppIdentifier& identifier,
                                                 const DestinationAttributionCache& attributions,
                                                 RoutedConnections& routed, ExtensionEventLogger& events,
                                                 RoutingGeneration& generation,
                                                 const SystemProxyEndpointsInForce& systemProxyEndpoints)
    : parts_(std::make_unique<Parts>(store, pending, std::move(groupTester), loopGuard, census, connections, rows, settings, pools, health,
                                     ledger, openConnections,
                                     fakeIPs, observedResolvers, snapshot, localAddresses, interfaces, sender,
                                     identifier, attributions, routed, events, generation,
                                     systemProxyEndpoints)) {}
// Defined here, where `Parts` is a complete type: the owning pointer can't destroy a type that is
// just declared. A destructor defaulted in the header would fail to compile wherever it is used.
ExtensionComposition::detail::FlowPath::~FlowPath() = default;

namespace {

using FlowPathParts = ExtensionComposition::detail::FlowPath::Parts;

// What planning a UDP flow reaches, over the provider's settings, the routing generation it is handed
// and the flow path's engine, app identifier, rule store and routing-loop guard, and the pending-flow
// cache it is handed; those of the flow path and the cache must outlive it.
class LiveUDPPlanning final : public UDPPlanningSources {
public:
    // None of `host`: the defaults (the composition's own listing of its hooks).
    LiveUDPPlanning(std::shared_ptr<FlowIntakeHost> host, std::shared_ptr<const RoutingGeneration> generation,
                    FlowPathParts& path, PendingFlowsCache& pending)
        : host_(std::move(host)), generation_(std::move(generation)), engine_(path.engine),
          identifier_(path.identifier), store_(path.store), loopGuard_(path.loopGuard), pending_(pending) {}

    // With no host the answer is a default-constructed `ProxySettings`, which lets the hook
    // listing build this object without a provider. With a host the settings are asked for anew
    // each time, so planning follows a change at the next flow.
    ProxySettings currentSettings() override { return host_ ? host_->settings() : ProxySettings{}; }
    std::uint64_t routingGeneration() override { return static_cast<std::uint64_t>(generation_->current()); }
    // The earlier decision, if there is one, goes in as the preliminary one, so the engine can
    // start from it. The engine is also told not to read the endpoint. The engine's awaitable is
    // returned as it is, with the flow and request moved into the call.
    asio::awaitable<FlowDecision> decide(FlowPtr flow, std::optional<FlowDecision> previous) override {
        FlowDecisionRequest request;
        request.readsEndpoint = false;
        request.preliminary = std::move(previous);
        return engine_.decide(std::move(flow), std::move(request));
    }
    // Answers at once from the pending cache, without awaiting an identification. A flow without a
    // usable sender isn't taken, and an empty signing text is passed as none. The view in
    // `signing` points into `sender`, which lives until the plan has been read.
    bool takesAppUDP(const platform::provider::AppProxyUDPFlow& flow) override {
        const auto sender = flowDecisionSender(flow);
        if (!sender) return false;
        std::optional<std::string_view> signing;
        if (!sender->second.empty()) signing = sender->second;
        return pending_.plan(sender->first, signing, true).shouldHandle;
    }
    asio::awaitable<std::optional<AppIdentity>> identify(Bytes auditToken, std::optional<std::string> signing) override {
        return identifier_.identify(std::move(auditToken), std::move(signing));
    }
    // Both arguments are taken by value because the lambda and the text views in it point into
    // them while the store works. Empty paths and scripts are passed as none. Unlike the discovery
    // row's match, this one hands over the script, so a rule for a script can apply to its UDP
    // flows.
    asio::awaitable<FlowDecision> matchRule(std::string label, AppIdentity identity) override {
        auto match = [&](RuleStore& store) {
            std::optional<std::string_view> path;
            if (!identity.executablePath.empty()) path = identity.executablePath;
            std::optional<std::string_view> script;
            if (identity.scriptPath && !identity.scriptPath->empty()) script = *identity.scriptPath;
            return store.matchRule(label, path, script, identity.host);
        };
        co_return co_await store_.run(match);
    }
    // Passes the test to the flow path's guard together with the store it is to be checked
    // against. TCP and UDP thus share what the guard has learnt about listeners.
    asio::awaitable<bool> servesLocalProxy(FlowDecision decision, std::int32_t pid, std::string executablePath) override {
        return loopGuard_.isRoutingLoop(std::move(decision), pid, std::move(executablePath), store_);
    }
    // A coroutine just to fit the interface: the body never waits. As with any Asio awaitable, the
    // count is made when the result is awaited, so a caller that drops the result counts nothing.
    asio::awaitable<void> countMatch(UUID ruleID) override {
        store_.countMatch(ruleID);  // counts take any thread, no hop
        co_return;
    }
    // The contexts are gathered inside one `run` on the store, so they all describe the same state
    // of the rules. Collecting them in several calls could mix the rules from before and after a
    // change.
    asio::awaitable<UDPRouteContexts> ruleContexts(FlowDecision decision) override {
        auto contexts = [&decision](RuleStore& store) { return UDPRouteContexts::of(store, decision); };
        co_return co_await store_.run(contexts);
    }
    // The decision is refreshed against the rules in force now, and just its private-network reach
    // is kept. The reach is thus not the one from the time the flow was first decided; a caller
    // that needs the rest of the refreshed verdict won't find it here.
    asio::awaitable<PrivateNetworkReach> privateReach(FlowDecision decision) override {
        auto refresh = [&decision](RuleStore& store) { return store.refreshDecision(decision).privateReach; };
        co_return co_await store_.run(refresh);
    }

private:
    // The host and the generation are held by shared ownership and stay alive with this object.
    // The members after them are plain references into the flow path and the cache, which this
    // object does not keep alive.
    const std::shared_ptr<FlowIntakeHost> host_;
    const std::shared_ptr<const RoutingGeneration> generation_;
    const FlowDecisionEngine& engine_;
    AppIdentifier& identifier_;
    RuleStore& store_;
    RoutingLoopGuard& loopGuard_;
    PendingFlowsCache& pending_;
};

// The provider's sessions, the ledger's refusals and meters, and the connection log.
class LiveUDPFlowStarts final : public UDPFlowStarts {
public:
    // The session starter must not be empty, as `startSession` calls it without a check.
    // `compositionUDPFlowEntry` keeps to that by making this object just when it was given one.
    LiveUDPFlowStarts(ExtensionComposition::detail::StartUDPSession startSession, TrafficLedger& ledger,
                      UDPFlowRowLog& rows)
        : startSession_(std::move(startSession)), ledger_(ledger), rows_(rows) {}

    void countRefused(const TrafficAttribution& attribution, std::optional<std::string> host) override {
        ExtensionComposition::detail::countRefusedUDPFlow(ledger_, attribution, std::move(host));
    }
    void logRow(ConnectionLogDTO row) override { ExtensionComposition::detail::logUDPFlowRow(rows_, std::move(row)); }
    // Makes a new meter at each call, so two sessions with the same attribution still count
    // separately before reaching the ledger. An absent host is normalised as empty text. The meter
    // refers to the ledger, which must outlive the session holding it.
    std::shared_ptr<FlowTrafficMeter> meter(const FlowDecision& decision, std::optional<std::string> host) override {
        return std::make_shared<FlowTrafficMeter>(decision.trafficAttribution(), normalizedTrafficHost(host.value_or("")),
                                                  false, ledger_);
    }
    void startSession(UDPFlowSession::Options options) override { startSession_(std::move(options)); }

private:
    const ExtensionComposition::detail::StartUDPSession startSession_;
    TrafficLedger& ledger_;
    UDPFlowRowLog& rows_;
};

// Over `graph`'s flow path and carriers, which must outlive it.
UDPFlowEntry::Seams compositionUDPFlowEntry(ExtensionGraph& graph, std::shared_ptr<FlowIntakeHost> host,
                                            ExtensionComposition::detail::StartUDPSession startSession) {
    FlowPathParts& path = graph.flowPath().parts();
    UDPFlowEntry::Seams seams;
    seams.planning = std::make_shared<LiveUDPPlanning>(std::move(host), graph.routingGenerationOwner(), path,
                                                       path.pending);
    // Without a session starter `starts` stays null, and nothing wraps an empty function that
    // would throw when called. Callers that expect to run flows must therefore hand one in; the
    // hook listing can do without.
    if (startSession)
        seams.starts = std::make_shared<LiveUDPFlowStarts>(std::move(startSession), path.ledger, graph.udpFlowRows());
    // A shared pointer built on an empty owner: it points at the graph's carriers but counts no
    // references and deletes nothing. Its being held does not keep the carriers alive, so the
    // entry must go before the graph does.
    seams.carriers =
        std::shared_ptr<const UDPCarrierFactory>(std::shared_ptr<void>(), &graph.udpCarriers());
    seams.rechecks = &path.rechecks;
    seams.udpHealth = &path.health.udp;
    seams.events = &path.events;
    return seams;
}

// Each taken flow's task on the shared executor, one of its graph's tasks; the task keeps its body for
// as long as it runs. A graph that is going takes no more: the flow is refused. TCP flows go
// to the relay or the hand-on of the flow path it is handed, which must outlive it, and Discovery
// mode's direct rows are matched in that path's rule store.
class LiveTakenFlowStarts final : public TakenFlowStarts {
public:
    // Without an entry a taken UDP flow is refused.
    LiveTakenFlowStarts(std::shared_ptr<CompositionTasks> tasks, std::shared_ptr<UDPFlowEntry> udpEntry,
                        ExtensionComposition::detail::PassThroughUDP passThrough, FlowPathParts& path)
        : tasks_(std::move(tasks)), udpEntry_(std::move(udpEntry)), passThrough_(std::move(passThrough)), relay_(path.relay),
          handOn_(path.handOn), rows_(path.rows), identifier_(path.identifier), store_(path.store) {}

    // The flow is copied out first because `start` is moved into the relay's coroutine. If the
    // graph takes no more tasks, that coroutine is discarded and this copy is what remains to
    // refuse the flow with. The relay runs on the event loop of the calling thread if there is
    // one, else on the shared executor.
    void startRelay(TCPRelayStart start) override {
        TCPFlowPtr flow = start.flow;
        // The body holds the relay's run alone, not the flow's disposition.
        if (!tasks_->spawnOn(platform::runtime::EventLoop::current().value_or(Executor::shared().executor()),
                                       relay_.relay(std::move(start))))
            closeRefused(*flow);
    }
    // Keeps a second reference for the same reason as the relay does: `flow` has been given to the
    // hand-on by the time a refused spawn is known. Unlike the relay, this task isn't given an
    // executor to run on.
    void startSystemProxyHandOn(TCPFlowPtr flow) override {
        TCPFlowPtr held = flow;
        if (!tasks_->spawn(handOn_.run(std::move(flow)))) closeRefused(*held);
    }
    void startUDPFlow(UDPFlowTake take) override {
        // Must come before the entry check: the app's own measurement goes straight to the
        // pass-through, without being planned or matched against rules. With no pass-through
        // handed in, such a flow goes on to the check below and is treated like any other.
        if (take.ownMeasurement && passThrough_) {
            passThrough_(std::move(take.flow), "com.ravik.Muvelo", "Own measurement UDP");
            return;
        }
        if (!udpEntry_) {
            closeRefused(*take.flow);
            return;
        }
        auto flow = take.flow;
        // Taken early (an app whose UDP is taken over while DNS is redirected): planned by its identity.
        auto handle = [entry = udpEntry_, take = std::move(take)]() mutable {
            return entry->handle(std::move(take.flow), std::move(take.initialRemoteEndpoint), !take.planned);
        };
        if (!tasks_->spawn(std::move(handle))) closeRefused(*flow);
    }
    // The counterpart of `discoveryIntercepts` below. In Discovery mode a direct fall-back makes
    // this true and that one false; a proxy or block fall-back does the reverse. Outside Discovery
    // mode both are false. A new kind of fall-back has to be considered in both places.
    bool recordsDirectFlows() const override {
        return rows_.isDiscoveryMode() && rows_.discoveryFallbackKind() == DiscoveryFallbackKind::direct;
    }
    void recordDirectFlow(DirectFlowNote note) override {
        // The result of the spawn is not used: the flow isn't held here, so a graph that is going
        // merely loses the row and no flow has to be closed. The note's texts are moved into the
        // coroutine, which needs them after this call has returned.
        tasks_->spawn(compositionLogDiscoveredDirectFlow(rows_, identifier_, store_, std::move(note.token),
                                                                   std::move(note.signing), std::move(note.protocol),
                                                                   std::move(note.endpointText)));
    }

private:
    const std::shared_ptr<CompositionTasks> tasks_;
    std::shared_ptr<UDPFlowEntry> udpEntry_;
    ExtensionComposition::detail::PassThroughUDP passThrough_;
    TCPFlowRelay& relay_;
    SystemProxyHandOn& handOn_;
    ConnectionLogger& rows_;
    AppIdentifier& identifier_;
    RuleStore& store_;
};

} // namespace

namespace {

// The cache's view of the rules: the store's matches and refreshed verdicts, its snapshot's proxy
// servers, the routing-loop test, and the connection logger's Discovery mode.
class LivePendingFlowRules final : public PendingFlowRules {
public:
    LivePendingFlowRules(RuleStore& store, ConnectionLogger& logger, const RuleStoreSnapshot& snapshot,
                         RoutingLoopGuard& loopGuard)
        : store_(store), logger_(logger), snapshot_(snapshot), loopGuard_(loopGuard) {}

    // Asks the store through `matchRuleQuietly`, unlike the two matches above. The views and the
    // label belong to this coroutine's frame, and the `co_await` keeps them in place until the
    // store has answered. An empty script path is passed as none.
    asio::awaitable<FlowDecision> matchRule(std::string label, std::string executablePath, std::string scriptPath,
                                            std::optional<HostIdentity> host) override {
        auto match = [&](RuleStore& s) {
            std::optional<std::string_view> script;
            if (!scriptPath.empty()) script = scriptPath;
            return s.matchRuleQuietly(label, executablePath, script, host);
        };
        co_return co_await store_.run(match);
    }
    asio::awaitable<ResolvedFlowVerdict> refreshDecision(FlowDecision decision) override {
        auto refresh = [&decision](RuleStore& s) { return s.refreshDecision(decision); };
        co_return co_await store_.run(refresh);
    }
    asio::awaitable<bool> routingLoop(FlowDecision decision, std::int32_t pid, std::string path) override {
        return loopGuard_.isRoutingLoop(std::move(decision), pid, std::move(path), store_);
    }
    // Read from the snapshot without going through the store's `run`, so it can be answered at
    // once, in the middle of planning a flow.
    bool isProxyServerPath(std::string_view path) override { return snapshot_.isProxyServerPath(path); }
    bool discoveryIntercepts() override {
        if (!logger_.isDiscoveryMode()) return false;
        // The kind is read once, so both comparisons see the same value even if the fall-back is
        // changed meanwhile. Two separate reads could see block first and then proxy, and so
        // wrongly answer false.
        const auto kind = logger_.discoveryFallbackKind();
        return kind == DiscoveryFallbackKind::proxy || kind == DiscoveryFallbackKind::block;
    }

private:
    RuleStore& store_;
    ConnectionLogger& logger_;
    const RuleStoreSnapshot& snapshot_;
    RoutingLoopGuard& loopGuard_;
};

// The cache's view of senders: the app identifier, and what the snapshot and the app inventory
// tell of one at once.
class LivePendingFlowSenders final : public PendingFlowSenders {
public:
    // The probes are made once from `sender` and used again for each cold resolution. The sender
    // itself isn't kept as a member, yet it must outlive this object, because the live probes are
    // made over it.
    LivePendingFlowSenders(const RuleStoreSnapshot& snapshot, const SenderIdentity& sender, AppIdentifier& identifier,
                           const AppInventory& inventory)
        : snapshot_(snapshot), identifier_(identifier), inventory_(inventory),
          probes_(ColdFlowResolver::Probes::live(sender)) {}

    asio::awaitable<std::optional<AppIdentity>> identify(Bytes auditToken, std::optional<std::string> signing) override {
        return identifier_.identify(std::move(auditToken), std::move(signing));
    }
    // Runs without waiting, for a flow that needs an answer before a full identification can
    // finish. A resolver is built for each call over references to the snapshot, the probes and
    // the caller's lookup; the result is returned by value, and nothing of the resolver remains.
    ColdResolution coldResolve(std::span<const std::uint8_t> token, std::optional<std::string_view> signing,
                               const AppBundleLookup& cachedAppBundleID) override {
        ColdFlowResolver::Sources sources;
        sources.table = &snapshot_;
        sources.probes = &probes_;
        // Three places are asked in turn and the first hit wins: the caller's cache, the app
        // inventory, then the snapshot. If the cache has nothing for a path and the inventory
        // knows its identifier, the snapshot isn't asked. The caller's lookup is captured by
        // reference, which holds because the resolver is gone when this method returns.
        sources.knownAppIdentifier = [this,
                                      &cachedAppBundleID](std::string_view appPath) -> std::optional<std::string> {
            if (auto cached = cachedAppBundleID(appPath)) return cached;
            if (auto known = inventory_.bundleIdentifier(std::string(appPath))) return known;
            return snapshot_.appLocation(appPath);
        };
        // The namespace is spelt out because this class has a method of the same name, which would
        // hide the free function inside the class.
        sources.enclosingAppBundlePath = [](std::string_view path) { return muvelo::enclosingAppBundlePath(path); };
        sources.installedAppIdentifier = [this](ColdFlowResolver::ProcessID pid, std::string_view path) {
            return identifier_.installedAppIdentifier(pid, std::string(path));
        };
        // Read once for this resolution. An inventory that becomes ready a moment later counts
        // from the next flow on.
        sources.appInventoryReady = inventory_.isReady();
        // The trace stays empty unless debug logging is on at this moment, so the resolver is
        // given nowhere to send its lines at ordinary log levels.
        if (PubLog::flow().isEnabled(LogLevel::debug))
            sources.trace = [](const std::string& line) { PubLog::flow().debug(line); };
        return ColdFlowResolver(std::move(sources)).resolve(token, signing);
    }
    std::optional<std::string> enclosingAppBundlePath(std::string_view executablePath) override {
        // Without the namespace this would call the method itself and recurse without end.
        return muvelo::enclosingAppBundlePath(executablePath);
    }

private:
    const RuleStoreSnapshot& snapshot_;
    AppIdentifier& identifier_;
    const AppInventory& inventory_;
    const ColdFlowResolver::Probes probes_;
};

} // namespace

// Just the addresses are stored, so both arguments must outlive the guard that is made with these
// sources.
RoutingLoopGuard::Sources ExtensionComposition::loopGuardSources(const SenderIdentity& sender,
                                                                 ExtensionEventLogger& events) {
    RoutingLoopGuard::Sources sources;
    sources.sender = &sender;
    sources.events = &events;
    return sources;
}

PendingFlowsCache::Seams ExtensionComposition::pendingFlowsSeams(RuleStore& store, ConnectionLogger& logger,
                                                                 const RuleStoreSnapshot& snapshot,
                                                                 const SenderIdentity& sender,
                                                                 AppIdentifier& identifier,
                                                                 const AppInventory& inventory,
                                                                 RoutingLoopGuard& loopGuard) {
    // The seams own the two adapters, but the adapters refer to the store, logger, snapshot and
    // guard without owning them. Holding the seams therefore keeps none of those parts alive.
    return {.rules = std::make_shared<LivePendingFlowRules>(store, logger, snapshot, loopGuard),
            .senders = std::make_shared<LivePendingFlowSenders>(snapshot, sender, identifier, inventory),
            .executor = Executor::shared().executor()};
}

std::shared_ptr<NewFlowIntake> ExtensionComposition::newFlowIntake(ExtensionGraph& graph,
                                                                   std::shared_ptr<FlowIntakeHost> host,
                                                                   detail::PassThroughUDP startPassThroughUDP,
                                                                   detail::StartUDPSession startUDPSession) {
    // Its seams hold the parts of the graph's flow path: the provider owning it must go before them.
    FlowPathParts& path = graph.flowPath().parts();
    // Both stay null unless a pass-through starter was given. A `startUDPSession` handed in alone
    // has no effect here, since the entry that would use it isn't made; `LiveTakenFlowStarts` then
    // refuses a taken UDP flow.
    std::shared_ptr<UDPPassThroughPolicy> udpPolicy;
    std::shared_ptr<UDPFlowEntry> udpEntry;
    if (startPassThroughUDP) {
        // UDP flows the plan leaves: taken as direct pass-throughs where declining them would lose
        // their datagrams, else declined and counted.
        auto noisy = [host](std::string_view key) { return host->shouldLogNoisy(key); };
        // Captures its own reference to the host, because `host` is moved into the intake's seams
        // at the end. The policy can thus ask for log throttling for as long as it lives.
        udpPolicy = std::make_shared<UDPPassThroughPolicy>(
            udpPassThroughEnvironment(UDPPassThroughWiring::live(path.sender,
                                                                 graph.udpDeclineCensus(), graph.wakeWindow(),
                                                                 std::move(noisy),
                                                                 startPassThroughUDP)));
        // Both the early DNS take and the plan's take decide the flow and hand it to its carrier.
        udpEntry = std::make_shared<UDPFlowEntry>(compositionUDPFlowEntry(graph, host, std::move(startUDPSession)));
    }
    CachedFlowChecks& checks = path.checks;
    // The plans and the sender checks are one object seen through two interfaces, and neither
    // pointer owns it: the flow path does. The host is moved in as the last step, after the policy
    // and the UDP entry have taken their copies.
    return std::make_shared<NewFlowIntake>(NewFlowIntake::Seams{
        .host = std::move(host),
        .plans = std::shared_ptr<FlowPlans>(std::shared_ptr<void>(), &checks),
        .senders = std::shared_ptr<FlowSenderChecks>(std::shared_ptr<void>(), &checks),
        .starts = std::make_shared<LiveTakenFlowStarts>(graph.tasks(), std::move(udpEntry), startPassThroughUDP, path),
        .localAddresses = path.localAddresses,
        .fakeIPs = path.fakeIPs,
        .filterSenders = graph.filterFlowSenders(),
        .udpPolicy = std::move(udpPolicy),
    });
}

std::vector<std::string> ExtensionComposition::detail::flowPathUnsetHooks(ExtensionGraph& graph, PassThroughUDP,
                                                                          StartUDPSession startUDPSession) {
    FlowPathParts& path = graph.flowPath().parts();
    // The cache's empty hooks come first, then those of the proxied seams, the direct seams and
    // the UDP entry. The UDP seams are built afresh without a host, just to be listed, and are
    // dropped straight after; no flow is started by this. The proxied and direct seams are the
    // live ones.
    std::vector<std::string> empty = path.pending.unsetHooks();
    hooks::append(empty, path.handlerSeams.proxied.unsetHooks());
    hooks::append(empty, path.handlerSeams.direct.unsetHooks());
    hooks::append(empty, compositionUDPFlowEntry(graph, nullptr, std::move(startUDPSession)).unsetHooks());
    return empty;
}

} // namespace muvelo
