/*
 * Names filter states and parses those names back, words a refused configuration, and picks the
 * rules the kill switch holds apps by. Parsing and printing share one name table, and the app
 * count is taken from the same selection as the rule list, so neither pair can drift apart.
 */
#include "app/killswitch/KillSwitchFilterSystem.h"

#include <algorithm>

namespace muvelo {

const KillSwitchFilterRecord KillSwitchFilterRecord::notInstalled{KillSwitchFilterState::notInstalled, std::nullopt};

std::string_view rawValue(KillSwitchFilterState state) {
    switch (state) {
    case KillSwitchFilterState::notInstalled: return "notInstalled";
    case KillSwitchFilterState::enabled: return "enabled";
    case KillSwitchFilterState::disabled: return "disabled";
    }
    // Reached only by a value outside the three enumerators.
    return "notInstalled";
}

// The match is exact, case included: "enabled" is found, "Enabled" gives none.
std::optional<KillSwitchFilterState> killSwitchFilterStateFromRawValue(std::string_view raw) {
    for (auto state : {KillSwitchFilterState::notInstalled, KillSwitchFilterState::enabled, KillSwitchFilterState::disabled})
        if (rawValue(state) == raw) return state;
    return std::nullopt;
}

std::string stateName(const std::optional<KillSwitchFilterState>& state) {
    return state ? std::string(rawValue(*state)) : std::string("unread");
}

// The base class is initialised first, so the reason is read before the refusal is moved into its
// member.
KillSwitchFilterSystemError::KillSwitchFilterSystemError(Case which, KillSwitchRefusal refusal)
    : std::runtime_error(refusal.reason ? "The content filter configuration was refused: " + *refusal.reason
                                        : std::string("The system did not allow the content filter configuration")),
      which_(which), refusal_(std::move(refusal)) {}

std::string killSwitchRefusalDetails(const KillSwitchRefusal& refusal) {
    if (refusal.underLocalProxy) {
        return "MuveloCore did not allow the content filter: " + refusal.reason.value_or("it runs the local proxy") + ". " +
               killSwitchTransparentCaptureStep;
    }
    if (refusal.reason) return "The system did not allow the content filter: " + *refusal.reason;
    return "The system did not allow the content filter: its prompt was answered with Don't Allow, or a profile forbids it";
}

std::vector<AppRuleDTO> killSwitchRules(const std::vector<AppRuleDTO>& rules) {
    // The parent chain is judged on the full list; erasing first could take away a parent that its
    // children are judged by.
    std::vector<AppRuleDTO> held = filterRulesByParentChain(rules);
    std::erase_if(held, [](const AppRuleDTO& rule) { return !rule.killSwitch || rule.target.isDirect(); });
    return held;
}

int topLevelKillSwitchRuleCount(const std::vector<AppRuleDTO>& rules) {
    const auto held = killSwitchRules(rules);
    // One held rule with two held child rules counts as 1.
    return static_cast<int>(std::count_if(held.begin(), held.end(), [](const AppRuleDTO& rule) { return !rule.parentRuleID; }));
}

} // namespace muvelo
