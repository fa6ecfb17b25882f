#include "shared/runtime/OutboundDrain.h"

#include <utility>

namespace muvelo {

void OutboundDrain::begin() {
    std::lock_guard guard(lock_);
    ++outstanding_;
}

std::function<void()> OutboundDrain::finishOne() {
    std::lock_guard guard(lock_);
    if (outstanding_ == 0) {
        return nullptr;
    }
    --outstanding_;
    if (outstanding_ == 0 && ended_) {
        return std::exchange(settled_, nullptr);
    }
    return nullptr;
}

void OutboundDrain::end(std::function<void()> action) {
    {
        std::lock_guard guard(lock_);
        if (ended_) {
            return;
        }
        ended_ = true;
        if (outstanding_ != 0) {
            settled_ = std::move(action);
            return;
        }
    }
    if (action) {
        action();
    }
}

bool OutboundDrain::hasEnded() const {
    std::lock_guard guard(lock_);
    return ended_;
}

} // namespace muvelo
