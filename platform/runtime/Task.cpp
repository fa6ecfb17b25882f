/*
 * Runs coroutines as tasks, each on a strand of its own, and carries their cancellation token in
 * the executor they run on. startTask() builds one shared block holding the token, the lane and
 * the asio cancellation signal. currentTask() and childExecutor() find that block through the
 * running coroutine's executor, so a coroutine on any other kind of executor counts as outside a
 * task. runOnExecutor() moves a body to another executor under the same context. Once a task's
 * root coroutine is gone its body's ended() is called, and TaskCompletion::finish() resumes the
 * waiters.
 */
#include "platform/runtime/Task.h"

#include "platform/runtime/Executor.h"
#include "platform/runtime/detail/TaskExecutor.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <typeinfo>

// Copies of a task's executor are made for every pending operation; they must fit asio's inline
// executor storage so that making them allocates nothing.
static_assert(sizeof(muvelo::platform::runtime::detail::TaskExecutor) <= sizeof(std::shared_ptr<void>) + sizeof(void*));

namespace muvelo::platform::runtime {

namespace {
// Atomic because a handler may be exchanged on one thread while another thread is reporting an
// error.
std::atomic<UnobservedTaskErrorHandler> unobservedTaskErrorHandler{nullptr};
} // namespace

UnobservedTaskErrorHandler setUnobservedTaskErrorHandler(UnobservedTaskErrorHandler handler) noexcept {
    return unobservedTaskErrorHandler.exchange(handler);
}

namespace detail {

void reportUnobservedTaskError(const std::exception_ptr& error) noexcept {
    // Loaded once, so the null check and the call below use the same pointer even if another
    // handler is installed in between.
    const UnobservedTaskErrorHandler handler = unobservedTaskErrorHandler.load();
    if (handler == nullptr || isCancellationError(error)) return;
    handler(error);
}

namespace {

// A task's own lane, its context and its cancellation wiring in one block, kept by the task's
// executors.
struct TaskRoot final : TaskContext, TaskLane, std::enable_shared_from_this<TaskRoot> {
    // The context base comes first, so the lane base can take a reference to it; the context in
    // turn points back at this lane as the task's own.
    TaskRoot(asio::any_io_executor strand, std::shared_ptr<TaskBody> body)
        : TaskContext{CancellationToken(), this}, TaskLane(std::move(strand), *this), body(std::move(body)) {}

    std::shared_ptr<TaskBody> body;
    asio::cancellation_signal signal;
    // Unregistered before the block is destroyed.
    CancellationToken::Registration emitOnCancel;
};

// A lane on another executor for one hop of a task; keeps the task's own lane alive.
struct TaskHop final : TaskLane {
    // The base is initialised before the member, so from->task() reads the parameter before it is
    // moved away. The hop shares the task's context, and with it the token.
    TaskHop(asio::any_io_executor target, std::shared_ptr<const TaskLane> from)
        : TaskLane(std::move(target), from->task()), from(std::move(from)) {}

