#include "platform/runtime/Clock.h"

#include "platform/runtime/detail/SystemTimers.h"

#include <algorithm>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace muvelo::platform::runtime {

using std::chrono::nanoseconds;

ContinuousClock::time_point ContinuousClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(nanoseconds(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
}

ScheduledWake::ScheduledWake(asio::any_io_executor executor, std::function<void()> action)
    : executor_(std::move(executor)), action_(std::move(action)) {}

ScheduledWake::~ScheduledWake() = default;

void ScheduledWake::cancel() noexcept {
    if (!cancelled_.exchange(true)) {
        release();
    }
}

bool ScheduledWake::isCancelled() const noexcept {
    return cancelled_.load();
}

void ScheduledWake::forgetTarget() noexcept {
    cancel();
    // Moved out and freed after the lock: freeing them may run code that reaches this wake again.
    asio::any_io_executor executor;
    std::function<void()> action;
    {
        std::lock_guard lock(targetMutex_);
        executor = std::exchange(executor_, asio::any_io_executor());
        action = std::exchange(action_, nullptr);
    }
}

void ScheduledWake::fire() {
    std::lock_guard lock(targetMutex_);
    if (cancelled_.load()) {
        return;
    }
    asio::post(executor_, [self = shared_from_this()] {
        if (!self->cancelled_.load()) {
            self->action_();
        }
    });
}

std::optional<nanoseconds> addDelay(nanoseconds from, Seconds delay) noexcept {
    const double seconds = delay.count();
    if (std::isnan(seconds) || seconds <= 0) {
        return from;
    }
    // Beyond about 126 years a deadline counts as never; below that the sum cannot overflow.
    const double count = std::ceil(seconds * 1e9);
    if (!(count < 4e18)) {
        return std::nullopt;
    }
    const auto step = static_cast<std::int64_t>(count);
    if (step > std::numeric_limits<std::int64_t>::max() - from.count()) {
        return std::nullopt;
    }
    return from + nanoseconds(step);
}

nanoseconds Clock::now(ClockKind kind) const {
    return kind == ClockKind::uptime ? nanoseconds(uptimeNow().time_since_epoch())
                                     : continuousNow().time_since_epoch();
}

std::optional<nanoseconds> Clock::deadlineAfter(ClockKind kind, Seconds delay) const {
    return addDelay(now(kind), delay);
}

namespace detail {
namespace {

// The wakes a context's executors are waiting on from a timer of another context. Its shutdown,
// before the context's own queue is freed, makes them forget that context: a wake due afterwards
// would otherwise post to, or release work on, a context that is gone.
class WakeTargets final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit WakeTargets(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(const std::shared_ptr<ScheduledWake>& wake) {
        std::lock_guard lock(mutex_);
        // Swept as the list doubles, so that wakes long gone cost nothing per add. A wake gone keeps
        // its block (made with its count) for as long as it is listed: the list stays short, for a
        // loop whose every flow leaves a spent connect deadline behind.
        if (wakes_.size() >= sweepAt_) {
            std::erase_if(wakes_, [](const std::weak_ptr<ScheduledWake>& held) { return held.expired(); });
            sweepAt_ = std::max<std::size_t>(kSweepAtLeast, wakes_.size() * 2);
        }
        wakes_.push_back(wake);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<ScheduledWake>> wakes;
        {
            std::lock_guard lock(mutex_);
            wakes.swap(wakes_);
        }
        for (const auto& held : wakes) {
            if (const auto wake = held.lock()) {
                wake->forgetTarget();
            }
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<ScheduledWake>> wakes_;
    static constexpr std::size_t kSweepAtLeast = 8;
    std::size_t sweepAt_ = kSweepAtLeast;
};

asio::execution_context::id WakeTargets::id;

} // namespace

void anchorToTarget(const std::shared_ptr<ScheduledWake>& wake, const asio::any_io_executor& target) {
    asio::use_service<WakeTargets>(asio::query(target, asio::execution::context)).add(wake);
}

} // namespace detail

namespace {

class SystemClock final : public Clock {
public:
    UptimeInstant uptimeNow() const override { return UptimeClock::now(); }
    ContinuousInstant continuousNow() const override { return ContinuousClock::now(); }
    Date wallNow() const override { return Date::now(); }

    std::shared_ptr<ScheduledWake> schedule(ClockKind kind, std::optional<nanoseconds> deadline,
                                            asio::any_io_executor executor, std::function<void()> action) override {
        if (!deadline || *deadline <= now(kind)) {
            auto wake = std::make_shared<ScheduledWake>(std::move(executor), std::move(action));
            if (deadline) {
                wake->fire();
            }
            return wake;
        }
        return kind == ClockKind::uptime
                   ? detail::scheduleUptime(*deadline, std::move(executor), std::move(action))
                   : detail::scheduleContinuous(*deadline, std::move(executor), std::move(action));
    }
};

} // namespace

Clock& Clock::system() {
    // Never destroyed: timers may still read it while the process exits.
    static Clock& clock = *new SystemClock;
    return clock;
}

} // namespace muvelo::platform::runtime
