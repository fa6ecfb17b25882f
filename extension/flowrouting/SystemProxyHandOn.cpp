/*
 * Carries a flow that was sent to a system proxy on this machine, deciding it up to twice. The
 * first decision is for the app alone, and a flow it does not take is handed on before anything is
 * read. Otherwise the handshake is read and the flow is decided again for the host and port named
 * there. That answer and the reach of its route choose between handing on, refusing and relaying.
 */
#include "extension/flowrouting/SystemProxyHandOn.h"

#include "extension/identity/FilterFlowSenders.h"
#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"

#include <cerrno>
#include <charconv>

namespace muvelo {

namespace {

// At most five digits keep the value within 99999, so it cannot overflow; "65536" then fails the
// range check, and "80x" fails because parsing stops before the end.
std::optional<std::uint16_t> handOnPortNumber(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A level not listed here, or none at all, counts as no rule, so a new level must be added to the
// list to take flows.
bool handOnIsRuleLevel(const std::optional<MatchLevel>& level) {
    if (!level) return false;
    switch (*level) {
    case MatchLevel::exactPath:
    case MatchLevel::childRule:
    case MatchLevel::parentInherit:
    case MatchLevel::topLevelBundleID:
    case MatchLevel::hostInherit:
    case MatchLevel::bundlePrefix: return true;
    default: return false;
    }
}

// The text is built only when info lines are enabled, and before this returns, so callers may
// capture locals by reference.
void handOnInfo(const std::function<std::string()>& text) {
    const auto& log = PubLog::flow();
    if (log.isEnabled(LogLevel::info)) log.info(text());
}

} // namespace

std::string SystemProxyTarget::endpointText() const {
    if (proxyHost.find(':') != std::string::npos) return "[" + proxyHost + "]:" + std::to_string(proxyPort);
    return proxyHost + ":" + std::to_string(proxyPort);
}

// A direct rule written for the app takes the flow too: its handshake is read and the relay goes
// to the named destination itself, not through the system proxy.
bool SystemProxyHandOn::takesFlow(const FlowDecision& decision) {
    return handOnIsRuleLevel(decision.matchLevel) || !decision.route.isDirect();
}

SystemProxyHandOn::SystemProxyHandOn(Seams seams) : seams_(std::move(seams)) {}

asio::awaitable<void> SystemProxyHandOn::run(TCPFlow flow) { return runWhenPrepared(prepare(std::move(flow))); }

asio::awaitable<asio::awaitable<void>> SystemProxyHandOn::prepare(TCPFlow flow) {
    // Read before the first await: if the generation moves on while the flow is being decided, the
    // route keeps the earlier number and does not pass for a newer one.
    const std::uint64_t generation = seams_.decider.routingGeneration();

    std::string label = filteredSender(*flow) ? std::string() : flow->metaData().sourceAppSigningIdentifier;
    if (label.empty()) label = "unknown";

    const auto port = handOnPortNumber(flow->remoteEndpoint().port);
    if (!port) {
        // No later run will own this flow, so both directions are closed here.
        flow->closeRead(platform::provider::ProviderError::posix(ECONNABORTED));
        flow->closeWrite(platform::provider::ProviderError::posix(ECONNABORTED));
        co_return nothingToRun();
    }
    const SystemProxyTarget target{flow->remoteEndpoint().hostname, *port, label};
    const std::string endpoint = target.endpointText();

    // The flow's remote endpoint is the proxy, not the destination the app wants, so it is kept
    // out of this decision.
    FlowDecisionRequest firstRequest;
    firstRequest.readsEndpoint = false;
    const FlowDecision first = co_await seams_.decider.decideFlow(flow, firstRequest);
    std::string who = first.bundleID.value_or(endpoint);

    if (!takesFlow(first)) {
        handOnInfo([&] {
            return "[" + who + "] System proxy " + endpoint +
                   ": handed on to it unread \u2014 no rule is written for this app and its default is direct";
        });
        // This has to come before the handshake is read; afterwards those bytes are off the flow
        // and must be replayed.
        co_return seams_.endpoint.handOnUnread(flow, target);
    }

    auto read = co_await seams_.endpoint.readRequest(flow, target);
    if (!read) co_return nothingToRun();
    InboundProxyRequest request = std::move(*read);

    // A fake address in the handshake is turned back into its domain, so the rules are asked about
    // the name. Without a mapping the address itself stays as the host.
    if (const auto address = ipv4AddressValue(request.host); address && FakeIPAllocator::inRange(*address)) {
        auto domain = seams_.fakeIPs.domainForIP(*address, seams_.now());
        if (domain) request.host = std::move(*domain);
    }
    const std::string host = request.host;

    FlowDecisionRequest secondRequest;
    secondRequest.statedHost = host;
    secondRequest.statedPort = request.port;
    secondRequest.preliminary = first;
    secondRequest.readsEndpoint = true;
    FlowDecision decision = co_await seams_.decider.decideFlow(flow, secondRequest);
    who = decision.bundleID.value_or(endpoint);
    const RelayRoute route{decision, generation};

    std::optional<std::string> handOnReason;
    // This answer may leave a flow the first one took, since the destination can change the route
    // or the matched level.
    if (!takesFlow(decision)) {
        handOnReason = "no rule is written for this app and what it falls to is direct";
    } else {
        // Settled before the block check, so a flow is refused only when its route carries the
        // destination.
        const bool carries = routeCarries(host, seams_.reach.reachOf(decision.route),
                                          seams_.reach.bypassesPrivateNetworks(), seams_.localAddresses);
        if (!carries) handOnReason = "a destination the rules leave alone";
    }
    if (handOnReason) {
        handOnInfo([&] {
            return "[" + who + "] System proxy " + endpoint + ": " + request.hostPort() + " handed on to it \u2014 " +
                   *handOnReason;
        });
        co_return seams_.endpoint.handOn(flow, target, std::move(request), route);
    }

    handOnInfo([&] {
        return "[" + who + "] System proxy " + endpoint + ": " + request.hostPort() + " \u2192 " +
               decision.route.logLabel() + ", by " +
               (handOnIsRuleLevel(decision.matchLevel) ? "the app's rule" : "the default");
    });

    if (decision.route.isBlock()) {
        co_await seams_.endpoint.recordBlocked(decision, host, host + ":" + std::to_string(request.port));
        co_return seams_.endpoint.refuseHandshake(flow, std::move(request));
    }

    TCPRelayHandOff handOff;
    handOff.flow = flow;
    handOff.route = route;
    handOff.countsTraffic = true;
    handOff.writesRow = true;
    handOff.trafficHost = host;
    handOff.disposition = FakeIPFlowDisposition::notCandidate();
    // These bytes are copied out before the request is moved into the hand-off below.
    handOff.probe.prefixBytes = request.upstreamPrefix;
    handOff.probe.flowAlreadyOpen = true;
    if (const auto* entry = decision.route.directEntryRecord()) {
        // The kill switch wins: an entry that allows the fall-back still gets none while the
        // decision has the switch on.
        handOff.fallsBackToDefault = entry->outboundInterface.fallsBackToDefault && !decision.killSwitch;
    }
    // Asked now because the decision is moved away on the next line.
    const bool proxied = decision.route.isProxy();
    handOff.decision = std::move(decision);
    handOff.inbound = std::move(request);
    if (proxied) co_return seams_.routes.runProxied(std::move(handOff));
    co_return seams_.routes.runDirect(std::move(handOff));
}

} // namespace muvelo
