#include "platform/runtime/EventLoop.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/detail/SystemTimers.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace muvelo::platform::runtime::detail {
namespace {

class UptimeTimer final : public ScheduledWake {
public:
    // On an event loop, whose one thread runs all it does, the timer needs no strand of its own;
    // anywhere else (the shared executor's threads) it waits on one.
    UptimeTimer(asio::any_io_executor executor, std::function<void()> action, const asio::any_io_executor& home,
                bool onLoop)
        : ScheduledWake(std::move(executor), std::move(action)), home_(home), timer_(onLoop ? home : makeStrand(home)) {}

    void arm(std::chrono::nanoseconds deadline) {
        timer_.expires_at(UptimeInstant(std::chrono::duration_cast<UptimeClock::duration>(deadline)));
        timer_.async_wait([self = self()](const asio::error_code& error) {
            if (!error) {
                self->fire();
            }
        });
    }

private:
    std::shared_ptr<UptimeTimer> self() { return std::static_pointer_cast<UptimeTimer>(shared_from_this()); }

    // The steady timer is only touched through its executor once armed, or on the thread of the loop
    // it lives on: that loop runs nothing else meanwhile. A connection's deadlines are cancelled there,
    // each cancel otherwise a turn of the loop of its own.
    void release() noexcept override {
        if (const auto loop = EventLoop::current();
            loop && &asio::query(*loop, asio::execution::context) == &asio::query(home_, asio::execution::context)) {
            timer_.cancel();
            return;
        }
        asio::post(timer_.get_executor(), [self = self()] { self->timer_.cancel(); });
    }

    const asio::any_io_executor home_;
    asio::steady_timer timer_;
};

} // namespace

std::shared_ptr<ScheduledWake> scheduleUptime(std::chrono::nanoseconds deadline, asio::any_io_executor executor,
                                              std::function<void()> action) {
    // On the loop the wake is delivered to, when it goes to one: arming, cancelling and firing then
    // stay on that loop's thread.
    const auto loop = EventLoop::loopOf(executor);
    const asio::any_io_executor home = loop.value_or(Executor::shared().executor());
    const asio::any_io_executor target = loop ? asio::any_io_executor() : executor;
    auto timer = std::make_shared<UptimeTimer>(std::move(executor), std::move(action), home, loop.has_value());
    if (!loop) {
        anchorToTarget(timer, target);
    }
    timer->arm(deadline);
    return timer;
}

} // namespace muvelo::platform::runtime::detail
