#pragma once

// For .cpp files only: pulls in nlohmann::json.
//
// A JSON value carried into the value shape of YAML lists, so that one reader of list entries serves
// both: objects become mappings with their keys in ascending order, arrays sequences, strings,
// Booleans and numbers scalars of their text, null and anything else null.

#include "app/subscriptions/SubscriptionYAML.h"

#include <nlohmann/json.hpp>

namespace muvelo::SubscriptionFormat {

// Nesting is bounded by the parser that made `json` (parseBoundedJSON).
SubscriptionYAMLValue yamlValue(const nlohmann::json& json);

} // namespace muvelo::SubscriptionFormat
