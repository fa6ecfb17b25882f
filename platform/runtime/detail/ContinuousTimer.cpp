/*
 * Delivers wakes at CLOCK_BOOTTIME deadlines, a clock that also advances while the machine is
 * suspended, with one timerfd serving all of them. scheduleContinuous() enters each wake in a map
 * sorted by deadline, and the service keeps the timerfd armed for the earliest. When it expires,
 * the service takes out what is due, arms for the next deadline and fires the wakes taken. The map
 * and the descriptor number sit in Deadlines under one mutex, which the service and its timers
 * share.
 */
#include "platform/runtime/Executor.h"
#include "platform/runtime/detail/SystemTimers.h"

#include <asio/execution_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/timerfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace muvelo::platform::runtime::detail {
namespace {

using std::chrono::nanoseconds;

class ContinuousTimer;

// The deadlines of every armed continuous timer, with the timerfd armed for the earliest. Shared
// with the timers so that a cancel racing with the service's shutdown stays safe.
struct Deadlines {
    std::mutex mutex;
    // Set to -1 at shutdown, after which rearmLocked() leaves the closed descriptor's number
    // alone.
    int fd = -1;
    // Several timers may share a deadline. An entry keeps its timer alive until it is fired,
    // released or dropped at shutdown.
    std::multimap<nanoseconds, std::shared_ptr<ContinuousTimer>> byDeadline;

    void rearmLocked() {
        if (fd < 0) {
            return;
        }
        itimerspec spec{};
        if (!byDeadline.empty()) {
            // An all-zero value would disarm the timerfd.
            const std::int64_t at = std::max<std::int64_t>(byDeadline.begin()->first.count(), 1);
            // Example: 2'500'000'000 ns becomes 2 s and 500'000'000 ns. The time is absolute, so a
            // deadline already past expires at once.
            spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
            spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
        }
        timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    }
};

class ContinuousTimer final : public ScheduledWake {
public:
    ContinuousTimer(asio::any_io_executor executor, std::function<void()> action, std::shared_ptr<Deadlines> deadlines)
        : ScheduledWake(std::move(executor), std::move(action)), deadlines_(std::move(deadlines)) {}

    // Guarded by Deadlines::mutex.
    bool queued = false;
    // Valid only while queued is true. Multimap iterators survive changes to other entries, so
    // release() can erase its own without a search.
    std::multimap<nanoseconds, std::shared_ptr<ContinuousTimer>>::iterator position;

private:
    // The timerfd stays armed for the removed deadline; that expiry finds nothing due.
    void release() noexcept override {
        std::lock_guard lock(deadlines_->mutex);
        // False once fireDue() or shutdown() has taken the entry out; erasing through the stale
        // iterator would be undefined behaviour.
        if (queued) {
            queued = false;
            deadlines_->byDeadline.erase(position);
        }
    }

    std::shared_ptr<Deadlines> deadlines_;
};

class ContinuousTimerService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit ContinuousTimerService(asio::execution_context& context)
        : asio::execution_context::service(context), descriptor_(Executor::shared().executor()) {
        const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "timerfd_create(CLOCK_BOOTTIME)");
        }
        descriptor_.assign(fd);
        deadlines_->fd = fd;
        waitForExpiry();
    }

    std::shared_ptr<ScheduledWake> schedule(nanoseconds deadline, asio::any_io_executor executor,
                                            std::function<void()> action) {
        auto timer = std::make_shared<ContinuousTimer>(std::move(executor), std::move(action), deadlines_);
        std::lock_guard lock(deadlines_->mutex);
        timer->position = deadlines_->byDeadline.emplace(deadline, timer);
        timer->queued = true;
        // Only a new earliest deadline needs a re-arm. With 5 s and 9 s queued, adding 7 s changes
        // nothing, while 3 s does. An equal deadline goes in behind the existing one.
        if (timer->position == deadlines_->byDeadline.begin()) {
            deadlines_->rearmLocked();
        }
        return timer;
    }

private:
    void shutdown() override {
        {
            std::lock_guard lock(deadlines_->mutex);
            deadlines_->fd = -1;
            for (auto& entry : deadlines_->byDeadline) {
                // Cleared along with the map, so that a later release() does not use its iterator.
                entry.second->queued = false;
            }
            deadlines_->byDeadline.clear();
        }
        asio::error_code ignored;
        descriptor_.close(ignored);
    }

    // One wait outstanding at a time, each started from the previous one's completion.
    void waitForExpiry() {
        descriptor_.async_wait(asio::posix::descriptor_base::wait_read, [this](const asio::error_code& error) {
            // Closing the descriptor ends the wait with an error, and the chain of waits stops
            // here.
            if (error) {
                return;
            }
            std::uint64_t expirations = 0;
            // Reading clears the expiry. A re-arm from schedule() may have cleared it already, and
            // the non-blocking descriptor then returns at once. The count goes unused, since
            // fireDue() compares deadlines with the clock.
            [[maybe_unused]] auto readBytes = ::read(descriptor_.native_handle(), &expirations, sizeof expirations);
            fireDue();
            waitForExpiry();
        });
    }

    void fireDue() {
        std::vector<std::shared_ptr<ContinuousTimer>> due;
        {
            std::lock_guard lock(deadlines_->mutex);
            const nanoseconds now = ContinuousClock::now().time_since_epoch();
            auto& byDeadline = deadlines_->byDeadline;
            while (!byDeadline.empty() && byDeadline.begin()->first <= now) {
                due.push_back(std::move(byDeadline.begin()->second));
                due.back()->queued = false;
                byDeadline.erase(byDeadline.begin());
            }
            // Needed even when nothing was due, as after a released deadline: the expired timerfd
            // would otherwise stay silent for the entries left.
            deadlines_->rearmLocked();
        }
        for (auto& timer : due) {
            // Fired without the lock, because schedule() and release() take the same mutex.
            timer->fire();
        }
    }

    std::shared_ptr<Deadlines> deadlines_ = std::make_shared<Deadlines>();
    asio::posix::stream_descriptor descriptor_;
};

asio::execution_context::id ContinuousTimerService::id;

} // namespace

std::shared_ptr<ScheduledWake> scheduleContinuous(nanoseconds deadline, asio::any_io_executor executor,
                                                  std::function<void()> action) {
    // Made once: asio lets racing first users each build the service and then destroys the extras,
    // and destroying one (its descriptor) inside asio's locks inverts their order.
    static ContinuousTimerService& service = asio::use_service<ContinuousTimerService>(
        asio::query(Executor::shared().executor(), asio::execution::context));
    // Copied before the executor is moved from, for the anchoring below.
    const asio::any_io_executor target = executor;
    auto wake = service.schedule(deadline, std::move(executor), std::move(action));
    anchorToTarget(wake, target);
    return wake;
}

} // namespace muvelo::platform::runtime::detail
