#pragma once

#include "platform/runtime/CancellationToken.h"

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace muvelo::platform::runtime::detail {

class TaskLane;

// What a task's coroutines reach through their executor.
struct TaskContext {
    CancellationToken token;
    // The task's own lane, a strand over the executor that the task was started over; its child
    // tasks start over that executor too.
    const TaskLane* own = nullptr;
};

// Where a task's work runs (its own strand, or a queue it has hopped onto) and the task it runs
// for. Every executor of the task points at one, so that an executor copy stays small enough for
// asio's inline storage and copying it allocates nothing.
class TaskLane {
public:
    TaskLane(asio::any_io_executor target, const TaskContext& task);
    virtual ~TaskLane() = default;
    TaskLane(const TaskLane&) = delete;
    TaskLane& operator=(const TaskLane&) = delete;

    const TaskContext& task() const noexcept { return *task_; }

    // The variant of the target's blocking and relationship properties that `never` and
    // `continuation` select.
    template <class F>
    void execute(F&& f, bool never, bool continuation) const {
        if (loop_) {
            executeOn(*loop_, never, continuation, std::forward<F>(f));
        } else {
            executeOn(other_->target, never, continuation, std::forward<F>(f));
        }
    }

    asio::execution_context& context() const noexcept {
        return loop_ ? asio::query(*loop_, asio::execution::context)
                     : asio::query(other_->target, asio::execution::context);
    }

    // The executor under the target when the target is a strand, else the target.
    asio::any_io_executor inner() const;

    // Outstanding work on the target's context, counted while a tracked executor of the lane lives.
    void workStarted() const noexcept;
    void workFinished() const noexcept;

private:
    template <class Executor, class F>
    static void executeOn(const Executor& executor, bool never, bool continuation, F&& f) {
        if (never && continuation) {
            asio::prefer(asio::require(executor, asio::execution::blocking.never),
                         asio::execution::relationship.continuation)
                .execute(std::forward<F>(f));
        } else if (never) {
            asio::require(executor, asio::execution::blocking.never).execute(std::forward<F>(f));
        } else if (continuation) {
            asio::prefer(executor, asio::execution::relationship.continuation).execute(std::forward<F>(f));
        } else {
            executor.execute(std::forward<F>(f));
        }
    }

    // Any other target, and the one tracked copy of it it keeps while any is wanted.
    struct OtherTarget {
        asio::any_io_executor target;
        std::mutex mutex;
        std::size_t count = 0;
        std::optional<asio::any_io_executor> tracked;
    };

    // A strand over an io_context, the usual target, is kept as itself: executed on without type
    // erasure and in less room.
    std::optional<asio::strand<asio::io_context::executor_type>> loop_;
    std::unique_ptr<OtherTarget> other_;
    const TaskContext* task_;
};

// An executor that runs work on a task's lane and carries the task it runs for, so that
// `co_await this_coro::executor` leads to the task's token. Its properties are kept as flags and
// applied when work is executed.
class TaskExecutor {
public:
    explicit TaskExecutor(std::shared_ptr<const TaskLane> lane) noexcept : lane_(std::move(lane)) {}

    TaskExecutor(const TaskExecutor& other) noexcept : lane_(other.lane_), flags_(other.flags_) { startWork(); }
    TaskExecutor(TaskExecutor&& other) noexcept : lane_(std::move(other.lane_)), flags_(other.flags_) {
        other.flags_ = 0;
    }
    TaskExecutor& operator=(const TaskExecutor& other) noexcept {
        if (this != &other) {
            TaskExecutor copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    TaskExecutor& operator=(TaskExecutor&& other) noexcept {
        if (this != &other) {
            finishWork();
            lane_ = std::move(other.lane_);
            flags_ = std::exchange(other.flags_, 0);
        }
        return *this;
    }
    ~TaskExecutor() { finishWork(); }

    const TaskLane& lane() const noexcept { return *lane_; }
    const std::shared_ptr<const TaskLane>& sharedLane() const noexcept { return lane_; }

    template <class F>
    void execute(F&& f) const {
        lane_->execute(std::forward<F>(f), (flags_ & blockingNever) != 0, (flags_ & continuation) != 0);
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept { return lane_->context(); }

    TaskExecutor require(asio::execution::blocking_t::never_t) const { return with(blockingNever, true); }
    TaskExecutor prefer(asio::execution::blocking_t::possibly_t) const { return with(blockingNever, false); }
    TaskExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const { return with(tracked, true); }
    TaskExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const { return with(tracked, false); }
    TaskExecutor prefer(asio::execution::relationship_t::continuation_t) const { return with(continuation, true); }
    TaskExecutor prefer(asio::execution::relationship_t::fork_t) const { return with(continuation, false); }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.lane_ == b.lane_ && a.flags_ == b.flags_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

private:
    static constexpr unsigned blockingNever = 1;
    static constexpr unsigned continuation = 2;
    static constexpr unsigned tracked = 4;

    TaskExecutor(std::shared_ptr<const TaskLane> lane, unsigned flags) noexcept
        : lane_(std::move(lane)), flags_(flags) {
        startWork();
    }

    TaskExecutor with(unsigned flag, bool set) const {
        return TaskExecutor(lane_, set ? (flags_ | flag) : (flags_ & ~flag));
    }

    void startWork() const noexcept {
        if ((flags_ & tracked) != 0 && lane_) {
            lane_->workStarted();
        }
    }
    void finishWork() const noexcept {
        if ((flags_ & tracked) != 0 && lane_) {
            lane_->workFinished();
        }
    }

    std::shared_ptr<const TaskLane> lane_;
    unsigned flags_ = 0;
};

} // namespace muvelo::platform::runtime::detail
