// The datagram path of the pump: where each datagram the app sends goes, the connection-log row of
// the flow's first datagram, and the mapping of fake destinations to the names they stand for.

#include "extension/udp/UDPDatagramPump.h"

#include "extension/decision/FlowDecision.h"
#include "extension/dns/DNSNames.h"
#include "extension/udp/UDPFlowRows.h"
#include "extension/udp/UDPHostDatagrams.h"
#include "platform/runtime/Executor.h"
#include "shared/logging/PubLog.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/ConnectionLogger.h"

#include <algorithm>
#include <cctype>

namespace muvelo {

namespace pp = platform::provider;
using platform::runtime::Executor;
using platform::runtime::Task;
using Action = ConnectionLogDTO::ConnectionAction;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, and bytes
// above 0x7F are negative where char is signed. Both the keys of fakeDestinationsByDomain_ and the
// lookups in it pass through here, so the two spellings meet.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool isInFakeRange(const std::string& host) {
    auto address = parseDottedIPv4(host);
    return address && address->bytes[0] == 198 && address->bytes[1] == 19;
}

} // namespace

// Everything past the queue check touches the pump's state without a lock, so it has to run on
// queue_. A call from another thread posts the whole batch once and returns.
void UDPDatagramPump::carryDatagrams(std::vector<Bytes> datagrams, std::vector<pp::HostEndpoint> endpoints) {
    if (!queue_.isCurrent()) {
        // A batch handed over from elsewhere counts as a write until it is carried, so that the flow's
        // end waits for it as for one carried at once.
        drain_->begin();
        // finishOne comes after the batch is carried: carrying can begin further work on the same
        // drain (sendDirectOnFilterMiss does), and the count must not touch zero between the two.
        // The lambda holds its own handle to the drain.
        onQueue([this, drain = drain_, datagrams = std::move(datagrams), endpoints = std::move(endpoints)]() mutable {
            carryDatagrams(std::move(datagrams), std::move(endpoints));
            if (auto settled = drain->finishOne()) settled();
        });
        return;
    }
    restartIdleWatch();
    PubLog::proxy().debugDeferred(
        [&] { return tag() + " Received " + std::to_string(datagrams.size()) + " datagrams from flow"; });
    // A window's messages to one relay leave in one call.
    RelayWriteRun run;
    muvelo::forEachHostDatagram(datagrams, endpoints, [&](const Bytes& datagram, const pp::HostEndpoint& endpoint, std::uint16_t port) {
        // Asked for every datagram and not once per batch, because an earlier one can end the
        // flow: an unmapped fake destination does.
        if (!isRunning_) return false;
        const std::string& host = endpoint.hostname;
        const RuleRoute rule = ruleRoute(host, port);
        // ruleRoute answers carry for port 53 whatever the filter holds, so the filter never stops
        // a DNS query. The query is planned before its row is written, because the row shows where
        // the plan sends it.
        if (rule == RuleRoute::carry && port == 53) {
            const PlannedDNSQuery plan = planDNSQuery(datagram, host);
            noteFirstDatagram(endpoint, port, plan);
            carry(datagram, host, port, plan, &run);
            return true;
        }
        // The row is noted before the datagram is routed. If routing then drops it as an unmapped
        // fake destination, dropUnmappedFakeDestination finds this row and replaces it instead of
        // adding a second one.
        noteFirstDatagram(endpoint, port, std::nullopt);
        switch (rule) {
        case RuleRoute::carry: carry(datagram, host, port, std::nullopt, &run); break;
        case RuleRoute::direct: sendDirectOnFilterMiss(datagram, host, port); break;
        case RuleRoute::block:
            PubLog::proxy().debugDeferred([&] {
                return tag() + " UDP blocked \u2192 " + host + ":" + std::to_string(port) + " (filter-miss, default=block)";
            });
            break;
        case RuleRoute::otherProxy:
            PubLog::proxy().warning(tag() + " UDP dropped \u2192 " + host + ":" + std::to_string(port) +
                                    " (filter-miss falls to different proxy; V1 does not support cross-proxy UDP)");
            break;
        }
        return true;
    });
    // Also reached when the walk stopped early, so messages gathered before the stop are flushed
    // too.
    flushWrites(run);
}

