#include "extension/flowrouting/SystemProxyHandOn.h"

#include "extension/identity/FilterFlowSenders.h"
#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/UnsetHooks.h"

#include <cerrno>
#include <charconv>

namespace muvelo {

namespace {

std::optional<std::uint16_t> handOnPortNumber(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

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

void handOnInfo(const std::function<std::string()>& text) {
    const auto& log = PubLog::flow();
    if (log.isEnabled(LogLevel::info)) log.info(text());
}

} // namespace

std::string SystemProxyTarget::endpointText() const {
    if (proxyHost.find(':') != std::string::npos) return "[" + proxyHost + "]:" + std::to_string(proxyPort);
    return proxyHost + ":" + std::to_string(proxyPort);
}

bool SystemProxyHandOn::takesFlow(const FlowDecision& decision) {
    return handOnIsRuleLevel(decision.matchLevel) || !decision.route.isDirect();
}

SystemProxyHandOn::SystemProxyHandOn(Environment environment) : environment_(std::move(environment)) {}

std::vector<std::string> SystemProxyHandOn::Environment::unsetHooks() const {
    using namespace hooks;
    return unset<Environment>("SystemProxyHandOn::Environment",
                              std::array{hook("decider", decider),
                                         hook("handOnUnread", handOnUnread), hook("readRequest", readRequest),
                                         hook("handOn", handOn), hook("reachOf", reachOf),
                                         hook("bypassPrivateNetworks", bypassPrivateNetworks),
                                         hook("recordBlocked", recordBlocked), hook("refuseHandshake", refuseHandshake),
                                         hook("handlers", handlers), hook("now", now),
                                         hook("fakeIPs", fakeIPs), hook("localAddresses", localAddresses)});
}

asio::awaitable<void> SystemProxyHandOn::run(TCPFlow flow) { return runWhenPrepared(prepare(std::move(flow))); }

asio::awaitable<asio::awaitable<void>> SystemProxyHandOn::prepare(TCPFlow flow) {
    const std::uint64_t generation = environment_.decider->routingGeneration();

    std::string label = filteredSender(*flow) ? std::string() : flow->metaData().sourceAppSigningIdentifier;
    if (label.empty()) label = "unknown";

    const auto port = handOnPortNumber(flow->remoteEndpoint().port);
    if (!port) {
        flow->closeRead(platform::provider::ProviderError::posix(ECONNABORTED));
        flow->closeWrite(platform::provider::ProviderError::posix(ECONNABORTED));
        co_return nothingToRun();
    }
    const SystemProxyTarget target{flow->remoteEndpoint().hostname, *port, label};
    const std::string endpoint = target.endpointText();

    FlowDecisionRequest firstRequest;
    firstRequest.readsEndpoint = false;
    const FlowDecision first = co_await environment_.decider->decideFlow(flow, firstRequest);
    std::string who = first.bundleID.value_or(endpoint);

    if (!takesFlow(first)) {
        handOnInfo([&] {
            return "[" + who + "] System proxy " + endpoint +
                   ": handed on to it unread \u2014 no rule is written for this app and its default is direct";
        });
        if (environment_.handOnUnread) {
            asio::awaitable<void> run = environment_.handOnUnread(flow, target);
            co_return std::move(run);
        } else {
            flow->closeRead(platform::provider::ProviderError::posix(ECONNREFUSED));
            flow->closeWrite(platform::provider::ProviderError::posix(ECONNREFUSED));
        }
        co_return nothingToRun();
    }

    if (!environment_.readRequest) {
        flow->closeRead(platform::provider::ProviderError::posix(ECONNREFUSED));
        flow->closeWrite(platform::provider::ProviderError::posix(ECONNREFUSED));
        co_return nothingToRun();
    }
    auto read = co_await environment_.readRequest(flow, target);
    if (!read) co_return nothingToRun();
    InboundProxyRequest request = std::move(*read);

    if (const auto address = ipv4AddressValue(request.host);
        address && (*address & 0xFFFF0000u) == FakeIPAllocator::rangeBase && environment_.fakeIPs) {
        auto domain = environment_.fakeIPs->domainForIP(*address, environment_.now ? environment_.now() : Date::now());
        if (domain) request.host = std::move(*domain);
    }
    const std::string host = request.host;

    FlowDecisionRequest secondRequest;
    secondRequest.statedHost = host;
    secondRequest.statedPort = request.port;
    secondRequest.preliminary = first;
    secondRequest.readsEndpoint = true;
    FlowDecision decision = co_await environment_.decider->decideFlow(flow, secondRequest);
    who = decision.bundleID.value_or(endpoint);
    const RelayRoute route{decision, generation};

    std::optional<std::string> handOnReason;
    if (!takesFlow(decision)) {
        handOnReason = "no rule is written for this app and what it falls to is direct";
    } else {
        const PrivateNetworkReach reach = environment_.reachOf ? environment_.reachOf(decision.route)
                                                               : PrivateNetworkReach::routeAll();
        const bool bypass = environment_.bypassPrivateNetworks && environment_.bypassPrivateNetworks();
        const bool carries = environment_.localAddresses
                                 ? routeCarries(host, reach, bypass, *environment_.localAddresses)
                                 : routeCarries(host, reach, bypass);
        if (!carries) handOnReason = "a destination the rules leave alone";
    }
    if (handOnReason) {
        handOnInfo([&] {
            return "[" + who + "] System proxy " + endpoint + ": " + request.hostPort() + " handed on to it \u2014 " +
                   *handOnReason;
        });
        if (environment_.handOn) {
            asio::awaitable<void> run = environment_.handOn(flow, target, std::move(request), route);
            co_return std::move(run);
        } else {
            flow->closeRead(platform::provider::ProviderError::posix(ECONNREFUSED));
            flow->closeWrite(platform::provider::ProviderError::posix(ECONNREFUSED));
        }
        co_return nothingToRun();
    }

    handOnInfo([&] {
        return "[" + who + "] System proxy " + endpoint + ": " + request.hostPort() + " \u2192 " +
               decision.route.logLabel() + ", by " +
               (handOnIsRuleLevel(decision.matchLevel) ? "the app's rule" : "the default");
    });

    if (decision.route.isBlock()) {
        if (environment_.recordBlocked) {
            co_await environment_.recordBlocked(decision, host, host + ":" + std::to_string(request.port));
        }
        if (environment_.refuseHandshake) {
            asio::awaitable<void> run = environment_.refuseHandshake(flow, std::move(request));
            co_return std::move(run);
        } else {
            flow->closeRead(platform::provider::ProviderError::posix(ECONNREFUSED));
            flow->closeWrite(platform::provider::ProviderError::posix(ECONNREFUSED));
        }
        co_return nothingToRun();
    }

    TCPRelayHandOff handOff;
    handOff.flow = flow;
    handOff.route = route;
    handOff.countsTraffic = true;
    handOff.writesRow = true;
    handOff.trafficHost = host;
    handOff.disposition = FakeIPFlowDisposition::notCandidate();
    handOff.probe.prefixBytes = request.upstreamPrefix;
    handOff.probe.flowAlreadyOpen = true;
    if (const auto* entry = decision.route.directEntryRecord()) {
        handOff.fallsBackToDefault = entry->outboundInterface.fallsBackToDefault && !decision.killSwitch;
    }
    const bool proxied = decision.route.isProxy();
    handOff.decision = std::move(decision);
    handOff.inbound = std::move(request);
    if (proxied) co_return environment_.handlers->runProxied(std::move(handOff));
    co_return environment_.handlers->runDirect(std::move(handOff));
}

} // namespace muvelo
