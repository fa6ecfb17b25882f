#pragma once

#include "platform/runtime/Executor.h"

#include <asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace muvelo::testsupport {

// Only there to turn a hang into a failure; never reached by a passing test.
inline constexpr auto hangGuard = std::chrono::seconds(60);

// Runs `awaitable` on `executor` and blocks until it has finished; returns its value or rethrows.
template <class T>
T blockOn(asio::awaitable<T> awaitable,
          asio::any_io_executor executor = platform::runtime::Executor::shared().executor()) {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    auto promise = std::make_shared<std::promise<Stored>>();
    auto future = promise->get_future();
    auto held = std::make_shared<asio::awaitable<T>>(std::move(awaitable));
    auto run = [promise, held]() -> asio::awaitable<void> {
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
    };
    asio::co_spawn(executor, std::move(run), [](std::exception_ptr) {});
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

// Polls until `condition` holds; fails the test when it never does.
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

// The error an exception_ptr holds, as its what() text ("" for none).
inline std::string errorText(const std::exception_ptr& error) {
    if (!error) {
        return "";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown";
    }
}

struct TestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::exception_ptr testError(const char* text) {
    return std::make_exception_ptr(TestError(text));
}

} // namespace muvelo::testsupport
