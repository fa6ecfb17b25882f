#pragma once

// ShadowTLS under a Shadowsocks stream. The password arrives with the start options.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace muvelo {

// Coded as the numbers 2 and 3.
enum class ShadowTLSVersion { v2 = 2, v3 = 3 };

struct ShadowTLSOptions {
    ShadowTLSVersion version = ShadowTLSVersion::v3;
    std::string serverName;  // the handshake server's name
    std::string password;    // a secret

    friend bool operator==(const ShadowTLSOptions&, const ShadowTLSOptions&) = default;
};

void to_json(nlohmann::json& json, const ShadowTLSOptions& value);
void from_json(const nlohmann::json& json, ShadowTLSOptions& value);
void to_json(nlohmann::json& json, const ShadowTLSVersion& value);
void from_json(const nlohmann::json& json, ShadowTLSVersion& value);

} // namespace muvelo
