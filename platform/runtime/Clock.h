#pragma once

#include "platform/foundation/Date.h"
#include "platform/runtime/Awaitable.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace muvelo::platform::runtime {

// Durations in the system's unit. Any std::chrono duration converts to it implicitly.
// Where a delay is turned into a deadline: NaN or <= 0 means "now" (still posted, never run inline),
// +infinity or a deadline past the clock's range means "never".
using Seconds = std::chrono::duration<double>;

// Monotonic, stops while the machine sleeps (CLOCK_MONOTONIC): dispatch time, system uptime.
using UptimeClock = std::chrono::steady_clock;
using UptimeInstant = UptimeClock::time_point;

// Monotonic, keeps counting while the machine sleeps (CLOCK_BOOTTIME): task sleeps, sweepers, expiries.
struct ContinuousClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};
using ContinuousInstant = ContinuousClock::time_point;

// The clocks a timer can run on. The wall clock (Date) is read, never scheduled on.
enum class ClockKind { uptime, continuous };

// A scheduled one-shot wake-up made by Clock::schedule. Its action runs on the executor it was given;
// after cancel() it no longer starts (an action already running on another thread may finish).
class ScheduledWake : public std::enable_shared_from_this<ScheduledWake> {
public:
    ScheduledWake(asio::any_io_executor executor, std::function<void()> action);
    virtual ~ScheduledWake();
    ScheduledWake(const ScheduledWake&) = delete;
    ScheduledWake& operator=(const ScheduledWake&) = delete;

    void cancel() noexcept;
    bool isCancelled() const noexcept;

    // For clock implementations: posts the action to the executor (never runs it inline).
    void fire();

    // For clock implementations: the executor's context is ending; the wake is cancelled and lets go
    // of its executor and action there, not later on the timer's own thread.
    void forgetTarget() noexcept;

protected:
    // Lets the clock drop what it holds for this wake; called once, from cancel().
    virtual void release() noexcept {}

private:
    std::atomic<bool> cancelled_{false};
    // Held while posting, so that forgetTarget never frees the executor under a post.
    std::mutex targetMutex_;
    asio::any_io_executor executor_;
    std::function<void()> action_;
};

// The three clocks the system reads, behind one interface so that tests can inject a ManualClock
// (platform/runtime/testing). Components keep a `Clock&` (default Clock::system()) and pass it to
// Timer, SerialQueue and sleepFor.
class Clock {
public:
    virtual ~Clock() = default;

    virtual UptimeInstant uptimeNow() const = 0;
    virtual ContinuousInstant continuousNow() const = 0;
    virtual Date wallNow() const = 0;

    // The building block of Timer, SerialQueue::asyncAfter and sleepFor; use those instead.
    // Runs `action` on `executor` once the `kind` clock reads `deadline` (time since that clock's
    // epoch) or later; an empty deadline never comes. The wake stays armed without the returned
    // handle; keep it only to cancel.
    virtual std::shared_ptr<ScheduledWake> schedule(ClockKind kind, std::optional<std::chrono::nanoseconds> deadline,
                                                    asio::any_io_executor executor, std::function<void()> action) = 0;

    // Time since the `kind` clock's epoch.
    std::chrono::nanoseconds now(ClockKind kind) const;

    // The deadline `delay` from now on the `kind` clock, by the rules given at Seconds.
    std::optional<std::chrono::nanoseconds> deadlineAfter(ClockKind kind, Seconds delay) const;

    // The real clocks: uptime timers on asio steady timers, continuous timers on a CLOCK_BOOTTIME
    // timerfd; both deliver to the executor they are given.
    static Clock& system();
};

// `from` + `delay` by the rules given at Seconds (empty: never).
std::optional<std::chrono::nanoseconds> addDelay(std::chrono::nanoseconds from, Seconds delay) noexcept;

} // namespace muvelo::platform::runtime
