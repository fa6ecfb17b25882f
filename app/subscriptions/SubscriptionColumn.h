#pragma once

// The columns of the subscriptions table, in the order they are shown.

#include "app/uikit/ListColumnPreferences.h"

#include <optional>
#include <string_view>
#include <vector>

namespace muvelo {

enum class SubscriptionColumn { name, nodes, status, interface, actions };

std::string_view rawValue(SubscriptionColumn column) noexcept;
// Exactly the five raw values, letter case included.
std::optional<SubscriptionColumn> subscriptionColumnFromRawValue(std::string_view text) noexcept;

// Built once, shared and read-only.
const std::vector<ListColumnSpec>& subscriptionColumnSpecs();

} // namespace muvelo
