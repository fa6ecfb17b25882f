#pragma once

// The VLESS options of a proxy: the flow and the VLESS encryption text.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// Raw values "none" and "xtls-rprx-vision".
enum class VLESSFlow { none, vision };

std::string_view rawValue(VLESSFlow value);
std::optional<VLESSFlow> vlessFlowFromRawValue(std::string_view text);

struct VLESSOptions {
    VLESSFlow flow = VLESSFlow::none;
    // Absent, empty or "none" (blanks trimmed): no VLESS encryption; otherwise its setting text.
    std::optional<std::string> encryption;

    friend bool operator==(const VLESSOptions&, const VLESSOptions&) = default;
};

void to_json(nlohmann::json& json, const VLESSFlow& value);
void from_json(const nlohmann::json& json, VLESSFlow& value);
void to_json(nlohmann::json& json, const VLESSOptions& value);
void from_json(const nlohmann::json& json, VLESSOptions& value);

} // namespace muvelo
