/*
 * Carries a UDP flow under a direct rule that has a filter. DNS and filter hits go to the relay; a
 * miss is dropped if the default route could carry its destination and sent direct if it could
 * not. Each batch gathers its relay sends in one run and flushes it at the end. Names learned for
 * an address widen the filter test and also fill in the log row. A flow writes at most one direct
 * row and one drop row.
 */
#include "extension/udp/FilteredDirectUDPFlowHandler.h"

#include "extension/decision/PrivateNetworkReach.h"
#include "extension/dns/DestinationAttributionCache.h"
#include "extension/udp/UDPFlowRows.h"
#include "shared/filters/FilterLanguage.h"
#include "shared/logging/PubLog.h"
#include "shared/network/LocalInterfaceAddressStore.h"

#include <utility>

namespace muvelo {

namespace pp = platform::provider;

// Takes over just the parts of the DNS seams that are used here. The local addresses, learned
// names, rows and clock are later dereferenced without a check, so they must be set.
FilteredDirectUDPFlowHandler::Seams FilteredDirectUDPFlowHandler::Seams::from(const DNSTCPHandler::Seams& dns) {
    Seams seams;
    seams.relay = dns.relay;
    seams.localAddresses = dns.localAddresses;
    seams.learnedNames = dns.attribution;
    seams.rows = dns.rows;
    seams.clock = dns.clock;
    return seams;
}

// core_ is built from attribution_ and seams_ and not from the parameters, which have been moved
// from by then, so both members have to be initialised before it.
FilteredDirectUDPFlowHandler::FilteredDirectUDPFlowHandler(UDPFlowSession& session,
                                                           RuleStore::FilteredDirectUDPContext context,
                                                           FlowAttribution attribution, bool bypassPrivateNetworks,
                                                           Seams seams)
    : context_(std::move(context)),
      attribution_(std::move(attribution)),
      bypassPrivateNetworks_(bypassPrivateNetworks),
      seams_(std::move(seams)),
      core_(session, attribution_.bundleID, nullptr, seams_.relay) {}

Date FilteredDirectUDPFlowHandler::now() const {
    return seams_.clock->wallNow();
}

void FilteredDirectUDPFlowHandler::start() {
    core_.startCarrying();
    PubLog::flow().infoDeferred([&] {
        return tag() + " Filtered direct UDP: DNS and filter hits direct, filter misses " +
               (context_.defaultMode == ProxyMode::block ? "dropped (default block)"
                                                         : "dropped for TCP fallback (default proxy)");
    });
}

void FilteredDirectUDPFlowHandler::carryDatagrams(std::vector<Bytes> datagrams, std::vector<pp::HostEndpoint> endpoints) {
    // Datagrams in a row to one peer go to the relay in one call.
    DirectUDPRelaySendRun run;
    core_.carryEach(datagrams, endpoints, [this, &run](Bytes& datagram, const std::string& host, std::uint16_t port) {
        carry(datagram, host, port, run);
    });
    run.flush();
}

bool FilteredDirectUDPFlowHandler::isIdle() const { return core_.relayIsIdle(); }

void FilteredDirectUDPFlowHandler::stop(const std::string& reason) {
    const int dropped = core_.stopCarrying();
    PubLog::flow().infoDeferred([&] {
        return tag() + " Filtered direct UDP stopped (" + reason + "); " + std::to_string(dropped) +
               " filter-miss datagrams dropped";
    });
}

// An IPv6 address is recognised by its colon, which a hostname cannot contain. So `::1` is looked
// up, while `example.com` gives an empty list without touching the cache.
std::vector<std::string> FilteredDirectUDPFlowHandler::learnedNamesFor(const std::string& host, Date at) const {
    // Names are learned for addresses only.
    if (!parseIPv4Address(host) && host.find(':') == std::string::npos) return {};
    const DestinationAttributionCache& cache = *seams_.learnedNames;
    return cache.candidateHostnames(attribution_.bundleID, host, at);
}

// Asks whether the default route could carry this host, given its reach, the private-network
// setting and the device's own interface addresses. On true, carry() drops the miss, so that it
// does not slip past the default by going direct.
bool FilteredDirectUDPFlowHandler::missFollowsDefault(const std::string& host) const {
    const LocalInterfaceAddressStore& addresses = *seams_.localAddresses;
    return routeCarries(host, context_.defaultReach, bypassPrivateNetworks_, addresses);
}

// Port 53 is tested first, so DNS skips both the name lookup and the filter. Without a filter
// nothing but port 53 counts as a hit.
void FilteredDirectUDPFlowHandler::carry(Bytes& datagram, const std::string& host, std::uint16_t port,
                                         DirectUDPRelaySendRun& run) {
    // DNS is never tested against the filter.
    const bool hit = port == 53 || (context_.filter && context_.filter->matches(host, port, learnedNamesFor(host, now())));
    if (hit) {
        sendDirect(datagram, host, port, TrafficLane::route, run);
        return;
    }
    if (missFollowsDefault(host)) {
        const int dropped = core_.noteDropped();
        logRowOnce(false, host, port);
        // The count includes this datagram, so only the first drop of the flow writes the line;
        // later ones just add to the total given at the stop.
        if (dropped == 1) {
            PubLog::flow().infoDeferred([&] {
                const char* mode = context_.defaultMode == ProxyMode::proxy    ? "proxy"
                                   : context_.defaultMode == ProxyMode::direct ? "direct"
                                                                               : "block";
                return tag() + " UDP dropped \u2192 " + host + ":" + std::to_string(port) + " (filter miss, default=" +
                       mode + "; the app falls back to TCP)";
            });
        }
        return;
    }
    // exchange returns the old value, so only the first private miss sees false and may write the
    // line.
    const bool firstPrivate = !hasLoggedPrivateDirect_.exchange(true, std::memory_order_relaxed);
    if (firstPrivate && core_.isCarrying()) {
        PubLog::flow().infoDeferred([&] {
            return tag() + " Filtered direct UDP: private destination " + host + ":" + std::to_string(port) +
                   " sent direct (the default cannot reach it)";
        });
    }
    // A miss counts for the configuration's default, even where it had to leave direct instead.
    sendDirect(datagram, host, port, TrafficLane::filterMissed(TrafficDefaultRoute::direct()), run);
}

void FilteredDirectUDPFlowHandler::sendDirect(Bytes& datagram, const std::string& host, std::uint16_t port,
                                              TrafficLane lane, DirectUDPRelaySendRun& run) {
    auto relay = core_.currentRelay();
    // With no relay nothing is sent, so this returns before the direct row is claimed.
    if (!relay) return;
    logRowOnce(true, host, port);
    PubLog::flow().debugDeferred([&] {
        return tag() + " UDP direct \u2192 " + host + ":" + std::to_string(port) + " (" + std::to_string(datagram.size()) +
               " bytes)";
    });
    run.add(relay, std::move(datagram), host, port, std::nullopt, DirectUDPRelay::PeerBinding::appBound(), lane);
}

// Both outcomes share this code but have a flag each. If a flow's first datagram hits and its
// second is dropped, it writes a direct row and a block row, and a third datagram adds none.
void FilteredDirectUDPFlowHandler::logRowOnce(bool direct, const std::string& host, std::uint16_t port) {
    // While logging is off the row stays owed: the first datagram after it is turned on writes it.
    UDPFlowRowLog& rows = *seams_.rows;
    if (!rows.wantsRows()) return;
    // Claimed only after the wantsRows() test, as a claim made while logging is off would lose the
    // row for good.
    if ((direct ? hasLoggedDirect_ : hasLoggedDrop_).exchange(true, std::memory_order_relaxed)) return;
    const Date at = now();
    ConnectionLogDTO row =
        udpFlowRow(attribution_, direct ? ConnectionLogDTO::ConnectionAction::direct : ConnectionLogDTO::ConnectionAction::block,
                   host + ":" + std::to_string(port), at);
    row.matchedVia.reset();
    if (!direct) row.matchLevel = std::string(rawValue(MatchLevel::filterMissFallback));
    // The names are looked up for the same moment the row is stamped with, and only the first one
    // is kept.
    const auto names = learnedNamesFor(host, at);
    if (!names.empty()) row.sniHostname = names.front();
    rows.log(std::move(row));
}

} // namespace muvelo
