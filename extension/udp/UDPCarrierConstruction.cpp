#include "extension/udp/UDPCarrierConstruction.h"

#include "extension/udp/DroppingUDPCarrier.h"
#include "extension/udp/UDPDatagramPump.h"
#include "shared/model/FlowAttribution.h"

namespace muvelo {

UDPCarrierEnvironment UDPCarrierEnvironment::live() { return {DNSTCPHandler::Environment::live()}; }

std::shared_ptr<UDPFlowCarrier> makeUDPCarrier(const PlannedUDPRoute& route, UDPFlowSession& session,
                                               const UDPCarrierEnvironment& environment) {
    const FlowDecision& decision = route.decision;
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
    if (const auto* refused = std::get_if<UDPCarriage::Refused>(&route.carriage.value))
        return std::make_shared<DroppingUDPCarrier>(refused->refusal, std::move(attribution));
    if (const auto* proxied = std::get_if<UDPCarriage::Proxy>(&route.carriage.value)) {
        UDPDatagramPump::Route pumpRoute{*proxied->proxy, proxied->failureBehavior, std::nullopt, proxied->settings,
                                         std::move(attribution), std::move(holder), decision.bundleID};
        return UDPDatagramPump::make(session, std::move(pumpRoute), {});
    }
    const auto* dns = std::get_if<UDPCarriage::DNSOverTCP>(&route.carriage.value);
    if (!dns) return nullptr;
    DNSTCPHandler::Route handlerRoute{*dns->proxy, dns->settings, std::move(attribution), std::move(holder),
                                      decision.bundleID, dns->privateReach};
    return DNSTCPHandler::make(session, std::move(handlerRoute), environment.dnsOverTCP);
}

} // namespace muvelo
