#include "platform/provider/NetworkRules.h"

#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <cstring>

namespace muvelo::platform::provider {

namespace {

// The address as 16 bytes (IPv4 mapped) and its family's bit count, or none.
std::optional<std::pair<std::array<std::uint8_t, 16>, int>> parseAddress(const std::string& text) {
    std::array<std::uint8_t, 16> bytes{};
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return std::make_pair(bytes, 32);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return std::make_pair(bytes, 128);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parsePort(const std::string& text) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int bits) {
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

} // namespace

NetworkRule NetworkRule::everyRemote(NetworkRuleProtocol protocol, TrafficDirection direction) {
    NetworkRule rule;
    rule.matchProtocol = protocol;
    rule.matchDirection = direction;
    return rule;
}

NetworkRule NetworkRule::destination(HostEndpoint network, int prefix, NetworkRuleProtocol protocol) {
    NetworkRule rule;
    rule.destinationNetwork = std::move(network);
    rule.destinationPrefix = prefix;
    rule.matchProtocol = protocol;
    return rule;
}

std::optional<std::string> NetworkRule::problem() const {
    if (!destinationNetwork) {
        return destinationPrefix == 0 ? std::nullopt : std::optional<std::string>("a prefix without a network");
    }
    const auto address = parseAddress(destinationNetwork->hostname);
    if (!address) {
        return "\"" + destinationNetwork->hostname + "\" is not an IP address";
    }
    if (destinationPrefix < 0 || destinationPrefix > address->second) {
        return "prefix " + std::to_string(destinationPrefix) + " does not fit " + destinationNetwork->hostname;
    }
    if (!parsePort(destinationNetwork->port)) {
        return "\"" + destinationNetwork->port + "\" is not a port";
    }
    return std::nullopt;
}

bool NetworkRule::matches(const std::string& address, std::uint16_t port, NetworkRuleProtocol protocol) const {
    if (matchDirection == TrafficDirection::inbound) return false;
    if (matchProtocol != NetworkRuleProtocol::any && matchProtocol != protocol) return false;
    if (!destinationNetwork) return true;
    const auto network = parseAddress(destinationNetwork->hostname);
    const auto target = parseAddress(address);
    const auto rulePort = parsePort(destinationNetwork->port);
    if (!network || !target || !rulePort || network->second != target->second) return false;
    if (*rulePort != 0 && *rulePort != port) return false;
    const int bits = destinationPrefix + (network->second == 32 ? 96 : 0);
    return samePrefix(network->first, target->first, bits);
}

std::optional<ProviderError> TransparentProxyNetworkSettings::validate() const {
    for (const auto* rules : {&includedNetworkRules, &excludedNetworkRules}) {
        for (const auto& rule : *rules) {
            if (auto problem = rule.problem()) {
                return tunnelProviderError(TunnelProviderErrorCode::networkSettingsInvalid,
                                           "Invalid network rule: " + *problem);
            }
        }
    }
    return std::nullopt;
}

bool TransparentProxyNetworkSettings::claims(const std::string& address, std::uint16_t port,
                                             NetworkRuleProtocol protocol) const {
    for (const auto& rule : excludedNetworkRules) {
        if (rule.matches(address, port, protocol)) return false;
    }
    for (const auto& rule : includedNetworkRules) {
        if (rule.matches(address, port, protocol)) return true;
    }
    return false;
}

} // namespace muvelo::platform::provider
