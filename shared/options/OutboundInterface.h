#pragma once

// The network interface that a proxy, a direct entry or a departure leaves through.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace muvelo {

struct OutboundInterface {
    std::string name;          // the system's interface name
    std::string displayName;   // for people; decoding gives `name` when missing
    bool fallsBackToDefault = false;  // use the default interface when this one is not connected

    friend bool operator==(const OutboundInterface&, const OutboundInterface&) = default;
};

void to_json(nlohmann::json& json, const OutboundInterface& value);
void from_json(const nlohmann::json& json, OutboundInterface& value);

} // namespace muvelo
