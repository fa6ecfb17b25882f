#include "shared/runtime/IdleTimer.h"

#include "platform/runtime/Timer.h"

#include <utility>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::SerialQueue;
using platform::runtime::Timer;
using platform::runtime::UptimeClock;

// One timer source: a handler that can be scheduled again until it is cancelled. A restart only moves
// the deadline on: the timer already armed, on firing early, arms itself for what is left, so a flow
// busy with datagrams costs no timer per datagram.
class IdleTimer::Source : public std::enable_shared_from_this<Source> {
public:
    Source(SerialQueue queue, std::function<void()> handler) : queue_(std::move(queue)), handler_(std::move(handler)) {}

    void schedule(Seconds timeout) {
        Timer previous;
        {
            std::lock_guard guard(lock_);
            if (cancelled_) {
                return;
            }
            deadline_ = queue_.clock().uptimeNow() + std::chrono::duration_cast<UptimeClock::duration>(timeout);
            if (armed_) {
                return;
            }
            armed_ = true;
            previous = std::exchange(timer_, arm(timeout));
        }
        previous.cancel();
    }

    void cancel() {
        Timer timer;
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
            armed_ = false;
            timer = std::move(timer_);
        }
        timer.cancel();
    }

private:
    // Under lock_.
    Timer arm(Seconds delay) {
        std::weak_ptr<Source> weak = weak_from_this();
        return Timer::once(
            queue_.executor(), delay,
            [weak] {
                if (auto self = weak.lock()) self->fired();
            },
            ClockKind::uptime, queue_.clock());
    }

    void fired() {
        {
            std::lock_guard guard(lock_);
            if (cancelled_ || !armed_) {
                return;
            }
            const auto left = deadline_ - queue_.clock().uptimeNow();
            if (left > UptimeClock::duration::zero()) {
                // Restarted since this timer was armed: wait out the rest. The spent timer is
                // replaced on its own queue, where it no longer runs.
                timer_ = arm(std::chrono::duration_cast<Seconds>(left));
                return;
            }
            armed_ = false;
        }
        handler_();
    }

    SerialQueue queue_;
    // Called only on the queue, one firing at a time.
    std::function<void()> handler_;
    std::mutex lock_;
    bool cancelled_ = false;
    // A timer is pending and will fire, or re-arm itself, at or after deadline_.
    bool armed_ = false;
    platform::runtime::UptimeInstant deadline_{};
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
