#include "app/entities/PersistentModel.h"

namespace muvelo {

using platform::store::Value;

platform::store::ModelObject::Observation PersistentModel::observe(const std::string& property,
                                                                   std::function<void()> changed) const {
    return object_->observe(property, [changed = std::move(changed)](const Value&) { changed(); });
}

std::string PersistentModel::text(const char* property) const {
    const auto* value = std::get_if<std::string>(&object_->value(property));
    return value ? *value : std::string();
}

std::optional<std::string> PersistentModel::optionalText(const char* property) const {
    const auto* value = std::get_if<std::string>(&object_->value(property));
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

bool PersistentModel::flag(const char* property) const {
    const auto* value = std::get_if<bool>(&object_->value(property));
    return value && *value;
}

std::optional<bool> PersistentModel::optionalFlag(const char* property) const {
    const auto* value = std::get_if<bool>(&object_->value(property));
    return value ? std::optional<bool>(*value) : std::nullopt;
}

std::int64_t PersistentModel::integer(const char* property) const {
    return optionalInteger(property).value_or(0);
}

std::optional<std::int64_t> PersistentModel::optionalInteger(const char* property) const {
    const auto* value = std::get_if<std::int64_t>(&object_->value(property));
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

Date PersistentModel::date(const char* property) const {
    const auto* value = std::get_if<Date>(&object_->value(property));
    return value ? *value : Date{};
}

std::optional<UUID> PersistentModel::optionalUUID(const char* property) const {
    const auto* value = std::get_if<UUID>(&object_->value(property));
    return value ? std::optional<UUID>(*value) : std::nullopt;
}

std::optional<Bytes> PersistentModel::optionalBytes(const char* property) const {
    const auto* value = std::get_if<Bytes>(&object_->value(property));
    return value ? std::optional<Bytes>(*value) : std::nullopt;
}

void PersistentModel::set(const char* property, Value value) const {
    object_->setValue(property, std::move(value));
}

} // namespace muvelo