// Both the routing and the log row take their names from here, so a rule is judged by the same
// candidates in each.
std::vector<std::string> UDPDatagramPump::candidateNames(const std::string& host) const {
    return fakeNamer_.names(host, now());
}

// Decides by the filter first and by the default route only on a miss. With a default of "through
// proxy A", a miss is carried when this pump's proxy is A; when it is B, or has no ID, the answer
// is otherProxy and the datagram is dropped. matchInfo repeats these steps for the log and has to
// change together with them.
UDPDatagramPump::RuleRoute UDPDatagramPump::ruleRoute(const std::string& host, std::uint16_t port) const {
    if (!route_.filterContext) return RuleRoute::carry;
    const RuleStore::UDPFilterContext& context = *route_.filterContext;
    // An empty filter means that nothing is filtered, not that nothing matches.
    if (port == 53 || context.filter.isEmpty()) return RuleRoute::carry;
    const std::vector<std::string> candidates = candidateNames(host);
    if (context.filter.matches(host, port, candidates)) return RuleRoute::carry;
    using DefaultRoute = FilteredProxyUDPRoutePolicy::DefaultRoute;
    if (std::holds_alternative<DefaultRoute::Direct>(context.defaultRoute.value)) return RuleRoute::direct;
    if (std::holds_alternative<DefaultRoute::Block>(context.defaultRoute.value)) return RuleRoute::block;
    // std::get throws if the variant holds another alternative, so this line relies on Direct and
    // Block having returned above.
    const UUID& through = std::get<DefaultRoute::Through>(context.defaultRoute.value)._0;
    return context.pumpProxyID && *context.pumpProxyID == through ? RuleRoute::carry : RuleRoute::otherProxy;
}

// Without settings the bypass of private networks counts as on.
bool UDPDatagramPump::usesRelay(const std::string& host) const {
    const bool bypass = route_.settings ? route_.settings->bypassPrivateNetworks : true;
    return routeCarries(host, privateReach_, bypass, *services_.localAddresses);
}

// Works in two stages. A DNS plan may finish the datagram here or replace its destination; then a
// datagram to any other port is checked for a private destination and has its fake address turned
// into a name. Port 53 skips the second stage, so a query planned asAddressed goes to the relay
// with the host the app used.
void UDPDatagramPump::carry(const Bytes& datagram, const std::string& host, std::uint16_t port,
                            const std::optional<PlannedDNSQuery>& plan, RelayWriteRun* run) {
    std::string destHost = host;
    std::uint16_t destPort = port;
    if (plan) {
        using Way = PlannedDNSQuery::Way;
        switch (plan->way) {
        case Way::answer: answerLocally(plan->response, host); return;
        case Way::originalResolver: sendToOriginalResolver(datagram, host, port, plan->question, plan->reason); return;
        case Way::upstream: {
            // Only the first redirected resolver is remembered; a later query to another one does
            // not replace it.
            if (!originalDNSServer_) originalDNSServer_ = host;
            if (datagram.size() >= 2) {
                // Bounded: a flow that sends queries without ever reading answers cannot grow it.
                if (redirectedQueries_.size() >= 256) redirectedQueries_.erase(redirectedQueries_.begin());
                // The key is the DNS message ID, the first two bytes in network order: 0x12 0x34
                // gives 0x1234. A later query with the same ID takes over the entry. A datagram
                // under two bytes has no ID and is sent on without an entry.
                redirectedQueries_[static_cast<std::uint16_t>(datagram[0] << 8 | datagram[1])] = {host, port};
            }
            if (!hasLoggedDNSRedirection_) {
                hasLoggedDNSRedirection_ = true;
                PubLog::proxy().infoDeferred([&] {
                    return tag() + " \U0001F310 DNS redirected: " + host + ":53 \u2192 " + plan->upstreamHost + ":" +
                           std::to_string(plan->upstreamPort);
                });
            }
            destHost = plan->upstreamHost;
            destPort = plan->upstreamPort;
            break;
        }
        case Way::asAddressed: break;
        }
    }
    // Tests the port the app addressed and not destPort: a query redirected to an upstream on port
    // 5353 is still DNS and must not go through the private-network check or the fake mapping.
    if (port != 53) {
        if (!usesRelay(host)) {
            sendDirect("private-network destination", datagram, host, port, std::nullopt, TrafficLane::directInstead);
            return;
        }
        // No value means that the datagram was dropped and the flow told to end, so there is
        // nothing left to send.
        std::optional<std::string> mapped = mapFakeDestination(host, port);
        if (!mapped) return;
        destHost = std::move(*mapped);
    }
    PubLog::proxy().debugDeferred([&] {
        return tag() + " UDP \u2192 " + destHost + ":" + std::to_string(destPort) + " (" + std::to_string(datagram.size()) +
               " bytes)";
    });
    // destHost is moved away here, which is why the log line comes first. The last field again
    // goes by the original port, so a redirected query stays marked whatever port its upstream
    // uses.
    sendThroughRelay(RelayDatagram{datagram, std::move(destHost), destPort, port == 53}, run);
}

