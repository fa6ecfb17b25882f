#pragma once

// The internet date-time form in whole seconds, "2025-01-02T03:04:05Z". Writing drops the fraction
// toward the past; reading refuses fractions. Also the other UTC forms the programs write dates in.

#include "platform/foundation/Date.h"

#include <optional>
#include <string>
#include <string_view>

namespace muvelo::internetdate {

std::string format(Date date);

enum class Form {
    internet,              // "2025-01-02T03:04:05Z", as format(Date)
    internetMilliseconds,  // "2025-01-02T03:04:05.250Z", to the nearest millisecond
    day,                   // "2025-01-02"
    dateAndTime,           // "2025-01-02 03:04:05"
    dateAndTimeWithOffset, // "2025-01-02 03:04:05 +0000"
    stamp,                 // "20250102-030405", for file names
};

// `date` in UTC in `form`: the fraction of a second dropped toward the past, but for the milliseconds.
std::string format(Date date, Form form);

enum class Zone {
    utcOnly,      // "T" and "Z" only
    anyOffset,    // also "t", "z" and a "+hh:mm" / "-hh:mm" offset
};

std::optional<Date> parse(std::string_view text, Zone zone);

} // namespace muvelo::internetdate
