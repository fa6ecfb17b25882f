#pragma once

// XHTTP over HTTP/3 hopping between the server's UDP ports: the "finalmask" of the XHTTP settings.

#include "shared/options/HopPortSet.h"

#include <nlohmann/json_fwd.hpp>

namespace muvelo {

struct XHTTPPortHopping {
    HopPortSet ports;
    HopInterval interval;

    // Reads {"udp": [{"type": "udphop", "settings": {...}}]}; throws XHTTPSettings::Problem "finalmask".
    static XHTTPPortHopping parse(const nlohmann::json& value);
    // The object the settings writer stores under "finalmask".
    nlohmann::json json() const;

    friend bool operator==(const XHTTPPortHopping&, const XHTTPPortHopping&) = default;
};

} // namespace muvelo
