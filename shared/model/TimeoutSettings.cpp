/*
 * Bounds the timeouts and converts them to nanoseconds or JSON; reading JSON applies no bounds, so
 * sanitized() or nanoseconds() has to.
 */
#include "shared/model/TimeoutSettings.h"

#include "shared/json/Coding.h"

#include <algorithm>
#include <cmath>

namespace muvelo {
namespace {

// The finite check must precede the clamp, which would pass not-a-number through and turn infinity
// into 300 instead of 1.
double clamped(double seconds) {
    if (!std::isfinite(seconds)) return TimeoutSettings::minimumAllowed;
    return std::clamp(seconds, TimeoutSettings::minimumAllowed, TimeoutSettings::maximumAllowed);
}

} // namespace

TimeoutSettings TimeoutSettings::sanitized() const {
    // Values are matched by position, and since all four are doubles, a wrong order would still
    // compile.
    return TimeoutSettings{clamped(tcpConnectTimeout), clamped(udpIdleTimeout), clamped(dnsTimeout),
                           clamped(socks5HandshakeTimeout)};
}

uint64_t TimeoutSettings::nanoseconds(double seconds) {
    // Written so that not-a-number, which compares false with everything, lands on the minimum.
    if (seconds <= minimumAllowed || !std::isfinite(seconds)) return 1'000'000'000;
    // 2.5 becomes 2,500,000,000. The cap of 300 seconds keeps the product far inside 64 bits.
    return static_cast<uint64_t>(std::min(seconds, maximumAllowed) * 1'000'000'000.0);
}

void to_json(nlohmann::json& j, const TimeoutSettings& v) {
    json::Writer w(j);
    w.set("tcpConnectTimeout", v.tcpConnectTimeout);
    w.set("udpIdleTimeout", v.udpIdleTimeout);
    w.set("dnsTimeout", v.dnsTimeout);
    w.set("socks5HandshakeTimeout", v.socks5HandshakeTimeout);
}

void from_json(const nlohmann::json& j, TimeoutSettings& v) {
    json::Reader r(j);
    v.tcpConnectTimeout = r.required<double>("tcpConnectTimeout");
    v.udpIdleTimeout = r.required<double>("udpIdleTimeout");
    v.dnsTimeout = r.required<double>("dnsTimeout");
    v.socks5HandshakeTimeout = r.required<double>("socks5HandshakeTimeout");
}

} // namespace muvelo
