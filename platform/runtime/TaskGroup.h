#pragma once

#include "platform/runtime/Task.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace muvelo::platform::runtime {

template <class T>
class TaskGroup;

namespace detail {

// Children's outcomes in the order they ended, and the group owner's one pending wait.
template <class T>
class GroupState {
public:
    void childStarted() {
        std::lock_guard lock(mutex_);
        ++running_;
    }

    void childEnded(Outcome<T> outcome) {
        std::optional<Continuation<void>> waiter;
        {
            std::lock_guard lock(mutex_);
            --running_;
            ended_.push_back(std::move(outcome));
            waiter = std::exchange(waiter_, std::nullopt);
        }
        if (waiter) {
            waiter->resume();
        }
    }

    // Parks the owner until a child ends, unless `ready` already holds.
    template <class Ready>
    void park(Continuation<void> waiter, Ready ready) {
        {
            std::lock_guard lock(mutex_);
            if (!ready()) {
                waiter_ = std::move(waiter);
                return;
            }
        }
        waiter.resume();
    }

    // Guarded by mutex().
    std::mutex& mutex() { return mutex_; }
    std::size_t running() const { return running_; }
    std::deque<Outcome<T>>& ended() { return ended_; }

private:
    std::mutex mutex_;
    std::size_t running_ = 0;
    std::deque<Outcome<T>> ended_;
    std::optional<Continuation<void>> waiter_;
};

// A child's body, outcome and link to the group's token in one block; the outcome reaches the group
// once the body is destroyed.
template <class T, class F>
class GroupChild final : public TaskBody {
public:
    GroupChild(F&& fn, std::shared_ptr<GroupState<T>> state, CancellationToken group)
        : fn_(std::move(fn)), state_(std::move(state)), group_(std::move(group)) {}

    asio::awaitable<void> run() override {
        // Cancellation is cooperative: a co_await after a cancel must not throw asio's own error.
        co_await asio::this_coro::throw_if_cancelled(false);
        // Linked once the child runs, so that a group already cancelled aborts the child's asio
        // waits only once they can see it. The link is dropped before this block is.
        own_.emplace(co_await currentTask());
        link_ = group_.onCancel([this] { own_->cancel(); });
        try {
            if constexpr (std::is_void_v<T>) {
                co_await (*fn_)();
            } else {
                outcome_.value.emplace(co_await (*fn_)());
            }
        } catch (...) {
            outcome_.error = std::current_exception();
        }
    }

    void ended(std::exception_ptr notStarted) noexcept override {
        link_.reset();
        fn_.reset();
        if (notStarted) {
            outcome_.error = std::make_exception_ptr(CancellationError());
        }
        state_->childEnded(std::move(outcome_));
    }

private:
    std::optional<F> fn_;
    std::shared_ptr<GroupState<T>> state_;
    Outcome<T> outcome_;
    CancellationToken group_;
    std::optional<CancellationToken> own_;
    CancellationToken::Registration link_;
};

} // namespace detail

// A group of child tasks whose results the owner takes as they end. Make one with
// withThrowingTaskGroup, which returns only after every child has ended. Each child runs on its own
// strand over the executor that the owning task was started over (so concurrently when that is
// Executor::shared()), and is cancelled with the owning task or by cancelAll(). Use a group from the
// owning coroutine only.
template <class T>
class TaskGroup {
public:
    using Next = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

    // Starts a child running `body` (a callable returning asio::awaitable<T>).
    template <class F>
    void add(F body) {
        static_assert(std::is_same_v<detail::AwaitedBy<F>, T>, "the body must return asio::awaitable<T>");
        state_->childStarted();
        detail::startTask(executor_, std::make_shared<detail::GroupChild<T, F>>(std::move(body), state_, token_));
    }

