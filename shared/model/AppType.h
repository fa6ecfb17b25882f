/*
 * Declares the kinds of target a rule can name, with conversions to and from text and JSON; the
 * texts differ from the enumerator names, as with helperApp and "Helper".
 */
#pragma once

// The kind of target a rule names.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace muvelo {

enum class AppType { app, helperApp, xpcService, appExtension, cli, script, package, directory, bundlePrefix, unknown };

std::string_view rawValue(AppType value);
std::optional<AppType> appTypeFromRawValue(std::string_view text);
const std::vector<AppType>& appTypeAllCases();

void to_json(nlohmann::json& json, const AppType& value);
void from_json(const nlohmann::json& json, AppType& value);

} // namespace muvelo
