#pragma once

// Per proxy, what the proxied connections of the last two minutes did: carried data, were closed by
// the upstream without a byte, or could not be made. It only counts; the app draws the conclusions.
// Ages run on the boot clock.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/traffic/HealthClock.h"
#include "shared/traffic/ProxyDeliveryHealth.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace muvelo {

class ProxyDeliveryHealthTracker {
public:
    struct Sample {
        enum class Outcome { carriedData, zeroData, connectFailed };

        Sample() = default;
        Sample(HealthInstant when, Outcome what) : at(when), outcome(what) {}
        // A date read just now from the tracker's clock (see healthInstantOf), placed on its boot
        // time when recorded.
        Sample(Date when, Outcome what) : outcome(what), date(when) {}

        HealthInstant at;
        Outcome outcome = Outcome::carriedData;
        // Until recorded: the date it was made with.
        std::optional<Date> date;
        friend bool operator==(const Sample&, const Sample&) = default;
    };

    static constexpr double window = 120;  // seconds; a sample exactly this old is gone
    static constexpr std::size_t samplesPerProxy = 512;

    explicit ProxyDeliveryHealthTracker(std::function<bool()> isEnabled = [] { return true; },
                                        platform::runtime::Clock& clock = platform::runtime::Clock::system());

    void record(Sample sample, const UUID& proxyID);
    // An outcome at the clock's now.
    void record(Sample::Outcome outcome, const UUID& proxyID);
    std::optional<ProxyDeliveryHealth> health(const UUID& proxyID, HealthInstant now);
    std::map<UUID, ProxyDeliveryHealth> snapshot(HealthInstant now);
    std::map<UUID, ProxyDeliveryHealth> snapshot();
    // Dates read just now from the tracker's clock (see healthInstantOf).
    std::optional<ProxyDeliveryHealth> health(const UUID& proxyID, Date now) {
        return health(proxyID, healthInstantOf(now, clock_));
    }
    std::map<UUID, ProxyDeliveryHealth> snapshot(Date now) { return snapshot(healthInstantOf(now, clock_)); }
    void removeAll();

private:
    // Oldest first. A busy proxy's list is full: each sample recorded drops the oldest, which a
    // vector would pay for by moving all the others.
    using Samples = std::deque<Sample>;
    static void prune(Samples& samples, HealthInstant reference);

    const std::function<bool()> isEnabled_;
    platform::runtime::Clock& clock_;
    std::mutex mutex_;
    std::unordered_map<UUID, Samples> samples_;
};

} // namespace muvelo
