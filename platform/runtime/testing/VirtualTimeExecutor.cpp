/*
 * Pairs a polled io_context with a ManualClock and drives both from the calling thread. advance()
 * alternates between running ready handlers and moving the clock to the next deadline.
 */
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <asio/io_context.hpp>
#include <cmath>

namespace muvelo::platform::runtime::testing {

using std::chrono::nanoseconds;

struct VirtualTimeExecutor::Impl {
    // Declared before the clock and so destroyed after it: wake-ups still armed are dropped while
    // the context exists.
    asio::io_context context{1};
    ManualClock clock;
};

VirtualTimeExecutor::VirtualTimeExecutor() : impl_(std::make_unique<Impl>()) {}

VirtualTimeExecutor::~VirtualTimeExecutor() = default;

asio::any_io_executor VirtualTimeExecutor::executor() const {
    return impl_->context.get_executor();
}

ManualClock& VirtualTimeExecutor::clock() noexcept {
    return impl_->clock;
}

SerialQueue VirtualTimeExecutor::makeQueue(std::string label) {
    return SerialQueue(std::move(label), executor(), impl_->clock);
}

std::size_t VirtualTimeExecutor::runUntilIdle() {
    std::size_t total = 0;
    for (;;) {
        // A poll() that runs out of work leaves the context stopped, and a stopped context runs
        // nothing until restarted.
        impl_->context.restart();
        const std::size_t ran = impl_->context.poll();
        if (ran == 0) {
            return total;
        }
        total += ran;
    }
}

void VirtualTimeExecutor::advance(Seconds duration) {
    const auto total = nanoseconds(static_cast<std::int64_t>(std::ceil(duration.count() * 1e9)));
    nanoseconds moved{0};
    runUntilIdle();
    for (;;) {
        const auto next = impl_->clock.timeUntilNextWake();
        // A deadline exactly at the end still counts. It is asked for afresh each round, since
        // handlers may arm new wake-ups.
        if (!next || moved + *next > total) {
            break;
        }
        impl_->clock.advance(*next);
        moved += *next;
        runUntilIdle();
    }
    impl_->clock.advance(total - moved);
    runUntilIdle();
}

} // namespace muvelo::platform::runtime::testing
