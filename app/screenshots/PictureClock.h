#pragma once

// The clock the pictures are drawn at: every page that says a time, a date or how long ago says it of
// one fixed instant, so that a page's picture changes only when the page does. Waits and timers still
// run on the machine's own clocks (the wall clock is read, never scheduled on), so the app's tasks go
// on as in use.

#include "platform/runtime/Clock.h"

namespace muvelo {

class PictureClock final : public platform::runtime::Clock {
public:
    // Friday 20 June 2025, 21:30:10 UTC: late enough in a week and a month for the charts to have days
    // behind them.
    static constexpr Date instant = Date::fromTimeIntervalSince1970(1750455010);

    explicit PictureClock(Date wall = instant) noexcept : wall_(wall) {}

    platform::runtime::UptimeInstant uptimeNow() const override { return system().uptimeNow(); }
    platform::runtime::ContinuousInstant continuousNow() const override { return system().continuousNow(); }
    Date wallNow() const override { return wall_; }
    std::shared_ptr<platform::runtime::ScheduledWake> schedule(platform::runtime::ClockKind kind,
                                                               std::optional<std::chrono::nanoseconds> deadline,
                                                               asio::any_io_executor executor,
                                                               std::function<void()> action) override {
        return system().schedule(kind, deadline, std::move(executor), std::move(action));
    }

private:
    Date wall_;
};

} // namespace muvelo
