#pragma once

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo::platform::store {

// How a property is stored. Enumerations are strings holding their raw value.
enum class PropertyType { uuid, string, boolean, integer, date, data };

// A property's value; monostate is "absent".
using Value = std::variant<std::monostate, UUID, std::string, bool, std::int64_t, Date, Bytes>;

// Whether `value` may be held by a property of `type` (absent always may; a save checks optionality).
bool holds(PropertyType type, const Value& value);

struct Property {
    std::string name;
    PropertyType type = PropertyType::string;
    bool optional = false;
    // A Bool that starts false, on new objects and on rows that existed before the property was added.
    bool defaultsToFalse = false;
    // Sorted by often enough over many rows to keep an index on it (made when a store opens without
    // one; not part of the schema's version).
    bool indexed = false;
    // A string or data property that the file holds only in a protected form, where the container has a
    // sealer (ModelConfiguration). Not part of the schema's version: a file written before holds the
    // clear value, which reads as it is until the container seals it. Never in a predicate or a sort.
    bool sealed = false;
};

// One model. Its first property is always `id` (UUID), unique in the store.
struct Entity {
    std::string name;
    std::vector<Property> properties;

    // The index of the property, or none.
    std::optional<std::size_t> indexOf(std::string_view property) const;
};

struct SchemaVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    // "11.0.0"
    std::string text() const;
    // "major.minor.patch" with decimal numbers; anything else gives none.
    static std::optional<SchemaVersion> parse(const std::string& text);
    friend auto operator<=>(const SchemaVersion&, const SchemaVersion&) = default;
};

struct VersionedSchema {
    SchemaVersion version;
    std::vector<Entity> entities;

    const Entity* entity(std::string_view name) const;
};

// Schemas in ascending version order. Steps between them are lightweight: a later schema keeps every
// entity and property of the one before (same type, same optionality) and only adds optional
// properties, Bools that default to false, or whole entities.
struct MigrationPlan {
    std::vector<VersionedSchema> schemas;

    // The plan whose schemas are this plan's up to and including `target`, in order.
    MigrationPlan upTo(SchemaVersion target) const;
};

// Throws StoreError (invalidSchema) naming the first rule that the plan breaks.
void validate(const MigrationPlan& plan);

} // namespace muvelo::platform::store
