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

UDPCarriage udpPlannerProxyCarriage(const FlowDecision& decision, const SharedProxyProfile& proxy,
                                    const UDPRoutePlanner::Inputs& inputs) {
    using Refused = UDPCarriage::Refused;
    if (inputs.redirectsDNS) {
        const bool carries = decision.matchLevel != MatchLevel::discoveryFallback && proxy->carriesUDP() &&
                             udpPlannerKindCarriesUDP(proxy->type);
        const bool unhealthy = inputs.udpHealth && inputs.udpHealth->isUnhealthy(proxy->id, Date::now());
        if (carries && !unhealthy)
            return {UDPCarriage::Proxy{proxy, decision.tcpFailureBehavior(), inputs.settings}};
        return {UDPCarriage::DNSOverTCP{proxy, privateNetworkReach(decision.route), inputs.settings}};
    }
    if (decision.matchLevel == MatchLevel::discoveryFallback)
        return {Refused{UDPRefusal{UDPRefusal::DiscoveryFallback{}}}};
    if (!proxy->carriesUDP()) return {Refused{UDPRefusal{UDPRefusal::ProxyIsTCPOnly{proxy->name}}}};
    if (!udpPlannerKindCarriesUDP(proxy->type)) return {Refused{UDPRefusal{UDPRefusal::ProxyTypeHasNoUDP{proxy->type}}}};
    return {UDPCarriage::Proxy{proxy, decision.tcpFailureBehavior(), inputs.settings}};
}

} // namespace

PlannedUDPRoute UDPRoutePlanner::planFromDecision(FlowDecision decision, const Inputs& inputs) {
    PlannedUDPRoute plan;
    plan.generation = inputs.generation;
    const FlowRoute& route = decision.route;
    if (const auto* proxy = std::get_if<FlowRoute::Proxy>(&route.value)) {
        plan.carriage = udpPlannerProxyCarriage(decision, proxy->_0, inputs);
        plan.holder = FakeIPHolder::make(decision);
    } else if (const auto* entry = std::get_if<FlowRoute::DirectEntry>(&route.value)) {
        const bool fallsBack = !decision.killSwitch && entry->_0.outboundInterface.fallsBackToDefault;
        plan.carriage = {UDPCarriage::DirectEntry{entry->_0, fallsBack, inputs.settings}};
        plan.holder = FakeIPHolder::make(decision);
    } else if (route.isDirect()) {
        if (inputs.hasTargetFilter) {
            plan.carriage = {UDPCarriage::FilteredDirect{inputs.settings.bypassPrivateNetworks}};
        } else {
            plan.carriage = {UDPCarriage::PassThrough{}};
        }
    } else {
        if (inputs.hasTargetFilter) {
            plan.carriage = {UDPCarriage::FilteredBlock{inputs.settings}};
        } else {
            plan.carriage = {UDPCarriage::Refused{UDPRefusal{UDPRefusal::Blocked{inputs.redirectsDNS}}}};
        }
        plan.holder = FakeIPHolder::make(decision);
    }
    plan.decision = std::move(decision);
    return plan;
}

} // namespace muvelo
