/*
 * Turns two instants into whole minutes, minutes into a short text, and finds the next instant at
 * which that text changes, keeping no state between calls.
 */
#include "app/dashboard/DashboardUptime.h"

#include <cmath>

namespace muvelo {

std::int64_t DashboardUptime::elapsedMinutes(Date start, Date now) {
    const double seconds = now.timeIntervalSinceReferenceDate - start.timeIntervalSinceReferenceDate;
    // Written as a negation so that a NaN difference also gives 0, like a zero or negative one.
    if (!(seconds > 0)) return 0;
    return static_cast<std::int64_t>(std::floor(seconds / 60));
}

// 1500 minutes split into 1 day, 1 hour and 0 minutes, so the text is "1d 1h".
std::string DashboardUptime::text(std::int64_t minutes, bool chinese) {
    const std::int64_t days = minutes / 1440;
    const std::int64_t hours = minutes % 1440 / 60;
    const std::int64_t rest = minutes % 60;
    std::string out;
    auto part = [&](std::int64_t value, const char* english, const char* localized) {
        if (value == 0) return;
        if (!out.empty()) out += ' ';
        out += std::to_string(value) + (chinese ? localized : english);
    };
    part(days, "d", "\u5929");
    part(hours, "h", "\u5c0f\u65f6");
    part(rest, "m", "\u5206\u949f");
    if (out.empty()) out = chinese ? "0\u5206\u949f" : "0m";
    return out;
}

Date DashboardUptime::nextTick(Date start, Date now) {
    if (now.timeIntervalSinceReferenceDate < start.timeIntervalSinceReferenceDate) return start;
    // With now 90 seconds after start, 1 minute has elapsed and the tick falls at 120 seconds; at
    // exactly 120 it falls at 180.
    return Date{start.timeIntervalSinceReferenceDate + static_cast<double>(elapsedMinutes(start, now) + 1) * 60};
}

} // namespace muvelo
