#pragma once

// A policy group's settings as one typed value, and the members it offers once the nodes of its
// subscriptions are added.

#include "app/entities/SubscriptionPool.h"
#include "platform/foundation/UUID.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyGroupDTO.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct ProxyGroupSettings {
    static constexpr std::int64_t defaultIntervalSeconds = 600;
    static constexpr std::int64_t defaultToleranceMilliseconds = 100;
    static constexpr std::int64_t defaultTimeoutMilliseconds = 5000;

    ProxyGroupKind kind = ProxyGroupKind::select;
    std::vector<OutboundReference> members;
    std::optional<OutboundReference> selection;
    std::optional<std::string> testURL;
    std::int64_t intervalSeconds = defaultIntervalSeconds;
    std::int64_t toleranceMilliseconds = defaultToleranceMilliseconds;
    std::int64_t timeoutMilliseconds = defaultTimeoutMilliseconds;
    ProxyGroupBalanceStrategy balanceStrategy = ProxyGroupBalanceStrategy::consistentHashing;
    bool notifiesOnChange = true;
    std::vector<UUID> subscriptionSources;
    // Regular expressions on node names (case-sensitive, found anywhere in the name).
    std::optional<std::string> nodeFilter;
    std::optional<std::string> nodeExcludeFilter;

    // The stored members, then each source's nodes in pool order that the filter admits and the
    // exclusion does not remove, each once. An empty or absent filter admits every node and one that
    // is not a valid expression none; an empty, absent or invalid exclusion removes none.
    std::vector<OutboundReference> effectiveMembers(const SubscriptionPools& pools) const;

    // An automatic kind held to one member.
    bool isPinned() const noexcept { return kind != ProxyGroupKind::select && selection.has_value(); }

    // Whether a node pattern compiles (ICU syntax, no options, bounded in length).
    static bool isValidNodePattern(const std::string& pattern);

    friend bool operator==(const ProxyGroupSettings&, const ProxyGroupSettings&) = default;
};

} // namespace muvelo
