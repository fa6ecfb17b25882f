#pragma once

// The Hysteria2 options of a proxy: port hopping, packet obfuscation and the announced bandwidth.

#include "shared/options/HopPortSet.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

struct Hysteria2Obfuscation {
    enum class Kind { salamander, gecko };

    Kind kind = Kind::salamander;
    std::string password;  // a secret
    std::optional<int64_t> minimumPacketSize;  // gecko only; 512 when absent
    std::optional<int64_t> maximumPacketSize;  // gecko only; 1200 when absent

    // A password of at least 4 bytes; for gecko 0 < minimum <= maximum <= 2048.
    bool isUsable() const;

    friend bool operator==(const Hysteria2Obfuscation&, const Hysteria2Obfuscation&) = default;
};

std::string_view rawValue(Hysteria2Obfuscation::Kind value);

struct Hysteria2Options {
    std::optional<HopPortSet> ports;       // hopping when it holds more than one port
    std::optional<HopInterval> hopInterval;  // 30 seconds when absent
    std::optional<Hysteria2Obfuscation> obfuscation;
    std::optional<int64_t> downloadMbps;

    friend bool operator==(const Hysteria2Options&, const Hysteria2Options&) = default;
};

void to_json(nlohmann::json& json, const Hysteria2Obfuscation::Kind& value);
void from_json(const nlohmann::json& json, Hysteria2Obfuscation::Kind& value);
void to_json(nlohmann::json& json, const Hysteria2Obfuscation& value);
void from_json(const nlohmann::json& json, Hysteria2Obfuscation& value);
void to_json(nlohmann::json& json, const Hysteria2Options& value);
void from_json(const nlohmann::json& json, Hysteria2Options& value);

} // namespace muvelo
