#pragma once

// The tunnel's network settings as nftables sees them: the included and excluded networks per family,
// and the claim chain that consults them. "Any protocol" becomes TCP and UDP, port "0" every port.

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

// How the claim chain matches a destination. Sets of concatenated intervals (address . protocol .
// port) need a set backend that some kernels lack; plain interval sets of addresses, written into the
// rules with their protocol and ports, work wherever nftables does. Both claim the same flows.
enum class NftablesSetLayout { automatic, concatenated, separate };

const char* nftablesSetLayoutName(NftablesSetLayout layout);

struct NftablesNames {
    std::string table = "muvelo";
    std::string claimChain = "proxy_claim";
    std::uint32_t claimMark = 0x4d430004;
    // Only these two; "automatic" is decided before a script is written.
    NftablesSetLayout layout = NftablesSetLayout::concatenated;
};

// What the probe of the kernel answered: the exit code and error text of `nft -c` on a rule that
// consults a set of concatenated intervals.
struct NftablesProbeAnswer {
    int exitCode = -1;
    std::string errors;
};

struct NftablesLayoutChoice {
    NftablesSetLayout layout = NftablesSetLayout::separate;
    // For the log: why this one.
    std::string reason;
    // Set when the asked layout cannot work here: the capture must not start.
    std::string refusal;
};

NftablesLayoutChoice nftablesLayoutChoice(NftablesSetLayout asked, const NftablesProbeAnswer& answer);

// The nft script that asks whether the kernel takes a rule on a set of concatenated intervals, in a
// table of its own name (run with `nft -c`, it changes nothing).
std::string nftablesConcatenatedProbeScript();

// One nft script that replaces the claim chain (and, in the concatenated layout, the sets' elements) in
// one transaction.
std::string nftablesClaimScript(const NftablesRuleModel& model, const NftablesNames& names = {});

} // namespace muvelo::platform::capture
