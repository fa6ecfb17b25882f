/*
 * Keeps a mutex-guarded list of observers and turns a post into one asio::post per observer whose
 * name matches. The center owns the list through a shared_ptr and observers point back to it
 * weakly, so an Observation may outlive its center. Removal marks the observer before erasing it,
 * and queued deliveries check that mark when they run.
 */
#include "platform/runtime/NotificationCenter.h"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <mutex>
#include <vector>

namespace muvelo::platform::runtime {

struct NotificationCenter::Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Observation::Observer>> observers;
};

struct NotificationCenter::Observation::Observer {
    std::string name;
    asio::any_io_executor executor;
    std::function<void(const Notification&)> block;
    // Atomic because deliveries read it without the registry mutex.
    std::atomic<bool> removed{false};
    // Weak because the registry's list owns the observers; a shared_ptr here would make a cycle.
    std::weak_ptr<Registry> registry;
};

NotificationCenter::NotificationCenter() : registry_(std::make_shared<Registry>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter& center = *new NotificationCenter;
    return center;
}

NotificationCenter::Observation NotificationCenter::addObserver(std::string name, asio::any_io_executor executor,
                                                                std::function<void(const Notification&)> block) {
    auto observer = std::make_shared<Observation::Observer>();
    observer->name = std::move(name);
    observer->executor = std::move(executor);
    observer->block = std::move(block);
    observer->registry = registry_;
    std::lock_guard lock(registry_->mutex);
    registry_->observers.push_back(observer);
    return Observation(std::move(observer));
}

void NotificationCenter::post(Notification notification) {
    std::vector<std::shared_ptr<Observation::Observer>> targets;
    {
        // Matches are copied out so that no executor is called under the mutex; the copies also
        // keep an observer alive if it is removed meanwhile.
        std::lock_guard lock(registry_->mutex);
        for (const auto& observer : registry_->observers) {
            if (observer->name == notification.name) {
                targets.push_back(observer);
            }
        }
    }
    if (targets.empty()) {
        return;
    }
    // With three matches, three handlers share this one immutable notification, freed with the
    // last of them.
    auto shared = std::make_shared<const Notification>(std::move(notification));
    for (auto& observer : targets) {
        asio::post(observer->executor, [observer, shared] {
            if (!observer->removed.load()) {
                observer->block(*shared);
            }
        });
    }
}

bool NotificationCenter::hasObservers(std::string_view name) const {
    std::lock_guard lock(registry_->mutex);
    return std::any_of(registry_->observers.begin(), registry_->observers.end(),
                       [&](const auto& observer) { return observer->name == name; });
}

NotificationCenter::Observation::~Observation() {
    remove();
}

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        // The list holds its own reference, so overwriting the pointer alone would leave the old
        // observer registered.
        remove();
        observer_ = std::move(other.observer_);
    }
    return *this;
}

void NotificationCenter::Observation::remove() noexcept {
    // Emptied first, so a repeated call, or the destructor after remove(), returns early.
    auto observer = std::move(observer_);
    if (!observer) {
        return;
    }
    // Erasing alone would not stop deliveries that post() has already queued.
    observer->removed.store(true);
    if (auto registry = observer->registry.lock()) {
        std::lock_guard lock(registry->mutex);
        auto& all = registry->observers;
        all.erase(std::remove(all.begin(), all.end(), observer), all.end());
    }
}

} // namespace muvelo::platform::runtime