    std::shared_ptr<const TaskLane> from;
};

// Takes the callable by value, so that its captures live in this frame for as long as the
// coroutine it returns is running.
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

TaskLane::TaskLane(asio::any_io_executor target, const TaskContext& task) : task_(&task) {
    using LoopStrand = asio::strand<asio::io_context::executor_type>;
    // A strand directly over an io_context is kept by its concrete type; any other target stays
    // type-erased and needs its own mutex and work count.
    if (target.target_type() == typeid(LoopStrand)) {
        loop_.emplace(*target.target<LoopStrand>());
    } else {
        other_ = std::make_unique<OtherTarget>();
        other_->target = std::move(target);
    }
}

// Strips the strand, so that work started over the result is not serialised with this lane. A
// target that is neither strand type is returned as it is.
asio::any_io_executor TaskLane::inner() const {
    if (loop_) {
        return loop_->get_inner_executor();
    }
    using AnyStrand = asio::strand<asio::any_io_executor>;
    if (other_->target.target_type() == typeid(AnyStrand)) {
        return other_->target.target<AnyStrand>()->get_inner_executor();
    }
    return other_->target;
}

void TaskLane::workStarted() const noexcept {
    if (loop_) {
        loop_->get_inner_executor().on_work_started();
        return;
    }
    std::lock_guard lock(other_->mutex);
    // Overlapping operations share one tracked executor: counts 0 to 1 create it, 1 to 2 and back
    // to 1 leave it alone, and 1 to 0 releases it.
    if (other_->count++ == 0) {
        other_->tracked.emplace(asio::prefer(other_->target, asio::execution::outstanding_work.tracked));
    }
}

void TaskLane::workFinished() const noexcept {
    if (loop_) {
        loop_->get_inner_executor().on_work_finished();
        return;
    }
    // Declared before the lock, so the tracked executor is destroyed after the mutex has been
    // released.
    std::optional<asio::any_io_executor> released;
    std::lock_guard lock(other_->mutex);
    if (--other_->count == 0) {
        released.swap(other_->tracked);
    }
}

CancellationToken startTask(asio::any_io_executor executor, std::shared_ptr<TaskBody> body) {
    auto root = std::make_shared<TaskRoot>(makeStrand(executor), std::move(body));
    // The pointer aims at the lane but shares ownership of the whole TaskRoot, so any copy of the
    // executor keeps token, signal and lane alive.
    asio::any_io_executor rootExecutor = TaskExecutor(std::shared_ptr<const TaskLane>(root, root.get()));
    TaskRoot* task = root.get();
    // asio operations of the task (timers, sockets) abort on the task's own strand.
    root->emitOnCancel = root->token.onCancel([task] {
        // The callback is registered on a token that the root itself holds; capturing a shared_ptr
        // to the root would make a cycle.
        if (auto alive = task->weak_from_this().lock()) {
            asio::post(TaskExecutor(std::shared_ptr<const TaskLane>(alive, alive.get())),
                       [alive] { alive->signal.emit(asio::cancellation_type::terminal); });
        }
    });
    // The token, the coroutine and the signal reference are all taken before `root` is moved into
    // the completion handler, which then keeps the signal's storage alive.
    CancellationToken token = root->token;
    asio::awaitable<void> run = root->body->run();
    auto& signal = root->signal;
    // asio destroys the root frame before it calls the completion handler.
    auto ended = [root = std::move(root)](std::exception_ptr notStarted) {
        // Unregister first, so that a later cancel no longer posts an emit for a task that has
        // ended.
        root->emitOnCancel.reset();
        // The body is taken out of the root and released after ended() returns, even if leftover
        // executor copies still hold the root.
        std::exchange(root->body, nullptr)->ended(std::move(notStarted));
    };
    asio::co_spawn(rootExecutor, std::move(run), asio::bind_cancellation_slot(signal.slot(), std::move(ended)));
    return token;
}

asio::awaitable<void> runOnExecutor(asio::any_io_executor target, std::function<asio::awaitable<void>()> body) {
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    asio::any_io_executor hop = target;
    if (const TaskExecutor* task = taskExecutorOf(caller)) {
        // Inside a task the hop gets a lane with the same context, so currentTask() in the body
        // yields the caller's token. Outside a task the plain target is used.
        hop = TaskExecutor(std::make_shared<TaskHop>(std::move(target), task->sharedLane()));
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
    // The error is kept rather than passed straight on, so that the slot is cleared on success and
    // on failure alike; otherwise a later cancel would still post to the hop.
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
        // Goes through the task's own lane, not the current one: a child started while the task is
        // hopping onto a queue still runs over the executor the task was started on.
        co_return task->lane().task().own->inner();
    }
    co_return executor;
}

void TaskCompletion::finish() {
    std::vector<Continuation<void>> waiters;
    {
        std::lock_guard lock(mutex_);
        // Setting the flag and taking the list under one lock leaves no gap: a waiter is either in
        // the list or sees finished_ and resumes itself. Resuming happens outside the lock, as a
        // waiter may run code that comes back here.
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
        co_return task->lane().task().token;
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

// One sleep: ends once, by its deadline (true) or by the task's cancellation (false), whichever
// comes first.
class SleepWait : public std::enable_shared_from_this<SleepWait> {
public:
    // Cancellation can call end() before this runs, as the handler is registered before the wait
    // is awaited. Then ended_ is already true, no wake is armed and the waiter resumes with false.
    void start(Continuation<bool> waiter, Clock& clock, ClockKind kind, std::optional<std::chrono::nanoseconds> deadline,
               asio::any_io_executor executor) {
        {
            std::lock_guard lock(mutex_);
            if (!ended_) {
                waiter_ = waiter;
                // Scheduled under the lock, so a wake firing on another thread waits in end()
                // until wake_ is stored. The callback holds a weak pointer because this object
                // already holds the wake.
                wake_ = clock.schedule(kind, deadline, std::move(executor), [weak = weak_from_this()] {
                    if (auto self = weak.lock()) {
                        self->end(true);
                    }
                });
                return;
            }
        }
        waiter.resume(false);
    }

    // The first caller wins and later ones return at once. Waiter and wake are moved out under the
    // lock and used after it; both are empty when end() comes before start().
    void end(bool elapsed) {
        std::optional<Continuation<bool>> waiter;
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
            waiter->resume(elapsed);
        }
    }

private:
    std::mutex mutex_;
    bool ended_ = false;
    std::optional<Continuation<bool>> waiter_;
    std::shared_ptr<ScheduledWake> wake_;
};

} // namespace

asio::awaitable<bool> sleepUnlessCancelled(Seconds duration, ClockKind kind, Clock& clock) {
    CancellationToken token = co_await currentTask();
    if (token.isCancelled()) {
        co_return false;
    }
    // Fixed before the wait is set up, so the time spent on registration does not lengthen the
    // sleep.
    const auto deadline = clock.deadlineAfter(kind, duration);
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto sleep = std::make_shared<SleepWait>();
    std::function<void()> onCancel = [sleep] { sleep->end(false); };
    auto wait = withCheckedContinuation<bool>(
        [&](Continuation<bool> waiter) { sleep->start(std::move(waiter), clock, kind, deadline, executor); }, "sleepFor");
    const bool elapsed = co_await withCancellationHandler(std::move(onCancel), std::move(wait));
    // A cancel after the wake but before this resumption: the owner that cancelled may be gone.
    co_return elapsed && !token.isCancelled();
}

asio::awaitable<void> sleepFor(Seconds duration, ClockKind kind, Clock& clock) {
    // Awaited in a statement of its own: g++ 12 passed `clock` on wrongly from an awaited condition.
    const bool elapsed = co_await sleepUnlessCancelled(duration, kind, clock);
    // A five-second sleep cancelled after two seconds yields false here and so throws; one that
    // runs its full time returns normally.
    if (!elapsed) {
        throw CancellationError();
    }
}

} // namespace muvelo::platform::runtime
