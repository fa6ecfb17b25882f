#include "app/store/detail/SchemaBuilding.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace muvelo::store_detail {

using platform::store::Entity;
using platform::store::Property;

Entity appRuleModel(const char* name, bool spawnedProcessesInherit, bool killSwitch) {
    std::vector<Property> properties{identifier(),
                                     required("bundleID", text),
                                     required("appName", text),
                                     optional("customName", text),
                                     required("isEnabled", boolean),
                                     required("proxyMode", text),
                                     optional("appPath", text),
                                     optional("targetProxyID", uuid),
                                     optional("parentRuleID", uuid),
                                     optional("configurationID", uuid),
                                     required("appType", text),
                                     required("childrenInherit", boolean)};
    if (spawnedProcessesInherit) properties.push_back(falseByDefault("spawnedProcessesInherit"));
    if (killSwitch) properties.push_back(falseByDefault("killSwitch"));
    for (Property property : {required("matchCount", integer), optional("lastMatchTime", date),
                              required("createdAt", date), optional("targetHosts", text), optional("targetPorts", text),
                              optional("sortOrder", integer)}) {
        properties.push_back(std::move(property));
    }
    return {name, std::move(properties)};
}

Entity appConfigurationModel(const char* name) {
    return {name,
            {identifier(), required("name", text), required("icon", text), required("isActive", boolean),
             optional("triggerSSIDs", text), required("defaultMode", text), optional("defaultProxyID", uuid),
             optional("proxySettingsData", data), required("sortOrder", integer), required("createdAt", date),
             required("updatedAt", date)}};
}

void insertProperties(platform::store::VersionedSchema& schema, const std::string& model,
                      const std::vector<Property>& properties, const char* after) {
    auto entity = std::find_if(schema.entities.begin(), schema.entities.end(),
                               [&](const Entity& e) { return e.name == model; });
    if (entity == schema.entities.end()) throw std::logic_error("no model " + model);
    auto at = entity->properties.end();
    if (after) {
        at = std::find_if(entity->properties.begin(), entity->properties.end(),
                          [&](const Property& p) { return p.name == after; });
        if (at == entity->properties.end()) throw std::logic_error("no property " + std::string(after) + " in " + model);
        ++at;
    }
    entity->properties.insert(at, properties.begin(), properties.end());
}

const platform::store::VersionedSchema& versionNumbered(const std::vector<platform::store::VersionedSchema>& history,
                                                        int number, const char* what) {
    if (number < 1 || number > static_cast<int>(history.size())) {
        throw std::out_of_range(std::string("no ") + what + " version " + std::to_string(number));
    }
    return history[static_cast<std::size_t>(number - 1)];
}

} // namespace muvelo::store_detail
