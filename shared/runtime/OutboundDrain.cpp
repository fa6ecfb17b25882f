#include "shared/runtime/OutboundDrain.h"

#include <utility>

namespace muvelo {

void OutboundDrain::begin() { state_.fetch_add(1, std::memory_order_acq_rel); }

std::function<void()> OutboundDrain::finishOne() {
    std::uint64_t state = state_.load(std::memory_order_acquire);
    do {
        if (outstanding(state) == 0) return nullptr;
    } while (!state_.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel, std::memory_order_acquire));
    if (state == (endedBit | 1)) return std::exchange(settled_, nullptr);
    return nullptr;
}

void OutboundDrain::end(std::function<void()> action) {
    if (endAsked_.exchange(true, std::memory_order_acq_rel)) return;
    std::uint64_t state = state_.load(std::memory_order_acquire);
    for (;;) {
        if (outstanding(state) == 0) {
            // Published with nothing outstanding, the action is ours: a later write's completion
            // finds no action kept.
            if (state_.compare_exchange_weak(state, state | endedBit, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                break;
            continue;
        }
        // Kept before the end is published, so that the last completion finds it.
        settled_ = std::move(action);
        if (state_.compare_exchange_weak(state, state | endedBit, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            return;
        // Not published yet: no completion reads it, and the count may have reached zero meanwhile.
        action = std::exchange(settled_, nullptr);
    }
    if (action) action();
}

bool OutboundDrain::hasEnded() const { return (state_.load(std::memory_order_acquire) & endedBit) != 0; }

} // namespace muvelo
