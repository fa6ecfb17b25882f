#pragma once

// What a rule, or the configuration's default, does with an app's traffic.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace muvelo {

enum class ProxyMode { proxy, direct, block };

std::string_view rawValue(ProxyMode value);
// "proxy", "direct" or "block" only; "reject" is a decoding alias, not a raw value.
std::optional<ProxyMode> proxyModeFromRawValue(std::string_view text);
const std::vector<ProxyMode>& proxyModeAllCases();

// Reading is lenient: "reject" and any unknown text read as block; each distinct unknown text is reported
// once per process, so a rule written by a newer build blocks instead of failing the whole configuration.
void to_json(nlohmann::json& json, const ProxyMode& value);
void from_json(const nlohmann::json& json, ProxyMode& value);

} // namespace muvelo
