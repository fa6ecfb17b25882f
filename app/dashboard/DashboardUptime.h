#pragma once

// The live card's uptime: the whole minutes since the session started, written with days, hours and
// minutes in the short form of the interface language, and the instant at which it next grows.

#include "platform/foundation/Date.h"

#include <cstdint>
#include <string>

namespace muvelo {

struct DashboardUptime {
    // Whole minutes from `start` to `now`; 0 for a start after now (the clock was set back).
    static std::int64_t elapsedMinutes(Date start, Date now);
    // "2d 3h 4m", the zero units left out, "0m" for none; `chinese` writes "2天 3小时 4分钟".
    static std::string text(std::int64_t minutes, bool chinese);
    // The first whole-minute boundary after `now`, anchored at `start` (`start` itself while it is ahead).
    static Date nextTick(Date start, Date now);
};

} // namespace muvelo
