#pragma once

#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/IPCError.h"
#include "shared/runtime/ResumeGate.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <type_traits>

namespace muvelo {

// Runs `operation` (a callable returning asio::awaitable<T>) in a new main-actor task and returns its
// value or rethrows its error, unless `within` passes first on the actor's uptime clock: then it throws
// IPCError(timeout). The loser is ignored: an operation that loses is not cancelled, it runs to its end
// and its outcome is dropped. A limit that is not a positive finite number leaves no time at all.
template <class T, class F>
asio::awaitable<T> firstResult(platform::runtime::Seconds within, F operation, MainActor actor = MainActor::current()) {
    using platform::runtime::ClockKind;
    using platform::runtime::Task;
    auto wake = std::make_shared<std::shared_ptr<platform::runtime::ScheduledWake>>();
    auto race = [&](GatedContinuation<T> gate) {
        // All the race needs is taken out of the awaiting frame first: once the operation or the
        // timer answers (on another thread, it can be before this returns) that frame goes on and ends.
        const asio::any_io_executor executor = actor.executor();
        platform::runtime::Clock& clock = actor.clock();
        const std::shared_ptr<std::shared_ptr<platform::runtime::ScheduledWake>> timer = wake;
        // The longest wait the platform's clocks count.
        constexpr double longest = 18446744072.709553;
        const double seconds = within.count();
        const platform::runtime::Seconds delay(std::isfinite(seconds) && seconds > 0 ? std::min(seconds, longest) : 0.0);
        Task<void>::spawn(executor, [gate, timer, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await operation();
                    gate.resume();
                } else {
                    gate.resume(co_await operation());
                }
            } catch (...) {
                gate.resume(std::current_exception());
            }
            if (*timer) (*timer)->cancel();
        });
        *timer = clock.schedule(ClockKind::uptime, clock.deadlineAfter(ClockKind::uptime, delay), executor,
                                [gate] { gate.resume(std::make_exception_ptr(IPCError(IPCError::Case::timeout))); });
    };
    co_return co_await withGatedThrowingContinuation<T>(race);
}

} // namespace muvelo
