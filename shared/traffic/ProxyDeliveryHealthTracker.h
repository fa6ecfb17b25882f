#pragma once

// Per proxy, what the proxied connections of the last two minutes did: carried data, were closed by
// the upstream without a byte, or could not be made. It only counts; the app draws the conclusions.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/traffic/ProxyDeliveryHealth.h"

#include <cstddef>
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
        Date at;
        Outcome outcome = Outcome::carriedData;
        friend bool operator==(const Sample&, const Sample&) = default;
    };

    static constexpr double window = 120;  // seconds; a sample exactly this old is gone
    static constexpr std::size_t samplesPerProxy = 512;

    static ProxyDeliveryHealthTracker& shared();

    explicit ProxyDeliveryHealthTracker(std::function<bool()> isEnabled = [] { return true; });

    void record(Sample sample, const UUID& proxyID);
    std::optional<ProxyDeliveryHealth> health(const UUID& proxyID, Date now);
    std::map<UUID, ProxyDeliveryHealth> snapshot(Date now);
    void removeAll();

private:
    static void prune(std::vector<Sample>& samples, Date reference);

    const std::function<bool()> isEnabled_;
    std::mutex mutex_;
    std::unordered_map<UUID, std::vector<Sample>> samples_;
};

} // namespace muvelo
