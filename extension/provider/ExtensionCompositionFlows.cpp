// The new-flow path of the live provider: the intake's answers and the tasks that carry a taken flow
// from its decision to the proxy, direct or blocked handler.

#include "extension/connector/ProxyConnector.h"
#include "extension/engine/ColdFlowResolver.h"
#include "extension/engine/FlowDecisionEngine.h"
#include "extension/engine/RoutingLoopGuard.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/flowrouting/NewFlowIntake.h"
#include "extension/flowrouting/OwnAppSender.h"
#include "extension/flowrouting/RelayRouteRecheck.h"
#include "extension/flowrouting/SystemProxyHandOn.h"
#include "extension/flowrouting/TCPFlowRelay.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/AppInventory.h"
#include "extension/identity/SenderIdentity.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/UDPPassThroughWiring.h"
#include "extension/provider/detail/CompositionHooks.h"
#include "extension/provider/detail/CompositionUDP.h"
#include "extension/rules/ProxySettingsStore.h"
#include "extension/rules/RoutePrivateReach.h"
#include "extension/rules/RuleStore.h"
#include "extension/rules/RuleStoreSnapshot.h"
#include "extension/tcp/DirectPassThrough.h"
#include "extension/tcp/FlowClose.h"
#include "extension/tcp/FlowEndpoints.h"
#include "extension/tcp/SNIProbe.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "extension/tcp/SystemProxyFlowHandler.h"
#include "extension/tcp/TCPFlowHandler.h"
#include "extension/tcp/TCPFlowRows.h"
#include "extension/udp/UDPFlowEntry.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/logging/PubLog.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/RoutingGeneration.h"
#include "shared/runtime/UnsetHooks.h"
#include "shared/traffic/TrafficAttribution.h"
#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficLedger.h"

#include <utility>

