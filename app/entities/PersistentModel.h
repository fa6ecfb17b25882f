#pragma once

// What every persistent model of the configuration store shares: one stored record of its context,
// typed reads and writes of its properties (absent stays absent; defaults are applied by the readers of
// the typed records, never written back), identity by the stored object, and observation through the
// record's per-property change calls. A model is used only with the context that holds it, on the main
// actor.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/store/ModelObject.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class PersistentModel {
public:
    explicit PersistentModel(std::shared_ptr<platform::store::ModelObject> object) : object_(std::move(object)) {}

    const std::shared_ptr<platform::store::ModelObject>& object() const noexcept { return object_; }
    UUID id() const { return object_->id(); }
    // Deleted in its context, or no longer held by one.
    bool isDeleted() const { return object_->isDeleted(); }

    // Calls `changed` after each change of `property` while the returned observation lives.
    [[nodiscard]] platform::store::ModelObject::Observation observe(const std::string& property,
                                                                    std::function<void()> changed) const;

    friend bool operator==(const PersistentModel& a, const PersistentModel& b) { return a.object_ == b.object_; }

protected:
    std::string text(const char* property) const;
    std::optional<std::string> optionalText(const char* property) const;
    bool flag(const char* property) const;
    std::optional<bool> optionalFlag(const char* property) const;
    std::int64_t integer(const char* property) const;
    std::optional<std::int64_t> optionalInteger(const char* property) const;
    Date date(const char* property) const;
    std::optional<UUID> optionalUUID(const char* property) const;
    std::optional<Bytes> optionalBytes(const char* property) const;

    void set(const char* property, platform::store::Value value) const;
    template <class T>
    void setOptional(const char* property, const std::optional<T>& value) const {
        set(property, value ? platform::store::Value(*value) : platform::store::Value());
    }
    // Flags stored as true or absent, never false.
    void setTrueOrAbsent(const char* property, bool value) const {
        set(property, value ? platform::store::Value(true) : platform::store::Value());
    }

private:
    std::shared_ptr<platform::store::ModelObject> object_;
};

} // namespace muvelo
