#include "extension/udp/UDPRoutePlanner.h"

#include "extension/decision/PrivateNetworkReach.h"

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
        const bool carries = decision.matchLevel != MatchLevel::discoveryFallback && proxy->carriesUDP() &&
                             udpPlannerKindCarriesUDP(proxy->type);
        if (carries && !inputs.proxyUDPUnhealthy) return pump();
        return {UDPCarriage::DNSOverTCP{proxy, privateNetworkReach(decision.route), inputs.settings}};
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

} // namespace muvelo
