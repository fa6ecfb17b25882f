#pragma once

#include "platform/foundation/Error.h"
#include "platform/runtime/CancellationToken.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Continuation.h"
#include "platform/runtime/detail/WordLock.h"

#include <asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace muvelo::platform::runtime {

asio::awaitable<bool> isTaskCancelled();

// Where the error of a task nobody learns of goes: one that ended with an error (not a cancellation,
// not after its task was cancelled) whose value() was never asked for by the time its last handle
// went. Whoever records the program's failures installs it; without one they go unseen. Called on
// whatever thread drops the last handle (the task's own, for a dropped handle); it must not throw.
using UnobservedTaskErrorHandler = void (*)(std::exception_ptr error) noexcept;
// Installs `handler` (nullptr: none) and returns the previous one.
UnobservedTaskErrorHandler setUnobservedTaskErrorHandler(UnobservedTaskErrorHandler handler) noexcept;

namespace detail {

void reportUnobservedTaskError(const std::exception_ptr& error) noexcept;

template <class F>
using AwaitedBy = typename std::invoke_result_t<F&>::value_type;

// What a task runs: run() is its root coroutine and catches whatever its body throws. ended() is
// called once the task has ended and run()'s frame has been destroyed, on the task's strand;
// `notStarted` is set when the task was cancelled before run() could start.
class TaskBody {
public:
    virtual ~TaskBody() = default;
    virtual asio::awaitable<void> run() = 0;
    virtual void ended(std::exception_ptr notStarted) noexcept = 0;
};

// Starts `body` as a new task on its own strand over `executor`. Returns the task's token.
CancellationToken startTask(asio::any_io_executor executor, std::shared_ptr<TaskBody> body);

asio::awaitable<void> runOnExecutor(asio::any_io_executor target, std::function<asio::awaitable<void>()> body);

// The executor a child task of the running coroutine starts over.
asio::awaitable<asio::any_io_executor> childExecutor();

// The end of a task, awaited by any number of waiters.
class TaskCompletion {
public:
    void finish();
    void whenFinished(Continuation<void> waiter);

private:
    WordLock mutex_;
    bool finished_ = false;
    std::vector<Continuation<void>> waiters_;
};

template <class T>
struct TaskResult : TaskCompletion {
    // An error nobody asked for is reported as the block goes.
    ~TaskResult() {
        if (outcome.error && !observed.load(std::memory_order_acquire) && !endedCancelled) {
            reportUnobservedTaskError(outcome.error);
        }
    }
    // Written once, before finish().
    Outcome<T> outcome;
    // Written before finish(): the task was cancelled when its body ended with the error.
    bool endedCancelled = false;
    std::atomic<bool> observed{false};
};

// A task's body `F` and its result in one block; `F` is destroyed before waiters are resumed.
template <class T, class F>
class SpawnedTask final : public TaskBody, public TaskResult<T> {
public:
    explicit SpawnedTask(F&& fn) : fn_(std::move(fn)) {}

    asio::awaitable<void> run() override {
        // Cancellation is cooperative: a co_await after a cancel must not throw asio's own error.
        co_await asio::this_coro::throw_if_cancelled(false);
        try {
            if constexpr (std::is_void_v<T>) {
                co_await (*fn_)();
            } else {
                this->outcome.value.emplace(co_await (*fn_)());
            }
        } catch (...) {
            this->outcome.error = std::current_exception();
        }
        // An error of a cancelled task is its ending (an aborted wait), not a fault.
        if (this->outcome.error) this->endedCancelled = co_await isTaskCancelled();
    }

    void ended(std::exception_ptr notStarted) noexcept override {
        fn_.reset();
        if (notStarted) {
            this->outcome.error = std::make_exception_ptr(CancellationError());
            this->endedCancelled = true;
        }
        this->finish();
    }

private:
    std::optional<F> fn_;
};

} // namespace detail

// The cancellation token of the running task (a fresh, never-cancelled one outside any task).
asio::awaitable<CancellationToken> currentTask();
// Whether the running task has been cancelled: the cooperative check.
asio::awaitable<bool> isTaskCancelled();
// Throws CancellationError when the running task has been cancelled.
asio::awaitable<void> checkCancellation();

// Runs `body`, with `onCancel` registered on the running task: it runs at once if the task is
// already cancelled, otherwise on the cancelling thread when the task is cancelled while the body
// runs, and never after this returns.
template <class T>
asio::awaitable<T> withCancellationHandler(std::function<void()> onCancel, asio::awaitable<T> body) {
    CancellationToken token = co_await currentTask();
    CancellationToken::Registration registration = token.onCancel(std::move(onCancel));
    co_return co_await std::move(body);
}

