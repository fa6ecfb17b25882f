#pragma once

#include "platform/foundation/Error.h"
#include "platform/runtime/Awaitable.h"

#include <atomic>
#include <cassert>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace muvelo::platform::runtime {

template <class T>
class Continuation;

namespace detail {

template <class T>
struct Outcome {
    std::exception_ptr error;
    std::optional<T> value;

    static Outcome failure(std::exception_ptr error) {
        Outcome outcome;
        outcome.error = std::move(error);
        return outcome;
    }
};

template <>
struct Outcome<void> {
    std::exception_ptr error;

    static Outcome failure(std::exception_ptr error) { return Outcome{std::move(error)}; }
};

// A move-only piece of work handed to an executor.
class Resumption {
public:
    virtual ~Resumption() = default;
    virtual void run() = 0;
};

// Posts `resumption` to `executor`; never runs it inside the caller. One made during the step of a
// posted resumption or of runResumingStep, for the same loop, runs once that step has returned instead.
void postResumption(const asio::any_io_executor& executor, std::unique_ptr<Resumption> resumption);
// `executor` with outstanding work tracked, so that the awaiting context stays alive meanwhile.
asio::any_io_executor trackedExecutor(const asio::any_io_executor& executor);

// A step under way on this thread: resumptions made meanwhile for this thread's loop wait for the
// outermost step's finish(), which runs them (a bounded number; the rest, or all when the step
// throws, are posted when the scope ends).
class StepScope {
public:
    StepScope() noexcept;
    ~StepScope();
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;
    // `executor` is the one the step ran on: its own waiters are posted behind what it queued there.
    template <class Executor>
    void finish(const Executor& executor) {
        if (mustRun()) runWaiting(asio::any_io_executor(executor));
    }

private:
    // True in the outermost step when resumptions wait for it.
    static bool mustRun() noexcept;
    static void runWaiting(const asio::any_io_executor& executor);
};

class ContinuationCore {
public:
    explicit ContinuationCore(const char* label) noexcept : label_(label) {}

    // True for exactly one caller.
    bool claim() noexcept { return !resumed_.exchange(true, std::memory_order_acq_rel); }
    void reportSecondResume() const noexcept;
    void reportLeak() const noexcept;

private:
    const char* label_;
    std::atomic<bool> resumed_{false};
};

template <class T>
class ContinuationState : public ContinuationCore {
public:
    using ContinuationCore::ContinuationCore;
    virtual ~ContinuationState() = default;

    void resume(Outcome<T>&& outcome) {
        if (!claim()) {
            reportSecondResume();
            return;
        }
        deliver(std::move(outcome));
    }

    bool resumeIfPending(Outcome<T>&& outcome) {
        if (!claim()) {
            return false;
        }
        deliver(std::move(outcome));
        return true;
    }

protected:
    virtual void deliver(Outcome<T>&& outcome) = 0;
};

template <class T, class Handler>
class ContinuationStateFor final : public ContinuationState<T> {
public:
    ContinuationStateFor(const char* label, Handler handler)
        : ContinuationState<T>(label),
          executor_(trackedExecutor(asio::get_associated_executor(handler))),
          handler_(std::move(handler)) {}

    // The last copy of the Continuation is gone: a waiter left hanging ends with CancellationError.
    ~ContinuationStateFor() override {
        if (this->claim()) {
            this->reportLeak();
            deliver(Outcome<T>::failure(std::make_exception_ptr(CancellationError())));
        }
    }

private:
    class Bound final : public Resumption {
    public:
        Bound(Handler handler, Outcome<T> outcome) : handler_(std::move(handler)), outcome_(std::move(outcome)) {}
        void run() override { std::move(handler_)(std::move(outcome_)); }

    private:
        Handler handler_;
        Outcome<T> outcome_;
    };

    void deliver(Outcome<T>&& outcome) override {
        postResumption(executor_, std::make_unique<Bound>(std::move(handler_), std::move(outcome)));
    }

