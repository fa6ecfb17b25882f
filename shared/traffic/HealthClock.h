#pragma once

// The health trackers' time: the boot clock, which neither stops in sleep nor jumps with the wall
// clock, so a cooldown or a sample's age is never stretched or cut short by a change of the date.

#include "platform/foundation/Date.h"
#include "platform/runtime/Clock.h"

namespace muvelo {

using HealthInstant = platform::runtime::ContinuousInstant;

// A date that its caller read just now, placed on the boot clock: the same distance before the boot
// clock's now as before the wall clock's. Dates read together keep their spacing; a wall-clock jump
// between two readings moves both the date and the wall clock, and so cancels out.
HealthInstant healthInstantOf(Date date, platform::runtime::Clock& clock = platform::runtime::Clock::system());

inline double secondsBetween(HealthInstant from, HealthInstant to) {
    return std::chrono::duration<double>(to - from).count();
}

inline HealthInstant healthInstantAfter(HealthInstant from, double seconds) {
    return from + std::chrono::round<HealthInstant::duration>(std::chrono::duration<double>(seconds));
}

} // namespace muvelo
