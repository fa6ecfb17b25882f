#pragma once

// The SSH options of a proxy: pinned host keys, trust of any host key, and the client key.

#include "shared/options/ProxyKeyMaterial.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct SSHOptions {
    std::vector<std::string> hostKeys;  // pin lines, in order
    bool acceptsAnyHostKey = false;     // only while no pin is in force
    std::optional<ProxyKeyMaterial> privateKey;

    // SHA-256 over each host key followed by 0x0A, one byte for acceptsAnyHostKey, then the private
    // key's own digest text; 64 lower-case hexadecimal digits. Keeps pooled connections apart.
    std::string sha256Digest() const;

    friend bool operator==(const SSHOptions&, const SSHOptions&) = default;
};

void to_json(nlohmann::json& json, const SSHOptions& value);
void from_json(const nlohmann::json& json, SSHOptions& value);

} // namespace muvelo