// An ordinary address is sent to as it stands. A fake one leads nowhere outside the tunnel, so its
// name is resolved first and the datagram goes to the address found; a fake address without a name
// ends the flow.
void UDPDatagramPump::sendDirectOnFilterMiss(const Bytes& datagram, const std::string& host, std::uint16_t port) {
    // Misses follow the configuration's default and count for it.
    static constexpr TrafficLane filterMissedDirect = TrafficLane::filterMissed(TrafficDefaultRoute::direct());
    using Kind = FakeDestinationName::Kind;
    const FakeDestinationName named = fakeNamer_.name(host, now());
    if (named.kind == Kind::notFake) {
        sendDirect("filter-miss, default=direct", datagram, host, port, std::nullopt, filterMissedDirect);
        return;
    }
    if (!named.isNamed()) {
        dropUnmappedFakeDestination(host, port, named.kind == Kind::unowned, false);
        return;
    }
    // The lookup counts as an outstanding write, and finish is given to both callbacks, so that
    // the flow's end waits for the lookup whether or not it succeeds. The pump is held weakly and
    // the drain strongly: the count is settled even when the pump is gone.
    drain_->begin();
    std::weak_ptr<UDPDatagramPump> weak = weak_from_this();
    auto drain = drain_;
    auto finish = [drain] {
        if (auto settled = drain->finishOne()) settled();
    };
    fakeDirectTargets_->deliver(
        datagram, named.name,
        [weak, port, host, finish](const Bytes& waiting, const std::string& address) {
            // The waiting datagram and the address arrive as references and are copied into the
            // queued block, which can run after this callback has returned. The fake host goes
            // along beside the real address.
            if (auto self = weak.lock())
                self->onQueue([pump = self.get(), waiting, address, port, host] {
                    pump->sendDirect("filter-miss, default=direct", waiting, address, port, host, filterMissedDirect);
                });
            finish();
        },
        finish);
}

// Returns the host itself for an ordinary destination, the name for a fake one, and nothing once
// the datagram is dropped. It also records which fake address each name came from, which
// fakeSource reads in the other direction.
std::optional<std::string> UDPDatagramPump::mapFakeDestination(const std::string& host, std::uint16_t port) {
    using Kind = FakeDestinationName::Kind;
    const FakeDestinationName named = fakeNamer_.name(host, now());
    switch (named.kind) {
    // From here on fakeSource no longer assumes that an unknown host belongs to the flow's single
    // fake destination.
    case Kind::notFake: sawNonFakeUpstream_ = true; return host;
    case Kind::unmapped:
    case Kind::unowned: dropUnmappedFakeDestination(host, port, named.kind == Kind::unowned, true); return std::nullopt;
    case Kind::mapped:
    case Kind::adopted:
        if (!hasLoggedFakeUDPMapping_) {
            hasLoggedFakeUDPMapping_ = true;
            PubLog::proxy().infoDeferred([&] {
                return tag() + " \U0001F3AD Fake-IP UDP: " + host + " \u2192 " + named.name + " (domain sent upstream)";
            });
        }
        break;
    case Kind::systemHostname:
        if (!hasLoggedFakeUDPMapping_) {
            hasLoggedFakeUDPMapping_ = true;
            const std::string filedUnder = services_.allocator->domainForIP(host, now()).value_or("?");
            PubLog::proxy().infoDeferred([&] {
                return tag() + " \U0001F3AD Fake-IP UDP: " + host + " is filed under " + filedUnder +
                       ", but the system's hostname for the flow is " + named.name + " \u2014 sending its datagrams as " +
                       named.name;
            });
        }
        break;
    }
    // Lower case, because names compare without regard to case: "Game.Example" and "game.example"
    // share one entry. When two fake addresses stand for one name, the later one is kept.
    fakeDestinationsByDomain_[lowered(named.name)] = host;
    return named.name;
}

