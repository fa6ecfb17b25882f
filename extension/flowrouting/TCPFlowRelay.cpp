/*
 * Leads a taken TCP flow from its first decision to a handler's run that is built but not yet
 * started. One TCPRelayState passes through the phases in prepare: the decision, the check of a
 * mapped fake address, the route probe if the flow is still unopened, then followRoute, which
 * moves the state into a hand-off. The check and the probe may both replace the decision and the
 * name, so followRoute has to come last. A refused flow is closed here and yields an empty run, so
 * runWhenPrepared has something to await either way.
 */
#include "extension/flowrouting/TCPFlowRelay.h"

#include "extension/dns/DNSNames.h"
#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"

#include <cerrno>
#include <charconv>
#include <initializer_list>

namespace muvelo {

namespace {

// Accepts one to five decimal digits and nothing else: "443" gives 443, while "443x", "-1",
// "65536" and an empty text give none. The range check makes the narrowing cast exact.
std::optional<std::uint16_t> relayPortNumber(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The two directions close separately, so both calls are needed to leave neither half open after a
// refusal.
void relayCloseRefused(const std::shared_ptr<platform::provider::AppProxyTCPFlow>& flow) {
    flow->closeRead(platform::provider::ProviderError::posix(ECONNREFUSED));
    flow->closeWrite(platform::provider::ProviderError::posix(ECONNREFUSED));
}

// The pointer leads into the given disposition, so callers copy the name before they move or
// replace that disposition.
const std::string* relayDomainOf(const FakeIPFlowDisposition& disposition) {
    using Kind = FakeIPFlowDisposition::Kind;
    if (disposition.kind == Kind::handleMapped || disposition.kind == Kind::handleHandedBack) return &disposition.domain;
    return nullptr;
}

} // namespace

asio::awaitable<void> nothingToRun() { co_return; }

// Its frame holds two awaitables: the preparation's, gone once it answers, and the run.
asio::awaitable<void> runWhenPrepared(asio::awaitable<asio::awaitable<void>> preparing) {
    asio::awaitable<void> run = co_await std::move(preparing);
    co_await std::move(run);
}

std::string relayAppText(const FlowDecision& decision) { return decision.bundleID.value_or("unknown"); }

// The SNI wins over the HTTP Host when both were read, and only the chosen name is compared. With
// a.example filed, an SNI of b.example gives Renamed even if the Host says a.example. An absent
// outcome is Rejected, so a caller holding either other verdict may dereference the outcome.
FakeIPMappingVerdict FakeIPMappingVerdict::of(const std::optional<SNIProbeOutcome>& outcome, const std::string& domain) {
    if (!outcome) return {Rejected{"the flow could not be opened to read what it names", std::nullopt}};
    const auto& name = outcome->sni ? outcome->sni : outcome->httpHost;
    if (!name) return {Rejected{"its first bytes name no site", std::nullopt}};
    const auto agreement = fakeNameAgreement(*name, domain);
    switch (agreement.kind) {
    case FakeNameAgreement::Kind::unusable: return {Rejected{"its first bytes name no site", outcome->sni}};
    case FakeNameAgreement::Kind::same: return {Confirmed{}};
    case FakeNameAgreement::Kind::otherName: return {Renamed{agreement.otherName}};
    }
    return {Rejected{"its first bytes name no site", outcome->sni}};
}

TCPFlowRelay::TCPFlowRelay(Seams seams) : seams_(std::move(seams)) {}

// Blanks go first, then case, then trailing dots: " Example.COM. " becomes "example.com", while
// "." or blanks alone become none. Only ASCII letters are lowered; other bytes pass unchanged.
std::optional<std::string> TCPFlowRelay::trimmedHostName(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view view(*text);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    while (!view.empty() && (view.back() == ' ' || view.back() == '\t')) view.remove_suffix(1);
    std::string name(view);
    for (auto& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty()) return std::nullopt;
    return name;
}

// Not a coroutine itself: the parts of start are moved into prepare's parameters at the call, so
// nothing refers to start afterwards. The awaitable returned still uses this relay, which must
// outlive it.
asio::awaitable<void> TCPFlowRelay::relay(TCPRelayStart start) {
    return runWhenPrepared(prepare(std::move(start.flow), std::move(start.disposition), start.ownMeasurementToFakeAddress));
}

asio::awaitable<asio::awaitable<void>> TCPFlowRelay::prepare(TCPFlow flow, FakeIPFlowDisposition disposition,
                                                             bool ownMeasurementToFakeAddress) {
    // Read before the decision is awaited, so if routing changes during that wait the hand-off
    // carries the older generation, not one newer than the decision's start.
    const std::uint64_t generation = seams_.decider.routingGeneration();

    FlowDecisionRequest first;
    if (const auto* domain = relayDomainOf(disposition)) first.addressName = *domain;
    first.readsEndpoint = true;
    TCPRelayState state;
    state.decision = co_await seams_.decider.decideFlow(flow, first);
    state.disposition = std::move(disposition);

    // A handed-back name is not checked: it serves the decision above and the traffic host later,
    // but only a mapped one is held against what the flow names.
    if (state.disposition.kind == FakeIPFlowDisposition::Kind::handleMapped) {
        const auto port = relayPortNumber(flow->remoteEndpoint().port);
        if (port) {
            const bool goesOn = co_await checkFakeAddressMapping(flow, state, *port);
            // The flow is already closed here, so it must reach neither the probe nor a handler.
            if (!goesOn) co_return nothingToRun();
        }
    }
    // A mapping check that had to read may have opened the flow and stored its bytes in the state.
    // Probing again would overwrite them, since routeProbe replaces prefixBytes, sni and
    // pendingRead.
    if (!state.probe.flowAlreadyOpen) co_await routeProbe(flow, state);
    asio::awaitable<void> run = co_await followRoute(flow, std::move(state), generation, ownMeasurementToFakeAddress);
    co_return std::move(run);
}

// Weighs the system's host name first, then the app's recorded holding, then the flow's first
// bytes. The order matters: a system name that disagrees with the filed domain corrects the flow
// even when the app holds the address, and bytes are read only when the other two settle nothing.
asio::awaitable<bool> TCPFlowRelay::checkFakeAddressMapping(TCPFlow flow, TCPRelayState& state, std::uint16_t port) {
    const std::set<std::string> keys = FakeIPHolder::make(state.decision).keys;
    const std::string address = flow->remoteEndpoint().hostname;
    const std::string domain = state.disposition.domain;
    FakeIPAllocator& fakeIPs = seams_.fakeIPs;
    // Without keys there is no holder to look up, so such a flow needs a name from the system or
    // from its own bytes.
    const bool handed = !keys.empty() && fakeIPs.isHeld(address, keys, seams_.now());

    const auto systemName = flow->remoteHostname();
    if (systemName) {
        const auto agreement = fakeNameAgreement(*systemName, domain);
        if (agreement.kind == FakeNameAgreement::Kind::same) {
            // Once recorded as a holder, the app can pass on the holding alone in later flows that
            // come without a system name, for as long as isHeld agrees.
            if (!handed && !keys.empty()) fakeIPs.addHolders(keys, address, seams_.now());
            co_return true;
        }
        if (agreement.kind == FakeNameAgreement::Kind::otherName) {
            co_await redecideUnderCorrectedName(flow, state, agreement.otherName, "the system's hostname for the flow",
                                                port);
            co_return true;
        }
    }
    // Reached when the system gave no name, or one that settles nothing. The holding is then
    // enough and no bytes are read here.
    if (handed) co_return true;

    std::optional<SNIProbeOutcome> outcome = co_await seams_.probe.probe(flow, state.decision, SNIProbeNeed::target, true);
    const auto verdict = FakeIPMappingVerdict::of(outcome, domain);
    if (const auto* rejected = std::get_if<FakeIPMappingVerdict::Rejected>(&verdict.value)) {
        co_await refuse(flow, state, port, rejected->reason, rejected->sni);
        co_return false;
    }
    // Bytes taken from the flow have to travel with it to the handler. The SNI is copied, not
    // moved, because the source label below still tests it. The outcome's own decision is left
    // aside: a confirmed name keeps the decision already made for that domain, and a renamed one
    // is decided again.
    state.probe.prefixBytes = std::move(outcome->prefixBytes);
    state.probe.sni = outcome->sni;
    state.probe.pendingRead = outcome->pendingRead;
    state.probe.flowAlreadyOpen = outcome->flowAlreadyOpen;
    state.probe.carriedAs.reset();
    if (std::holds_alternative<FakeIPMappingVerdict::Confirmed>(verdict.value)) {
        if (!keys.empty()) fakeIPs.addHolders(keys, address, seams_.now());
        co_return true;
    }
    // No holder is added on this path, since the address is filed under a domain that this flow
    // did not name.
    const auto& renamed = std::get<FakeIPMappingVerdict::Renamed>(verdict.value);
    std::string source = outcome->sni ? "its ClientHello's SNI" : "its HTTP request's Host";
    co_await redecideUnderCorrectedName(flow, state, renamed.to, std::move(source), port);
    co_return true;
}

// Decision, disposition and carriedAs change together so that later phases see one name. If
// a.example was filed and b.example is the corrected name, routeProbe then compares against
// b.example and followRoute uses it as the traffic host. The strings are taken by value because
// this frame lives across a wait.
asio::awaitable<void> TCPFlowRelay::redecideUnderCorrectedName(TCPFlow flow, TCPRelayState& state,
                                                               std::string correctedName, std::string sourceLabel,
                                                               std::uint16_t port) {
    const auto& log = PubLog::flow();
    if (log.isEnabled(LogLevel::info)) {
        log.info("[" + relayAppText(state.decision) + "] Fake IP " + flow->remoteEndpoint().hostname + ":" +
                 std::to_string(port) + " is filed under " + state.disposition.domain + ", but " + sourceLabel + " is " +
                 correctedName + " \u2014 carrying the flow as " + correctedName);
    }
    FlowDecisionRequest again;
    again.statedHost = correctedName;
    again.preliminary = state.decision;
    again.readsEndpoint = true;
    state.decision = co_await seams_.decider.decideFlow(flow, again);
    state.disposition = FakeIPFlowDisposition::handleMapped(correctedName);
    // Moved last, after the request and the disposition have taken their copies.
    state.probe.carriedAs = std::move(correctedName);
}

// When nothing needs reading, or the flow could not be opened, the decision stands and the flow
// goes on unopened. Otherwise the outcome's decision replaces it, whether or not the name changes.
asio::awaitable<void> TCPFlowRelay::routeProbe(TCPFlow flow, TCPRelayState& state) {
    const SNIProbeNeed kind = co_await seams_.probe.probeNeed(flow, state.decision);
    std::optional<std::string> mapped;
    if (state.disposition.kind == FakeIPFlowDisposition::Kind::handleMapped) mapped = state.disposition.domain;
    if (kind == SNIProbeNeed::none) {
        state.probe.flowAlreadyOpen = false;
        co_return;
    }
    // The HTTP Host is tried only for a mapped fake address, where it can stand in for a missing
    // SNI.
    auto outcome = co_await seams_.probe.probe(flow, state.decision, kind, mapped.has_value());
    if (!outcome) {
        state.probe.flowAlreadyOpen = false;
        co_return;
    }
    if (mapped) {
        const auto& candidate = outcome->sni ? outcome->sni : outcome->httpHost;
        if (candidate) {
            const auto agreement = fakeNameAgreement(*candidate, *mapped);
            // Another name is adopted only if the new decision matched at a level other than
            // filterMissFallback. Failing that, the flow keeps its filed name, while the new
            // decision is still taken below.
            if (agreement.kind == FakeNameAgreement::Kind::otherName &&
                outcome->newDecision.matchLevel != MatchLevel::filterMissFallback) {
                const auto& log = PubLog::flow();
                if (log.isEnabled(LogLevel::info)) {
                    log.info("[" + relayAppText(state.decision) + "] Fake IP flow filed under " + *mapped + " names " +
                             agreement.otherName + ", which its rule's Target Hosts cover \u2014 carrying the flow as " +
                             agreement.otherName);
                }
                state.disposition = FakeIPFlowDisposition::handleMapped(agreement.otherName);
                state.probe.carriedAs = agreement.otherName;
            }
        }
    }
    // Has to follow the naming block, which reads the new decision's match level and logs the app
    // of the previous decision.
    state.decision = std::move(outcome->newDecision);
    state.probe.prefixBytes = std::move(outcome->prefixBytes);
    state.probe.flowAlreadyOpen = outcome->flowAlreadyOpen;
    state.probe.sni = std::move(outcome->sni);
    state.probe.pendingRead = std::move(outcome->pendingRead);
}

asio::awaitable<asio::awaitable<void>> TCPFlowRelay::followRoute(TCPFlow flow, TCPRelayState state,
                                                                 std::uint64_t generation,
                                                                 bool ownMeasurementToFakeAddress) {
    std::optional<std::string> fakeDomain;
    if (const auto* domain = relayDomainOf(state.disposition)) fakeDomain = *domain;

    TCPRelayHandOff handOff;
    handOff.flow = flow;
    if (ownMeasurementToFakeAddress) {
        const auto& log = PubLog::flow();
        // The probe of the captured path is no fake address's; the intake tells of it.
        if (state.disposition.kind != FakeIPFlowDisposition::Kind::notCandidate && log.isEnabled(LogLevel::info)) {
            std::string name = "?";
            if (state.probe.carriedAs) {
                name = *state.probe.carriedAs;
            } else if (state.disposition.kind == FakeIPFlowDisposition::Kind::handleMapped) {
                name = state.disposition.domain;
            }
            log.info("[" + relayAppText(state.decision) + "] The app's own measurement to " + name +
                     " holds a fake address \u2014 carrying it directly to that name's real address");
        }
        // Replaces whatever route the rules chose. The hand-off's route stays empty and its
        // traffic is not counted, since both are set only in the other branch.
        state.decision.route = FlowRoute::direct();
    } else {
        handOff.route = RelayRoute{state.decision, generation};
        // Bookkeeping is asked only about direct flows; proxied and blocked ones are counted
        // without asking.
        if (state.decision.route.isDirect()) {
            const bool counts = co_await seams_.bookkeeping.countsDirectFlow(state.decision);
            handOff.writesRow = counts;
            handOff.countsTraffic = counts;
        } else {
            handOff.countsTraffic = true;
        }
    }

    // The first name that survives trimming wins. A fake address's domain leads, so a system name
    // or SNI is used only for a flow without one, or when that domain trims to nothing.
    const std::initializer_list<const std::optional<std::string>*> hostCandidates{&fakeDomain, &flow->remoteHostname(),
                                                                                  &state.probe.sni};
    for (const auto* candidate : hostCandidates) {
        handOff.trafficHost = trimmedHostName(*candidate);
        if (handOff.trafficHost) break;
    }
    if (!handOff.trafficHost) {
        const auto host = trimmedHostName(flow->remoteEndpoint().hostname);
        // A fake address is not reported as the traffic host: its domain is looked up, and if none
        // is known the host stays empty. An address outside the range is used as it is.
        if (host && FakeIPAllocator::inRange(*host)) {
            handOff.trafficHost = trimmedHostName(seams_.fakeIPs.domainForIP(*host, seams_.now()));
        } else {
            handOff.trafficHost = host;
        }
    }

    // A copy, because the decision is moved into the hand-off below while the route, and the
    // pointers taken from it, are still needed.
    const FlowRoute route = state.decision.route;
    if (const auto* profile = route.proxyProfile()) {
        const auto ip = ipv4AddressValue(flow->remoteEndpoint().hostname);
        // Notes which name and proxy port belong to this address when the proxy runs on this same
        // Mac. The range check guards the cast below: a port of 70000 would otherwise wrap to
        // 4464.
        if (fakeDomain && ip && profile->port >= 0 && profile->port <= 65535 &&
            seams_.localAddresses.isThisMac(profile->host)) {
            seams_.fakeIPs.recordLocalProxyHandoff({*fakeDomain, static_cast<std::uint16_t>(profile->port)}, *ip,
                                                   seams_.now());
        }
    }
    if (const auto* entry = route.directEntryRecord()) {
        // The kill switch overrides the entry's own setting, so with it on there is no fallback to
        // the default interface. A direct entry also writes its row whatever countsDirectFlow
        // answered.
        handOff.fallsBackToDefault = entry->outboundInterface.fallsBackToDefault && !state.decision.killSwitch;
        handOff.writesRow = true;
    }
    handOff.decision = std::move(state.decision);
    handOff.disposition = std::move(state.disposition);
    handOff.probe = std::move(state.probe);

    if (route.isProxy()) co_return seams_.handlers.runProxied(std::move(handOff));
    if (route.isBlock()) {
        // Counted before the next line moves the hand-off away, as the call reads its decision and
        // traffic host.
        if (handOff.countsTraffic) seams_.bookkeeping.countBlockedFlow(handOff.decision, handOff.trafficHost);
        co_return seams_.handlers.runBlocked(std::move(handOff));
    }
    co_return seams_.handlers.runDirect(std::move(handOff));
}

// The state is read by reference across a wait, which holds because the caller's frame owns it and
// awaits this call. The row is recorded before the flow is closed.
asio::awaitable<void> TCPFlowRelay::refuse(TCPFlow flow, const TCPRelayState& state, std::uint16_t port,
                                           std::string reason, std::optional<std::string> sni) {
    const std::string destination = flow->remoteEndpoint().hostname + ":" + std::to_string(port);
    PubLog::flow().warning("[" + relayAppText(state.decision) + "] Fake IP " + destination + " maps to " +
                           state.disposition.domain +
                           " but this app was never handed it, the system supplied no hostname for the flow, and " +
                           reason + " \u2014 closing flow");
    co_await seams_.bookkeeping.recordRefusedFakeAddressFlow(state.decision, destination, std::move(sni));
    relayCloseRefused(flow);
}

// Everything read from the decision, the egress and the traffic attribution, is taken before the
// decision is moved; the entry pointer leads into it. A corrected name needs no field of its own
// here, because the disposition already carries it.
DirectPassThroughRequest directPassThroughRequestOf(TCPRelayHandOff handOff) {
    DirectPassThroughRequest request;
    if (const auto* entry = handOff.decision.route.directEntryRecord()) {
        request.egress = DirectPassThroughEgress::directEntry(*entry, handOff.fallsBackToDefault);
    }
    request.flow = std::move(handOff.flow);
    if (handOff.countsTraffic) request.traffic = handOff.decision.trafficAttribution();
    request.trafficHost = std::move(handOff.trafficHost);
    request.decision = std::move(handOff.decision);
    request.writesRow = handOff.writesRow;
    request.prefixBytes = std::move(handOff.probe.prefixBytes);
    request.flowAlreadyOpen = handOff.probe.flowAlreadyOpen;
    request.fakeIPDisposition = std::move(handOff.disposition);
    request.sniHostname = std::move(handOff.probe.sni);
    request.pendingFirstRead = std::move(handOff.probe.pendingRead);
    request.inbound = std::move(handOff.inbound);
    request.route = std::move(handOff.route);
    return request;
}

} // namespace muvelo
