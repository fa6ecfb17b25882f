/*
 * One table ties each column to its text name in both directions, and a second list holds the
 * columns' specifications. The two meet in specs(), which finds the Child Rules column by
 * comparing a specification's id with the table's name. The check of a rule's stored filters
 * stands apart and only hands them to the shared validator.
 */
#include "app/rules/RuleColumn.h"

#include "shared/filters/StoredRuleFilterValidation.h"

#include <array>

namespace muvelo {

namespace {

// A new column needs a row here and one in allSpecs(). The size is written out, and a missing row
// would be filled with a default pair, `enabled` with an empty name, so an empty text would then
// be read as `enabled`.
constexpr std::array<std::pair<RuleColumn, std::string_view>, 9> ruleColumnNames{{
    {RuleColumn::enabled, "enabled"},
    {RuleColumn::application, "application"},
    {RuleColumn::type, "type"},
    {RuleColumn::action, "action"},
    {RuleColumn::proxy, "proxy"},
    {RuleColumn::killSwitch, "killSwitch"},
    {RuleColumn::lastMatch, "lastMatch"},
    {RuleColumn::childRules, "childRules"},
    {RuleColumn::actions, "actions"},
}};

} // namespace

// The view points at a string literal and so stays valid for the whole run; a value without a row
// gives an empty view.
std::string_view rawValue(RuleColumn column) noexcept {
    for (const auto& [value, text] : ruleColumnNames) {
        if (value == column) return text;
    }
    return {};
}

std::optional<RuleColumn> ruleColumnFromRawValue(std::string_view text) noexcept {
    for (const auto& [value, raw] : ruleColumnNames) {
        if (raw == text) return value;
    }
    return std::nullopt;
}

const std::vector<ListColumnSpec>& RuleColumns::allSpecs() {
    using A = ListColumnAlignment;
    // Built on the first call, which C++ makes safe across threads, and kept until exit, so
    // callers may hold the reference.
    static const std::vector<ListColumnSpec> specs{
        ListColumnSpec::of(RuleColumn::enabled, "Enabled", 50, 50, 50, true, 1, A::leading),
        ListColumnSpec::of(RuleColumn::application, "Application", 186, 120, 420, true, 1, A::leading),
        ListColumnSpec::of(RuleColumn::type, "Type", 64, 44, 420, false, 1, A::center),
        ListColumnSpec::of(RuleColumn::action, "Action", 60, 44, 420, false, 1, A::center),
        ListColumnSpec::of(RuleColumn::proxy, "Proxy", 160, 80, 420, false, 1, A::center),
        ListColumnSpec::of(RuleColumn::killSwitch, "Kill Switch", 76, 76, 76, false, 2, A::center),
        ListColumnSpec::of(RuleColumn::lastMatch, "Last Match", 120, 70, 420, false, 1, A::center),
        ListColumnSpec::of(RuleColumn::childRules, "Child Rules", 70, 70, 70, false, 1, A::center),
        ListColumnSpec::of(RuleColumn::actions, "Actions", 110, 110, 110, true, 1, A::center),
    };
    return specs;
}

// Returns copies in the order of allSpecs(): nine with child rules, eight without.
std::vector<ListColumnSpec> RuleColumns::specs(bool withChildRules) {
    std::vector<ListColumnSpec> shown;
    for (const ListColumnSpec& spec : allSpecs()) {
        if (!withChildRules && spec.id == rawValue(RuleColumn::childRules)) continue;
        shown.push_back(spec);
    }
    return shown;
}

// The two locals own the texts that the views below point into, so they must outlive the validate
// call. An absent filter is passed on as absent, not as an empty text.
bool hasInvalidStoredFilters(const AppRule& rule) {
    const std::optional<std::string> hosts = rule.targetHosts();
    const std::optional<std::string> ports = rule.targetPorts();
    const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
        if (!text) return std::nullopt;
        return std::string_view(*text);
    };
    return !StoredRuleFilterValidation::validate(view(hosts), view(ports)).isValid();
}

} // namespace muvelo
