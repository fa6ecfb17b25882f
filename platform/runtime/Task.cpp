#include "platform/runtime/Task.h"

#include "platform/runtime/detail/TaskExecutor.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <typeinfo>

namespace muvelo::platform::runtime {
namespace detail {
namespace {

struct TaskControl {
    asio::any_io_executor root;
    asio::cancellation_signal signal;
    CancellationToken::Registration emitOnCancel;
};

// Cancellation is cooperative: a co_await after a cancel must not throw asio's own error.
asio::awaitable<void> taskRoot(std::function<asio::awaitable<void>()> body, std::optional<CancellationToken> parent,
                               CancellationToken own) {
    co_await asio::this_coro::throw_if_cancelled(false);
    CancellationToken::Registration link;
    if (parent) {
        link = parent->onCancel([own] { own.cancel(); });
    }
    co_await body();
}

asio::awaitable<void> hopRoot(std::function<asio::awaitable<void>()> body) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await body();
}

// asio 1.22's target<T>() does not check the type itself.
const TaskExecutor* taskExecutorOf(const asio::any_io_executor& executor) {
    if (!executor || executor.target_type() != typeid(TaskExecutor)) {
        return nullptr;
    }
    return executor.target<TaskExecutor>();
}

} // namespace

CancellationToken startTask(asio::any_io_executor executor, const CancellationToken* parent,
                            std::function<asio::awaitable<void>()> body, std::function<void()> onEnd) {
    auto context = std::make_shared<TaskContext>(TaskContext{CancellationToken(), executor});
    auto control = std::make_shared<TaskControl>();
    control->root = TaskExecutor(makeStrand(executor), context);
    // asio operations of the task (timers, sockets) abort on the task's own strand.
    control->emitOnCancel = context->token.onCancel([weak = std::weak_ptr<TaskControl>(control)] {
        if (auto task = weak.lock()) {
            asio::post(task->root, [task] { task->signal.emit(asio::cancellation_type::terminal); });
        }
    });
    std::optional<CancellationToken> parentToken;
    if (parent) {
        parentToken = *parent;
    }
    auto root = control->root;
    auto& signal = control->signal;
    // asio destroys the root frame, and with it `body`, before it calls the completion handler.
    auto ended = [control, onEnd = std::move(onEnd)](std::exception_ptr) {
        control->emitOnCancel.reset();
        if (onEnd) {
            onEnd();
        }
    };
    asio::co_spawn(root, taskRoot(std::move(body), std::move(parentToken), context->token),
                   asio::bind_cancellation_slot(signal.slot(), std::move(ended)));
    return context->token;
}

asio::awaitable<void> runOnExecutor(asio::any_io_executor target, std::function<asio::awaitable<void>()> body) {
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    asio::any_io_executor hop = target;
    if (const TaskExecutor* task = taskExecutorOf(caller)) {
        hop = TaskExecutor(std::move(target), task->task());
    }
    // asio's co_spawn would emit the caller's cancellation straight into the hop, on the caller's
    // thread; it is posted onto the hop's executor instead.
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_slot slot = (co_await asio::this_coro::cancellation_state).slot();
    if (slot.is_connected()) {
        slot.assign([signal, hop](asio::cancellation_type type) {
            asio::post(hop, [signal, type] { signal->emit(type); });
        });
    }
    std::exception_ptr error;
    try {
        co_await asio::co_spawn(hop, hopRoot(std::move(body)),
                                asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    } catch (...) {
        error = std::current_exception();
    }
    if (slot.is_connected()) {
        slot.clear();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

asio::awaitable<asio::any_io_executor> childExecutor() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (const TaskExecutor* task = taskExecutorOf(executor)) {
        co_return task->task()->base;
    }
    co_return executor;
}

void TaskCompletion::finish() {
    std::vector<Continuation<void>> waiters;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) {
        waiter.resume();
    }
}

void TaskCompletion::whenFinished(Continuation<void> waiter) {
    {
        std::lock_guard lock(mutex_);
        if (!finished_) {
            waiters_.push_back(std::move(waiter));
            return;
        }
    }
    waiter.resume();
}

} // namespace detail

asio::awaitable<CancellationToken> currentTask() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (const detail::TaskExecutor* task = detail::taskExecutorOf(executor)) {
        co_return task->task()->token;
    }
    co_return CancellationToken();
}

asio::awaitable<bool> isTaskCancelled() {
    const CancellationToken token = co_await currentTask();
    co_return token.isCancelled();
}

asio::awaitable<void> checkCancellation() {
    const CancellationToken token = co_await currentTask();
    if (token.isCancelled()) {
        throw CancellationError();
    }
}

namespace {

// One sleep: ends once, by its deadline or by the task's cancellation, whichever comes first.
class SleepWait : public std::enable_shared_from_this<SleepWait> {
public:
    void start(Continuation<void> waiter, Clock& clock, ClockKind kind, std::optional<std::chrono::nanoseconds> deadline,
               asio::any_io_executor executor) {
        {
            std::lock_guard lock(mutex_);
            if (!ended_) {
                waiter_ = waiter;
                wake_ = clock.schedule(kind, deadline, std::move(executor), [weak = weak_from_this()] {
                    if (auto self = weak.lock()) {
                        self->end(nullptr);
                    }
                });
                return;
            }
        }
        waiter.resume(std::make_exception_ptr(CancellationError()));
    }

    void end(std::exception_ptr error) {
        std::optional<Continuation<void>> waiter;
        std::shared_ptr<ScheduledWake> wake;
        {
            std::lock_guard lock(mutex_);
            if (ended_) {
                return;
            }
            ended_ = true;
            waiter = std::move(waiter_);
            wake = std::move(wake_);
        }
        if (wake) {
            wake->cancel();
        }
        if (waiter) {
            error ? waiter->resume(error) : waiter->resume();
        }
    }

private:
    std::mutex mutex_;
    bool ended_ = false;
    std::optional<Continuation<void>> waiter_;
    std::shared_ptr<ScheduledWake> wake_;
};

} // namespace

asio::awaitable<void> sleepFor(Seconds duration, ClockKind kind, Clock& clock) {
    CancellationToken token = co_await currentTask();
    if (token.isCancelled()) {
        throw CancellationError();
    }
    const auto deadline = clock.deadlineAfter(kind, duration);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto sleep = std::make_shared<SleepWait>();
    std::function<void()> onCancel = [sleep] { sleep->end(std::make_exception_ptr(CancellationError())); };
    auto wait = withCheckedContinuation<void>(
        [&](Continuation<void> waiter) { sleep->start(std::move(waiter), clock, kind, deadline, executor); }, "sleepFor");
    co_await withCancellationHandler(std::move(onCancel), std::move(wait));
}

} // namespace muvelo::platform::runtime
