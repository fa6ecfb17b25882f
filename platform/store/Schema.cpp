#include "platform/store/Schema.h"

#include "platform/store/StoreError.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace muvelo::platform::store {

bool holds(PropertyType type, const Value& value) {
    switch (type) {
    case PropertyType::uuid: return std::holds_alternative<std::monostate>(value) || std::holds_alternative<UUID>(value);
    case PropertyType::string: return std::holds_alternative<std::monostate>(value) || std::holds_alternative<std::string>(value);
    case PropertyType::boolean: return std::holds_alternative<std::monostate>(value) || std::holds_alternative<bool>(value);
    case PropertyType::integer: return std::holds_alternative<std::monostate>(value) || std::holds_alternative<std::int64_t>(value);
    case PropertyType::date: return std::holds_alternative<std::monostate>(value) || std::holds_alternative<Date>(value);
    case PropertyType::data: return std::holds_alternative<std::monostate>(value) || std::holds_alternative<Bytes>(value);
    }
    return false;
}

std::optional<std::size_t> Entity::indexOf(std::string_view property) const {
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (properties[i].name == property) return i;
    }
    return std::nullopt;
}

std::string SchemaVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<SchemaVersion> SchemaVersion::parse(const std::string& text) {
    SchemaVersion version;
    std::int64_t* parts[] = {&version.major, &version.minor, &version.patch};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at == end || *at != '.') return std::nullopt;
            ++at;
        }
        if (at == end || *at < '0' || *at > '9') return std::nullopt;
        auto [next, error] = std::from_chars(at, end, *parts[i]);
        if (error != std::errc()) return std::nullopt;
        at = next;
    }
    if (at != end) return std::nullopt;
    return version;
}

const Entity* VersionedSchema::entity(std::string_view name) const {
    for (const auto& e : entities) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

MigrationPlan MigrationPlan::upTo(SchemaVersion target) const {
    MigrationPlan plan;
    for (const auto& schema : schemas) {
        if (schema.version <= target) plan.schemas.push_back(schema);
    }
    return plan;
}

namespace {

bool isIdentifier(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

[[noreturn]] void invalid(const std::string& why) {
    throw StoreError(StoreError::Kind::invalidSchema, "The store's schema is not valid: " + why);
}

bool sameProperty(const Property& a, const Property& b) {
    return a.type == b.type && a.optional == b.optional && a.defaultsToFalse == b.defaultsToFalse && a.name == b.name;
}

bool sameEntity(const Entity& a, const Entity& b) {
    if (a.name != b.name || a.properties.size() != b.properties.size()) return false;
    for (std::size_t i = 0; i < a.properties.size(); ++i) {
        if (!sameProperty(a.properties[i], b.properties[i])) return false;
    }
    return true;
}

const Entity* entityNamed(const VersionedSchema& schema, const std::string& name) {
    for (const auto& entity : schema.entities) {
        if (entity.name == name) return &entity;
    }
    return nullptr;
}

void validateEntity(const Entity& entity) {
    if (!isIdentifier(entity.name) || entity.name.rfind("muvelo_", 0) == 0) invalid("entity name \"" + entity.name + "\"");
    if (entity.properties.empty() || entity.properties[0].name != "id" || entity.properties[0].type != PropertyType::uuid ||
        entity.properties[0].optional) {
        invalid(entity.name + " does not start with a UUID id");
    }
    std::vector<std::string_view> names;
    names.reserve(entity.properties.size());
    for (const auto& property : entity.properties) {
        if (!isIdentifier(property.name)) invalid("property name \"" + property.name + "\" of " + entity.name);
        if (property.defaultsToFalse && property.type != PropertyType::boolean) {
            invalid(entity.name + "." + property.name + " has a false default but is no Bool");
        }
        if (property.sealed && property.type != PropertyType::string && property.type != PropertyType::data) {
            invalid(entity.name + "." + property.name + " is sealed but is neither a string nor data");
        }
        names.push_back(property.name);
    }
    std::sort(names.begin(), names.end());
    auto twice = std::adjacent_find(names.begin(), names.end());
    if (twice != names.end()) invalid(entity.name + "." + std::string(*twice) + " twice");
}

// The step from `old` to `now`, an entity of the next version with the same name.
void validateStep(const Entity& old, const Entity& now, const std::string& version) {
    // Steps keep the order of what they keep: one walk over both finds every kept property then.
    std::vector<bool> added(now.properties.size(), true);
    std::size_t at = 0;
    bool inOrder = true;
    for (const auto& property : old.properties) {
        while (at < now.properties.size() && now.properties[at].name != property.name) ++at;
        if (at == now.properties.size()) {
            inOrder = false;
            break;
        }
        const Property& same = now.properties[at];
        if (same.type != property.type || same.optional != property.optional) {
            invalid(version + " changes " + old.name + "." + property.name);
        }
        added[at++] = false;
    }
    if (inOrder) {
        for (std::size_t i = 0; i < now.properties.size(); ++i) {
            const Property& property = now.properties[i];
            if (added[i] && !property.optional && !property.defaultsToFalse) {
                invalid(version + " adds " + old.name + "." + property.name + ", neither optional nor defaulted");
            }
        }
        return;
    }
    std::unordered_map<std::string_view, const Property*> kept;
    kept.reserve(now.properties.size());
    for (const auto& property : now.properties) kept.emplace(property.name, &property);
    std::unordered_set<std::string_view> before;
    before.reserve(old.properties.size());
    for (const auto& property : old.properties) {
        before.insert(property.name);
        auto same = kept.find(property.name);
        if (same == kept.end()) invalid(version + " drops " + old.name + "." + property.name);
        if (same->second->type != property.type || same->second->optional != property.optional) {
            invalid(version + " changes " + old.name + "." + property.name);
        }
    }
    for (const auto& property : now.properties) {
        if (!before.count(property.name) && !property.optional && !property.defaultsToFalse) {
            invalid(version + " adds " + old.name + "." + property.name + ", neither optional nor defaulted");
        }
    }
}

} // namespace

void validate(const MigrationPlan& plan) {
    if (plan.schemas.empty()) invalid("the plan has no schema");
    for (std::size_t i = 0; i < plan.schemas.size(); ++i) {
        const VersionedSchema& schema = plan.schemas[i];
        const VersionedSchema* earlier = i > 0 ? &plan.schemas[i - 1] : nullptr;
        if (earlier && !(earlier->version < schema.version)) invalid("versions out of order at " + schema.version.text());
        std::unordered_set<std::string_view> entityNames;
        for (const auto& entity : schema.entities) {
            if (!entityNames.insert(entity.name).second) invalid("entity " + entity.name + " twice");
            const Entity* old = earlier ? entityNamed(*earlier, entity.name) : nullptr;
            // An entity a step leaves as it was was checked with the version before.
            if (old && sameEntity(*old, entity)) continue;
            validateEntity(entity);
            if (old) validateStep(*old, entity, schema.version.text());
        }
        if (earlier) {
            for (const auto& old : earlier->entities) {
                if (!entityNamed(schema, old.name)) invalid(schema.version.text() + " drops " + old.name);
            }
        }
    }
}

} // namespace muvelo::platform::store
