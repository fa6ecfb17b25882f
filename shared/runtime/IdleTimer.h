#pragma once

#include "platform/runtime/SerialQueue.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace muvelo {

// A restartable one-shot timer: a relay pushes it back on activity, and its handler runs on the
// timer's queue once the flow has been idle for the timeout. Only the newest timer started can
// fire. Start, restart and cancel may be called from any thread; destroying it cancels it.
class IdleTimer {
public:
    // On a serial queue of its own.
    explicit IdleTimer(std::string label);
    // On a queue shared with other timers; deadlines are read from that queue's clock.
    explicit IdleTimer(platform::runtime::SerialQueue queue);
    ~IdleTimer();
    IdleTimer(const IdleTimer&) = delete;
    IdleTimer& operator=(const IdleTimer&) = delete;

    // Arms a new timer `timeout` seconds from now (uptime clock), replacing the previous one.
    void start(platform::runtime::Seconds timeout, std::function<void()> handler);
    // Moves the deadline to now + the current timeout. Also re-arms a timer that has already
    // fired, so its handler runs again after another full timeout. Nothing without a timer.
    void restart();
    void cancel();

    const platform::runtime::SerialQueue& queue() const noexcept { return queue_; }

private:
    class Source;

    platform::runtime::SerialQueue queue_;
    std::mutex lock_;
    std::shared_ptr<Source> source_;
    platform::runtime::Seconds timeout_{0};
};

} // namespace muvelo
