#pragma once

// The callback operations of an app flow as awaitable ones that resume their caller exactly once,
// however often (or never) the platform calls back.

#include "platform/foundation/Bytes.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Clock.h"
#include "shared/runtime/ResumeGate.h"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace muvelo {

// Opens the flow with no local endpoint; throws the platform's open error. A second completion is
// dropped with one info line. No deadline of its own: callers that need one put it around the call.
asio::awaitable<void> openAppFlow(std::shared_ptr<platform::provider::AppProxyFlow> flow);

// The same within `seconds`: an app flow whose open never completes fails with the flow error
// timedOut instead of holding its caller.
asio::awaitable<void> openAppFlowWithin(std::shared_ptr<platform::provider::AppProxyFlow> flow,
                                        platform::runtime::Seconds seconds,
                                        platform::runtime::Clock& clock = platform::runtime::Clock::system());

// Writes the bytes to the flow; throws the platform's write error. No deadline of its own.
asio::awaitable<void> writeAppFlow(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow, Bytes data);

// The first value handed to `deliver` within `seconds`, else none. `start` is given the deliver
// function and starts the callback operation; a value that comes after the deadline is dropped.
template <class T>
asio::awaitable<std::optional<T>> firstValue(platform::runtime::Seconds seconds,
                                             std::function<void(std::function<void(T)>)> start,
                                             platform::runtime::Clock& clock = platform::runtime::Clock::system()) {
    using Value = std::optional<T>;
    auto executor = co_await asio::this_coro::executor;
    auto body = [&start, seconds, &clock, executor](GatedContinuation<Value> continuation) {
        auto deadline = clock.schedule(platform::runtime::ClockKind::uptime,
                                       clock.deadlineAfter(platform::runtime::ClockKind::uptime, seconds), executor,
                                       [continuation] { continuation.resume(Value()); });
        // The value disarms the deadline, so that a flow waiting long after it keeps no timer. Held
        // weakly: the clock keeps an armed deadline, and one that fired is nothing to disarm.
        std::function<void(T)> deliver = [continuation, armed = std::weak_ptr(deadline)](T value) {
            if (auto wake = armed.lock()) wake->cancel();
            continuation.resume(Value(std::move(value)));
        };
        start(std::move(deliver));
    };
    co_return co_await withGatedThrowingContinuation<Value>(body);
}

} // namespace muvelo
