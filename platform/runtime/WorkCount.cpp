/*
 * Counts running work under one mutex, so that close() can refuse new work and wait until the
 * count reaches zero.
 */
#include "platform/runtime/WorkCount.h"

namespace muvelo::platform::runtime {

bool WorkCount::begin() {
    std::lock_guard lock(lock_);
    if (closed_) return false;
    ++running_;
    return true;
}

void WorkCount::end() {
    std::lock_guard lock(lock_);
    // The first test keeps an unmatched end() from wrapping the unsigned count below zero.
    if (running_ > 0 && --running_ == 0) ended_.notify_all();
}

bool WorkCount::close(std::optional<std::chrono::nanoseconds> bound) {
    std::unique_lock lock(lock_);
    closed_ = true;
    auto done = [this] { return running_ == 0; };
    if (!bound) {
        ended_.wait(lock, done);
        return true;
    }
    return ended_.wait_for(lock, *bound, done);
}

void WorkCount::closeUnlessClosed() {
    {
        std::lock_guard lock(lock_);
        if (closed_) return;
    }
    // Called after the lock's scope ends, as close() takes the same non-recursive mutex.
    close();
}

bool WorkCount::isClosed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

std::size_t WorkCount::running() const {
    std::lock_guard lock(lock_);
    return running_;
}

} // namespace muvelo::platform::runtime
