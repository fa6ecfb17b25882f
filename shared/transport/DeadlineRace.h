#pragma once

// An operation raced against a deadline: the first to finish decides, the loser is cancelled, and the
// call returns only after the operation has ended. `onCancel` runs when the operation is cancelled
// while it runs (usually: cancel the connection it reads from, so that its pending read fails). The
// deadline runs on `clock`'s continuous time.

#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/TaskGroup.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace muvelo {

template <class R>
asio::awaitable<R> withDeadline(platform::runtime::Clock& clock, double seconds, std::exception_ptr timeoutError,
                                std::function<void()> onCancel, std::function<asio::awaitable<R>()> operation) {
    namespace rt = platform::runtime;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // The operation is the one child task; the deadline is a plain timer that cancels it. When the
    // operation wins, the timer is only disarmed: there is no second task to cancel and wait for.
    // The value is moved out of the slot, not copied out of the task.
    auto slot = std::make_shared<std::optional<Value>>();
    auto body = [slot, onCancel = std::move(onCancel), operation = std::move(operation)]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<R>) {
            co_await rt::withCancellationHandler<void>(onCancel, operation());
            slot->emplace();
        } else {
            slot->emplace(co_await rt::withCancellationHandler<R>(onCancel, operation()));
        }
    };
    const asio::any_io_executor executor = co_await rt::detail::childExecutor();
    const rt::CancellationToken caller = co_await rt::currentTask();
    auto child = rt::Task<>::spawn(executor, std::move(body));
    // Set by the timer's action, which may run after this returns: it holds what it touches.
    auto passed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<rt::ScheduledWake> wake;
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        passed->store(true);
        child.cancel();
    } else {
        wake = clock.schedule(rt::ClockKind::continuous, clock.deadlineAfter(rt::ClockKind::continuous, rt::Seconds(seconds)),
                              executor, [passed, token = child.token()] {
                                  passed->store(true);
                                  token.cancel();
                              });
    }
    // A cancelled caller cancels the operation and still waits for it to end.
    std::function<void()> cancelChild = [token = child.token()] { token.cancel(); };
    std::exception_ptr error;
    try {
        co_await rt::withCancellationHandler<void>(std::move(cancelChild), child.value());
    } catch (...) {
        error = std::current_exception();
    }
    if (wake) wake->cancel();
    // An operation that ended with its value won, even when the deadline came meanwhile.
    if (error) {
        if (passed->load()) std::rethrow_exception(timeoutError);
        if (caller.isCancelled()) throw CancellationError();
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(**slot);
    }
}

} // namespace muvelo
