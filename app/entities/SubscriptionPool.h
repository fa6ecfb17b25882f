#pragma once

// The usable nodes of a subscription: what its filters let through, named with its prefix, at most
// 1000, each with an identifier derived from the subscription and the member's name, so policy groups,
// latency results and the routing keep knowing a node across updates while its name stays.

#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionProfile.h"
#include "platform/foundation/UUID.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct SubscriptionPool {
    static constexpr std::size_t memberLimit = 1000;

    struct Member {
        UUID id;
        std::string name;  // the prefix, then the node's own name
        SubscriptionNode node;
        bool carriesUDP = false;
        friend bool operator==(const Member&, const Member&) = default;
    };

    std::vector<Member> members;   // in the content's order
    std::int64_t filteredOut = 0;  // left out by the include or the exclude filter
    std::int64_t overLimit = 0;    // passed both filters after the first 1000 that did

    SubscriptionPool() = default;
    // Filters see the node's own name; an include pattern that does not compile lets nothing
    // through, an exclude pattern that does not compile removes nothing.
    SubscriptionPool(const std::optional<SubscriptionContent>& content, const SubscriptionSettings& settings,
                     const UUID& subscriptionID);

    // Whether a node of this kind, under this override, may carry UDP.
    static bool carriesUDP(const SubscriptionNode& node, SubscriptionUDPOverride override);

    friend bool operator==(const SubscriptionPool&, const SubscriptionPool&) = default;
};

// Pools by subscription identifier.
using SubscriptionPools = std::map<UUID, SubscriptionPool>;

} // namespace muvelo
