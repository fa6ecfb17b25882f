#pragma once

// The delivery health of one proxy over the last two minutes.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

namespace muvelo {

struct ProxyDeliveryHealth {
    int64_t samples = 0;  // connections made, whether or not they carried data
    int64_t zeroDataCloses = 0;
    int64_t connectFailures = 0;

    friend bool operator==(const ProxyDeliveryHealth&, const ProxyDeliveryHealth&) = default;
};

// All three keys are written; a missing or null "connectFailures" reads as 0.
void to_json(nlohmann::json& json, const ProxyDeliveryHealth& value);
void from_json(const nlohmann::json& json, ProxyDeliveryHealth& value);

} // namespace muvelo
