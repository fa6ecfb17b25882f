#pragma once

#include "platform/store/Schema.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo::platform::store {

class ModelContext;

// One record of an entity, owned by one context. Objects fetched twice in the same context are the
// same object (the context's identity map). The app's models wrap one and forward its change signals.
class ModelObject : public std::enable_shared_from_this<ModelObject> {
    // Only a context makes objects; the key lets it make one in the same block as its count.
    struct Making {
        explicit Making() = default;
    };
    enum class State { inserted, persisted, deleted, removed };

public:
    ModelObject(Making, ModelContext* context, const Entity& entity, std::vector<Value> values, State state);
    ModelObject(const ModelObject&) = delete;
    ModelObject& operator=(const ModelObject&) = delete;
    ~ModelObject();

    const Entity& entity() const { return *entity_; }
    UUID id() const;

    // Throws StoreError (unknownProperty) for a name the entity does not have.
    const Value& value(std::string_view property) const;
    // An equal value changes nothing and announces nothing. Otherwise the change is pending in the
    // context and the property's observers are called, before this returns. A value of the wrong
    // type throws StoreError (unknownProperty). The id cannot change.
    void setValue(std::string_view property, Value value);

    // Calls `observer` with the new value after each change of the property (also one that a fetch
    // brings in from the store). The observation lasts while the returned handle lives.
    class Observation {
    public:
        Observation() = default;
        Observation(Observation&&) noexcept = default;
        Observation& operator=(Observation&&) noexcept = default;
        ~Observation() = default;

    private:
        friend class ModelObject;
        explicit Observation(std::shared_ptr<void> token) : token_(std::move(token)) {}
        std::shared_ptr<void> token_;
    };
    [[nodiscard]] Observation observe(const std::string& property, std::function<void(const Value&)> observer);

    // Whether the property's stored value is sealed and did not open (the store's key was not available
    // or is another): it reads as absent, though the file holds a value. False once a value set here
    // is pending or saved.
    bool isUnopened(std::string_view property) const;

    // Deleted in its context (pending or saved).
    bool isDeleted() const { return state_ == State::deleted || state_ == State::removed; }
    // Known to the store (saved at least once, not removed).
    bool isPersisted() const { return state_ == State::persisted || state_ == State::deleted; }

private:
    friend class ModelContext;
    using ObserverFunction = std::function<void(const Value&)>;

    std::size_t indexOf(std::string_view property) const;
    // Inserted or deleted and not saved, or a value changed since the last save.
    bool hasChanges() const;
    // Replaces a value without making it pending (a value read from the store).
    void refresh(std::size_t index, Value value);
    void announce(std::size_t index);
    // Its context while that lives and has not let it go; null for an object that outlived it.
    ModelContext* context() const { return contextAlive_.expired() ? nullptr : context_; }

    ModelContext* context_;
    // Expires with the context: an object the context no longer reaches may outlive it.
    std::weak_ptr<void> contextAlive_;
    const Entity* entity_;
    std::vector<Value> values_;
    // The values as the store holds them, kept only while some are changed here; empty: values_ are saved.
    std::vector<Value> savedValues_;
    std::vector<bool> changed_;
    // The stored values that are sealed and did not open; empty when none is.
    std::vector<bool> unopened_;
    State state_;
    // In its context's list of objects with pending changes.
    bool pending_ = false;
    // The entry for its id in its context's identity map. Only then is the context sure to outlive it
    // or to let it go first; a removed or displaced object may outlive its context.
    bool registered_ = false;
    std::multimap<std::size_t, std::weak_ptr<ObserverFunction>> observers_;
};

} // namespace muvelo::platform::store
