#pragma once

#include "platform/runtime/CancellationToken.h"

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <memory>
#include <utility>

namespace muvelo::platform::runtime::detail {

// What a task's coroutines reach through their executor.
struct TaskContext {
    CancellationToken token;
    // The executor the task was started over; its child tasks start over it too.
    asio::any_io_executor base;
};

// An executor that runs work on `inner` and carries the task it runs for, so that
// `co_await this_coro::executor` leads to the task's token.
class TaskExecutor {
public:
    TaskExecutor(asio::any_io_executor inner, std::shared_ptr<TaskContext> task) noexcept
        : inner_(std::move(inner)), task_(std::move(task)) {}

    const std::shared_ptr<TaskContext>& task() const noexcept { return task_; }

    template <class F>
    void execute(F&& f) const {
        inner_.execute(std::forward<F>(f));
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(inner_, asio::execution::context);
    }

    TaskExecutor require(asio::execution::blocking_t::never_t property) const {
        return TaskExecutor(asio::require(inner_, property), task_);
    }

    // The class is incomplete in its own trailing return types (clang says so), so the check is a
    // default template argument.
    template <class Property,
              class = decltype(asio::prefer(std::declval<const asio::any_io_executor&>(), std::declval<const Property&>()))>
    TaskExecutor prefer(const Property& property) const {
        return TaskExecutor(asio::prefer(inner_, property), task_);
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.task_ == b.task_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

private:
    asio::any_io_executor inner_;
    std::shared_ptr<TaskContext> task_;
};

} // namespace muvelo::platform::runtime::detail
