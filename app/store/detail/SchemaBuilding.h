#pragma once

// The pieces the two schema histories (the configuration store's and the legacy store's) are built from.

#include "platform/store/Schema.h"

#include <string>
#include <vector>

namespace muvelo::store_detail {

inline constexpr auto uuid = platform::store::PropertyType::uuid;
inline constexpr auto text = platform::store::PropertyType::string;
inline constexpr auto boolean = platform::store::PropertyType::boolean;
inline constexpr auto integer = platform::store::PropertyType::integer;
inline constexpr auto date = platform::store::PropertyType::date;
inline constexpr auto data = platform::store::PropertyType::data;

inline platform::store::Property identifier() { return {"id", uuid, false, false}; }
inline platform::store::Property required(std::string name, platform::store::PropertyType type) {
    return {std::move(name), type, false, false};
}
inline platform::store::Property optional(std::string name, platform::store::PropertyType type) {
    return {std::move(name), type, true, false};
}
inline platform::store::Property falseByDefault(std::string name) { return {std::move(name), boolean, false, true}; }
// The property whose value holds a secret: the file keeps it only in its protected form.
inline platform::store::Property sealed(platform::store::Property property) {
    property.sealed = true;
    return property;
}
// The property with an index kept on it.
inline platform::store::Property indexed(platform::store::Property property) {
    property.indexed = true;
    return property;
}

// A rule: the same twenty properties in both stores, the two Bools with their defaults only where the
// version has them.
platform::store::Entity appRuleModel(const char* name, bool spawnedProcessesInherit, bool killSwitch);
// A configuration as version 1 of both stores keeps it.
platform::store::Entity appConfigurationModel(const char* name);

// Inserts `properties` into `model` of `schema` after the property `after`, or at the end without one.
void insertProperties(platform::store::VersionedSchema& schema, const std::string& model,
                      const std::vector<platform::store::Property>& properties, const char* after);

// Version `number` of a history (1 first); std::out_of_range naming `what` for any other number.
const platform::store::VersionedSchema& versionNumbered(const std::vector<platform::store::VersionedSchema>& history,
                                                        int number, const char* what);

} // namespace muvelo::store_detail
