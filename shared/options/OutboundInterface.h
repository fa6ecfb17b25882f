#pragma once

// The network interface that a proxy, a direct entry or a departure leaves through.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace muvelo {

struct OutboundInterface {
    std::string name;          // the system's interface name
    std::string displayName;   // for people; decoding gives `name` when missing
    bool fallsBackToDefault = false;  // use the default interface when this one is not connected

    friend bool operator==(const OutboundInterface&, const OutboundInterface&) = default;
};

// Whether `name` can be a Linux interface name: 1 to 15 characters, each a letter, a digit, '.', '-'
// or '_' (enp3s0, wlp2s0, wg0, br-1a2b). Every check of an interface name a person typed uses it.
bool isInterfaceName(std::string_view name);

void to_json(nlohmann::json& json, const OutboundInterface& value);
void from_json(const nlohmann::json& json, OutboundInterface& value);

} // namespace muvelo
