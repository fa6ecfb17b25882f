#pragma once

// Byte counts and rates as the traffic views show them: powers of 1024, a short unit, a fixed number
// of fraction digits per unit, no digit grouping.

#include <cstdint>
#include <optional>
#include <string>

namespace muvelo {

// `locale` is an ICU locale name ("en_US", "de_DE", "zh_Hans").
std::string formatTrafficBytes(uint64_t bytes, const std::string& locale);
// A negative or not-a-number rate reads as 0 B/s; an infinite one, or one past the largest count, has
// no text.
std::optional<std::string> formatTrafficRate(const std::string& locale, double bytesPerSecond);

} // namespace muvelo
