#pragma once

#include "platform/runtime/testing/ManualClock.h"

#include <atomic>

namespace muvelo::platform::runtime::testing {

// A ManualClock that counts how often its uptime is read and how many wake-ups are armed on it: a test
// moves it, or lets go of what the code waits for, only once the read or the wait it means has happened.
class CountingClock final : public Clock {
public:
    UptimeInstant uptimeNow() const override {
        ++uptimeReads;
        return manual.uptimeNow();
    }
    ContinuousInstant continuousNow() const override { return manual.continuousNow(); }
    Date wallNow() const override { return manual.wallNow(); }
    std::shared_ptr<ScheduledWake> schedule(ClockKind kind, std::optional<std::chrono::nanoseconds> deadline,
                                            asio::any_io_executor executor, std::function<void()> action) override {
        ++armed;
        return manual.schedule(kind, deadline, std::move(executor), std::move(action));
    }

    ManualClock manual;
    mutable std::atomic<int> uptimeReads{0};
    std::atomic<int> armed{0};
};

} // namespace muvelo::platform::runtime::testing
