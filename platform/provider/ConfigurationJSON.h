#pragma once

// For .cpp files only.
#include "platform/provider/SavedConfiguration.h"

#include <nlohmann/json.hpp>

namespace muvelo::platform::provider::wire {

nlohmann::json toJSON(const SavedTunnelConfiguration& configuration);
// None when the value is not a tunnel configuration.
std::optional<SavedTunnelConfiguration> tunnelFromJSON(const nlohmann::json& json);
nlohmann::json toJSON(const SavedFilterConfiguration& configuration);
std::optional<SavedFilterConfiguration> filterFromJSON(const nlohmann::json& json);
nlohmann::json toJSON(const SavedConfigurations& configurations);
SavedConfigurations configurationsFromJSON(const nlohmann::json& json);

nlohmann::json toJSON(const ProviderError& error);
std::optional<ProviderError> errorFromJSON(const nlohmann::json& json);

} // namespace muvelo::platform::provider::wire
