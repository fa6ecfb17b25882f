#pragma once

// The one-shot gate shared by the timeout race and the readiness wait: a waiter, an outcome that
// may arrive before the waiter parks, and an action run once by the call that decides.

#include "platform/runtime/Continuation.h"
#include "platform/runtime/Timer.h"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace muvelo::detail {

// A value of T or an error.
template <class T>
struct SettleOutcome {
    std::exception_ptr error;
    std::optional<T> value;

    static SettleOutcome success(T v) { return {nullptr, std::optional<T>(std::move(v))}; }
    static SettleOutcome failure(std::exception_ptr e) { return {std::move(e), std::nullopt}; }

    void resume(const platform::runtime::Continuation<T>& waiter) {
        error ? waiter.resume(std::move(error)) : waiter.resume(std::move(*value));
    }
};

template <>
struct SettleOutcome<void> {
    std::exception_ptr error;

    static SettleOutcome success() { return {nullptr}; }
    static SettleOutcome failure(std::exception_ptr e) { return {std::move(e)}; }

    void resume(const platform::runtime::Continuation<void>& waiter) {
        error ? waiter.resume(std::move(error)) : waiter.resume();
    }
};

template <class T>
class SettleGate {
public:
    using Outcome = SettleOutcome<T>;

    // Run once, by the deciding call, outside the lock.
    void setOnSettled(std::function<void()> action) {
        std::lock_guard guard(lock_);
        onSettled_ = std::move(action);
    }

    // True when this call decided; a later outcome is dropped. The decider runs the gate's
    // onSettled action, then `beforeResuming`, and only then resumes the waiter.
    bool settle(Outcome outcome, const std::function<void()>& beforeResuming = nullptr) {
        std::optional<platform::runtime::Continuation<T>> waiter;
        std::function<void()> onSettled;
        {
            std::lock_guard guard(lock_);
            if (isSettled_) {
                return false;
            }
            isSettled_ = true;
            waiter = std::exchange(waiter_, std::nullopt);
            onSettled = std::exchange(onSettled_, nullptr);
        }
        if (onSettled) {
            onSettled();
        }
        if (beforeResuming) {
            beforeResuming();
        }
        if (!waiter) {
            // The outcome is published only now: a waiter parking meanwhile must not resume before
            // the actions above have run.
            std::lock_guard guard(lock_);
            waiter = std::exchange(waiter_, std::nullopt);
            if (!waiter) {
                outcome_.emplace(std::move(outcome));
            }
        }
        if (waiter) {
            outcome.resume(*waiter);
        }
        return true;
    }

    // Parks the waiting task, or resumes it at once with an outcome that came first.
    void park(platform::runtime::Continuation<T> waiter) {
        std::optional<Outcome> outcome;
        {
            std::lock_guard guard(lock_);
            if (!outcome_) {
                waiter_.emplace(std::move(waiter));
                return;
            }
            outcome = std::exchange(outcome_, std::nullopt);
        }
        outcome->resume(waiter);
    }

protected:
    // Guards this gate's fields and those of a gate built on it; never held while calling out.
    std::mutex lock_;

private:
    bool isSettled_ = false;
    std::optional<Outcome> outcome_;
    std::optional<platform::runtime::Continuation<T>> waiter_;
    std::function<void()> onSettled_;
};

// A deadline timer that may be cancelled before it is armed: the decision can come while the
// operation is still being started, before the timer exists.
class DeadlineSlot {
public:
    void arm(platform::runtime::Timer timer) {
        {
            std::lock_guard guard(lock_);
            if (!cancelled_) {
                timer_ = std::move(timer);
                return;
            }
        }
        timer.cancel();
    }

    void cancel() {
        platform::runtime::Timer timer;
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
            timer = std::move(timer_);
        }
        timer.cancel();
    }

private:
    std::mutex lock_;
    bool cancelled_ = false;
    platform::runtime::Timer timer_;
};

} // namespace muvelo::detail
