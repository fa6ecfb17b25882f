#pragma once

// Typed reads of a stored record's values and a path's last component, for the code that works on the
// stores' records directly.

#include "platform/foundation/UUID.h"
#include "platform/store/ModelObject.h"

#include <cstdint>
#include <optional>
#include <string>

namespace muvelo::stored {

// The text of a String property; none when absent.
inline const std::string* storedText(const platform::store::ModelObject& object, const char* property) {
    return std::get_if<std::string>(&object.value(property));
}
inline std::string storedTextOrEmpty(const platform::store::ModelObject& object, const char* property) {
    const std::string* text = storedText(object, property);
    return text ? *text : std::string();
}
inline std::optional<UUID> storedUUID(const platform::store::ModelObject& object, const char* property) {
    const auto* id = std::get_if<UUID>(&object.value(property));
    return id ? std::optional<UUID>(*id) : std::nullopt;
}
inline std::optional<std::int64_t> storedInteger(const platform::store::ModelObject& object, const char* property) {
    const auto* number = std::get_if<std::int64_t>(&object.value(property));
    return number ? std::optional<std::int64_t>(*number) : std::nullopt;
}
inline bool storedFlag(const platform::store::ModelObject& object, const char* property) {
    const bool* flag = std::get_if<bool>(&object.value(property));
    return flag && *flag;
}

inline std::string lastPathComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace muvelo::stored
