#pragma once

#include "platform/runtime/Clock.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace muvelo::platform::runtime::testing {

// A clock that moves only when told. advance() moves uptime, continuous and wall time together and
// posts every wake-up that has become due, in deadline order. Use it with VirtualTimeExecutor to
// also run what those wake-ups start; on its own, wake-ups go to whatever executors they name.
class ManualClock final : public Clock {
public:
    ManualClock();

    UptimeInstant uptimeNow() const override;
    ContinuousInstant continuousNow() const override;
    Date wallNow() const override;

    std::shared_ptr<ScheduledWake> schedule(ClockKind kind, std::optional<std::chrono::nanoseconds> deadline,
                                            asio::any_io_executor executor, std::function<void()> action) override;

    // Moves all three clocks forward by `duration` (>= 0, rounded up to whole nanoseconds) and posts
    // what is then due.
    void advance(Seconds duration);
    // How far ahead the earliest armed wake-up is (zero when one is already due); empty when none.
    std::optional<std::chrono::nanoseconds> timeUntilNextWake() const;
    // Wake-ups armed and not yet due or cancelled.
    std::size_t pendingWakes() const;

private:
    class Wake;
    using Key = std::pair<std::chrono::nanoseconds, std::uint64_t>;

    mutable std::mutex mutex_;
    std::chrono::nanoseconds elapsed_{0};
    std::uint64_t nextSequence_ = 0;
    // Keyed by the elapsed time at which each becomes due, then by arming order.
    std::map<Key, std::shared_ptr<Wake>> wakes_;
};

} // namespace muvelo::platform::runtime::testing
