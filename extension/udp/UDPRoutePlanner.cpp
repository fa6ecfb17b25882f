#include "extension/udp/UDPRoutePlanner.h"

#include "extension/decision/PrivateNetworkReach.h"
#include "extension/engine/FlowDecisionEngine.h"
#include "extension/identity/AppIdentifier.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/traffic/ProxyUDPHealthTracker.h"

namespace muvelo {

namespace {

bool udpPlannerKindCarriesUDP(ProxyType type) {
    switch (type) {
    case ProxyType::http:
    case ProxyType::https:
    case ProxyType::trustTunnel:
    case ProxyType::ssh: return false;
    default: return true;
    }
}

// The proxy can carry this flow's UDP: a kind with UDP, UDP on, and a rule matched on its own.
bool udpPlannerProxyCarriesFlow(const FlowDecision& decision, const ProxyProfileDTO& proxy) {
    return decision.matchLevel != MatchLevel::discoveryFallback && proxy.carriesUDP() &&
           udpPlannerKindCarriesUDP(proxy.type);
}

// The pump's filter: the rule's, or one without terms (every datagram carried) when none was asked.
RuleStore::UDPFilterContext pumpFilter(const UDPRoutePlanner::Inputs& inputs, const UUID& proxyID) {
    if (inputs.contexts.filter) return *inputs.contexts.filter;
    RuleStore::UDPFilterContext context;
    context.pumpProxyID = proxyID;
    context.filter = CompiledFilter::empty();
    return context;
}

UDPCarriage udpPlannerProxyCarriage(const FlowDecision& decision, const SharedProxyProfile& proxy,
                                    const UDPRoutePlanner::Inputs& inputs) {
    using Refused = UDPCarriage::Refused;
    auto pump = [&] {
        return UDPCarriage{UDPCarriage::Proxy{proxy, pumpFilter(inputs, proxy->id), decision.tcpFailureBehavior(),
                                              inputs.settings}};
    };
    if (inputs.redirectsDNS) {
        if (udpPlannerProxyCarriesFlow(decision, *proxy) && !inputs.proxyUDPUnhealthy) return pump();
        return {UDPCarriage::DNSOverTCP{proxy, inputs.dnsPrivateReach.value_or(privateNetworkReach(decision.route)),
                                        inputs.settings}};
    }
    if (decision.matchLevel == MatchLevel::discoveryFallback)
        return {Refused{UDPRefusal{UDPRefusal::DiscoveryFallback{}}}};
    if (!proxy->carriesUDP()) return {Refused{UDPRefusal{UDPRefusal::ProxyIsTCPOnly{proxy->name}}}};
    if (!udpPlannerKindCarriesUDP(proxy->type)) return {Refused{UDPRefusal{UDPRefusal::ProxyTypeHasNoUDP{proxy->type}}}};
    return pump();
}

} // namespace

UDPRouteContexts UDPRouteContexts::of(RuleStore& store, const FlowDecision& decision) {
    UDPRouteContexts contexts;
    const FlowRoute& route = decision.route;
    if (const auto* proxy = std::get_if<FlowRoute::Proxy>(&route.value)) {
        contexts.filter = store.udpFilterContext(decision, proxy->_0->id);
    } else if (const auto* entry = std::get_if<FlowRoute::DirectEntry>(&route.value)) {
        contexts.filter = store.udpFilterContext(decision, entry->_0.id);
    } else if (route.isDirect()) {
        contexts.filteredDirect = store.filteredDirectUDPContext(decision);
    } else {
        contexts.filteredBlock = store.filteredBlockUDPContext(decision);
    }
    return contexts;
}

PlannedUDPRoute UDPRoutePlanner::planFromDecision(FlowDecision decision, const Inputs& inputs) {
    PlannedUDPRoute plan;
    plan.generation = inputs.generation;
    const FlowRoute& route = decision.route;
    const UDPRouteContexts& contexts = inputs.contexts;
    if (const auto* proxy = std::get_if<FlowRoute::Proxy>(&route.value)) {
        plan.carriage = udpPlannerProxyCarriage(decision, proxy->_0, inputs);
        // An app without a bundle identifier still files its fake addresses under a key of its own.
        FlowDecision labelled = decision;
        if (!labelled.bundleID) labelled.bundleID = "unknown";
        plan.holder = FakeIPHolder::make(labelled);
    } else if (const auto* entry = std::get_if<FlowRoute::DirectEntry>(&route.value)) {
        const bool fallsBack = !decision.killSwitch && entry->_0.outboundInterface.fallsBackToDefault;
        // A filter without terms sorts nothing: the entry then carries every datagram.
        std::optional<RuleStore::UDPFilterContext> filter;
        if (contexts.filter && !contexts.filter->filter.isEmpty()) filter = contexts.filter;
        plan.carriage = {UDPCarriage::DirectEntry{entry->_0, fallsBack, std::move(filter), inputs.settings}};
        plan.holder = FakeIPHolder::make(decision);
    } else if (route.isDirect()) {
        if (contexts.filteredDirect) {
            plan.carriage = {UDPCarriage::FilteredDirect{*contexts.filteredDirect, inputs.settings.bypassPrivateNetworks}};
        } else {
            plan.carriage = {UDPCarriage::PassThrough{}};
        }
    } else {
        if (contexts.filteredBlock) {
            plan.carriage = {UDPCarriage::FilteredBlock{*contexts.filteredBlock, inputs.settings}};
        } else {
            plan.carriage = {UDPCarriage::Refused{UDPRefusal{UDPRefusal::Blocked{inputs.redirectsDNS}}}};
        }
        plan.holder = FakeIPHolder::make(decision);
    }
    plan.decision = std::move(decision);
    return plan;
}

asio::awaitable<PlannedUDPRoute> UDPRoutePlanner::planByDecision(Reach reach, UDPPlanningSources::FlowPtr flow,
                                                                  std::optional<PlannedUDPRoute> previous,
                                                                  std::uint64_t generation) {
    std::optional<FlowDecision> before;
    if (previous) before = std::move(previous->decision);
    auto deciding = reach.sources.decide(std::move(flow), std::move(before));
    FlowDecision decision = co_await std::move(deciding);
    Inputs inputs;
    inputs.settings = reach.sources.currentSettings();
    inputs.generation = generation;
    // The refusals of a proxy's kind ask the store nothing.
    const auto* proxy = std::get_if<FlowRoute::Proxy>(&decision.route.value);
    const bool refusedProxy = proxy && (decision.matchLevel == MatchLevel::discoveryFallback || !proxy->_0->carriesUDP() ||
                                        !udpPlannerKindCarriesUDP(proxy->_0->type));
    if (!refusedProxy) {
        auto asking = reach.sources.ruleContexts(decision);
        inputs.contexts = co_await std::move(asking);
    }
    co_return planFromDecision(std::move(decision), inputs);
}

asio::awaitable<std::optional<PlannedUDPRoute>> UDPRoutePlanner::planByIdentity(Reach reach,
                                                                               UDPPlanningSources::FlowPtr flow,
                                                                               std::optional<PlannedUDPRoute> previous,
                                                                               std::uint64_t generation) {
    // The content filter's recorded sender, with no signing identifier, else the flow's own.
    std::optional<std::pair<Bytes, std::string>> sender = flowDecisionSender(*flow);
    std::optional<AppIdentity> identity;
    std::int32_t pid = 0;
    if (sender) {
        pid = sender->first.size() >= 24 ? auditTokenPID(sender->first) : 0;
        std::optional<std::string> signing;
        if (!sender->second.empty()) signing = std::move(sender->second);
        auto identifying = reach.sources.identify(std::move(sender->first), std::move(signing));
        identity = co_await std::move(identifying);
    }
    if (!identity) {
        if (!previous) reach.log.warning("Failed to resolve app identity for UDP flow");
        co_return std::nullopt;
    }
    const std::string label = identity->label();
    if (!previous) reach.log.debugUDPFlowNamed(label, flow->remoteHostname());

    const std::string path = identity->executablePath;
    const std::optional<HostIdentity> host = identity->host;
    auto matching = reach.sources.matchRule(label, std::move(*identity));
    FlowDecision decision = co_await std::move(matching);
    decision.bundleID = label;
    if (path.empty()) {
        decision.executablePath.reset();
    } else {
        decision.executablePath = path;
    }
    decision.hostProcess = host;
    Inputs inputs;
    inputs.settings = reach.sources.currentSettings();
    inputs.generation = generation;
    inputs.redirectsDNS = true;

    auto looping = reach.sources.servesLocalProxy(decision, pid, path);
    const bool loop = co_await std::move(looping);
    if (loop) {
        reach.log.infoServesLocalProxyDirect(label);
        PlannedUDPRoute plan;
        plan.carriage = {UDPCarriage::PassThrough{}};
        plan.generation = generation;
        plan.decision = std::move(decision);
        co_return plan;
    }
    const std::optional<UUID>& matched = decision.matchedRuleID;
    if (matched && (!previous || previous->decision.matchedRuleID != matched)) {
        auto counting = reach.sources.countMatch(*matched);
        co_await std::move(counting);
    }
    const FakeIPHolder holder = FakeIPHolder::make(decision);

    if (const auto* proxy = std::get_if<FlowRoute::Proxy>(&decision.route.value)) {
        const SharedProxyProfile profile = proxy->_0;
        // Observing clears a mark that ran out, once, so two flows never both report its end.
        const UDPHealthState::Observation observed = reach.udpHealth.observe(profile->id);
        if (const auto& recovered = observed.recovered) {
            auto cleared = reach.events.udpRelayHealthMarkCleared(
                recovered->proxyName, "the cooldown expired and UDP is being retried", recovered->cooldown);
            co_await std::move(cleared);
        }
        inputs.proxyUDPUnhealthy = !observed.isHealthy;
        if (udpPlannerProxyCarriesFlow(decision, *profile) && observed.isHealthy) {
            reach.log.infoUDPFlowDNSRedirectViaRelay(label, displayName(profile->type), profile->name);
            auto asking = reach.sources.ruleContexts(decision);
            inputs.contexts = co_await std::move(asking);
        } else {
            if (!observed.isHealthy)
                reach.log.info("[" + label + "] Proxy \"" + profile->name +
                               "\" UDP relay unhealthy \u2014 routing DNS via DNS-over-TCP");
            reach.log.infoUDPFlowDNSRedirectViaTCP(label, profile->name);
            auto reaching = reach.sources.privateReach(decision);
            inputs.dnsPrivateReach = co_await std::move(reaching);
        }
    } else {
        auto asking = reach.sources.ruleContexts(decision);
        inputs.contexts = co_await std::move(asking);
    }
    PlannedUDPRoute plan = planFromDecision(std::move(decision), inputs);
    plan.holder = holder;
    co_return plan;
}

} // namespace muvelo
