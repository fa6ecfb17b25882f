#include "platform/provider/PlistJSON.h"

#include "platform/provider/Secure.h"

#include <vector>

namespace muvelo::platform::provider::wire {

namespace {
// Deeper nesting than any configuration needs; stops a hostile peer from exhausting the stack.
constexpr int maximumDepth = 32;
} // namespace

nlohmann::json plistToJSON(const PlistValue& value) {
    if (auto v = value.asBool()) return {{"bool", *v}};
    if (auto v = value.asInteger()) return {{"int", *v}};
    if (auto v = value.asDouble()) return {{"double", *v}};
    if (auto v = value.asString()) return {{"string", *v}};
    if (auto v = value.asData()) return {{"data", base64Encoded(*v)}};
    if (auto v = value.asArray()) {
        nlohmann::json items = nlohmann::json::array();
        for (const auto& item : *v) items.push_back(plistToJSON(item));
        return {{"array", std::move(items)}};
    }
    if (auto v = value.asDictionary()) return {{"map", dictionaryToJSON(*v)}};
    return {{"null", nullptr}};
}

PlistValue plistFromJSON(const nlohmann::json& json, int depth) {
    if (!json.is_object() || json.size() != 1 || depth > maximumDepth) {
        return {};
    }
    const auto it = json.begin();
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (key == "bool" && v.is_boolean()) return PlistValue(v.get<bool>());
    if (key == "int" && v.is_number_integer()) return PlistValue(v.get<std::int64_t>());
    if (key == "double" && v.is_number()) return PlistValue(v.get<double>());
    if (key == "string" && v.is_string()) return PlistValue(v.get<std::string>());
    if (key == "data" && v.is_string()) {
        if (auto bytes = base64Decoded(v.get_ref<const std::string&>())) return PlistValue(std::move(*bytes));
        return {};
    }
    if (key == "array" && v.is_array()) {
        PlistValue::Array items;
        for (const auto& item : v) items.push_back(plistFromJSON(item, depth + 1));
        return PlistValue(std::move(items));
    }
    if (key == "map" && v.is_object()) return PlistValue(dictionaryFromJSON(v, depth + 1));
    return {};
}

nlohmann::json dictionaryToJSON(const PlistDictionary& dictionary) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : dictionary) object[key] = plistToJSON(value);
    return object;
}

PlistDictionary dictionaryFromJSON(const nlohmann::json& json, int depth) {
    PlistDictionary dictionary;
    if (!json.is_object() || depth > maximumDepth) {
        return dictionary;
    }
    for (const auto& [key, value] : json.items()) dictionary.emplace(key, plistFromJSON(value, depth + 1));
    return dictionary;
}

void wipeJSON(nlohmann::json& json) noexcept {
    // A stack of its own: the value may come from a peer, and its depth is not this code's to trust.
    std::vector<nlohmann::json*> pending{&json};
    while (!pending.empty()) {
        nlohmann::json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            secureZero(value->get_ref<std::string&>());
        } else if (value->is_array() || value->is_object()) {
            for (auto& item : *value) pending.push_back(&item);
        }
    }
}

} // namespace muvelo::platform::provider::wire