// Suspends the running task for `duration` on the `kind` clock (the rules given at Seconds apply).
// Throws CancellationError when the task is or becomes cancelled.
asio::awaitable<void> sleepFor(Seconds duration, ClockKind kind = ClockKind::continuous,
                               Clock& clock = Clock::system());
// The same sleep for a caller to whom cancellation is an ordinary end: true once `duration` has
// passed, false (thrown nowhere) when the task is or becomes cancelled.
asio::awaitable<bool> sleepUnlessCancelled(Seconds duration, ClockKind kind = ClockKind::continuous,
                                           Clock& clock = Clock::system());

// Runs `fn` (a callable returning asio::awaitable<R>) on `target` as part of the running task (same
// cancellation token; asio cancellation is forwarded onto `target`), then continues on the caller's
// executor. `target` should be serial (a SerialQueue's or an Actor's executor). Actor::isolated is
// built on it; use it for any hop onto a queue.
template <class F>
asio::awaitable<detail::AwaitedBy<F>> runOn(asio::any_io_executor target, F fn) {
    using R = detail::AwaitedBy<F>;
    if constexpr (std::is_void_v<R>) {
        co_await detail::runOnExecutor(std::move(target), [&fn]() -> asio::awaitable<void> { co_await fn(); });
    } else {
        std::optional<R> result;
        co_await detail::runOnExecutor(std::move(target), [&fn, &result]() -> asio::awaitable<void> {
            result.emplace(co_await fn());
        });
        co_return std::move(*result);
    }
}

// An unstructured task: a coroutine started on its own strand over the given executor, with its own
// cancellation token (not tied to the task that started it). The handle may be dropped; the task
// runs on. Errors end up in value(); one never asked for goes to the unobserved-error handler.
//
//   auto task = Task<int>::spawn(Executor::shared().executor(), [this]() -> asio::awaitable<int> {
//       co_await sleepFor(Seconds(5));
//       co_return co_await fetch();
//   });
//   task.cancel();                       // sets the token, runs its handlers, aborts asio waits
//   int n = co_await task.value();       // rethrows the task's error (CancellationError, ...)
//
// Cancellation is cooperative: the task sees it through isTaskCancelled(), checkCancellation(),
// sleepFor() and cancellation handlers; an asio operation it is awaiting at that moment (a timer,
// a socket) ends with asio::error::operation_aborted; nothing else throws by itself.
//
// Prefer passing a callable: a lambda coroutine called in place (`[x]() -> awaitable<> {...}()`)
// would outlive its captures.
template <class T = void>
class Task {
public:
    // `body` is a callable returning asio::awaitable<T>; it is kept alive until the task ends.
    template <class F>
    static Task spawn(asio::any_io_executor executor, F body) {
        static_assert(std::is_same_v<detail::AwaitedBy<F>, T>, "the body must return asio::awaitable<T>");
        auto spawned = std::make_shared<detail::SpawnedTask<T, F>>(std::move(body));
        std::shared_ptr<detail::TaskResult<T>> result(spawned, spawned.get());
        CancellationToken token = detail::startTask(std::move(executor), std::move(spawned));
        return Task(std::move(token), std::move(result));
    }

    static Task spawn(asio::any_io_executor executor, asio::awaitable<T> body) {
        auto held = std::make_shared<asio::awaitable<T>>(std::move(body));
        return spawn(std::move(executor), [held] { return std::move(*held); });
    }

    void cancel() const { token_.cancel(); }
    bool isCancelled() const noexcept { return token_.isCancelled(); }
    const CancellationToken& token() const noexcept { return token_; }

    // Waits for the task to end and returns its value (a copy) or rethrows its error. Cancelling
    // the waiter does not cancel the task. By the time a waiter resumes, the body and everything
    // it captured have been destroyed, so a waiter may tear down what those captures point to.
    asio::awaitable<T> value() const {
        auto result = result_;
        result->observed.store(true, std::memory_order_release);
        auto wait = [result](Continuation<void> waiter) { result->whenFinished(std::move(waiter)); };
        co_await withCheckedContinuation<void>(wait, "Task.value");
        if (result->outcome.error) {
            std::rethrow_exception(result->outcome.error);
        }
        if constexpr (!std::is_void_v<T>) {
            co_return *result->outcome.value;
        }
    }

private:
    Task(CancellationToken token, std::shared_ptr<detail::TaskResult<T>> result)
        : token_(std::move(token)), result_(std::move(result)) {}

    CancellationToken token_;
    std::shared_ptr<detail::TaskResult<T>> result_;
};

} // namespace muvelo::platform::runtime
