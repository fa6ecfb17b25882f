/*
 * Keeps an object's current values by property index, with a copy of the saved ones once a stored
 * object is changed, so that pending changes can be told from saved state. A property name is
 * first resolved to its index. setValue() then updates the value and its changed flag, tells the
 * context and calls the observers, while refresh() takes in a newer saved value without telling
 * the context.
 */
#include "platform/store/ModelObject.h"

#include "platform/store/ModelContext.h"
#include "platform/store/StoreError.h"

#include <algorithm>

namespace muvelo::platform::store {

ModelObject::ModelObject(Making, ModelContext* context, const Entity& entity, std::vector<Value> values, State state)
    : context_(context),
      contextAlive_(context ? context->alive_ : nullptr),
      entity_(&entity),
      values_(std::move(values)),
      changed_(values_.size(), false),
      state_(state) {}

// The context may be gone before its objects, so it is asked for again here instead of using the
// stored pointer.
ModelObject::~ModelObject() {
    if (registered_) {
        if (auto* context = this->context()) context->objectGone(*this);
    }
}

UUID ModelObject::id() const {
    const auto* id = std::get_if<UUID>(&values_[0]);
    return id ? *id : UUID();
}

std::size_t ModelObject::indexOf(std::string_view property) const {
    auto index = entity_->indexOf(property);
    if (!index) throw StoreError(StoreError::Kind::unknownProperty, entity_->name + " has no property " + std::string(property));
    return *index;
}

// An insertion counts as a change even when no property was set.
bool ModelObject::hasChanges() const {
    if (state_ == State::inserted || state_ == State::deleted) return true;
    if (state_ == State::removed) return false;
    return std::find(changed_.begin(), changed_.end(), true) != changed_.end();
}

const Value& ModelObject::value(std::string_view property) const { return values_[indexOf(property)]; }

void ModelObject::setValue(std::string_view property, Value value) {
    const std::size_t index = indexOf(property);
    if (!holds(entity_->properties[index].type, value)) {
        throw StoreError(StoreError::Kind::unknownProperty, "A value of the wrong type for " + entity_->name + "." + std::string(property));
    }
    // Comes before the id check, so setting the id it already has passes quietly.
    if (values_[index] == value) return;
    if (index == 0) throw StoreError(StoreError::Kind::unknownProperty, "The id of " + entity_->name + " cannot change");
    if (state_ == State::inserted) {
        // Nothing saved to return to: a rollback forgets an insertion whole.
        values_[index] = std::move(value);
        changed_[index] = true;
    } else {
        // Must copy before the assignment below, or the new value would be taken for the saved
        // one.
        if (savedValues_.empty()) savedValues_ = values_;
        values_[index] = std::move(value);
        // With 3 saved, setting 5 marks the property changed and setting 3 again clears the mark.
        changed_[index] = values_[index] != savedValues_[index];
    }
    if (auto* context = this->context()) context->objectChanged(*this);
    announce(index);
}

bool ModelObject::isUnopened(std::string_view property) const {
    const std::size_t index = indexOf(property);
    return !unopened_.empty() && unopened_[index] && !changed_[index];
}

// A pending change wins: with 3 saved and 5 pending, refreshing to 4 saves 4 but still shows 5,
// and nothing is announced.
void ModelObject::refresh(std::size_t index, Value value) {
    if (!savedValues_.empty()) savedValues_[index] = value;
    if (changed_[index] || values_[index] == value) return;
    values_[index] = std::move(value);
    announce(index);
}

void ModelObject::announce(std::size_t index) {
    if (observers_.empty()) return;
    // Copied first: an observer may add or drop observations while it runs. One dropped meanwhile is
    // not called any more.
    std::vector<std::weak_ptr<ObserverFunction>> observers;
    auto [first, last] = observers_.equal_range(index);
    for (auto it = first; it != last;) {
        if (it->second.expired()) {
            it = observers_.erase(it);
        } else {
            observers.push_back(it->second);
            ++it;
        }
    }
    // A copy, so that every observer of this round gets the same value even if one sets the
    // property again.
    const Value current = values_[index];
    for (const auto& weak : observers) {
        if (auto observer = weak.lock()) (*observer)(current);
    }
}

ModelObject::Observation ModelObject::observe(const std::string& property, std::function<void(const Value&)> observer) {
    const std::size_t index = indexOf(property);
    auto token = std::make_shared<ObserverFunction>(std::move(observer));
    // Stored weakly: the returned Observation owns the function, and dropping it ends the calls.
    observers_.emplace(index, token);
    return Observation(std::move(token));
}

} // namespace muvelo::platform::store
