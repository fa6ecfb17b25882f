#pragma once

// How VMess and VLESS carry UDP: "plain" (the protocol's own UDP command) or "xudp" (Mux.Cool frames).

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace muvelo {

enum class V2RayPacketEncoding { plain, xudp };

std::string_view rawValue(V2RayPacketEncoding value);
std::optional<V2RayPacketEncoding> v2rayPacketEncodingFromRawValue(std::string_view text);

void to_json(nlohmann::json& json, const V2RayPacketEncoding& value);
void from_json(const nlohmann::json& json, V2RayPacketEncoding& value);

} // namespace muvelo
