#pragma once

// For .cpp files only: pulls in nlohmann::json.
#include "platform/provider/PlistValue.h"

#include <nlohmann/json.hpp>

namespace muvelo::platform::provider::wire {

// Tagged JSON of a property-list value: {"bool":b}, {"int":n}, {"double":x}, {"string":s},
// {"data":"<base64>"}, {"array":[...]}, {"map":{...}}, {"null":null}. Anything else reads as null.
nlohmann::json plistToJSON(const PlistValue& value);
PlistValue plistFromJSON(const nlohmann::json& json, int depth = 0);

nlohmann::json dictionaryToJSON(const PlistDictionary& dictionary);
// A non-object gives an empty dictionary.
PlistDictionary dictionaryFromJSON(const nlohmann::json& json, int depth = 0);

// Zeros every string held in the JSON value in place.
void wipeJSON(nlohmann::json& json) noexcept;

} // namespace muvelo::platform::provider::wire
