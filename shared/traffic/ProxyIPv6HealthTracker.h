#pragma once

// Proxies that cannot reach IPv6 destinations: three IPv6 failures in a row mark a proxy for half an
// hour, during which the DNS paths answer its apps' AAAA questions empty so that they use IPv4. An IPv6
// flow that returns data, the end of the cooldown or a reset clears the mark. The cooldown runs on the
// boot clock.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/traffic/HealthClock.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo {

struct ProxyIPv6HealthVerdict {
    UUID proxyID;
    std::string proxyName;
    HealthInstant markedAt;
    double cooldown = 1800;
    friend bool operator==(const ProxyIPv6HealthVerdict&, const ProxyIPv6HealthVerdict&) = default;
};

struct ProxyIPv6HealthObservation {
    bool isUnhealthy = false;
    // The mark that ran out and was cleared by this observation.
    std::optional<ProxyIPv6HealthVerdict> recovered;
    friend bool operator==(const ProxyIPv6HealthObservation&, const ProxyIPv6HealthObservation&) = default;
};

class ProxyIPv6HealthTracker {
public:
    static constexpr std::int64_t failureThreshold = 3;
    static constexpr double cooldown = 1800;

    struct HealthState {
        std::int64_t consecutiveFailures = 0;
        std::optional<HealthInstant> unhealthySince;
        std::string proxyName;
    };

    // `clock` places the dates of the overloads below.
    explicit ProxyIPv6HealthTracker(platform::runtime::Clock& clock = platform::runtime::Clock::system())
        : clock_(clock) {}

    // True only when this failure marked a proxy that was not marked; a further failure renews the mark.
    bool recordFailure(const UUID& proxyID, const std::string& proxyName, HealthInstant now);
    // Resets the proxy's count; answers the mark it cleared, if any.
    std::optional<ProxyIPv6HealthVerdict> recordSuccess(const UUID& proxyID, const std::string& proxyName);
    ProxyIPv6HealthObservation observe(const UUID& proxyID, HealthInstant now);
    // Dates read just now from the tracker's clock (see healthInstantOf).
    bool recordFailure(const UUID& proxyID, const std::string& proxyName, Date now) {
        return recordFailure(proxyID, proxyName, healthInstantOf(now, clock_));
    }
    ProxyIPv6HealthObservation observe(const UUID& proxyID, Date now) {
        return observe(proxyID, healthInstantOf(now, clock_));
    }
    // Every current mark, ordered by proxy id; forgets all states.
    std::vector<ProxyIPv6HealthVerdict> reset();

private:
    platform::runtime::Clock& clock_;
    std::mutex mutex_;
    std::unordered_map<UUID, HealthState> states_;
};

} // namespace muvelo
