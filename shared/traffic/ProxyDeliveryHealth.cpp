/*
 * Stores the delivery counts as a JSON object and reads them back under the same keys; samples and
 * zeroDataCloses are read as required, while connectFailures may be left out.
 */
#include "shared/traffic/ProxyDeliveryHealth.h"

#include "shared/json/Coding.h"

namespace muvelo {

void to_json(nlohmann::json& json, const ProxyDeliveryHealth& value) {
    json::Writer w(json);
    w.set("samples", value.samples);
    w.set("zeroDataCloses", value.zeroDataCloses);
    w.set("connectFailures", value.connectFailures);
}

void from_json(const nlohmann::json& json, ProxyDeliveryHealth& value) {
    json::Reader r(json);
    value.samples = r.required<int64_t>("samples");
    value.zeroDataCloses = r.required<int64_t>("zeroDataCloses");
    value.connectFailures = r.value<int64_t>("connectFailures", 0);
}

} // namespace muvelo
