#include "platform/store/Schema.h"

#include "platform/store/StoreError.h"

#include <charconv>
#include <set>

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

std::optional<std::size_t> Entity::indexOf(const std::string& property) const {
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

const Entity* VersionedSchema::entity(const std::string& name) const {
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

void validate(const VersionedSchema& schema) {
    std::set<std::string> entityNames;
    for (const auto& entity : schema.entities) {
        if (!isIdentifier(entity.name) || entity.name.rfind("muvelo_", 0) == 0) invalid("entity name \"" + entity.name + "\"");
        if (!entityNames.insert(entity.name).second) invalid("entity " + entity.name + " twice");
        if (entity.properties.empty() || entity.properties[0].name != "id" ||
            entity.properties[0].type != PropertyType::uuid || entity.properties[0].optional) {
            invalid(entity.name + " does not start with a UUID id");
        }
        std::set<std::string> names;
        for (const auto& property : entity.properties) {
            if (!isIdentifier(property.name)) invalid("property name \"" + property.name + "\" of " + entity.name);
            if (!names.insert(property.name).second) invalid(entity.name + "." + property.name + " twice");
            if (property.defaultsToFalse && property.type != PropertyType::boolean) {
                invalid(entity.name + "." + property.name + " has a false default but is no Bool");
            }
        }
    }
}

} // namespace

void validate(const MigrationPlan& plan) {
    if (plan.schemas.empty()) invalid("the plan has no schema");
    for (std::size_t i = 0; i < plan.schemas.size(); ++i) {
        validate(plan.schemas[i]);
        if (i == 0) continue;
        const auto& before = plan.schemas[i - 1];
        const auto& after = plan.schemas[i];
        if (!(before.version < after.version)) invalid("versions out of order at " + after.version.text());
        for (const auto& old : before.entities) {
            const Entity* now = after.entity(old.name);
            if (!now) invalid(after.version.text() + " drops " + old.name);
            for (const auto& property : old.properties) {
                auto index = now->indexOf(property.name);
                if (!index) invalid(after.version.text() + " drops " + old.name + "." + property.name);
                const auto& kept = now->properties[*index];
                if (kept.type != property.type || kept.optional != property.optional) {
                    invalid(after.version.text() + " changes " + old.name + "." + property.name);
                }
            }
            for (const auto& property : now->properties) {
                if (!old.indexOf(property.name) && !property.optional && !property.defaultsToFalse) {
                    invalid(after.version.text() + " adds " + old.name + "." + property.name + ", neither optional nor defaulted");
                }
            }
        }
    }
}

} // namespace muvelo::platform::store
