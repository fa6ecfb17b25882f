// The UDP part of the live provider: the carriers its sessions are given, the ledger's count of
// refused UDP flows and the rows of UDP flows.

#include "extension/provider/detail/CompositionFlowPath.h"
#include "extension/provider/detail/CompositionUDP.h"

#include "extension/provider/ExtensionComposition.h"
#include "extension/dns/DNSOverTCPForwarder.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/tcp/TCPFlowHandler.h"
#include "shared/groups/ProxyGroupTester.h"
#include "shared/runtime/LogThrottle.h"
#include "extension/dns/ObservedResolvers.h"
#include "extension/udp/ProxyUDPRelayBuilder.h"
#include "extension/udp/UDPCarrierReach.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/TrafficStats.h"
#include "shared/traffic/ProxyHealthTrackers.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/network/OutboundInterfaceDirectory.h"
#include "shared/traffic/TrafficLedger.h"

namespace muvelo::ExtensionComposition::detail {

// The row is taken by value and moved on, so a caller that is done with its row can move it in and
// no copy is made.
void logUDPFlowRow(UDPFlowRowLog& rows, ConnectionLogDTO row) {
    // The same log as the carriers' rows.
    rows.log(std::move(row));
}

void countRefusedUDPFlow(TrafficLedger& ledger, const TrafficAttribution& attribution,
                         std::optional<std::string> host) {
    // Books one connection and passes no byte counts. An empty host goes to the ledger as it is.
    ledger.recordConnection(attribution, host);
}

} // namespace muvelo::ExtensionComposition::detail

namespace muvelo::ExtensionComposition {

namespace {

// A relay through a proxy that could not be built, told to the group tester it holds.
class PumpGroupFailureNotes final : public LiveFailureNotes {
public:
    // The tester must not be null, since noteLiveFailure dereferences it unchecked;
    // udpCarrierSeams builds this object only when it has one.
    explicit PumpGroupFailureNotes(std::shared_ptr<ProxyGroupTester> tester) : tester_(std::move(tester)) {}
    void noteLiveFailure(const UUID& proxyID, ProxyFailureWeight weight) override {
        tester_->noteLiveFailure(proxyID, weight);
    }

private:
    // Shared ownership keeps the tester alive for as long as a carrier can still report a failure
    // through this object.
    const std::shared_ptr<ProxyGroupTester> tester_;
};

} // namespace

// Copies the parts' pointers into the seams of the pump, the direct relay, DNS over TCP and the
// direct entry. Nearly all are borrowed, so the parts must outlive the carriers; ExtensionGraph
// declares them before udpCarriers for that reason. Only the group tester is held by shared
// ownership.
UDPCarrierSeams udpCarrierSeams(UDPCarrierParts parts) {
    UDPCarrierSeams seams;
    seams.pump.relays = parts.relays;
    // Without health trackers the three pointers keep their defaults, as the DNS seams' ipv6Health
    // does below.
    if (parts.health) {
        seams.pump.udpHealth = &parts.health->udp;
        seams.pump.ipv6Health = &parts.health->ipv6;
        seams.pump.deliveryHealth = &parts.health->delivery;
    }
    seams.pump.rows = parts.rows;
    seams.pump.census = parts.census;
    seams.pump.connections = parts.connections;
    seams.pump.events = parts.events;
    seams.pump.stats = parts.openConnections;
    seams.pump.allocator = parts.fakeIPs;
    seams.pump.observedResolvers = parts.observedResolvers;
    seams.pump.localAddresses = parts.localAddresses;
    seams.pump.attribution = parts.attributions;
    // The four direct relays get their attribution cache in two places: two here and the two
    // inside the DNS seams in the last loop. A further relay needs both this and the dialer.
    seams.pump.directRelay.attribution = parts.attributions;
    seams.direct.attribution = parts.attributions;
    seams.pump.policyLists = parts.policyLists;
    seams.pump.names = parts.fakeNames;
    seams.pump.clock = &platform::runtime::Clock::system();
    // One window of undecodable relay datagrams per proxy for the whole process.
    static LogThrottle* const relayErrors = new LogThrottle();
    // The throttle is made on the first call and never deleted, so the pointer stays valid even
    // for carriers that outlive their graph.
    seams.pump.relayErrors = relayErrors;
    if (parts.groupTester) seams.pump.groupFailures = std::make_shared<PumpGroupFailureNotes>(parts.groupTester);
    seams.rows = parts.rows;
    seams.directEntry.interfaces = parts.interfaces;
    for (DirectUDPRelay::Seams* relay :
         {&seams.direct, &seams.pump.directRelay, &seams.dnsOverTCP.relay, &seams.directEntry.dns.relay})
        relay->dialer = parts.peers;
    seams.directEntry.names = parts.fakeNames;
    // Both DNS paths get the same forwarder, allocator and lists, so a query is handled with the
    // same state whichever path takes it.
    for (DNSTCPHandler::Seams* dns : {&seams.dnsOverTCP, &seams.directEntry.dns}) {
        dns->forwarder = parts.dnsOverTCP;
        dns->allocator = parts.fakeIPs;
        dns->attribution = parts.attributions;
        dns->relay.attribution = parts.attributions;
        dns->observedResolvers = parts.observedResolvers;
        dns->localAddresses = parts.localAddresses;
        if (parts.health) dns->ipv6Health = &parts.health->ipv6;
        dns->lists = parts.policyLists;
        dns->events = parts.events;
        // DNS rows go through flowRows, not the rows given to the pump; in ExtensionGraph both end
        // in one ConnectionLogger.
        dns->rows = parts.flowRows;
        dns->clock = &platform::runtime::Clock::system();
    }
    return seams;
}

} // namespace muvelo::ExtensionComposition
