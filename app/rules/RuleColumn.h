#pragma once

// The columns of the rules table, in the table's left-to-right order, and their specifications for the
// list-column kit; the check that marks a rule whose stored filters the extension would reject.

#include "app/entities/AppRule.h"
#include "app/uikit/ListColumnPreferences.h"

#include <optional>
#include <string_view>
#include <vector>

namespace muvelo {

enum class RuleColumn { enabled, application, type, action, proxy, killSwitch, lastMatch, childRules, actions };

std::string_view rawValue(RuleColumn column) noexcept;
// Exactly the nine raw values, letter case included.
std::optional<RuleColumn> ruleColumnFromRawValue(std::string_view text) noexcept;

struct RuleColumns {
    // The nine specifications, built once and shared by every rules page.
    static const std::vector<ListColumnSpec>& allSpecs();
    // Without Child Rules unless child rules are shown; the stored choice is left alone.
    static std::vector<ListColumnSpec> specs(bool withChildRules);
    // The list name under which the table keeps its layout.
    static constexpr const char* listName = "rules";
};

// Whether the rule's stored Target Hosts or Target Ports would fail to compile (absent lists pass).
bool hasInvalidStoredFilters(const AppRule& rule);

} // namespace muvelo
