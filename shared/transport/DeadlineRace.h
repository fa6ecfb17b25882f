#pragma once

// An operation raced against a deadline: the first to finish decides, the loser is cancelled, and the
// call returns only after both have ended. `onCancel` runs when the operation is cancelled while it
// runs (usually: cancel the connection it reads from, so that its pending read fails).

#include "platform/runtime/TaskGroup.h"

#include <cmath>
#include <exception>
#include <functional>

namespace muvelo {

template <class R>
asio::awaitable<R> withDeadline(double seconds, std::exception_ptr timeoutError, std::function<void()> onCancel,
                                std::function<asio::awaitable<R>()> operation) {
    namespace rt = platform::runtime;
    auto operationChild = [onCancel, operation]() -> asio::awaitable<R> {
        co_return co_await rt::withCancellationHandler<R>(onCancel, operation());
    };
    auto deadlineChild = [seconds, timeoutError]() -> asio::awaitable<R> {
        if (!(seconds > 0) || !std::isfinite(seconds)) std::rethrow_exception(timeoutError);
        co_await rt::sleepFor(rt::Seconds(seconds));
        std::rethrow_exception(timeoutError);
    };
    co_return co_await rt::race<R>(std::move(operationChild), std::move(deadlineChild));
}

} // namespace muvelo
