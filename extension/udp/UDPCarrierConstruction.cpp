#include "extension/udp/UDPCarrierConstruction.h"

#include "extension/udp/DirectPassThroughUDPFlowHandler.h"
#include "extension/udp/DroppingUDPCarrier.h"
#include "extension/udp/FilteredBlockUDPFlowHandler.h"
#include "extension/udp/FilteredDirectUDPFlowHandler.h"
#include "extension/udp/UDPDatagramPump.h"
#include "extension/udp/UDPFlowRows.h"
#include "shared/model/FlowAttribution.h"

namespace muvelo {

namespace {

// The keys the flow's fake addresses are filed under: the plan's, or the decision's labelled with
// the session's bundle identifier.
FakeIPHolder routeHolder(const PlannedUDPRoute& route, const UDPFlowSession& session) {
    if (route.holder) return *route.holder;
    FlowDecision labelled = route.decision;
    if (!labelled.bundleID) labelled.bundleID = session.bundleID();
    return FakeIPHolder::make(labelled);
}

} // namespace

std::shared_ptr<UDPFlowCarrier> makeUDPCarrier(const PlannedUDPRoute& route, UDPFlowSession& session,
                                               const UDPCarrierSeams& seams) {
    const FlowDecision& decision = route.decision;
    const auto& carriage = route.carriage.value;
    if (const auto* proxied = std::get_if<UDPCarriage::Proxy>(&carriage)) {
        if (!seams.pump.hasRequired()) return nullptr;
        UDPDatagramPump::Route pumpRoute{*proxied->proxy,          proxied->failureBehavior, proxied->filter,
                                         proxied->settings,        udpRouteAttribution(decision),
                                         routeHolder(route, session), decision.bundleID};
        return UDPDatagramPump::make(session, std::move(pumpRoute), seams.pump);
    }
    if (const auto* dns = std::get_if<UDPCarriage::DNSOverTCP>(&carriage)) {
        DNSTCPHandler::Route handlerRoute{*dns->proxy, dns->settings, udpRouteAttribution(decision),
                                          routeHolder(route, session), decision.bundleID, dns->privateReach};
        return DNSTCPHandler::make(session, std::move(handlerRoute), seams.dnsOverTCP);
    }
    if (const auto* entry = std::get_if<UDPCarriage::DirectEntry>(&carriage)) {
        DirectEntryUDPFlowHandler::Route handlerRoute{entry->entry, entry->fallsBack, entry->filter, entry->settings,
                                                      udpRouteAttribution(decision), routeHolder(route, session),
                                                      decision.bundleID};
        return DirectEntryUDPFlowHandler::make(session, std::move(handlerRoute), seams.directEntry);
    }
    if (const auto* filtered = std::get_if<UDPCarriage::FilteredDirect>(&carriage)) {
        return std::make_shared<FilteredDirectUDPFlowHandler>(
            session, filtered->context, udpRouteAttribution(decision), filtered->bypassPrivateNetworks,
            FilteredDirectUDPFlowHandler::Seams::from(seams.dnsOverTCP));
    }
    if (const auto* filtered = std::get_if<UDPCarriage::FilteredBlock>(&carriage)) {
        FilteredBlockUDPFlowHandler::Route handlerRoute{filtered->context, filtered->settings,
                                                        udpRouteAttribution(decision), routeHolder(route, session),
                                                        decision.bundleID};
        return FilteredBlockUDPFlowHandler::make(
            session, std::move(handlerRoute),
            FilteredBlockUDPFlowHandler::Seams{seams.dnsOverTCP, seams.directEntry.names});
    }
    if (const auto* refused = std::get_if<UDPCarriage::Refused>(&carriage)) {
        if (!seams.rows) return nullptr;
        return std::make_shared<DroppingUDPCarrier>(refused->refusal, udpRouteAttribution(decision), *seams.rows);
    }
    const std::string name = decision.bundleID.value_or(session.bundleID());
    return std::make_shared<DirectPassThroughUDPFlowHandler>(session, name, route.label, seams.direct);
}

} // namespace muvelo
