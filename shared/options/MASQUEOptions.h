#pragma once

// The MASQUE options of a proxy: port hopping. Absence is passed on to the users of the options.

#include "shared/options/HopPortSet.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace muvelo {

struct MASQUEOptions {
    std::optional<HopPortSet> ports;
    std::optional<HopInterval> hopInterval;

    // None without a port set of more than one port; an interval of exactly 30 seconds is dropped.
    static std::optional<MASQUEOptions> make(std::optional<HopPortSet> ports, std::optional<HopInterval> hopInterval);

    friend bool operator==(const MASQUEOptions&, const MASQUEOptions&) = default;
};

void to_json(nlohmann::json& json, const MASQUEOptions& value);
void from_json(const nlohmann::json& json, MASQUEOptions& value);

} // namespace muvelo
