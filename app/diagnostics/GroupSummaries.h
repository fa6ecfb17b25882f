#pragma once

// The one-line descriptions of a policy group and of a subscription in the configuration snapshot.

#include "app/entities/ProxyGroupSettings.h"
#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionPool.h"
#include "app/entities/SubscriptionProfile.h"
#include "platform/foundation/UUID.h"
#include "shared/model/OutboundReference.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

using OutboundNames = std::map<UUID, std::string>;

// "DIRECT", "REJECT", the entry's name, or "missing " and the first 8 characters of its identifier.
std::string outboundName(const OutboundReference& reference, const OutboundNames& names);
// Equal texts counted, "text count" items sorted as whole texts, joined with ", ".
std::string countedList(const std::vector<std::string>& texts);
std::string groupSummary(const ProxyGroupSettings& settings, const OutboundNames& names);

struct SubscriptionSummaryInput {
    SubscriptionSettings settings;
    SubscriptionPool pool;
    std::optional<SubscriptionContent> content;
    std::optional<SubscriptionUpdateFailure> failure;
};
std::string subscriptionSummary(const SubscriptionSummaryInput& input);
std::string subscriptionSummary(const SubscriptionProfile& subscription);

} // namespace muvelo
