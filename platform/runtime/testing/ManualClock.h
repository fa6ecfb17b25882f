#pragma once

#include "platform/runtime/Clock.h"

#include <map>
#include <memory>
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
    // Wake-ups still armed are dropped; one cancelled later finds the clock gone and does nothing.
    ~ManualClock() override;

    UptimeInstant uptimeNow() const override;
    ContinuousInstant continuousNow() const override;
    Date wallNow() const override;

    std::shared_ptr<ScheduledWake> schedule(ClockKind kind, std::optional<std::chrono::nanoseconds> deadline,
                                            asio::any_io_executor executor, std::function<void()> action) override;

    // Moves all three clocks forward by `duration` (>= 0, rounded up to whole nanoseconds) and posts
    // what is then due.
    void advance(Seconds duration);
    // A machine asleep for `duration`: continuous and wall time move on, uptime does not; what is then
    // due on the continuous clock is posted, as at a resume. Wake-ups on uptime stay as far away as before.
    void suspend(Seconds duration);
    // How far ahead the earliest armed wake-up is (zero when one is already due); empty when none.
    std::optional<std::chrono::nanoseconds> timeUntilNextWake() const;
    // Wake-ups armed and not yet due or cancelled.
    std::size_t pendingWakes() const;

private:
    class Wake;
    using Key = std::pair<std::chrono::nanoseconds, std::uint64_t>;

    struct State {
        std::mutex mutex;
        std::chrono::nanoseconds elapsed{0};  // on the continuous clock
        std::chrono::nanoseconds asleep{0};   // the part of it uptime did not count
        std::uint64_t nextSequence = 0;
        // Keyed by the elapsed time at which each becomes due, then by arming order.
        std::map<Key, std::shared_ptr<Wake>> wakes;
    };
    // Shared with the wake-ups, which may be cancelled after the clock is gone (a timer that outlives it).
    std::shared_ptr<State> state_ = std::make_shared<State>();

    void moveOn(Seconds duration, bool asleep);
};

} // namespace muvelo::platform::runtime::testing
