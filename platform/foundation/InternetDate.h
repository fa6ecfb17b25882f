#pragma once

// The internet date-time form in whole seconds, "2025-01-02T03:04:05Z". Writing drops the fraction
// toward the past; reading refuses fractions.

#include "platform/foundation/Date.h"

#include <optional>
#include <string>
#include <string_view>

namespace muvelo::internetdate {

std::string format(Date date);

enum class Zone {
    utcOnly,      // "T" and "Z" only
    anyOffset,    // also "t", "z" and a "+hh:mm" / "-hh:mm" offset
};

std::optional<Date> parse(std::string_view text, Zone zone);

} // namespace muvelo::internetdate
