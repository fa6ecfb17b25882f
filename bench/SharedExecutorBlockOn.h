// Runs one awaitable on the shared executor and blocks until it ends, for benchmarks that drive the
// product's coroutines from a plain thread: both sides of a ratio that use it pay this alike.
#pragma once

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

#include <future>
#include <memory>

namespace muvelo::bench {

// The same on another executor, such as a connection's own queue, where a relay over it would run.
template <class T>
T blockOnExecutor(asio::any_io_executor executor, asio::awaitable<T> work) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto held = std::make_shared<asio::awaitable<T>>(std::move(work));
    platform::runtime::Task<>::spawn(std::move(executor),
                                     [promise, held]() -> asio::awaitable<void> {
                                         try {
                                             T value = co_await std::move(*held);
                                             promise->set_value(std::move(value));
                                         } catch (...) {
                                             promise->set_exception(std::current_exception());
                                         }
                                     });
    return future.get();
}

template <class T>
T blockOnSharedExecutor(asio::awaitable<T> work) {
    return blockOnExecutor(platform::runtime::Executor::shared().executor(), std::move(work));
}

} // namespace muvelo::bench
