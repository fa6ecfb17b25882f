#pragma once

// Where discovery mode sends the traffic of apps that have no rule.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace muvelo {

// The case order differs from ProxyMode's; conversions go by case name.
enum class DiscoveryFallbackKind { proxy, block, direct };

std::string_view rawValue(DiscoveryFallbackKind value);
std::optional<DiscoveryFallbackKind> discoveryFallbackKindFromRawValue(std::string_view text);
const std::vector<DiscoveryFallbackKind>& discoveryFallbackKindAllCases();

void to_json(nlohmann::json& json, const DiscoveryFallbackKind& value);
void from_json(const nlohmann::json& json, DiscoveryFallbackKind& value);

} // namespace muvelo
