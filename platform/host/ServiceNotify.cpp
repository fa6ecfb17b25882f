#include "platform/host/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace muvelo::platform::host {

ServiceNotifier::ServiceNotifier(std::function<bool()> working) : working_(std::move(working)) {
    std::uint64_t microseconds = 0;
    if (sd_watchdog_enabled(0, &microseconds) > 0 && microseconds > 0) {
        period_ = std::chrono::microseconds(microseconds);
        feeder_ = std::thread([this] { feed(); });
    }
}

ServiceNotifier::~ServiceNotifier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (feeder_.joinable()) feeder_.join();
}

void ServiceNotifier::ready() {
    {
        std::lock_guard lock(mutex_);
        if (readySent_) return;
        readySent_ = true;
    }
    sd_notify(0, "READY=1");
}

void ServiceNotifier::stopping() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    sd_notify(0, "STOPPING=1");
}

void ServiceNotifier::feed() {
    // Three times a period: a message that comes late once is not yet a missed one.
    const auto every = *period_ / 3;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        // Neither the check nor the message (a manager slow to read makes it wait) holds the lock
        // that ready() and stopping() take.
        if (!working_ || working_()) sd_notify(0, "WATCHDOG=1");
        lock.lock();
        wake_.wait_for(lock, every, [&] { return stopping_; });
    }
}

} // namespace muvelo::platform::host
