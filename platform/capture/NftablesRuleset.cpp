/*
 * Builds nft script text and picks the set layout; nothing here runs nft. nftablesRuleModel sorts
 * the settings' rules into lists by family and direction, nftablesLayoutChoice turns the probe's
 * answer into a layout or a refusal, and nftablesClaimScript writes the model out in that layout.
 * The scripts for claiming only flush and add to what exists, so the table, the claim chain and,
 * in the concatenated layout, the four named sets must be there before one is run.
 */
#include "platform/capture/NftablesRuleset.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace muvelo::platform::capture {

namespace {

// "any" leaves the switch and gets both names, so one rule for any protocol later yields two
// elements or two chain rules.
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
    // The port is part of the network's endpoint, so a rule without a network has none to narrow
    // it and covers its protocols whole, in both families.
    if (!rule.destinationNetwork) {
        everywhere.insert(everywhere.end(), protocols.begin(), protocols.end());
        return;
    }
    const provider::HostEndpoint& network = *rule.destinationNetwork;
    int family = nftFamily(network.hostname);
    if (family == 0) return;
    // The separate layout recognises "every port" by comparing with this exact text, so "0-65535"
    // must stay the same here and in nftWriteSeparateRules.
    std::string ports = network.port == "0" || network.port.empty() ? "0-65535" : network.port;
    std::string cidr = network.hostname + "/" + std::to_string(rule.destinationPrefix);
    for (const std::string& protocol : protocols) (family == 4 ? v4 : v6).push_back({cidr, protocol, ports});
}

void nftWriteElements(std::string& script, const std::string& table, const char* set,
                      const std::vector<NftablesSetElement>& elements) {
    // Flushing first makes the set hold this model's elements alone; without it, networks of
    // earlier settings would go on matching. For an empty list the flush is all that is written,
    // since an add needs at least one element.
    script += "flush set inet " + table + " " + set + "\n";
    if (elements.empty()) return;
    script += "add element inet " + table + " " + set + " {";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const auto& e = elements[i];
        script += (i ? ", " : " ") + e.network + " . " + e.protocol + " . " + e.ports;
    }
    script += " }\n";
}

// The separate layout's rules for one family: elements of every port, one rule per protocol with a set
// of networks; elements of given ports, one rule per protocol and network with a set of ports. Groups
// keep the order in which they first appear.
void nftWriteSeparateRules(std::string& script, const std::string& rule, const char* family,
                           const std::vector<NftablesSetElement>& elements, const std::string& action) {
    struct Group {
        std::string protocol, network; // network empty: every port, many networks
        std::vector<std::string> members;
    };
    std::vector<Group> groups;
    for (const NftablesSetElement& e : elements) {
        const bool everyPort = e.ports == "0-65535";
        const std::string network = everyPort ? std::string() : e.network;
        // The empty network cannot be mistaken for a real one, as nftAddRule's networks all
        // contain at least a "/".
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& g) { return g.protocol == e.protocol && g.network == network; });
        // Growing the vector may move its groups, so the iterator is taken anew from insert.
        if (group == groups.end()) group = groups.insert(groups.end(), Group{e.protocol, network, {}});
        const std::string& member = everyPort ? e.network : e.ports;
        // A rule given twice adds its member once.
        if (std::find(group->members.begin(), group->members.end(), member) == group->members.end())
            group->members.push_back(member);
    }
    auto joined = [](const std::vector<std::string>& members) {
        std::string text = "{ ";
        for (std::size_t i = 0; i < members.size(); ++i) text += (i ? ", " : "") + members[i];
        return text + " }";
    };
    const std::string address = std::string(family) + " daddr ";
    for (const Group& g : groups) {
        if (g.network.empty())
            script += rule + address + joined(g.members) + " meta l4proto " + g.protocol + action + "\n";
        else
            script += rule + address + g.network + " meta l4proto " + g.protocol + " th dport " + joined(g.members) +
                      action + "\n";
    }
}

} // namespace

const char* nftablesSetLayoutName(NftablesSetLayout layout) {
    switch (layout) {
    case NftablesSetLayout::automatic: return "auto";
    case NftablesSetLayout::concatenated: return "concatenated";
    case NftablesSetLayout::separate: return "separate";
    }
    return "auto";
}

std::string nftablesConcatenatedProbeScript() {
    // The rule matches with the same expression as the claim chain's IPv4 rules, so the kernel's
    // answer to it holds for them. Change both together.
    return "add table inet muvelo_probe\n"
           "add set inet muvelo_probe s { type ipv4_addr . inet_proto . inet_service; flags interval; }\n"
           "add chain inet muvelo_probe c { type filter hook output priority 0; }\n"
           "add rule inet muvelo_probe c ip daddr . meta l4proto . th dport @s return\n";
}

