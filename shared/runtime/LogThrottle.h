#pragma once

#include "platform/runtime/Clock.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace muvelo {

// Lets a line with a given key through at most once per interval (30 seconds unless given). Windows
// are measured on a monotonic clock (the continuous clock, which counts sleep), so stepping the wall
// clock neither silences a key nor releases it early. Keeps about 200 keys: past that, keys whose
// window has run out are dropped. Usable from any thread.
class LogThrottle {
public:
    // The interval of a throttle made without one.
    static constexpr platform::runtime::Seconds interval{30};
    static constexpr std::size_t maxEntries = 200;

    explicit LogThrottle(platform::runtime::Clock& clock = platform::runtime::Clock::system())
        : LogThrottle(interval, clock) {}
    explicit LogThrottle(platform::runtime::Seconds every,
                         platform::runtime::Clock& clock = platform::runtime::Clock::system())
        : clock_(clock), interval_(every) {}

    // True when the caller should write its line: the key was not let through within the last
    // 30 seconds. A key refused keeps the time it last passed.
    bool shouldLog(std::string_view key);

    // Keys remembered now (their window may have run out).
    std::size_t keyCount();

private:
    platform::runtime::Clock& clock_;
    const platform::runtime::Seconds interval_;
    std::mutex lock_;
    std::unordered_map<std::string, platform::runtime::ContinuousInstant> timestamps_;
};

} // namespace muvelo
