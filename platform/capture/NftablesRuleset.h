#pragma once

// The tunnel's network settings as nftables sees them: interval sets of address . protocol . port
// per family for the included and excluded rules, and the claim chain that consults them. "Any
// protocol" becomes TCP and UDP, port "0" every port.

#include "platform/provider/NetworkRules.h"

#include <cstdint>
#include <string>
#include <vector>

namespace muvelo::platform::capture {

struct NftablesSetElement {
    std::string network;   // "10.0.0.0/8", "fe80::1/128"
    std::string protocol;  // "tcp" or "udp"
    std::string ports;     // "0-65535" or "8080"

    friend bool operator==(const NftablesSetElement&, const NftablesSetElement&) = default;
};

struct NftablesRuleModel {
    std::vector<NftablesSetElement> incl4, incl6, excl4, excl6;
    // Protocols claimed for every remote address ("tcp", "udp"), from rules without a network.
    std::vector<std::string> claimedEverywhere;
    std::vector<std::string> excludedEverywhere;

    friend bool operator==(const NftablesRuleModel&, const NftablesRuleModel&) = default;
};

// Rules whose network is not an address literal are left out (validate() refuses them first).
NftablesRuleModel nftablesRuleModel(const provider::TransparentProxyNetworkSettings& settings);

struct NftablesNames {
    std::string table = "muvelo";
    std::string claimChain = "proxy_claim";
    std::uint32_t claimMark = 0x4d430004;
};

// One nft script that replaces the sets' elements and the claim chain in one transaction.
std::string nftablesClaimScript(const NftablesRuleModel& model, const NftablesNames& names = {});

} // namespace muvelo::platform::capture
