#pragma once

#include <mutex>
#include <utility>

namespace muvelo::platform::runtime {

// A value together with the mutex that guards it: the value is reached only with the mutex held,
// through with() or a locked view, so no path can touch it unguarded and no reader has to know
// which lock belongs to which field.
//
//   Guarded<Counts> counts;
//   counts.with([](Counts& c) { ++c.reads; });
//   auto total = counts.with([](const Counts& c) { return c.reads + c.writes; });
//   { auto view = counts.lock(); view->reads = 0; view->writes = 0; }   // several steps, one hold
//
// Keep the holds short and never call out of them into code that may take another lock.
template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `f` with the value, the mutex held, and returns what it returns.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard hold(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard hold(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }

    // The value with the mutex held for as long as the view lives.
    template <class V>
    class Locked {
    public:
        V* operator->() const noexcept { return value_; }
        V& operator*() const noexcept { return *value_; }

    private:
        friend class Guarded;
        Locked(std::mutex& mutex, V& value) : hold_(mutex), value_(&value) {}
        std::unique_lock<std::mutex> hold_;
        V* value_;
    };
    Locked<T> lock() { return Locked<T>(mutex_, value_); }
    Locked<const T> lock() const { return Locked<const T>(mutex_, value_); }

private:
    mutable std::mutex mutex_;
    T value_;
};

}  // namespace muvelo::platform::runtime
