#pragma once

#include "platform/runtime/Clock.h"

#include <functional>
#include <memory>

namespace muvelo::platform::runtime {

// A one-shot or repeating timer whose handler runs on a given executor (usually a SerialQueue's).
// Deadlines follow the rules given at Seconds; leeway is always zero (it fires at its deadline, never
// before). A repeating timer runs its handler once per interval, never twice at once; ticks missed
// while its handler ran late are dropped, not replayed.
//
//   Timer idle = Timer::once(queue.executor(), Seconds(30), [this] { onIdle(); });
//   Timer tick = Timer::repeating(queue.executor(), Seconds(1), Seconds(1), [this] { sweep(); },
//                                 ClockKind::continuous, clock);
//   idle.cancel();
//
// A cancelled timer never fires: cancel() on the timer's own queue is exact; from another thread, a
// handler that has already started may finish. Destroying the Timer cancels it.
class Timer {
public:
    Timer() noexcept;
    ~Timer();
    Timer(Timer&&) noexcept;
    Timer& operator=(Timer&&) noexcept;

    static Timer once(asio::any_io_executor executor, Seconds delay, std::function<void()> handler,
                      ClockKind kind = ClockKind::uptime, Clock& clock = Clock::system());

    // First fires `delay` from now, then every `interval` after the previous deadline (NaN or +inf:
    // no repeat; <= 0: again at once).
    static Timer repeating(asio::any_io_executor executor, Seconds delay, Seconds interval,
                           std::function<void()> handler, ClockKind kind = ClockKind::uptime,
                           Clock& clock = Clock::system());

    void cancel() noexcept;
    bool isCancelled() const noexcept;

private:
    struct State;
    explicit Timer(std::shared_ptr<State> state) noexcept;
    std::shared_ptr<State> state_;
};

} // namespace muvelo::platform::runtime
