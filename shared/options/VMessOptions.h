#pragma once

// The VMess options of a proxy: the body protection.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace muvelo {

// Raw values "auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero".
enum class VMessSecurity { auto_, aes128GCM, chacha20Poly1305, none, zero };

std::string_view rawValue(VMessSecurity value);
std::optional<VMessSecurity> vmessSecurityFromRawValue(std::string_view text);

struct VMessOptions {
    VMessSecurity security = VMessSecurity::auto_;

    friend bool operator==(const VMessOptions&, const VMessOptions&) = default;
};

void to_json(nlohmann::json& json, const VMessSecurity& value);
void from_json(const nlohmann::json& json, VMessSecurity& value);
void to_json(nlohmann::json& json, const VMessOptions& value);
void from_json(const nlohmann::json& json, VMessOptions& value);

} // namespace muvelo
