#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace muvelo::platform::runtime {

// One process-wide slot per type. The wiring object that owns an instance puts it here for its
// lifetime, so the type's shared() hands out the owned instance without the module knowing the
// wiring that sits above it. With the slot empty, shared() falls back to an instance of its own.
template <class T>
class InstalledSlot {
public:
    static T* current() noexcept { return slot().load(std::memory_order_acquire); }

    // The installed instance, else the one `make` returns on first use. The fallback is never freed:
    // a platform thread may still reach it while the process exits.
    template <class Make>
    static T& currentOr(Make make) {
        if (T* installed = current()) return *installed;
        static T* const fallback = make();
        return *fallback;
    }

    // Installs `instance` while it lives and puts back the one it displaced, so a fresh graph can
    // be built inside a process (or a test) that already has one.
    class Installation {
    public:
        explicit Installation(T& instance)
            : instance_(&instance), previous_(slot().exchange(&instance, std::memory_order_acq_rel)) {}
        ~Installation() {
            T* expected = instance_;
            slot().compare_exchange_strong(expected, previous_, std::memory_order_acq_rel);
        }
        Installation(const Installation&) = delete;
        Installation& operator=(const Installation&) = delete;

    private:
        T* instance_;
        T* previous_;
    };

private:
    static std::atomic<T*>& slot() noexcept {
        static std::atomic<T*> installed{nullptr};
        return installed;
    }
};

// An instance and its installation: made, then installed; taken out of the slot, then destroyed.
template <class T>
class InstalledInstance {
public:
    template <class... Args>
    explicit InstalledInstance(Args&&... args) : value_(std::forward<Args>(args)...), installation_(value_) {}

    T& operator*() noexcept { return value_; }
    T* operator->() noexcept { return &value_; }

private:
    T value_;
    typename InstalledSlot<T>::Installation installation_;
};

// The same for an instance that lives in a shared_ptr (one whose work holds it weakly): the owner's
// reference goes last, after the slot was emptied.
template <class T>
class InstalledShared {
public:
    explicit InstalledShared(std::shared_ptr<T> value) : value_(std::move(value)), installation_(*value_) {}

    T& operator*() noexcept { return *value_; }
    T* operator->() noexcept { return value_.get(); }
    // For readers that must keep it past the owner's life (a timer that fires later).
    const std::shared_ptr<T>& owner() const noexcept { return value_; }

private:
    std::shared_ptr<T> value_;
    typename InstalledSlot<T>::Installation installation_;
};

} // namespace muvelo::platform::runtime
