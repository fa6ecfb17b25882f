#pragma once

// The four network timeouts, in seconds.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace muvelo {

struct TimeoutSettings {
    static constexpr double minimumAllowed = 1.0;
    static constexpr double maximumAllowed = 300.0;

    double tcpConnectTimeout = 30;
    double udpIdleTimeout = 60;
    double dnsTimeout = 10;
    double socks5HandshakeTimeout = 10;

    static TimeoutSettings defaultSettings() { return TimeoutSettings{}; }

    // Each value within [minimumAllowed, maximumAllowed]; a value that is not finite becomes the minimum.
    TimeoutSettings sanitized() const;
    // The same bounds as sanitized(), in nanoseconds.
    static uint64_t nanoseconds(double seconds);

    // A not-a-number value makes the settings equal to nothing, themselves included.
    friend bool operator==(const TimeoutSettings&, const TimeoutSettings&) = default;
};

void to_json(nlohmann::json& json, const TimeoutSettings& value);
void from_json(const nlohmann::json& json, TimeoutSettings& value);

} // namespace muvelo
