/*
 * Keeps a simulated elapsed time and a map of armed wake-ups ordered by when they fall due. All
 * three clock readings come from two counters, elapsed and asleep, so they cannot drift apart.
 * schedule() turns a deadline into a key in elapsed time, moveOn() raises the counters and takes
 * due entries off the front, and release() removes a wake-up that is still armed. One mutex guards
 * this state, and wake-ups are fired only after it is let go.
 */
#include "platform/runtime/testing/ManualClock.h"

#include <cmath>
#include <vector>

namespace muvelo::platform::runtime::testing {

using std::chrono::nanoseconds;

namespace {

// Where the clocks start: arbitrary readings that no code should rely on, apart from being far
// from zero.
constexpr nanoseconds uptimeStart = std::chrono::hours(1);
constexpr nanoseconds continuousStart = std::chrono::hours(2);
constexpr double wallStart = 757'382'400.0; // 2025-01-01 00:00:00 UTC

} // namespace

class ManualClock::Wake final : public ScheduledWake {
public:
    Wake(ClockKind kind, asio::any_io_executor executor, std::function<void()> action, std::weak_ptr<State> state)
        : ScheduledWake(std::move(executor), std::move(action)), kind(kind), state_(std::move(state)) {}

    const ClockKind kind;
    std::optional<Key> key; // guarded by the clock's mutex

private:
    // Works on the shared state, not the clock: once the clock is gone the weak pointer no longer
    // locks and there is nothing to remove. An empty key means the wake-up was never armed or
    // moveOn() has already taken it.
    void release() noexcept override {
        const auto state = state_.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        if (key) {
            state->wakes.erase(*key);
            key.reset();
        }
    }

    std::weak_ptr<State> state_;
};

ManualClock::ManualClock() = default;

ManualClock::~ManualClock() {
    // Declared outside the locked block so that the wake-ups, and whatever their actions hold, are
    // destroyed after the mutex is released.
    std::map<Key, std::shared_ptr<Wake>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        dropped.swap(state_->wakes);
    }
}

UptimeInstant ManualClock::uptimeNow() const {
    std::lock_guard lock(state_->mutex);
    // After advance(10 s) and suspend(5 s), elapsed is 15 s and asleep 5 s: uptime reads 1 h 10 s,
    // the continuous clock 2 h 15 s.
    return UptimeInstant(std::chrono::duration_cast<UptimeClock::duration>(uptimeStart + state_->elapsed - state_->asleep));
}

ContinuousInstant ManualClock::continuousNow() const {
    std::lock_guard lock(state_->mutex);
    return ContinuousInstant(continuousStart + state_->elapsed);
}

Date ManualClock::wallNow() const {
    std::lock_guard lock(state_->mutex);
    return Date{wallStart + std::chrono::duration<double>(state_->elapsed).count()};
}

std::shared_ptr<ScheduledWake> ManualClock::schedule(ClockKind kind, std::optional<nanoseconds> deadline,
                                                     asio::any_io_executor executor, std::function<void()> action) {
    auto wake = std::make_shared<Wake>(kind, std::move(executor), std::move(action), state_);
    // Without a deadline the wake-up never enters the map, so moving the clock does not fire it.
    if (!deadline) {
        return wake;
    }
    {
        std::lock_guard lock(state_->mutex);
        // Keyed on the continuous clock's elapsed time, which an uptime deadline reaches later by the time asleep.
        const nanoseconds dueAt = kind == ClockKind::uptime ? *deadline - uptimeStart + state_->asleep : *deadline - continuousStart;
        if (dueAt > state_->elapsed) {
            // The sequence number keeps keys unique, so two wake-ups due at the same time both
            // stay in the map and fire in arming order.
            wake->key = Key{dueAt, state_->nextSequence++};
            state_->wakes.emplace(*wake->key, wake);
            return wake;
        }
    }
    // Already due, so it is fired at once, outside the lock and without ever having a key.
    wake->fire();
    return wake;
}

void ManualClock::advance(Seconds duration) { moveOn(duration, false); }

void ManualClock::suspend(Seconds duration) { moveOn(duration, true); }

void ManualClock::moveOn(Seconds duration, bool asleep) {
    std::vector<std::shared_ptr<Wake>> due;
    {
        std::lock_guard lock(state_->mutex);
        const nanoseconds step(static_cast<std::int64_t>(std::ceil(duration.count() * 1e9)));
        if (asleep) {
            // Uptime wake-ups are taken out first and put back after the walk; a later key
            // inserted during it could be met again and moved twice.
            std::vector<std::shared_ptr<Wake>> later;
            for (auto armed = state_->wakes.begin(); armed != state_->wakes.end();) {
                if (armed->second->kind == ClockKind::uptime) {
                    later.push_back(std::move(armed->second));
                    armed = state_->wakes.erase(armed);
                } else {
                    ++armed;
                }
            }
            for (auto& wake : later) {
                // Moved by the same step as asleep, so the distance in uptime holds: due at 30 s
                // with 10 s elapsed, a 60 s sleep makes it 90 s against 70 s, still 20 s away. The
                // old sequence number keeps ties in order.
                wake->key = Key{wake->key->first + step, wake->key->second};
                state_->wakes.emplace(*wake->key, wake);
            }
            state_->asleep += step;
        }
        state_->elapsed += step;
        while (!state_->wakes.empty() && state_->wakes.begin()->first.first <= state_->elapsed) {
            due.push_back(std::move(state_->wakes.begin()->second));
            // Cleared under the lock as the entry leaves the map, so a later release() finds no
            // key to erase.
            due.back()->key.reset();
            state_->wakes.erase(state_->wakes.begin());
        }
    }
    for (auto& wake : due) {
        wake->fire();
    }
}

std::optional<nanoseconds> ManualClock::timeUntilNextWake() const {
    std::lock_guard lock(state_->mutex);
    if (state_->wakes.empty()) {
        return std::nullopt;
    }
    return std::max(nanoseconds(0), state_->wakes.begin()->first.first - state_->elapsed);
}

std::size_t ManualClock::pendingWakes() const {
    std::lock_guard lock(state_->mutex);
    return state_->wakes.size();
}

} // namespace muvelo::platform::runtime::testing