namespace muvelo {

namespace {

using platform::runtime::Executor;
using platform::runtime::Task;
using TCPFlowPtr = std::shared_ptr<platform::provider::AppProxyTCPFlow>;

RoutingLoopGuard& compositionLoopGuard() {
    static RoutingLoopGuard* const guard = [] {
        RoutingLoopGuard::Sources sources;
        sources.sender = &SenderIdentity::shared();
        sources.events = &ExtensionEventLogger::shared();
        return new RoutingLoopGuard(std::move(sources));
    }();
    return *guard;
}

const FlowDecisionEngine& compositionDecisionEngine() {
    static const FlowDecisionEngine* const engine =
        new FlowDecisionEngine(AppIdentifier::shared(), ExtensionComposition::ruleStore(), compositionLoopGuard());
    return *engine;
}

asio::awaitable<FlowDecision> compositionDecide(TCPFlowPtr flow, FlowDecisionRequest request) {
    co_return co_await compositionDecisionEngine().decide(std::move(flow), std::move(request));
}

asio::awaitable<FlowDecision> compositionRedecideByName(TCPFlowPtr flow, std::string hostName, FlowDecision preliminary) {
    FlowDecisionRequest request;
    request.statedHost = std::move(hostName);
    request.preliminary = std::move(preliminary);
    co_return co_await compositionDecisionEngine().decide(std::move(flow), std::move(request));
}

// The handler's connect over the connector's: the same connection and the bytes read past the
// proxy's handshake.
asio::awaitable<ProxiedTCPConnection> compositionProxyConnect(SharedProxyProfile proxy, std::string host,
                                                              std::uint16_t port) {
    EstablishedConnection opened = co_await ProxyConnector::connect(*proxy, std::move(host), port);
    co_return ProxiedTCPConnection{std::move(opened.connection), std::move(opened.receivedAhead)};
}

// A relay's re-check after the rules were replaced: its flow decided again by the shared engine,
// the change read against the shared store.
RelayRouteRecheck compositionRouteRecheck(const TCPFlowPtr& flow) {
    return makeRelayRouteRecheck(flow, compositionDecisionEngine(), ExtensionComposition::ruleStore(),
                                 Executor::shared().executor());
}

// The proxy handler's environment: the connector, the shared services, and the re-check of the
// flow's route after the rules were replaced.
TCPFlowHandler::Environment compositionTCPHandlerEnvironment(const TCPFlowPtr& flow) {
    auto environment = TCPFlowHandler::Environment::live(compositionProxyConnect);
    environment.recheckRoute = compositionRouteRecheck(flow);
    return environment;
}

DirectPassThroughEnvironment compositionDirectEnvironment(const TCPFlowPtr& flow) {
    auto environment = DirectPassThroughEnvironment::live();
    environment.recheckRoute = compositionRouteRecheck(flow);
    return environment;
}

// Stands for the run of a flow a handler refused while building it.
asio::awaitable<void> compositionNothingToRun() { co_return; }

// Its frame holds the handler alone while the relay runs.
asio::awaitable<void> compositionRunFlowHandler(std::shared_ptr<TCPFlowHandler> handler) {
    co_await handler->start();
}

// The route handlers are plain functions: what they build from the hand-off is handed on, and the
// hand-off is gone before the flow's relay waits.
asio::awaitable<void> compositionProxyHandler(TCPRelayHandOff handOff) {
    const ProxyProfileDTO* profile = handOff.decision.route.proxyProfile();
    if (!profile) {
        closeRefused(*handOff.flow);
        return compositionNothingToRun();
    }
    const auto* proxy = std::get_if<FlowRoute::Proxy>(&handOff.decision.route.value);
    const ProxyFailureBehavior failure = handOff.decision.tcpFailureBehavior();
    auto handler = TCPFlowHandler::create(handOff.flow, handOff.decision, proxy->_0, failure,
                                          compositionTCPHandlerEnvironment(handOff.flow));
    handler->prefixBytes = std::move(handOff.probe.prefixBytes);
    handler->flowAlreadyOpen = handOff.probe.flowAlreadyOpen;
    handler->knownSNI = std::move(handOff.probe.sni);
    handler->fakeIPDisposition = std::move(handOff.disposition);
    handler->pendingFirstRead = std::move(handOff.probe.pendingRead);
    handler->inbound = std::move(handOff.inbound);
    handler->route = std::move(handOff.route);
    if (handOff.countsTraffic) handler->traffic = handOff.decision.trafficAttribution();
    handler->trafficHost = std::move(handOff.trafficHost);
    return compositionRunFlowHandler(std::move(handler));
}

asio::awaitable<void> compositionDirectHandler(TCPRelayHandOff handOff) {
    auto environment = compositionDirectEnvironment(handOff.flow);
    return handleDirectPassThrough(directPassThroughRequestOf(std::move(handOff)), std::move(environment));
}

asio::awaitable<void> compositionBlockedHandler(TCPRelayHandOff handOff) {
    return closeBlockedTCPFlow(std::move(handOff.flow), std::move(handOff.decision), std::move(handOff.probe.sni),
                               handOff.probe.flowAlreadyOpen, FakeIPAllocator::shared());
}

asio::awaitable<SNIProbeNeed> compositionProbeKind(TCPFlowPtr flow, FlowDecision decision) {
    const ProxySettings settings = co_await ProxySettingsStore::shared().settings();
    co_return sniProbeNeed(decision, *flow, settings.dnsResolutionMode);
}

asio::awaitable<std::optional<SNIProbeOutcome>> compositionProbeFirstBytes(TCPFlowPtr flow, FlowDecision decision,
                                                                          SNIProbeNeed kind, bool tryHTTPHost) {
    co_return co_await runSNIProbe(std::move(flow), std::move(decision), kind, tryHTTPHost, compositionRedecideByName);
}

asio::awaitable<bool> compositionReevaluateFallback(FlowDecision decision) {
    auto reevaluate = [&decision](RuleStore& store) { return store.reevaluateFallback(decision); };
    co_return co_await ExtensionComposition::ruleStore().run(reevaluate);
}

// The row of a fake-address flow refused because its app was never handed the address.
asio::awaitable<void> compositionRecordRefusedFakeAddressRow(FlowDecision decision, std::string destination,
                                                             std::optional<std::string> sni) {
    if (!connectionLoggingEnabled()) co_return;
    auto row = tcpFlowRow(decision, ConnectionLogDTO::ConnectionAction::failed, std::move(destination));
    row.sniHostname = std::move(sni);
    if (const ProxyProfileDTO* proxy = decision.route.proxyProfile()) row.proxyName = proxy->name;
    row.failureReason = ConnectionLogDTO::FailureReason::fakeIPNotHeld;
    row.frontProxies = decision.route.frontProxiesText();
    co_await appendConnectionRow(std::move(row));
}

// Made once; the relay keeps no state between flows.
TCPFlowRelay& compositionRelay() {
    static TCPFlowRelay* const relay = [] {
        TCPFlowRelay::Environment environment;
        environment.generation = [] { return static_cast<std::uint64_t>(RoutingGeneration::shared().current()); };
        environment.decide = compositionDecide;
        environment.probeKind = compositionProbeKind;
        environment.probeFirstBytes = compositionProbeFirstBytes;
        environment.reevaluateFallback = compositionReevaluateFallback;
        environment.recordRefusedRow = compositionRecordRefusedFakeAddressRow;
        environment.proxy = compositionProxyHandler;
        environment.direct = compositionDirectHandler;
        environment.blocked = compositionBlockedHandler;
        environment.countBlockedFlow = [](const FlowDecision& decision, const std::optional<std::string>& host) {
            TrafficLedger::shared().recordConnection(decision.trafficAttribution(), host);
        };
        environment.now = [] { return Date::now(); };
        environment.fakeIPs = &FakeIPAllocator::shared();
        environment.localAddresses = &LocalInterfaceAddressStore::shared();
        return new TCPFlowRelay(std::move(environment));
    }();
    return *relay;
}

// The system-proxy flow's own handler; none when the flow names no host endpoint with a port, and
// then the flow is refused.
std::optional<SystemProxyFlowHandler> compositionSystemProxyHandler(const TCPFlowPtr& flow, const SystemProxyTarget& target) {
    auto handler = SystemProxyFlowHandler::make(flow, target.bundleID);
    if (!handler) closeRefused(*flow);
    return handler;
}

asio::awaitable<void> compositionHandOnUnread(TCPFlowPtr flow, SystemProxyTarget target) {
    auto handler = compositionSystemProxyHandler(flow, target);
    if (handler) co_await handler->handOnUnread();
}

asio::awaitable<std::optional<InboundProxyRequest>> compositionReadProxyRequest(TCPFlowPtr flow, SystemProxyTarget target) {
    auto handler = compositionSystemProxyHandler(flow, target);
    if (!handler) co_return std::nullopt;
    co_return co_await handler->readProxyRequest();
}

asio::awaitable<void> compositionHandOn(TCPFlowPtr flow, SystemProxyTarget target, InboundProxyRequest request,
                                        RelayRoute route) {
    auto handler = compositionSystemProxyHandler(flow, target);
    if (handler) co_await handler->handOn(std::move(request), std::move(route));
}

// A handshake the rules block: one flow without bytes, and its row while connection logging is on.
asio::awaitable<void> compositionRecordBlockedHandshake(FlowDecision decision, std::string host, std::string destination) {
    TrafficLedger::shared().recordConnection(decision.trafficAttribution(), host);
    if (!connectionLoggingEnabled()) co_return;
    auto row = tcpFlowRow(decision, ConnectionLogDTO::ConnectionAction::block, std::move(destination));
    row.frontProxies = decision.route.frontProxiesText();
    co_await appendConnectionRow(std::move(row));
}

asio::awaitable<void> compositionRefuseHandshake(TCPFlowPtr flow, InboundProxyRequest request) {
    return closeAnsweringHandshake(std::move(flow), FlowCloseReason::refused(), std::move(request));
}

SystemProxyHandOn& compositionSystemProxyHandOn() {
    static SystemProxyHandOn* const handOn = [] {
        SystemProxyHandOn::Environment environment;
        environment.generation = [] { return static_cast<std::uint64_t>(RoutingGeneration::shared().current()); };
        environment.decide = compositionDecide;
        environment.handOnUnread = compositionHandOnUnread;
        environment.readRequest = compositionReadProxyRequest;
        environment.handOn = compositionHandOn;
        environment.reachOf = [](const FlowRoute& route) { return privateNetworkReach(route); };
        environment.bypassPrivateNetworks = [] { return ProxySettingsStore::shared().settingsNow().bypassPrivateNetworks; };
        environment.recordBlocked = compositionRecordBlockedHandshake;
        environment.refuseHandshake = compositionRefuseHandshake;
        environment.proxy = compositionProxyHandler;
        environment.direct = compositionDirectHandler;
        environment.now = [] { return Date::now(); };
        environment.fakeIPs = &FakeIPAllocator::shared();
        environment.localAddresses = &LocalInterfaceAddressStore::shared();
        return new SystemProxyHandOn(std::move(environment));
    }();
    return *handOn;
}

OwnMeasurementMatch compositionOwnMeasurement(MeasurementFlowSource source, std::optional<std::string_view> remoteHostname,
                                              std::optional<std::string_view> host, std::optional<std::int64_t> port) {
    const SnapshotState state = RuleStoreSnapshot::shared().state();
    return state.ownMeasurement().tcpMatch(source, remoteHostname, host, port);
}

// A flow that goes direct while Discovery mode falls back to direct: its app is identified and
// matched, and the flow gets a row, so that the app learns of it.
asio::awaitable<void> compositionLogDiscoveredDirectFlow(Bytes token, std::string signing, std::string protocol,
                                                         std::string destination) {
    if (!connectionLoggingEnabled()) co_return;
    std::optional<std::string> signingIdentifier;
    if (!signing.empty()) signingIdentifier = std::move(signing);
    const std::optional<AppIdentity> identity =
        co_await AppIdentifier::shared().identify(std::move(token), std::move(signingIdentifier));
    if (!identity) co_return;
    const std::string label = identity->label();
    auto match = [&](RuleStore& store) {
        std::optional<std::string_view> path;
        if (!identity->executablePath.empty()) path = identity->executablePath;
        return store.matchRule(label, path, std::nullopt, identity->host);
    };
    FlowDecision decision = co_await ExtensionComposition::ruleStore().run(match);
    decision.bundleID = label;
    decision.executablePath =
        identity->executablePath.empty() ? SharedText() : SharedText(identity->executablePath);
    decision.hostProcess = identity->host;
    auto row = tcpFlowRow(decision, ConnectionLogDTO::ConnectionAction::direct, std::move(destination));
    row.protocolType = protocol;
    row.frontProxies = decision.route.frontProxiesText();
    co_await appendConnectionRow(std::move(row));
    const bool noBundle = !identity->bundleID || identity->bundleID->empty();
    PubLog::flow().debugDirectFlowDiscovered(label, noBundle ? " [CLI]" : "", protocol);
}

UDPFlowEntry::Environment compositionUDPFlowEntry(std::function<ProxySettings()> settings,
                                                  std::function<void(UDPFlowSession::Options)> startSession) {
    UDPFlowEntry::Environment environment;
    environment.decide = [](UDPFlowEntry::UDPFlowPtr flow) -> asio::awaitable<FlowDecision> {
        FlowDecisionRequest request;
        request.readsEndpoint = false;
        co_return co_await compositionDecisionEngine().decide(std::move(flow), std::move(request));
    };
    environment.hasTargetFilter = [](const FlowDecision& decision) {
        return decision.matchedRuleID &&
               RuleStoreSnapshot::shared().state().ruleIndex().hasTargetFilter(*decision.matchedRuleID);
    };
    environment.settings = std::move(settings);
    environment.generation = [] { return static_cast<std::uint64_t>(RoutingGeneration::shared().current()); };
    environment.countRefused = ExtensionComposition::detail::countRefusedUDPFlow;
    environment.logRow = ExtensionComposition::detail::logUDPFlowRow;
    environment.recheck = [](UDPFlowEntry::UDPFlowPtr flow) -> UDPFlowEntry::RouteRecheck {
        return makeRelayRouteRecheck(flow, compositionDecisionEngine(), ExtensionComposition::ruleStore(),
                                     Executor::shared().executor());
    };
    environment.traffic = [](const FlowDecision& decision, std::optional<std::string> host) {
        return std::make_shared<FlowTrafficMeter>(decision.trafficAttribution(), normalizedTrafficHost(host.value_or("")),
                                                  false, TrafficLedger::shared());
    };
    environment.makeCarrier = [](const PlannedUDPRoute& route, UDPFlowSession& session) {
        return ExtensionComposition::detail::udpCarriers().make(route, session);
    };
    environment.startSession = std::move(startSession);
    return environment;
}

} // namespace

void ExtensionComposition::attachFlowDecisionHooks(PendingFlowsCache::Dependencies& dependencies, RuleStore& store) {
    dependencies.coldResolve = [](std::span<const std::uint8_t> token, std::optional<std::string_view> signing,
                                  const PendingFlowsCache::AppBundleLookup& cachedAppBundleID) {
        ColdFlowResolver::Sources sources;
        sources.table = &RuleStoreSnapshot::shared();
        sources.knownAppIdentifier = [&cachedAppBundleID](std::string_view appPath) -> std::optional<std::string> {
            if (auto cached = cachedAppBundleID(appPath)) return cached;
            if (auto known = AppInventory::shared().bundleIdentifier(std::string(appPath))) return known;
            return RuleStoreSnapshot::shared().appLocation(appPath);
        };
        sources.enclosingAppBundlePath = [](std::string_view path) { return enclosingAppBundlePath(path); };
        sources.appInventoryReady = AppInventory::shared().isReady();
        if (PubLog::flow().isEnabled(LogLevel::debug))
            sources.trace = [](const std::string& line) { PubLog::flow().debug(line); };
        return ColdFlowResolver(std::move(sources)).resolve(token, signing);
    };
    RuleStore* rules = &store;
    dependencies.routingLoop = [rules](FlowDecision decision, std::int32_t pid, std::string path) -> asio::awaitable<bool> {
        co_return co_await compositionLoopGuard().isRoutingLoop(std::move(decision), pid, std::move(path), *rules);
    };
}

std::shared_ptr<NewFlowIntake> ExtensionComposition::newFlowIntake(
    std::function<ProxySettings()> settings, std::function<bool(std::string_view)> shouldLogNoisy,
    std::function<void(std::shared_ptr<platform::provider::AppProxyUDPFlow> flow, std::string bundleID,
                       std::string label)>
        startPassThroughUDP,
    std::function<bool()> servesLocalProxy,
    std::function<void(UDPFlowSession::Options options)> startUDPSession) {
    NewFlowIntake::Environment environment;
    environment.settings = settings;
    environment.servesLocalProxy = std::move(servesLocalProxy);
    environment.plan = [](NewFlowIntake::Token token, std::optional<std::string_view> signing, bool isUDP) {
        return pendingFlowsCache().plan(token, signing, isUDP);
    };
    environment.holderKeys = [](NewFlowIntake::Token token) { return pendingFlowsCache().holderKeys(token); };
    environment.classifyOwnMeasurement = compositionOwnMeasurement;
    environment.isOwnApp = [](NewFlowIntake::Token token) {
        static const platform::system::InstalledPrograms* const installed =
            new platform::system::InstalledPrograms(platform::system::InstalledPrograms::ofThisProcess());
        return auditTokenRunsInstalledApp(token, *installed);
    };
    environment.executablePath = [](NewFlowIntake::Token token) { return auditTokenExecutablePath(token); };
    environment.isLocalProxySender = [](std::uint16_t proxyPort, NewFlowIntake::Token token) {
        return compositionLoopGuard().isLocalProxySender(proxyPort, token, RuleStoreSnapshot::shared());
    };
    environment.systemProxyEndpoints = [] { return SystemProxyEndpointsInForce::shared().endpoints(); };
    environment.discoveryRecordsDirect = [] {
        const ConnectionLogger& logger = ConnectionLogger::shared();
        return logger.isDiscoveryMode() && logger.discoveryFallbackKind() == DiscoveryFallbackKind::direct;
    };
    environment.shouldLogNoisy = std::move(shouldLogNoisy);
    environment.now = [] { return Date::now(); };
    environment.localAddresses = &LocalInterfaceAddressStore::shared();
    environment.fakeIPs = &FakeIPAllocator::shared();
    environment.startTCPRelay = [](TCPFlowPtr flow, FakeIPFlowDisposition disposition, bool ownMeasurementToFakeAddress) {
        // The task keeps its body for as long as it runs: the body holds the relay's run alone,
        // not the flow's disposition.
        Task<>::spawn(Executor::shared().executor(),
                      compositionRelay().relay(std::move(flow), std::move(disposition), ownMeasurementToFakeAddress));
    };
    environment.startSystemProxyHandOn = [](TCPFlowPtr flow) {
        Task<>::spawn(Executor::shared().executor(), compositionSystemProxyHandOn().run(std::move(flow)));
    };
    environment.startDiscovery = [](Bytes token, std::string signing, std::string protocol, std::string destination) {
        Task<>::spawn(Executor::shared().executor(),
                      compositionLogDiscoveredDirectFlow(std::move(token), std::move(signing), std::move(protocol),
                                                         std::move(destination)));
    };
    if (startPassThroughUDP) {
        // UDP flows the plan leaves: taken as direct pass-throughs where declining them would lose
        // their datagrams, else declined and counted.
        environment.udpPolicy = std::make_shared<UDPPassThroughPolicy>(
            udpPassThroughEnvironment(UDPPassThroughWiring::live(environment.shouldLogNoisy, startPassThroughUDP)));
        // Both the early DNS take and the plan's take decide the flow and hand it to its carrier.
        auto entry = std::make_shared<UDPFlowEntry>(compositionUDPFlowEntry(std::move(settings), std::move(startUDPSession)));
        environment.startUDPFlow = [entry](NewFlowIntake::UDPFlow flow, Bytes,
                                           std::optional<platform::provider::HostEndpoint> initial, bool) {
            Task<>::spawn(Executor::shared().executor(),
                          [entry, flow = std::move(flow), initial = std::move(initial)]() mutable -> asio::awaitable<void> {
                              co_await entry->handle(std::move(flow), std::move(initial));
                          });
        };
    }
    return std::make_shared<NewFlowIntake>(std::move(environment));
}

std::vector<std::string> ExtensionComposition::detail::flowPathUnsetHooks(PassThroughUDP,
                                                                          StartUDPSession startUDPSession) {
    std::vector<std::string> empty = pendingFlowsCache().unsetHooks();
    hooks::append(empty, compositionRelay().unsetHooks());
    hooks::append(empty, compositionSystemProxyHandOn().unsetHooks());
    hooks::append(empty, compositionTCPHandlerEnvironment(nullptr).unsetHooks());
    hooks::append(empty, compositionDirectEnvironment(nullptr).unsetHooks());
    hooks::append(empty, compositionUDPFlowEntry([] { return ProxySettings{}; }, std::move(startUDPSession)).unsetHooks());
    return empty;
}

} // namespace muvelo
