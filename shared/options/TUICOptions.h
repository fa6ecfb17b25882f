#pragma once

// The TUIC options of a proxy: how UDP is relayed and port hopping.

#include "shared/options/HopPortSet.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace muvelo {

struct TUICOptions {
    enum class UDPRelayMode { native, quic };

    std::optional<UDPRelayMode> udpRelayMode;  // native when absent
    std::optional<HopPortSet> ports;           // hopping when it holds more than one port
    std::optional<HopInterval> hopInterval;    // 30 seconds when absent

    // What is worth keeping: a port set of at most one port goes, with its interval; an interval of
    // exactly 30 seconds goes; the default relay mode (native) goes. None when nothing is left.
    std::optional<TUICOptions> normalized() const;

    friend bool operator==(const TUICOptions&, const TUICOptions&) = default;
};

std::string_view rawValue(TUICOptions::UDPRelayMode value);

void to_json(nlohmann::json& json, const TUICOptions::UDPRelayMode& value);
void from_json(const nlohmann::json& json, TUICOptions::UDPRelayMode& value);
void to_json(nlohmann::json& json, const TUICOptions& value);
void from_json(const nlohmann::json& json, TUICOptions& value);

} // namespace muvelo
