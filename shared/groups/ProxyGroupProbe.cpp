/*
 * Rounds on the magnitude and then restores the sign: 1,499,999 ns gives 1, 1,500,000 ns gives 2
 * and -1,500,000 ns gives -2.
 */
#include "shared/groups/ProxyGroupProbe.h"

namespace muvelo::ProxyGroupProbe {

std::int64_t milliseconds(std::chrono::nanoseconds duration) {
    const std::int64_t ns = duration.count();
    // Negated as unsigned, because negating the lowest int64 value would overflow.
    const std::uint64_t magnitude = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    constexpr std::uint64_t perMillisecond = 1'000'000;
    const auto rounded = static_cast<std::int64_t>(magnitude / perMillisecond + (magnitude % perMillisecond >= perMillisecond / 2));
    return ns < 0 ? -rounded : rounded;
}

} // namespace muvelo::ProxyGroupProbe
