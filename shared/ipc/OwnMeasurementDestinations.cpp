#include "shared/ipc/OwnMeasurementDestinations.h"

#include "shared/json/Coding.h"

namespace muvelo {

void to_json(nlohmann::json& json, const OwnMeasurementDestinations::Endpoint& value) {
    json::Writer w(json);
    w.set("host", value.host);
    w.set("port", value.port);
}

void from_json(const nlohmann::json& json, OwnMeasurementDestinations::Endpoint& value) {
    json::Reader r(json);
    value.host = r.required<std::string>("host");
    value.port = r.required<int64_t>("port");
}

} // namespace muvelo
