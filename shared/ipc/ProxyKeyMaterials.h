#pragma once

// The client key materials of the start options: each material once, under its digest, and for each proxy
// the digests of the materials it holds. Its printed forms show only counts.

#include "platform/foundation/UUID.h"
#include "shared/ipc/StartOptions.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/options/ProxyKeyMaterial.h"

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>
#include <map>
#include <optional>
#include <string>

namespace muvelo {

struct ProxyKeyMaterials {
    struct Held {
        std::optional<std::string> sshPrivateKey;      // digest of the SSH options' privateKey
        std::optional<std::string> tlsClientIdentity;  // digest of the TLS options' clientIdentity

        friend bool operator==(const Held&, const Held&) = default;
    };

    std::map<std::string, ProxyKeyMaterial> byDigest;
    // Keyed by the proxy id's upper-case text.
    std::map<std::string, Held> heldByProxy;

    // The value under "proxyKeyMaterials": anything but the bytes of a whole, valid record gives empty
    // materials, silently.
    static ProxyKeyMaterials decodeStartOption(const StartOptionValue* value);

    std::optional<Held> held(const UUID& proxyID) const;
    // The profile with its materials put back; none when the proxy holds none here, or when a material it
    // names is missing or has no slot in the profile.
    std::optional<ProxyProfileDTO> restoredProfile(const ProxyProfileDTO& profile) const;

    // "ProxyKeyMaterials(2 material(s), 3 proxy(ies))".
    std::string description() const;

    friend bool operator==(const ProxyKeyMaterials&, const ProxyKeyMaterials&) = default;
};

// The debug view: "ProxyKeyMaterials(materials: 2, proxies: 3)".
std::ostream& operator<<(std::ostream& out, const ProxyKeyMaterials& value);

void to_json(nlohmann::json& json, const ProxyKeyMaterials::Held& value);
void from_json(const nlohmann::json& json, ProxyKeyMaterials::Held& value);
void to_json(nlohmann::json& json, const ProxyKeyMaterials& value);
void from_json(const nlohmann::json& json, ProxyKeyMaterials& value);

} // namespace muvelo
