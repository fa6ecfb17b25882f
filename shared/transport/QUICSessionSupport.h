#pragma once

// What the QUIC-based proxy connections share for their deadlines and their UDP sessions' identifiers.

#include "platform/runtime/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace muvelo {

inline platform::runtime::UptimeInstant quicDeadlineIn(double seconds) {
    return platform::runtime::Clock::system().uptimeNow() +
           std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// 0 once it has passed.
inline double quicSecondsLeft(platform::runtime::UptimeInstant deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - platform::runtime::Clock::system().uptimeNow()).count());
}

// The first identifier from `next` on that is neither 0 nor in use, stepping by one and wrapping; `next`
// moves past it. None once a whole cycle found every identifier taken.
template <class ID, class InUse>
std::optional<ID> takeSessionIdentifier(ID& next, const InUse& inUse) {
    ID candidate = next;
    for (uint64_t tried = 0; tried <= std::numeric_limits<ID>::max(); ++tried, ++candidate) {
        if (candidate == 0 || inUse(candidate)) continue;
        next = static_cast<ID>(candidate + 1);
        return candidate;
    }
    return std::nullopt;
}

} // namespace muvelo
