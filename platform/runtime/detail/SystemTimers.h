#pragma once

#include "platform/runtime/Clock.h"

namespace muvelo::platform::runtime::detail {

// The real clocks' timers, delivering to the wake's own executor. An uptime timer lives on that
// executor's event loop when it has one, else on Executor::shared(); continuous ones on the latter.
// UptimeTimer: one asio steady timer per wake (CLOCK_MONOTONIC).
std::shared_ptr<ScheduledWake> scheduleUptime(std::chrono::nanoseconds deadline, asio::any_io_executor executor,
                                              std::function<void()> action);
// ContinuousTimer: one CLOCK_BOOTTIME timerfd for all wakes, armed for the earliest of a min-heap.
std::shared_ptr<ScheduledWake> scheduleContinuous(std::chrono::nanoseconds deadline, asio::any_io_executor executor,
                                                  std::function<void()> action);

// Makes the wake forget its target when the target's context ends first; for wakes kept by a
// context other than their target's.
void anchorToTarget(const std::shared_ptr<ScheduledWake>& wake, const asio::any_io_executor& target);

} // namespace muvelo::platform::runtime::detail
