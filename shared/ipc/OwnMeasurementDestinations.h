#pragma once

// The destinations of the app's own measurements, which the extension tells apart from user traffic.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace muvelo {

struct OwnMeasurementDestinations {
    struct Endpoint {
        std::string host;
        int64_t port = 0;

        friend bool operator==(const Endpoint&, const Endpoint&) = default;
    };
};

void to_json(nlohmann::json& json, const OwnMeasurementDestinations::Endpoint& value);
void from_json(const nlohmann::json& json, OwnMeasurementDestinations::Endpoint& value);

} // namespace muvelo
