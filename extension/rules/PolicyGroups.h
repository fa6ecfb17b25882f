#pragma once

// Walking policy groups and front-proxy chains to where traffic goes, and the passage of a decided
// route through them. Pure functions and plain values, owned and driven by the rule store.

#include "extension/decision/FlowDecision.h"
#include "platform/runtime/Clock.h"
#include "platform/foundation/UUID.h"
#include "shared/groups/ProxyGroupBalancer.h"
#include "shared/groups/ProxyGroupPassage.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyChainResolution.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace muvelo {

using ProxyGroupMap = std::unordered_map<UUID, ProxyGroupDTO>;
using GroupMemberChoice = std::function<std::optional<OutboundReference>(const ProxyGroupDTO&)>;
// A proxy or direct entry that is turned on; never direct or reject.
using RouteTargetLookup = std::function<std::optional<RouteTarget>(const UUID&)>;

namespace ProxyGroupResolution {

// Groups nest at most this deep: the same bound as a front-proxy chain's.
inline constexpr std::size_t nestingLimit = ProxyChainResolution::Failure::nestingLimit;

struct Resolved {
    RouteTarget target;
    std::vector<ProxyGroupDTO> groups;  // outermost first
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// The group cases of a chain's failure, which they become when a front names a group.
struct Failure {
    using Unknown = ProxyChainResolution::Failure::Unknown;
    using Cycle = ProxyChainResolution::Failure::Cycle;
    using Empty = ProxyChainResolution::Failure::Empty;
    using TooDeep = ProxyChainResolution::Failure::TooDeep;
    std::variant<Unknown, Cycle, Empty, TooDeep> value = TooDeep{};
    friend bool operator==(const Failure&, const Failure&) = default;
};

using Result = std::variant<Resolved, Failure>;

Result resolve(const UUID& id, const ProxyGroupMap& groups, const GroupMemberChoice& member,
               const RouteTargetLookup& target);

} // namespace ProxyGroupResolution

namespace ProxyChainResolution {

// The proxy dials its own QUIC connection (directly, or for its separate XHTTP download), so it
// cannot be carried through a front proxy.
bool dialsOwnQUIC(const ProxyProfileDTO& proxy);

// The chain of front proxies of `proxy`, read with `frontOf`; `target` gives proxies as stored.
Result resolve(const ProxyProfileDTO& proxy, const std::function<std::optional<UUID>(const ProxyProfileDTO&)>& frontOf,
               const ProxyGroupMap& groups, const GroupMemberChoice& member, const RouteTargetLookup& target);

} // namespace ProxyChainResolution

// The groups a decided route passed, with the member each led to: the route's own groups, then its
// proxy's front chain; none when it passed no group.
std::optional<ProxyGroupPassage> groupPassage(const FlowDecision& decision, std::uint64_t decidedAt);

// At most one report of a group's use per interval, measured on the boot clock.
struct ProxyGroupUseThrottle {
    using Instant = platform::runtime::ContinuousInstant;
    std::chrono::seconds interval{5};
    std::unordered_map<UUID, Instant> reportedAt;

    // The ids not reported within the interval, in order; their time becomes now.
    std::vector<UUID> due(const std::vector<UUID>& ids, Instant now);
};

} // namespace muvelo
