#pragma once

// The date form of a subscription's stored JSON: ISO-8601 in whole seconds, UTC, as
// "2025-01-02T03:04:05Z". Fractions and offsets are refused when reading.

#include "platform/foundation/Date.h"

#include <optional>
#include <string>
#include <string_view>

namespace muvelo::subscriptiondates {

std::string iso8601(Date date);
std::optional<Date> fromISO8601(std::string_view text);

} // namespace muvelo::subscriptiondates