    // The outcome of the next child to end, in the order they ended: its value (true for void), or
    // its error rethrown; empty (false) once no child is left.
    asio::awaitable<Next> next() {
        auto state = state_;
        for (;;) {
            std::optional<detail::Outcome<T>> outcome;
            {
                std::lock_guard lock(state->mutex());
                if (!state->ended().empty()) {
                    outcome.emplace(std::move(state->ended().front()));
                    state->ended().pop_front();
                } else if (state->running() == 0) {
                    co_return Next{};
                }
            }
            if (outcome) {
                if (outcome->error) {
                    std::rethrow_exception(outcome->error);
                }
                if constexpr (std::is_void_v<T>) {
                    co_return true;
                } else {
                    co_return std::move(outcome->value);
                }
            }
            auto park = [state](Continuation<void> waiter) {
                state->park(std::move(waiter), [&] { return !state->ended().empty() || state->running() == 0; });
            };
            co_await withCheckedContinuation<void>(park, "TaskGroup.next");
        }
    }

    // Cancels every child, running or added later.
    void cancelAll() const { token_.cancel(); }
    bool isCancelled() const noexcept { return token_.isCancelled(); }

    // True once every child has ended and been taken by next().
    bool isEmpty() const {
        std::lock_guard lock(state_->mutex());
        return state_->running() == 0 && state_->ended().empty();
    }

    // Waits until every child has ended; outcomes not taken by next() are dropped.
    asio::awaitable<void> waitAll() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex());
                state->ended().clear();
                if (state->running() == 0) {
                    co_return;
                }
            }
            auto park = [state](Continuation<void> waiter) {
                state->park(std::move(waiter), [&] { return !state->ended().empty() || state->running() == 0; });
            };
            co_await withCheckedContinuation<void>(park, "TaskGroup.waitAll");
        }
    }

private:
    template <class U, class Body>
    friend asio::awaitable<typename std::invoke_result_t<Body&, TaskGroup<U>&>::value_type> withThrowingTaskGroup(
        Body body);

    TaskGroup(asio::any_io_executor executor, const CancellationToken& owner)
        : executor_(std::move(executor)), link_(owner.onCancel([token = token_] { token.cancel(); })) {}

    asio::any_io_executor executor_;
    CancellationToken token_;
    CancellationToken::Registration link_;
    std::shared_ptr<detail::GroupState<T>> state_ = std::make_shared<detail::GroupState<T>>();
};

// Runs `body` (a callable taking TaskGroup<T>& and returning asio::awaitable<R>) with a new group
// and returns its result once every child has ended. When the body throws, the remaining children
// are cancelled and awaited, then the error is rethrown. When the running task is cancelled, so
// are the children.
//
//   auto sizes = co_await withThrowingTaskGroup<std::size_t>(
//       [&](TaskGroup<std::size_t>& group) -> asio::awaitable<std::vector<std::size_t>> {
//           for (auto& url : urls) group.add([url] { return fetchSize(url); });
//           std::vector<std::size_t> all;
//           for (;;) {
//               auto size = co_await group.next();
//               if (!size) break;
//               all.push_back(*size);
//           }
//           co_return all;
//       });
template <class T, class Body>
asio::awaitable<typename std::invoke_result_t<Body&, TaskGroup<T>&>::value_type> withThrowingTaskGroup(Body body) {
    using R = typename std::invoke_result_t<Body&, TaskGroup<T>&>::value_type;
    TaskGroup<T> group(co_await detail::childExecutor(), co_await currentTask());
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await body(group);
        } else {
            result.emplace(co_await body(group));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        group.cancelAll();
    }
    co_await group.waitAll();
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*result);
    }
}

// Runs `first` and `second` (callables returning asio::awaitable<T>) as child tasks and returns the
// outcome of the one that ends first (its value, or its error rethrown); the other is cancelled and
// awaited before this returns, so it must end when cancelled (sleeps and asio waits do; a bare
// continuation wait needs a cancellation handler). To bound a callback wait by a time limit, let a
// Timer and the completion share one once-only gate instead.
//
//   co_await race<void>([&] { return send(frame); },
//                       [&]() -> asio::awaitable<void> { co_await sleepFor(Seconds(30)); throw Timeout(); });
template <class T, class F1, class F2>
asio::awaitable<T> race(F1 first, F2 second) {
    co_return co_await withThrowingTaskGroup<T>([&](TaskGroup<T>& group) -> asio::awaitable<T> {
        group.add(std::move(first));
        group.add(std::move(second));
        [[maybe_unused]] auto winner = co_await group.next();
        group.cancelAll();
        if constexpr (!std::is_void_v<T>) {
            co_return std::move(*winner);
        }
    });
}

} // namespace muvelo::platform::runtime
