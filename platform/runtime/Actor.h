#pragma once

#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"

#include <string>
#include <type_traits>

namespace muvelo::platform::runtime {

// Base of a class whose state is reached only on its own serial queue, like an actor. Its async
// members run their bodies through isolated(): calls are serialised and interleave only at a
// co_await inside a body (re-entrant), after which the body must re-read its state. The caller
// continues on its own executor afterwards.
//
//   class Ledger : public Actor {
//   public:
//       Ledger() : Actor("com.ravik.Muvelo.traffic-ledger") {}
//       asio::awaitable<int> add(int bytes) {
//           auto body = [this, bytes] { return total_ += bytes; };  // one handler, never suspends
//           co_return co_await isolated(body);  // a lambda capturing values is named first (docs/coroutines.md)
//       }
//       asio::awaitable<void> seal() {
//           co_await isolated([this]() -> asio::awaitable<void> {                 // may suspend
//               auto batch = take();
//               co_await store_.write(batch);
//           });
//       }
//   private:
//       int total_ = 0;
//   };
//
// A synchronous body runs as one handler on the queue (an operation that must never be interleaved);
// a body returning asio::awaitable<R> runs as a coroutine on the queue. Either runs as part of the
// calling task (same cancellation).
class Actor {
public:
    explicit Actor(std::string label, asio::any_io_executor target = Executor::shared().executor(),
                   Clock& clock = Clock::system())
        : queue_(std::move(label), std::move(target), clock) {}

    const SerialQueue& queue() const noexcept { return queue_; }

protected:
    ~Actor() = default;

    template <class F>
    auto isolated(F fn) const {
        if constexpr (IsAsync<F>::value) {
            return runOn(queue_.executor(), std::move(fn));
        } else {
            return runSync(std::move(fn));
        }
    }

private:
    template <class F, class = void>
    struct IsAsync : std::false_type {};
    template <class F>
    struct IsAsync<F, std::void_t<typename std::invoke_result_t<F&>::value_type>>
        : std::is_same<std::invoke_result_t<F&>, asio::awaitable<typename std::invoke_result_t<F&>::value_type>> {};

    template <class F, class R = std::invoke_result_t<F&>>
    asio::awaitable<R> runSync(F fn) const {
        co_return co_await runOn(queue_.executor(), [&fn]() -> asio::awaitable<R> { co_return fn(); });
    }

    SerialQueue queue_;
};

} // namespace muvelo::platform::runtime
