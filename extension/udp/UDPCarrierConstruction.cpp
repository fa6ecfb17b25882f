#include "extension/udp/UDPCarrierConstruction.h"

#include "shared/model/FlowAttribution.h"

namespace muvelo {

UDPCarrierEnvironment UDPCarrierEnvironment::live() { return {DNSTCPHandler::Environment::live()}; }

std::shared_ptr<UDPFlowCarrier> makeUDPCarrier(const PlannedUDPRoute& route, UDPFlowSession& session,
                                               const UDPCarrierEnvironment& environment) {
    const FlowDecision& decision = route.decision;
    const auto* dns = std::get_if<UDPCarriage::DNSOverTCP>(&route.carriage.value);
    if (!dns) return nullptr;
    FlowAttribution attribution = decision.flowAttribution();
    attribution.proxyGroups = decision.proxyGroupsText();
    attribution.frontProxies = decision.route.frontProxiesText();
    FakeIPHolder holder;
    if (route.holder) {
        holder = *route.holder;
    } else {
        FlowDecision labelled = decision;
        if (!labelled.bundleID) labelled.bundleID = session.bundleID();
        holder = FakeIPHolder::make(labelled);
    }
    DNSTCPHandler::Route handlerRoute{*dns->proxy, dns->settings, std::move(attribution), std::move(holder),
                                      decision.bundleID, dns->privateReach};
    return DNSTCPHandler::make(session, std::move(handlerRoute), environment.dnsOverTCP);
}

} // namespace muvelo
