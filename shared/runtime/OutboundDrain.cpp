#include "shared/runtime/OutboundDrain.h"

#include <utility>

namespace muvelo {

void OutboundDrain::begin() { state_.fetch_add(1, std::memory_order_acq_rel); }

std::function<void()> OutboundDrain::finishOne() {
    std::uint64_t state = state_.load(std::memory_order_acquire);
    std::uint64_t next = 0;
    do {
        if (outstanding(state) == 0) return nullptr;
        next = state - 1;
        // The last write outstanding after the end hands its action on, once.
        if ((state & endedBit) && !(state & handedBit) && outstanding(state) == 1) next |= handedBit;
    } while (!state_.compare_exchange_weak(state, next, std::memory_order_acq_rel, std::memory_order_acquire));
    if ((next & handedBit) && !(state & handedBit)) return std::exchange(settled_, nullptr);
    return nullptr;
}

void OutboundDrain::end(std::function<void()> action) {
    if (endAsked_.exchange(true, std::memory_order_acq_rel)) return;
    std::uint64_t state = state_.load(std::memory_order_acquire);
    for (;;) {
        if (outstanding(state) == 0) {
            // Nothing outstanding: the action is the end's own, and a later write's completion finds
            // it handed on already.
            if (state_.compare_exchange_weak(state, state | endedBit | handedBit, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                break;
            continue;
        }
        // Kept before the end is published, so that the last completion finds it.
        settled_ = std::move(action);
        if (state_.compare_exchange_weak(state, state | endedBit, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            return;
        // Not published: no completion reads it, and the count may have reached zero meanwhile.
        action = std::exchange(settled_, nullptr);
    }
    if (action) action();
}

bool OutboundDrain::hasEnded() const { return (state_.load(std::memory_order_acquire) & endedBit) != 0; }

} // namespace muvelo
