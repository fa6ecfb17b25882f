#pragma once

// The stable order of the per-app rules: the position each rule had in the list the app sent, and
// the comparison that sorts the rule index.

#include "platform/foundation/UUID.h"
#include "shared/model/AppRuleDTO.h"

#include <unordered_map>
#include <vector>

namespace muvelo {

using RuleOrder = std::unordered_map<UUID, int>;

// Position of each id in the list; a repeated id keeps its first position.
RuleOrder indexByID(const std::vector<AppRuleDTO>& rules);

// Top-level rules first; then, when the order is not empty, rules with a position before rules
// without, lower positions first; then the id texts. A strict order.
bool precedesInIndex(const AppRuleDTO& a, const AppRuleDTO& b, const RuleOrder& order);

} // namespace muvelo
