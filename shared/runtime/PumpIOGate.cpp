#include "shared/runtime/PumpIOGate.h"

#include <utility>
#include <vector>

namespace muvelo {

std::uint64_t PumpIOGate::beginWait() {
    std::lock_guard guard(lock_);
    return ++nextToken_;
}

std::exception_ptr PumpIOGate::enrol(std::uint64_t token, std::function<void(std::exception_ptr)> wakeUp) {
    std::lock_guard guard(lock_);
    if (!stopError_) {
        wakeUps_.emplace(token, std::move(wakeUp));
    }
    return stopError_;
}

void PumpIOGate::finishWait(std::uint64_t token) {
    std::function<void(std::exception_ptr)> released;
    {
        std::lock_guard guard(lock_);
        if (auto it = wakeUps_.find(token); it != wakeUps_.end()) {
            released = std::move(it->second);
            wakeUps_.erase(it);
        }
    }
}

void PumpIOGate::stop(std::exception_ptr error) {
    std::map<std::uint64_t, std::function<void(std::exception_ptr)>> wakeUps;
    {
        std::lock_guard guard(lock_);
        if (stopError_) {
            return;
        }
        stopError_ = error;
        wakeUps.swap(wakeUps_);
    }
    for (auto& [token, wakeUp] : wakeUps) {
        wakeUp(error);
    }
}

std::size_t PumpIOGate::suspendedWaits() const {
    std::lock_guard guard(lock_);
    return wakeUps_.size();
}

} // namespace muvelo
