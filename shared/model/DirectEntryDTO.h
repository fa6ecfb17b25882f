#pragma once

// The transfer record of one direct entry: an exit without a proxy through a chosen interface.

#include "platform/foundation/UUID.h"
#include "shared/options/OutboundInterface.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace muvelo {

struct DirectEntryDTO {
    UUID id;
    std::string name;
    bool isEnabled = true;
    OutboundInterface outboundInterface;
    // Names resolved by the interface's own DNS servers, through the interface.
    bool dnsFollowsInterface = true;
    // Private destinations leave through the interface too, except the networks this machine is on.
    bool routesPrivateNetworks = false;

    friend bool operator==(const DirectEntryDTO&, const DirectEntryDTO&) = default;
};

void to_json(nlohmann::json& json, const DirectEntryDTO& value);
void from_json(const nlohmann::json& json, DirectEntryDTO& value);

} // namespace muvelo
