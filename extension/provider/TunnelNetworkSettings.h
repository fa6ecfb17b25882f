#pragma once

// The tunnel's network settings: all outbound TCP, UDP to the claimed networks and to the link-local
// DNS servers, TCP to the loopback system proxy endpoints; never the non-proxyable networks or the
// real-time relay destinations. Applied at start and again when the tunnel-rule watch asks.

#include "extension/provider/TunnelRuleWatch.h"
#include "platform/provider/NetworkRules.h"
#include "platform/provider/ProviderError.h"
#include "shared/model/ProxySettings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace muvelo {

class ProxyServingGate;
class SystemProxyEndpointsInForce;

platform::provider::TransparentProxyNetworkSettings
makeTunnelNetworkSettings(const std::vector<ClaimedUDPNetworks::Network>& linkLocalDNS,
                          const std::vector<SystemProxyEndpoints::Endpoint>& loopback);

// How the settings reach the platform: the provider (held weakly: gone means nothing is applied)
// and its setTunnelNetworkSettings, whose completion may come more than once.
struct TunnelSettingsTarget {
    using Completion = std::function<void(std::optional<platform::provider::ProviderError>)>;
    std::weak_ptr<void> provider;
    std::function<void(platform::provider::TransparentProxyNetworkSettings, Completion)> setTunnelNetworkSettings;
    // Runs work on the main thread, where every application is made.
    std::function<void(std::function<void()>)> onMain;
    // The packet-filter summary after a successful first application (empty: none).
    std::function<std::string()> packetFilterSummary;
    // The flows come from the local proxy: the lines say so rather than "transparent".
    bool localProxy = false;
    // Where a successful application publishes the system proxy endpoints in force; none: nowhere.
    std::shared_ptr<SystemProxyEndpointsInForce> endpointsInForce;
    // Tells the user an application failed, with its description; none: nobody is told.
    std::function<void(std::string details)> recordFailure;
};

// The first application of a start (on the main thread): logs, applies, and on success publishes
// the system proxy endpoints in force before `completion` runs.
void applyTunnelNetworkSettings(const TunnelSettingsTarget& target, const ProxySettings& currentSettings,
                                const TunnelRuleSet& rules, TunnelSettingsTarget::Completion completion);

// The watch's apply for one start: applies only while the serving gate still serves `session`.
TunnelRuleWatch::Apply makeTunnelRuleReapply(TunnelSettingsTarget target, std::shared_ptr<const ProxyServingGate> gate,
                                             std::uint64_t session);

} // namespace muvelo
