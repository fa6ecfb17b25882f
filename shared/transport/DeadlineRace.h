#pragma once

// An operation raced against a deadline: the first to finish decides, the loser is cancelled, and the
// call returns only after both have ended. `onCancel` runs when the operation is cancelled while it
// runs (usually: cancel the connection it reads from, so that its pending read fails).

#include "platform/runtime/TaskGroup.h"

#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace muvelo {

template <class R>
asio::awaitable<R> withDeadline(double seconds, std::exception_ptr timeoutError, std::function<void()> onCancel,
                                std::function<asio::awaitable<R>()> operation) {
    namespace rt = platform::runtime;
    // The deadline's child ends without a value when the operation won and cancelled it: nothing is
    // thrown on a flow's ordinary path, and the operation's outcome is the race's.
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto operationChild = [onCancel, operation]() -> asio::awaitable<std::optional<Value>> {
        if constexpr (std::is_void_v<R>) {
            co_await rt::withCancellationHandler<void>(onCancel, operation());
            co_return Value{};
        } else {
            co_return co_await rt::withCancellationHandler<R>(onCancel, operation());
        }
    };
    auto deadlineChild = [seconds, timeoutError]() -> asio::awaitable<std::optional<Value>> {
        if (!(seconds > 0) || !std::isfinite(seconds)) std::rethrow_exception(timeoutError);
        const bool elapsed = co_await rt::sleepUnlessCancelled(rt::Seconds(seconds));
        if (elapsed) std::rethrow_exception(timeoutError);
        co_return std::nullopt;
    };
    auto outcome = co_await rt::race<std::optional<Value>>(std::move(operationChild), std::move(deadlineChild));
    // Only a cancelled caller lets the deadline's child end first without the time passing.
    if (!outcome) throw CancellationError();
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*outcome);
    }
}

} // namespace muvelo
