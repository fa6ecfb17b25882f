#include "extension/udp/UDPFlowEntry.h"

#include "extension/tcp/FlowEndpoints.h"
#include "shared/logging/PubLog.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/runtime/UnsetHooks.h"

namespace muvelo {

namespace {

// The kind's name as declared, which the refusal line shows (not its raw or display text).
std::string_view udpRefusalKindName(ProxyType type) {
    switch (type) {
    case ProxyType::socks5: return "socks5";
    case ProxyType::socks5TLS: return "socks5TLS";
    case ProxyType::http: return "http";
    case ProxyType::https: return "https";
    case ProxyType::trojan: return "trojan";
    case ProxyType::shadowsocks: return "shadowsocks";
    case ProxyType::vmess: return "vmess";
    case ProxyType::vless: return "vless";
    case ProxyType::hysteria2: return "hysteria2";
    case ProxyType::tuic: return "tuic";
    case ProxyType::anytls: return "anytls";
    case ProxyType::h2Connect: return "h2Connect";
    case ProxyType::trustTunnel: return "trustTunnel";
    case ProxyType::masque: return "masque";
    case ProxyType::ssh: return "ssh";
    }
    return "unknown";
}

} // namespace

std::string UDPRefusal::logLine(std::string_view tag) const {
    std::string line = "[";
    line.append(tag);
    if (std::holds_alternative<Blocked>(value)) {
        line += "] UDP flow blocked";
    } else if (const auto* tcpOnly = std::get_if<ProxyIsTCPOnly>(&value)) {
        line += "] UDP flow dropped (proxy \"" + tcpOnly->proxyName + "\" is TCP-only, non-DNS UDP not supported)";
    } else if (const auto* kind = std::get_if<ProxyTypeHasNoUDP>(&value)) {
        line += "] UDP not supported for proxy type: ";
        line.append(udpRefusalKindName(kind->type));
    } else {
        line += "] Discovery UDP dropped (no explicit rule, avoids QUIC timeout storm)";
    }
    return line;
}

UDPFlowEntry::UDPFlowEntry(Environment environment) : environment_(std::move(environment)) {}

std::vector<std::string> UDPFlowEntry::Environment::unsetHooks() const {
    using namespace hooks;
    return unset<Environment>("UDPFlowEntry::Environment",
                              std::array{hook("decide", decide), hook("hasTargetFilter", hasTargetFilter),
                                         hook("startPassThrough", startPassThrough), optional("log")});
}

const PubLog& UDPFlowEntry::log() const { return environment_.log ? *environment_.log : PubLog::flow(); }

UDPFlowEntry::Carriage UDPFlowEntry::carriage(const FlowDecision& decision, bool hasTargetFilter) {
    using Kind = Carriage::Kind;
    const FlowRoute& route = decision.route;
    if (const ProxyProfileDTO* proxy = route.proxyProfile()) {
        if (decision.matchLevel == MatchLevel::discoveryFallback)
            return {Kind::refused, UDPRefusal{UDPRefusal::DiscoveryFallback{}}};
        if (!proxy->carriesUDP()) return {Kind::refused, UDPRefusal{UDPRefusal::ProxyIsTCPOnly{proxy->name}}};
        switch (proxy->type) {
        case ProxyType::http:
        case ProxyType::https:
        case ProxyType::trustTunnel:
        case ProxyType::ssh: return {Kind::refused, UDPRefusal{UDPRefusal::ProxyTypeHasNoUDP{proxy->type}}};
        default: return {Kind::notCarriedHere, std::nullopt};
        }
    }
    if (route.isDirectEntry()) return {Kind::notCarriedHere, std::nullopt};
    if (route.isDirect()) return {hasTargetFilter ? Kind::notCarriedHere : Kind::passThrough, std::nullopt};
    if (hasTargetFilter) return {Kind::notCarriedHere, std::nullopt};
    return {Kind::refused, UDPRefusal{UDPRefusal::Blocked{false}}};
}

asio::awaitable<void> UDPFlowEntry::handle(UDPFlowPtr flow) const {
    std::optional<FlowDecision> decision;
    try {
        decision = co_await environment_.decide(flow);
    } catch (const std::exception& error) {
        log().warning("UDP flow could not be decided (" + std::string(error.what()) + "); the flow is refused");
    }
    if (!decision) {
        closeRefused(*flow);
        co_return;
    }
    const bool filtered = environment_.hasTargetFilter && environment_.hasTargetFilter(*decision);
    const Carriage chosen = carriage(*decision, filtered);
    const std::string label = decision->bundleID.value_or("unknown");
    switch (chosen.kind) {
    case Carriage::Kind::passThrough:
        environment_.startPassThrough(std::move(flow), decision->bundleID.value_or(""), std::string(passThroughLabel));
        co_return;
    case Carriage::Kind::refused:
        log().infoDeferred([&] { return chosen.refusal->logLine(label); });
        break;
    case Carriage::Kind::notCarriedHere:
        log().infoDeferred([&] {
            return "[" + label + "] UDP flow refused: its route (" + decision->route.logLabel() +
                   (filtered ? " with Target Hosts" : "") + ") has no UDP carrier in this build";
        });
        break;
    }
    closeRefused(*flow);
}

} // namespace muvelo
