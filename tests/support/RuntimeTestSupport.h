#pragma once

#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

#include <chrono>
#include <exception>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace muvelo::platform::runtime::testsupport {

// Long enough never to fire on a slow CI machine; only there to turn a hang into a failure.
inline constexpr auto hangGuard = std::chrono::seconds(60);

// The error a test's own deadline raises.
struct Timeout : std::runtime_error {
    Timeout() : std::runtime_error("timeout") {}
};

// Runs `awaitable` as a task over `executor` and blocks the test thread until it has finished,
// returning its value or rethrowing its error.
template <class T>
T blockOn(asio::awaitable<T> awaitable, asio::any_io_executor executor = Executor::shared().executor()) {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto promise = std::make_shared<std::promise<Stored>>();
    auto future = promise->get_future();
    auto held = std::make_shared<asio::awaitable<T>>(std::move(awaitable));
    Task<>::spawn(std::move(executor), [promise, held]() -> asio::awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(*held);
                promise->set_value(true);
            } else {
                promise->set_value(co_await std::move(*held));
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (future.wait_for(hangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the awaited work did not finish";
        throw std::runtime_error("hang");
    }
    if constexpr (std::is_void_v<T>) {
        future.get();
    } else {
        return future.get();
    }
}

// Blocks until `condition` holds, polling briefly; fails the test if it never does.
template <class Condition>
void waitUntil(Condition condition) {
    const auto giveUp = std::chrono::steady_clock::now() + hangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            ADD_FAILURE() << "the condition never held";
            throw std::runtime_error("hang");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace muvelo::platform::runtime::testsupport
