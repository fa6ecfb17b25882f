/*
 * Keeps two separate texts for each match level: the raw one, used in JSON and for lookups, and
 * the label for display. Changing a label leaves the coded data as it is, while changing a raw
 * text alters what is written and what can be read back.
 */
#include "shared/model/MatchLevel.h"

#include "shared/json/Coding.h"

namespace muvelo {

// The raw texts follow neither the enumerator names nor one pattern: topLevelBundleID is "Level
// 3", hostInherit is "Host Inherit".
MUVELO_JSON_ENUM(MatchLevel, {MatchLevel::exactPath, "Level 0"}, {MatchLevel::childRule, "Level 1"},
                 {MatchLevel::parentInherit, "Level 2"}, {MatchLevel::topLevelBundleID, "Level 3"},
                 {MatchLevel::hostInherit, "Host Inherit"}, {MatchLevel::bundlePrefix, "Bundle ID Prefix"},
                 {MatchLevel::defaultRule, "Level 5"}, {MatchLevel::filterMissFallback, "Filter Miss"},
                 {MatchLevel::discoveryFallback, "Discovery Fallback"})

namespace {
const json::EnumTexts<MatchLevel>& matchLevelTexts() { return muveloJSONEnumTexts(static_cast<const MatchLevel*>(nullptr)); }
} // namespace

std::string_view rawValue(MatchLevel value) { return *matchLevelTexts().text(value); }
std::optional<MatchLevel> matchLevelFromRawValue(std::string_view text) { return matchLevelTexts().value(text); }

const std::vector<MatchLevel>& matchLevelAllCases() {
    static const std::vector<MatchLevel> cases = matchLevelTexts().allCases();
    return cases;
}

std::string_view displayName(MatchLevel value) {
    // With no default branch, a compiler can warn when a new level lacks a label.
    switch (value) {
    case MatchLevel::exactPath: return "Exact Path";
    case MatchLevel::childRule: return "Child Rule";
    case MatchLevel::parentInherit: return "Inherited";
    case MatchLevel::topLevelBundleID: return "Bundle ID";
    case MatchLevel::hostInherit: return "Host Inherit";
    case MatchLevel::bundlePrefix: return "Bundle ID Prefix";
    case MatchLevel::defaultRule: return "Default";
    case MatchLevel::filterMissFallback: return "Filter Miss → Default";
    case MatchLevel::discoveryFallback: return "Discovery";
    }
    return "";
}

} // namespace muvelo
