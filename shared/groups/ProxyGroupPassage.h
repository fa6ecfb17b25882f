#pragma once

// The policy groups a decided connection went through, with the member each led to and the routing
// generation of the decision; and a group's recorded switch to another member. Comparing the two tells
// whether a live connection still runs through a member its group has left.

#include "platform/foundation/UUID.h"
#include "shared/model/OutboundReference.h"

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace muvelo {

struct ProxyGroupPassage {
    // Groups nested one inside the other, outermost first (never empty), and what the innermost one
    // led to. Group i led to group i+1.
    struct Leg {
        std::vector<UUID> groups;
        OutboundReference member;
        friend bool operator==(const Leg&, const Leg&) = default;
    };

    // The route's own leg first, then the front chain's, nearest front first and the origin's last.
    std::vector<Leg> legs;
    std::uint64_t decidedAt = 0;

    // The legs that pass a group, or none when no leg does.
    static std::optional<ProxyGroupPassage> fromLegs(std::vector<Leg> legs, std::uint64_t decidedAt);

    // The first group (first leg, outermost group first) whose member in `switched` is not the one
    // this passage went through; groups absent from `switched` are passed over.
    std::optional<UUID> firstSwitchedGroup(const std::unordered_map<UUID, OutboundReference>& switched) const;

    friend bool operator==(const ProxyGroupPassage&, const ProxyGroupPassage&) = default;
};

struct ProxyGroupSwitch {
    OutboundReference member;
    std::uint64_t generation = 0;
    friend bool operator==(const ProxyGroupSwitch&, const ProxyGroupSwitch&) = default;
};

} // namespace muvelo