// neverHanded picks the wording and the failure reason; proxied says whether the row names the
// proxy or the filter miss. The flow ends in either case, also when connection logging is off.
void UDPDatagramPump::dropUnmappedFakeDestination(const std::string& host, std::uint16_t port, bool neverHanded,
                                                  bool proxied) {
    const std::string endpoint = host + ":" + std::to_string(port);
    if (neverHanded) {
        PubLog::proxy().warning(tag() + " Fake IP " + endpoint +
                                " was never handed to this app and the system supplied no hostname for the flow \u2014 "
                                "dropping datagram and stopping pump to force re-resolution");
    } else {
        PubLog::proxy().warning(tag() + " Unmapped fake IP " + endpoint +
                                " \u2014 dropping datagram and stopping pump to force re-resolution");
    }
    if (rows().isEnabled()) {
        std::optional<Task<>> replaced;
        ConnectionLogDTO row = udpConnectionRow(route_.attribution, endpoint, now());
        // Taking over the ID and time of the first datagram's row makes this the same row with a
        // new outcome. The comparison uses the address the app sent to, since the destination
        // shown in the row may already be a name.
        if (firstDatagramRow_ && firstDatagramRow_->endpoint == endpoint) {
            row.id = firstDatagramRow_->row.id;
            row.timestamp = firstDatagramRow_->row.timestamp;
            replaced = firstDatagramRow_->delivery;
        }
        if (proxied) row.proxyName = route_.proxy.name;
        row.action = Action::failed;
        if (!proxied) row.matchLevel = std::string(*logLabel(MatchLevel::filterMissFallback));
        row.failureReason = neverHanded ? ConnectionLogDTO::FailureReason::fakeIPNotHeld
                                        : ConnectionLogDTO::FailureReason::danglingFakeIP;
        ConnectionLogger* logger = &rows();
        work_->spawn(
                      [logger, replaced, row = std::move(row)]() mutable -> asio::awaitable<void> {
                          // Waits until the first version of the row is logged; otherwise that
                          // version could arrive last and hide the failure.
                          if (replaced) co_await replaced->value();
                          co_await logger->log(std::move(row));
                      });
    }
    endFlow(FlowCloseReason::finished());
}

// An exact name wins. Failing that, a flow that sent to one fake destination and to no ordinary
// one can only mean that one, so any unknown host maps to it. With two names recorded, or one
// ordinary destination seen, the answer is none.
std::optional<std::string> UDPDatagramPump::fakeSource(const std::string& host) const {
    if (fakeDestinationsByDomain_.empty()) return std::nullopt;
    if (auto it = fakeDestinationsByDomain_.find(lowered(host)); it != fakeDestinationsByDomain_.end()) return it->second;
    if (!sawNonFakeUpstream_ && fakeDestinationsByDomain_.size() == 1) return fakeDestinationsByDomain_.begin()->second;
    return std::nullopt;
}

// Tells the log what ruleRoute and carry do with the datagram, without doing it. It starts from
// "proxied by this route's proxy" and changes only what the filter or a private destination
// changes.
UDPDatagramPump::MatchInfo UDPDatagramPump::matchInfo(const std::string& host, std::uint16_t port,
                                                      const std::vector<std::string>& candidates) const {
    MatchInfo info{route_.attribution.matchLevel, Action::proxy, route_.proxy.name, std::nullopt};
    if (route_.filterContext && !route_.filterContext->filter.isEmpty() && port != 53) {
        const RuleStore::UDPFilterContext& context = *route_.filterContext;
        if (auto match = context.filter.matches(host, port, candidates)) {
            info.matchedVia = match->attributedName;
        } else {
            using DefaultRoute = FilteredProxyUDPRoutePolicy::DefaultRoute;
            info.matchLevel = MatchLevel::filterMissFallback;
            if (std::holds_alternative<DefaultRoute::Direct>(context.defaultRoute.value)) {
                info.action = Action::direct;
                info.proxyName.reset();
            } else if (std::holds_alternative<DefaultRoute::Block>(context.defaultRoute.value)) {
                info.action = Action::block;
                info.proxyName.reset();
            } else {
                const UUID& through = std::get<DefaultRoute::Through>(context.defaultRoute.value)._0;
                // This is ruleRoute's otherProxy case. The datagram is dropped, so the row says
                // block and names no proxy.
                if (!context.pumpProxyID || *context.pumpProxyID != through) {
                    info.action = Action::block;
                    info.proxyName.reset();
                }
            }
        }
    }
    // Follows the usesRelay branch in carry. It comes after the filter, so that a blocked
    // destination is not turned into a direct one, and it leaves the match level as found.
    if (port != 53 && info.action == Action::proxy && !usesRelay(host)) {
        info.action = Action::direct;
        info.proxyName.reset();
    }
    return info;
}

