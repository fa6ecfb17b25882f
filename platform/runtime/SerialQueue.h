#pragma once

#include "platform/runtime/Clock.h"
#include "platform/runtime/Executor.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace muvelo::platform::runtime {

// A block of work that can be cancelled until it starts: a cancelled item that has not started never
// runs. Copies share the item, so one kept aside can cancel the one submitted.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> block);

    // Runs the block unless the item was cancelled.
    void perform() const;
    void cancel() const noexcept;
    bool isCancelled() const noexcept;

private:
    friend class SerialQueue;
    // A wake-up armed for this item; cancel() disarms it, so that the clock does not hold it until due.
    void track(const std::shared_ptr<ScheduledWake>& wake) const;

    struct State;
    std::shared_ptr<State> state_;
};

// A serial queue: items run one at a time, in the order submitted, on the threads of the target
// executor (an asio strand). Copies refer to the same queue; work already submitted keeps it alive.
//
//   SerialQueue queue("com.ravik.Muvelo.example");
//   queue.async([] { ... });
//   queue.asyncAfter(Seconds(5), item);                          // on the uptime clock, no leeway
//   int n = queue.syncOrInline([&] { return state.count; });     // a quick read of queue-owned state
//   co_spawn(queue.executor(), ...);                             // coroutines and I/O objects on the queue
//
// The label is for logs and debugging only.
class SerialQueue {
public:
    explicit SerialQueue(std::string label, asio::any_io_executor target = Executor::shared().executor(),
                         Clock& clock = Clock::system());

    const std::string& label() const noexcept;
    // The queue as an asio executor (a strand over the target).
    asio::any_io_executor executor() const;
    Clock& clock() const noexcept;
    // True while the calling thread runs an item of this queue.
    bool isCurrent() const;

    // Submits work; it never runs inside this call.
    void async(std::function<void()> block) const;
    void async(const WorkItem& item) const;

    // Submits work to run once the uptime clock reaches `deadline` (at once when it already has).
    void asyncAfter(UptimeInstant deadline, const WorkItem& item) const;
    void asyncAfter(UptimeInstant deadline, std::function<void()> block) const;
    // The same with a delay from now, by the rules given at Seconds (NaN or <= 0: now; +inf: never).
    void asyncAfter(Seconds delay, const WorkItem& item) const;
    void asyncAfter(Seconds delay, std::function<void()> block) const;

    // Runs `fn` on the queue and returns its result (or rethrows its exception): inline when the
    // caller already runs on this queue or the executor under it has stopped (nothing runs there
    // any more), otherwise by submitting it and blocking until it has run. Never call it from a
    // queue that the target may itself be waiting on (the order is always pool -> connection,
    // never back); prefer a small mutex-guarded flag for such reads.
    template <class F>
    std::invoke_result_t<F&> syncOrInline(F&& fn) const {
        using R = std::invoke_result_t<F&>;
        if (isCurrent()) {
            return fn();
        }
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
            runBlocking([&] {
                try {
                    fn();
                } catch (...) {
                    error = std::current_exception();
                }
            });
            if (error) {
                std::rethrow_exception(error);
            }
        } else {
            std::optional<R> result;
            runBlocking([&] {
                try {
                    result.emplace(fn());
                } catch (...) {
                    error = std::current_exception();
                }
            });
            if (error) {
                std::rethrow_exception(error);
            }
            return std::move(*result);
        }
    }

private:
    void runBlocking(const std::function<void()>& fn) const;

    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace muvelo::platform::runtime
