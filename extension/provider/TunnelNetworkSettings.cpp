#include "extension/provider/TunnelNetworkSettings.h"

#include "extension/identity/ProxyServingGate.h"
#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "platform/runtime/Executor.h"
#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"

#include <atomic>

namespace muvelo {

namespace pp = platform::provider;

namespace {

pp::NetworkRuleProtocol tunnelTransport(NonProxyableNetworks::Exclusion::Transport transport) {
    return transport == NonProxyableNetworks::Exclusion::Transport::tcp ? pp::NetworkRuleProtocol::tcp
                                                                        : pp::NetworkRuleProtocol::any;
}

} // namespace

pp::TransparentProxyNetworkSettings makeTunnelNetworkSettings(const std::vector<ClaimedUDPNetworks::Network>& linkLocalDNS,
                                                              const std::vector<SystemProxyEndpoints::Endpoint>& loopback) {
    pp::TransparentProxyNetworkSettings settings("127.0.0.1");
    auto& included = settings.includedNetworkRules;
    included.push_back(pp::NetworkRule::everyRemote(pp::NetworkRuleProtocol::tcp, pp::TrafficDirection::outbound));
    for (const auto* list : {&ClaimedUDPNetworks::all(), &linkLocalDNS})
        for (const auto& network : *list)
            included.push_back(pp::NetworkRule::destination({network.address, "0"}, network.prefix, pp::NetworkRuleProtocol::udp));
    for (const auto& endpoint : loopback) {
        int prefix = endpoint.address.find(':') != std::string::npos ? 128 : 32;
        included.push_back(pp::NetworkRule::destination({endpoint.address, std::to_string(endpoint.port)}, prefix,
                                                        pp::NetworkRuleProtocol::tcp));
    }
    auto& excluded = settings.excludedNetworkRules;
    for (const auto& row : NonProxyableNetworks::exclusions())
        excluded.push_back(pp::NetworkRule::destination({row.address, "0"}, row.prefix, tunnelTransport(row.transport)));
    for (const auto& entry : AppleRealTimeRelay::exclusions())
        excluded.push_back(pp::NetworkRule::destination({entry.address, std::to_string(entry.port)}, entry.prefix,
                                                        pp::NetworkRuleProtocol::udp));
    return settings;
}

void applyTunnelNetworkSettings(const TunnelSettingsTarget& target, const ProxySettings& currentSettings,
                                const TunnelRuleSet& rules, TunnelSettingsTarget::Completion completion) {
    pp::TransparentProxyNetworkSettings settings = makeTunnelNetworkSettings(rules.linkLocalDNS, rules.systemProxy.loopback);
    const PubLog& log = PubLog::lifecycle();
    if (currentSettings.dnsRedirectMode == DNSRedirectMode::proxyAppsOnly)
        log.infoDNSRedirectProxyAppsOnly(currentSettings.remoteDNSServer, currentSettings.remoteDNSPort);
    else
        log.infoDNSRedirectOff();
    log.infoLinkLocalDNSServersClaimed(rules.linkLocalDNS.size(),
                                       TunnelRuleSet::endpointListText(rules.systemProxy.loopback, rules.systemProxy.addressed));
    auto answered = std::make_shared<std::atomic<bool>>(false);
    target.setTunnelNetworkSettings(
        std::move(settings), [answered, rules, completion, summary = target.packetFilterSummary,
                              localProxy = target.localProxy, inForce = target.endpointsInForce,
                              recordFailure = target.recordFailure](
                                 std::optional<pp::ProviderError> error) {
            if (answered->exchange(true)) return;
            if (error) {
                PubLog::lifecycle().error("Failed to set tunnel settings: " + error->description());
                if (recordFailure) recordFailure(error->description());
                completion(std::move(error));
                return;
            }
            PubLog::lifecycle().infoTransparentProxyStarted(localProxy);
            if (inForce) inForce->set(rules.systemProxy);
            completion(std::nullopt);
            if (summary) {
                platform::runtime::Executor::background().async(
                    [summary] { PubLog::lifecycle().infoPacketFilterSummary([&] { return summary(); }); });
            }
        });
}

TunnelRuleWatch::Apply makeTunnelRuleReapply(TunnelSettingsTarget target, std::shared_ptr<const ProxyServingGate> gate,
                                             std::uint64_t session) {
    return [target = std::move(target), gate = std::move(gate), session](TunnelRuleSet rules, std::function<void(bool)> done) {
        target.onMain([target, gate, session, rules = std::move(rules), done = std::move(done)] {
            auto provider = target.provider.lock();
            if (!provider || !gate->servesSession(session)) {
                done(false);
                return;
            }
            auto answered = std::make_shared<std::atomic<bool>>(false);
            target.setTunnelNetworkSettings(
                makeTunnelNetworkSettings(rules.linkLocalDNS, rules.systemProxy.loopback),
                [answered, rules, done, inForce = target.endpointsInForce](std::optional<pp::ProviderError> error) {
                    if (answered->exchange(true)) return;
                    if (error) {
                        PubLog::lifecycle().error("Applying the tunnel's rules again failed: " + error->description());
                        done(false);
                        return;
                    }
                    if (inForce) inForce->set(rules.systemProxy);
                    PubLog::lifecycle().infoTunnelRulesAppliedAgain(
                        rules.linkLocalDNS.size(),
                        TunnelRuleSet::endpointListText(rules.systemProxy.loopback, rules.systemProxy.addressed));
                    done(true);
                });
        });
    };
}

} // namespace muvelo