void UDPDatagramPump::noteFirstDatagram(const pp::HostEndpoint& endpoint, std::uint16_t port,
                                        const std::optional<PlannedDNSQuery>& plan) {
    // Comes before the flag is set: if logging is switched on in the middle of a flow, the next
    // datagram still gets the row.
    if (!rows().isEnabled()) return;
    if (hasLoggedDestination_) return;
    hasLoggedDestination_ = true;
    const std::string& host = endpoint.hostname;
    const std::string endpointText = host + ":" + endpoint.port;
    std::string destination = endpointText;
    bool namedFromFake = false;
    if (isInFakeRange(host)) {
        if (auto domain = services_.allocator->domainForIP(host, now())) {
            std::string name = *domain;
            // For other ports the system's hostname wins over the allocator's domain, as in
            // mapFakeDestination, so the row shows the name that is sent upstream.
            if (port != 53) {
                const FakeDestinationName named = fakeNamer_.name(host, now());
                if (named.kind == FakeDestinationName::Kind::systemHostname) name = named.name;
            }
            destination = name + ":" + endpoint.port;
            namedFromFake = true;
        }
    }
    const std::vector<std::string> candidates = candidateNames(host);
    const MatchInfo info = matchInfo(host, port, candidates);
    ConnectionLogDTO row = udpConnectionRow(route_.attribution, destination, now());
    if (!candidates.empty()) row.sniHostname = candidates.front();
    row.proxyName = info.proxyName;
    row.action = info.action;
    if (namedFromFake && info.action == Action::proxy) row.dnsResolution = DNSResolutionType::remote;
    // udpConnectionRow has filled in the attribution's level, which a filter miss replaces.
    // Without the reset, a level that has no label would leave the old text standing.
    row.matchLevel.reset();
    if (auto label = logLabel(info.matchLevel)) row.matchLevel = std::string(*label);
    row.matchedVia = info.matchedVia;
    // Plans exist for port 53 only. A query answered locally or sent to its original resolver uses
    // no proxy, so proxy, groups and front proxies are cleared; a redirected one shows its
    // upstream as destination.
    if (plan && info.action == Action::proxy) {
        using Way = PlannedDNSQuery::Way;
        if (plan->question) {
            DNSLookupRecord lookup;
            lookup.name = plan->question->qname;
            lookup.type = DNSQueryResponder::typeName(plan->question->qtype);
            if (plan->way == Way::answer) lookup.answer = plan->lookupAnswer;
            row.dnsLookup = std::move(lookup);
        }
        switch (plan->way) {
        case Way::answer:
        case Way::originalResolver:
            row.action = plan->way == Way::answer ? Action::answeredLocally : Action::direct;
            row.proxyName.reset();
            row.proxyGroups.reset();
            row.frontProxies.reset();
            break;
        case Way::upstream: row.destination = plan->upstreamHost + ":" + std::to_string(plan->upstreamPort); break;
        case Way::asAddressed: break;
        }
    }
    ConnectionLogger* logger = &rows();
    auto delivery = work_->spawn([logger, row]() mutable -> asio::awaitable<void> {
        co_await logger->log(std::move(row));
    });
    // The logging task has its own copy, so the row can be moved here. The address text and the
    // delivery are kept for dropUnmappedFakeDestination, which compares the one and waits for the
    // other.
    firstDatagramRow_ = FirstDatagramRow{std::move(row), endpointText, delivery};
}

} // namespace muvelo
