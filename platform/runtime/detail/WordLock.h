#pragma once

#include <atomic>
#include <cstdint>

namespace muvelo::platform::runtime::detail {

// A lock of one word for state that every task holds (its token, its result): such locks are held
// for a few instructions only, and a std::mutex is ten times the size. Waiters sleep in atomic waits.
class WordLock {
public:
    WordLock() noexcept = default;
    WordLock(const WordLock&) = delete;
    WordLock& operator=(const WordLock&) = delete;

    void lock() noexcept {
        while (state_.exchange(locked, std::memory_order_acquire) != unlocked) {
            state_.wait(locked, std::memory_order_relaxed);
        }
    }

    bool try_lock() noexcept { return state_.exchange(locked, std::memory_order_acquire) == unlocked; }

    void unlock() noexcept {
        state_.store(unlocked, std::memory_order_release);
        state_.notify_one();
    }

private:
    static constexpr std::uint32_t unlocked = 0;
    static constexpr std::uint32_t locked = 1;
    std::atomic<std::uint32_t> state_{unlocked};
};

} // namespace muvelo::platform::runtime::detail
