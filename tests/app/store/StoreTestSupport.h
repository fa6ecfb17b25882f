#pragma once

// What the store's tests share: a value of each type for filling records, and reading a record back.

#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "platform/store/Schema.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/TempDir.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace muvelo::storetest {

using platform::store::Entity;
using platform::store::PropertyType;
using platform::store::Value;

inline UUID uuid(uint8_t last) {
    UUID::Bytes16 bytes{};
    bytes[0] = 0x10;
    bytes[15] = last;
    return UUID(bytes);
}

// A value of the property's type that no default gives.
inline Value sample(const platform::store::Property& property) {
    switch (property.type) {
    case PropertyType::uuid: return uuid(42);
    case PropertyType::string: return "s-" + property.name;
    case PropertyType::boolean: return true;
    case PropertyType::integer: return std::int64_t{7};
    case PropertyType::date: return Date{1000.5};
    case PropertyType::data: return Bytes{1, 2, 3};
    }
    return {};
}

// Inserts one record of `entity` with every property but the id set to its sample.
inline std::shared_ptr<platform::store::ModelObject> insertSample(platform::store::ModelContext& context,
                                                                  const Entity& entity, UUID id) {
    auto object = context.insert(entity.name, id);
    for (std::size_t i = 1; i < entity.properties.size(); ++i) object->setValue(entity.properties[i].name, sample(entity.properties[i]));
    return object;
}

inline bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

inline std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

} // namespace muvelo::storetest
