/*
 * Runs a handler after a delay, and again at each interval if asked, by keeping one wake armed on
 * a Clock. The factories fill a shared State and arm its first wake; the wake calls onWake(),
 * which runs the handler and then arms the next wake. The State's mutex guards the cancelled flag,
 * the deadline and the wake, so a cancel from another thread and a re-arm take turns.
 */
#include "platform/runtime/Timer.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

namespace muvelo::platform::runtime {

using std::chrono::nanoseconds;

struct Timer::State : std::enable_shared_from_this<Timer::State> {
    asio::any_io_executor executor;
    std::function<void()> handler;
    ClockKind kind;
    Clock* clock;
    Seconds interval;
    bool repeats;

    std::mutex mutex;
    bool cancelled = false;
    // The deadline last armed, not the time the handler ran, so lateness does not add up from tick
    // to tick.
    std::optional<nanoseconds> deadline;
    std::shared_ptr<ScheduledWake> wake;

    void arm(std::optional<nanoseconds> at) {
        std::lock_guard lock(mutex);
        armLocked(at);
    }

    void armLocked(std::optional<nanoseconds> at) {
        if (cancelled) {
            return;
        }
        deadline = at;
        // The wake holds the state weakly so that dropping the Timer ends it.
        wake = clock->schedule(kind, at, executor, [weak = weak_from_this()] {
            // The locked pointer keeps the State and its handler alive until onWake() returns,
            // even if the handler destroys its own Timer.
            if (auto self = weak.lock()) {
                self->onWake();
            }
        });
    }

    void onWake() {
        {
            std::lock_guard lock(mutex);
            if (cancelled) {
                return;
            }
        }
        // Called without the lock, because the handler may call cancel(), which takes this same
        // non-recursive mutex.
        handler();
        if (repeats) {
            // Under the lock, and only while not cancelled: a cancel from another thread during the
            // handler may be followed at once by the end of the clock this reads.
            std::lock_guard lock(mutex);
            armLocked(nextDeadlineLocked());
        }
    }

    // One interval after the previous deadline, skipping ticks that are already past.
    std::optional<nanoseconds> nextDeadlineLocked() {
        if (cancelled) {
            return std::nullopt;
        }
        const std::optional<nanoseconds> previous = deadline;
        const nanoseconds now = clock->now(kind);
        const double seconds = interval.count();
        if (!previous || std::isnan(seconds) || seconds <= 0) {
            return addDelay(now, interval);
        }
        auto next = addDelay(*previous, interval);
        if (next && *next <= now) {
            // Example: previous 10 s, interval 2 s, now 15 s. The first candidate, 12 s, is past,
            // so 5 / 2 + 1 = 3 steps lead to 16 s.
            const nanoseconds step = *next - *previous;
            next = *previous + ((now - *previous) / step + 1) * step;
        }
        return next;
    }
};

Timer::Timer() noexcept = default;
Timer::Timer(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
Timer::Timer(Timer&&) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

Timer::~Timer() {
    cancel();
}

Timer Timer::once(asio::any_io_executor executor, Seconds delay, std::function<void()> handler, ClockKind kind,
                  Clock& clock) {
    // The infinite interval leaves repeats false, so onWake() arms nothing after the first run.
    return repeating(std::move(executor), delay, Seconds(std::numeric_limits<double>::infinity()),
                     std::move(handler), kind, clock);
}

Timer Timer::repeating(asio::any_io_executor executor, Seconds delay, Seconds interval,
                       std::function<void()> handler, ClockKind kind, Clock& clock) {
    auto state = std::make_shared<State>();
    state->executor = std::move(executor);
    state->handler = std::move(handler);
    state->kind = kind;
    state->clock = &clock;
    state->interval = interval;
    state->repeats = !std::isnan(interval.count()) && !std::isinf(interval.count());
    // Arming comes last, since the wake may run on another thread at once and read these fields.
    state->arm(clock.deadlineAfter(kind, delay));
    return Timer(std::move(state));
}

void Timer::cancel() noexcept {
    if (!state_) {
        return;
    }
    std::shared_ptr<ScheduledWake> wake;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        wake = std::move(state_->wake);
    }
    if (wake) {
        // Cancelled after the State's mutex is released; a second cancel() finds no wake left.
        wake->cancel();
    }
}

// True without a state (default-constructed or moved from); a one-shot that has merely fired still
// gives false.
bool Timer::isCancelled() const noexcept {
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

} // namespace muvelo::platform::runtime