// An asked "separate" is taken without looking at the answer. Otherwise exit code 0 gives the
// concatenated layout; a failure, which includes the default -1 of an answer never filled in,
// makes "automatic" fall back to separate and "concatenated" a refusal.
NftablesLayoutChoice nftablesLayoutChoice(NftablesSetLayout asked, const NftablesProbeAnswer& answer) {
    NftablesLayoutChoice choice;
    if (asked == NftablesSetLayout::separate) {
        choice.layout = NftablesSetLayout::separate;
        choice.reason = "as set (nft_set_layout = separate)";
        return choice;
    }
    if (answer.exitCode == 0) {
        choice.layout = NftablesSetLayout::concatenated;
        choice.reason = asked == NftablesSetLayout::concatenated ? "as set (nft_set_layout = concatenated)"
                                                                 : "the kernel has sets of concatenated intervals";
        return choice;
    }
    // The first line of nft's answer says why ("Error: Could not process rule: Operation not supported").
    std::string why = answer.errors.substr(0, answer.errors.find('\n'));
    // Whatever precedes "Error: " goes too; 7 is that marker's length. The example above becomes
    // "Could not process rule: Operation not supported".
    if (const auto error = why.find("Error: "); error != std::string::npos) why = why.substr(error + 7);
    if (why.empty()) why = "nft exited with " + std::to_string(answer.exitCode);
    if (asked == NftablesSetLayout::concatenated) {
        choice.layout = NftablesSetLayout::concatenated;
        // The layout stays as asked and the reason empty: a caller must look at the refusal before
        // using the choice.
        choice.refusal = "this kernel has no nftables sets of concatenated intervals (" + why +
                         "): transparent capture cannot start; the local proxy still works";
        return choice;
    }
    choice.layout = NftablesSetLayout::separate;
    choice.reason = "the kernel has no sets of concatenated intervals (" + why + ")";
    return choice;
}

// Both directions go through nftAddRule and differ only in the lists they fill. Which one wins is
// decided later, by the order of the rules in the claim chain.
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
    // Always ten characters, such as "0x4d430004", so the buffer has room to spare.
    std::snprintf(mark, sizeof mark, "0x%08x", names.claimMark);
    const std::string& t = names.table;
    // An undecided "automatic" would be written as concatenated, hence the choice has to be made
    // before.
    const bool concatenated = names.layout != NftablesSetLayout::separate;
    // Or-ing the mark in keeps bits already set on the packet. The return then ends the chain, so
    // a claimed packet meets no later rule.
    const std::string claim = " meta mark set meta mark or " + std::string(mark) + " return";
    std::string script;
    if (concatenated) {
        nftWriteElements(script, t, "excl4", model.excl4);
        nftWriteElements(script, t, "excl6", model.excl6);
        nftWriteElements(script, t, "incl4", model.incl4);
        nftWriteElements(script, t, "incl6", model.incl6);
    }
    std::string rule = "add rule inet " + t + " " + names.claimChain + " ";
    // Empties the chain but keeps it, so rules that jump to it stay valid.
    script += "flush chain inet " + t + " " + names.claimChain + "\n";
    // These come before anything that sets the mark: with TCP excluded everywhere, a TCP packet
    // leaves the chain unclaimed even if its network is included.
    for (const std::string& protocol : model.excludedEverywhere) script += rule + "meta l4proto " + protocol + " return\n";
    if (concatenated) {
        script += rule + "ip daddr . meta l4proto . th dport @excl4 return\n";
        script += rule + "ip6 daddr . meta l4proto . th dport @excl6 return\n";
        script += rule + "ip daddr . meta l4proto . th dport @incl4" + claim + "\n";
        script += rule + "ip6 daddr . meta l4proto . th dport @incl6" + claim + "\n";
    } else {
        // Exclusions first, as the sets are consulted in the other layout.
        nftWriteSeparateRules(script, rule, "ip", model.excl4, " return");
        // An empty list writes no rule at all, so a family without networks costs nothing in this
        // layout.
        nftWriteSeparateRules(script, rule, "ip6", model.excl6, " return");
        nftWriteSeparateRules(script, rule, "ip", model.incl4, claim);
        nftWriteSeparateRules(script, rule, "ip6", model.incl6, claim);
    }
    // Traffic to this host's own addresses goes out through "lo"; only rules naming it claim it.
    for (const std::string& protocol : model.claimedEverywhere)
        script += rule + "meta l4proto " + protocol + " oifname != \"lo\" meta mark set meta mark or " + mark + "\n";
    // The rules for every address need no return, being the last in the chain.
    return script;
}

} // namespace muvelo::platform::capture
