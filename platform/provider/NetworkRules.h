#pragma once

#include "platform/provider/ProviderError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::provider {

// A host and port as texts: an IP literal or a name, and the port in decimal ("0" = any port in rules).
struct HostEndpoint {
    std::string hostname;
    std::string port;

    friend bool operator==(const HostEndpoint&, const HostEndpoint&) = default;
};

enum class NetworkRuleProtocol { any, tcp, udp };
enum class TrafficDirection { any, inbound, outbound };

// Which traffic a rule matches: a destination network (an IP literal with its prefix length, and a
// port, "0" = any) or every destination when none, a protocol and a direction.
struct NetworkRule {
    std::optional<HostEndpoint> destinationNetwork;
    int destinationPrefix = 0;
    NetworkRuleProtocol matchProtocol = NetworkRuleProtocol::any;
    TrafficDirection matchDirection = TrafficDirection::outbound;

    // Every remote network (remote network none, prefix 0).
    static NetworkRule everyRemote(NetworkRuleProtocol protocol, TrafficDirection direction);
    // A destination network; the direction is outbound.
    static NetworkRule destination(HostEndpoint network, int prefix, NetworkRuleProtocol protocol);

    // None when the rule is well formed; else why not.
    std::optional<std::string> problem() const;
    // Whether outbound traffic of `protocol` to address:port matches (the address an IP literal).
    bool matches(const std::string& address, std::uint16_t port, NetworkRuleProtocol protocol) const;

    friend bool operator==(const NetworkRule&, const NetworkRule&) = default;
};

// The tunnel's network settings: which traffic the provider is handed. Exclusions win over inclusions.
struct TransparentProxyNetworkSettings {
    std::string tunnelRemoteAddress;
    std::vector<NetworkRule> includedNetworkRules;
    std::vector<NetworkRule> excludedNetworkRules;

    explicit TransparentProxyNetworkSettings(std::string tunnelRemoteAddress = "127.0.0.1")
        : tunnelRemoteAddress(std::move(tunnelRemoteAddress)) {}

    // The networkSettingsInvalid error naming the first malformed rule, or none.
    std::optional<ProviderError> validate() const;
    // Whether an outbound flow to address:port is handed to the provider.
    bool claims(const std::string& address, std::uint16_t port, NetworkRuleProtocol protocol) const;

    friend bool operator==(const TransparentProxyNetworkSettings&, const TransparentProxyNetworkSettings&) = default;
};

} // namespace muvelo::platform::provider
