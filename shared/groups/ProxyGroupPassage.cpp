/*
 * Builds a passage from its legs and compares it, group by group, with recorded switches.
 */
#include "shared/groups/ProxyGroupPassage.h"

#include <algorithm>

namespace muvelo {

std::optional<ProxyGroupPassage> ProxyGroupPassage::fromLegs(std::vector<Leg> legs, std::uint64_t decidedAt) {
    // Later code relies on each kept leg naming at least one group.
    std::erase_if(legs, [](const Leg& leg) { return leg.groups.empty(); });
    if (legs.empty()) return std::nullopt;
    return ProxyGroupPassage{std::move(legs), decidedAt};
}

std::optional<UUID> ProxyGroupPassage::firstSwitchedGroup(
    const std::unordered_map<UUID, OutboundReference>& switched) const {
    if (switched.empty()) return std::nullopt;
    for (const auto& leg : legs) {
        for (std::size_t i = 0; i < leg.groups.size(); ++i) {
            auto now = switched.find(leg.groups[i]);
            if (now == switched.end()) continue;
            // For groups G1, G2 and member M, G1 took the entry of G2, and G2, the innermost, took
            // M.
            const OutboundReference taken =
                i + 1 < leg.groups.size() ? OutboundReference::entry(leg.groups[i + 1]) : leg.member;
            if (now->second != taken) return leg.groups[i];
        }
    }
    return std::nullopt;
}

} // namespace muvelo
