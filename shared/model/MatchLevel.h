#pragma once

// How a flow matched its rule.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace muvelo {

enum class MatchLevel {
    exactPath,
    childRule,
    parentInherit,
    topLevelBundleID,
    hostInherit,
    bundlePrefix,
    defaultRule,
    filterMissFallback,
    discoveryFallback,
};

std::string_view rawValue(MatchLevel value);
std::optional<MatchLevel> matchLevelFromRawValue(std::string_view text);
const std::vector<MatchLevel>& matchLevelAllCases();

// The label the app shows for the level.
std::string_view displayName(MatchLevel value);

void to_json(nlohmann::json& json, const MatchLevel& value);
void from_json(const nlohmann::json& json, MatchLevel& value);

} // namespace muvelo
