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
    Wake(asio::any_io_executor executor, std::function<void()> action, ManualClock& clock)
        : ScheduledWake(std::move(executor), std::move(action)), clock_(clock) {}

    std::optional<Key> key; // guarded by the clock's mutex

private:
    void release() noexcept override {
        std::lock_guard lock(clock_.mutex_);
        if (key) {
            clock_.wakes_.erase(*key);
            key.reset();
        }
    }

    ManualClock& clock_;
};

ManualClock::ManualClock() = default;

UptimeInstant ManualClock::uptimeNow() const {
    std::lock_guard lock(mutex_);
    return UptimeInstant(std::chrono::duration_cast<UptimeClock::duration>(uptimeStart + elapsed_));
}

ContinuousInstant ManualClock::continuousNow() const {
    std::lock_guard lock(mutex_);
    return ContinuousInstant(continuousStart + elapsed_);
}

Date ManualClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return Date{wallStart + std::chrono::duration<double>(elapsed_).count()};
}

std::shared_ptr<ScheduledWake> ManualClock::schedule(ClockKind kind, std::optional<nanoseconds> deadline,
                                                     asio::any_io_executor executor, std::function<void()> action) {
    auto wake = std::make_shared<Wake>(std::move(executor), std::move(action), *this);
    if (!deadline) {
        return wake;
    }
    const nanoseconds start = kind == ClockKind::uptime ? uptimeStart : continuousStart;
    {
        std::lock_guard lock(mutex_);
        const nanoseconds dueAt = *deadline - start;
        if (dueAt > elapsed_) {
            wake->key = Key{dueAt, nextSequence_++};
            wakes_.emplace(*wake->key, wake);
            return wake;
        }
    }
    wake->fire();
    return wake;
}

void ManualClock::advance(Seconds duration) {
    std::vector<std::shared_ptr<Wake>> due;
    {
        std::lock_guard lock(mutex_);
        elapsed_ += nanoseconds(static_cast<std::int64_t>(std::ceil(duration.count() * 1e9)));
        while (!wakes_.empty() && wakes_.begin()->first.first <= elapsed_) {
            due.push_back(std::move(wakes_.begin()->second));
            due.back()->key.reset();
            wakes_.erase(wakes_.begin());
        }
    }
    for (auto& wake : due) {
        wake->fire();
    }
}

std::optional<nanoseconds> ManualClock::timeUntilNextWake() const {
    std::lock_guard lock(mutex_);
    if (wakes_.empty()) {
        return std::nullopt;
    }
    return std::max(nanoseconds(0), wakes_.begin()->first.first - elapsed_);
}

std::size_t ManualClock::pendingWakes() const {
    std::lock_guard lock(mutex_);
    return wakes_.size();
}

} // namespace muvelo::platform::runtime::testing