    asio::any_io_executor executor_;
    Handler handler_;
};

struct ContinuationAccess {
    template <class T>
    static Continuation<T> make(std::shared_ptr<ContinuationState<T>> state) {
        return Continuation<T>(std::move(state));
    }
    template <class T>
    static ContinuationState<T>& state(const Continuation<T>& continuation) {
        return *continuation.state_;
    }
};

} // namespace detail

// The resuming half of a one-shot wait made by withCheckedContinuation. Resume it exactly once,
// from any thread, with a value or an error; the waiter continues on its own executor, never
// inside resume(). A second resume is a fault: it is reported (see RuntimeFault.h) and ignored.
// When the last copy is dropped without a resume, that is reported too, and the waiter ends with
// CancellationError, so nothing hangs. Copies share the one continuation.
template <class T>
class Continuation {
public:
    void resume(T value) const {
        state_->resume(detail::Outcome<T>{nullptr, std::optional<T>(std::move(value))});
    }
    // `error` must not be null.
    void resume(std::exception_ptr error) const {
        assert(error);
        state_->resume(detail::Outcome<T>::failure(std::move(error)));
    }

private:
    friend struct detail::ContinuationAccess;
    explicit Continuation(std::shared_ptr<detail::ContinuationState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ContinuationState<T>> state_;
};

template <>
class Continuation<void> {
public:
    void resume() const { state_->resume(detail::Outcome<void>{}); }
    // `error` must not be null.
    void resume(std::exception_ptr error) const {
        assert(error);
        state_->resume(detail::Outcome<void>{std::move(error)});
    }

private:
    friend struct detail::ContinuationAccess;
    explicit Continuation(std::shared_ptr<detail::ContinuationState<void>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ContinuationState<void>> state_;
};

// Runs `step`, a handler running on `executor` on this thread's loop, so that the waiters it
// resumes on this loop continue once it has returned, one after another, each on its own executor,
// instead of each going round the loop behind other work (a reactor's completion handler resuming
// the coroutine that waits for it). Still never inside resume(); a waiter on `executor` itself is
// posted behind what the step queued there. Inside another step (or a resumed waiter) it only runs.
template <class Executor, class Step>
void runResumingStep(const Executor& executor, Step&& step) {
    detail::StepScope scope;
    std::forward<Step>(step)();
    scope.finish(executor);
}

// Suspends the calling coroutine, hands `body` a Continuation<T> (body runs at once, on the caller's
// executor, after the coroutine has suspended) and returns what the continuation is resumed with, or
// throws the error it is resumed with. An exception thrown by `body` before a resume is thrown here.
// On a serial executor (a task's, a queue's) the waiter continues only after `body` has returned;
// on a concurrent one it may continue while `body` still runs. `label` names the wait in fault
// lines; pass a string literal.
//
//   Bytes data = co_await withCheckedContinuation<Bytes>([&](Continuation<Bytes> c) {
//       connection.receive([c](Bytes d, std::exception_ptr e) { e ? c.resume(e) : c.resume(std::move(d)); });
//   });
//
// It does not observe task cancellation by itself. A cancellable wait wraps it in
// withCancellationHandler (Task.h) whose handler resumes the same continuation with
// CancellationError, both paths passing one once-only gate (the system's ResumeGate); the runtime's
// tests show one.
template <class T, class Body>
asio::awaitable<T> withCheckedContinuation(Body body, const char* label = "withCheckedContinuation") {
    // Named before the await: g++ 12 destroys a capturing lambda written inside an awaited statement twice.
    auto initiation = [&body, label](auto handler) {
            using Handler = decltype(handler);
            auto continuation = detail::ContinuationAccess::make<T>(
                std::make_shared<detail::ContinuationStateFor<T, Handler>>(label, std::move(handler)));
            try {
                body(continuation);
            } catch (...) {
                detail::ContinuationAccess::state(continuation)
                    .resumeIfPending(detail::Outcome<T>::failure(std::current_exception()));
            }
        };
    detail::Outcome<T> outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(detail::Outcome<T>)>(
        initiation, asio::use_awaitable);
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*outcome.value);
    }
}

} // namespace muvelo::platform::runtime
