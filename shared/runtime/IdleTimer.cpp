#include "shared/runtime/IdleTimer.h"

#include "platform/runtime/Timer.h"

#include <utility>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::SerialQueue;
using platform::runtime::Timer;

// One timer source: a handler that can be scheduled again until it is cancelled.
class IdleTimer::Source {
public:
    Source(SerialQueue queue, std::function<void()> handler)
        : queue_(std::move(queue)), handler_(std::make_shared<std::function<void()>>(std::move(handler))) {}

    void schedule(Seconds timeout) {
        Timer previous;
        {
            std::lock_guard guard(lock_);
            if (cancelled_) {
                return;
            }
            previous = std::exchange(
                timer_, Timer::once(queue_.executor(), timeout, [handler = handler_] { (*handler)(); },
                                    ClockKind::uptime, queue_.clock()));
        }
        previous.cancel();
    }

    void cancel() {
        Timer timer;
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
            timer = std::move(timer_);
        }
        timer.cancel();
    }

private:
    SerialQueue queue_;
    std::shared_ptr<std::function<void()>> handler_;
    std::mutex lock_;
    bool cancelled_ = false;
    Timer timer_;
};

IdleTimer::IdleTimer(std::string label) : queue_(std::move(label)) {}

IdleTimer::IdleTimer(SerialQueue queue) : queue_(std::move(queue)) {}

IdleTimer::~IdleTimer() {
    cancel();
}

void IdleTimer::start(Seconds timeout, std::function<void()> handler) {
    auto source = std::make_shared<Source>(queue_, std::move(handler));
    source->schedule(timeout);
    std::shared_ptr<Source> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(source_, source);
        timeout_ = timeout;
    }
    if (previous) {
        previous->cancel();
    }
}

void IdleTimer::restart() {
    std::shared_ptr<Source> source;
    Seconds timeout;
    {
        std::lock_guard guard(lock_);
        source = source_;
        timeout = timeout_;
    }
    if (source) {
        source->schedule(timeout);
    }
}

void IdleTimer::cancel() {
    std::shared_ptr<Source> source;
    {
        std::lock_guard guard(lock_);
        source = std::exchange(source_, nullptr);
        timeout_ = Seconds(0);
    }
    if (source) {
        source->cancel();
    }
}

} // namespace muvelo
