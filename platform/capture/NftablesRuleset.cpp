#include "platform/capture/NftablesRuleset.h"

#include <arpa/inet.h>

#include <cstdio>

namespace muvelo::platform::capture {

namespace {

std::vector<std::string> nftProtocols(provider::NetworkRuleProtocol protocol) {
    switch (protocol) {
    case provider::NetworkRuleProtocol::tcp: return {"tcp"};
    case provider::NetworkRuleProtocol::udp: return {"udp"};
    case provider::NetworkRuleProtocol::any: break;
    }
    return {"tcp", "udp"};
}

// 4 or 6 for an address literal, 0 otherwise.
int nftFamily(const std::string& address) {
    unsigned char buffer[16];
    if (inet_pton(AF_INET, address.c_str(), buffer) == 1) return 4;
    if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return 6;
    return 0;
}

void nftAddRule(const provider::NetworkRule& rule, std::vector<NftablesSetElement>& v4, std::vector<NftablesSetElement>& v6,
                std::vector<std::string>& everywhere) {
    std::vector<std::string> protocols = nftProtocols(rule.matchProtocol);
    if (!rule.destinationNetwork) {
        everywhere.insert(everywhere.end(), protocols.begin(), protocols.end());
        return;
    }
    const provider::HostEndpoint& network = *rule.destinationNetwork;
    int family = nftFamily(network.hostname);
    if (family == 0) return;
    std::string ports = network.port == "0" || network.port.empty() ? "0-65535" : network.port;
    std::string cidr = network.hostname + "/" + std::to_string(rule.destinationPrefix);
    for (const std::string& protocol : protocols) (family == 4 ? v4 : v6).push_back({cidr, protocol, ports});
}

void nftWriteElements(std::string& script, const std::string& table, const char* set,
                      const std::vector<NftablesSetElement>& elements) {
    script += "flush set inet " + table + " " + set + "\n";
    if (elements.empty()) return;
    script += "add element inet " + table + " " + set + " {";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto& e = elements[i];
        script += (i ? ", " : " ") + e.network + " . " + e.protocol + " . " + e.ports;
    }
    script += " }\n";
}

} // namespace

NftablesRuleModel nftablesRuleModel(const provider::TransparentProxyNetworkSettings& settings) {
    NftablesRuleModel model;
    for (const provider::NetworkRule& rule : settings.includedNetworkRules)
        nftAddRule(rule, model.incl4, model.incl6, model.claimedEverywhere);
    for (const provider::NetworkRule& rule : settings.excludedNetworkRules)
        nftAddRule(rule, model.excl4, model.excl6, model.excludedEverywhere);
    return model;
}

std::string nftablesClaimScript(const NftablesRuleModel& model, const NftablesNames& names) {
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%08x", names.claimMark);
    const std::string& t = names.table;
    std::string script;
    nftWriteElements(script, t, "excl4", model.excl4);
    nftWriteElements(script, t, "excl6", model.excl6);
    nftWriteElements(script, t, "incl4", model.incl4);
    nftWriteElements(script, t, "incl6", model.incl6);
    std::string rule = "add rule inet " + t + " " + names.claimChain + " ";
    script += "flush chain inet " + t + " " + names.claimChain + "\n";
    for (const std::string& protocol : model.excludedEverywhere) script += rule + "meta l4proto " + protocol + " return\n";
    script += rule + "ip daddr . meta l4proto . th dport @excl4 return\n";
    script += rule + "ip6 daddr . meta l4proto . th dport @excl6 return\n";
    script += rule + "ip daddr . meta l4proto . th dport @incl4 meta mark set meta mark or " + mark + " return\n";
    script += rule + "ip6 daddr . meta l4proto . th dport @incl6 meta mark set meta mark or " + mark + " return\n";
    // Traffic to this host's own addresses goes out through "lo"; only rules naming it claim it.
    for (const std::string& protocol : model.claimedEverywhere)
        script += rule + "meta l4proto " + protocol + " oifname != \"lo\" meta mark set meta mark or " + mark + "\n";
    return script;
}

} // namespace muvelo::platform::capture
