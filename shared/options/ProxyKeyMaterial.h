#pragma once

// The client key material of a proxy: an SSH private key or a TLS client identity. It never shows the
// key: its description names only the kind, the number of certificates and a short digest.

#include "platform/foundation/Bytes.h"

#include <nlohmann/json_fwd.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct ProxyKeyMaterial {
    enum class Kind { ed25519, p256, p384, p521, rsa };

    Kind kind = Kind::ed25519;
    Bytes privateKey;
    std::vector<Bytes> certificateChain;

    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(std::string_view text);

    // The length and first byte the kind prescribes: ed25519 32 bytes; p256, p384, p521 97, 145, 199
    // bytes starting 0x04 (X9.63); rsa at least one byte starting 0x30 (PKCS #1 DER).
    static bool isPlausiblePrivateKey(Kind kind, const Bytes& privateKey);

    // SHA-256 over the kind's raw value, then each of the key and the certificates with a 4-byte
    // big-endian length before it; 64 lower-case hexadecimal digits.
    std::string sha256Digest() const;

    // "ProxyKeyMaterial(p256, 1 certificate(s), 0a1b2c3d)".
    std::string description() const;

    friend bool operator==(const ProxyKeyMaterial&, const ProxyKeyMaterial&) = default;
};

std::ostream& operator<<(std::ostream& out, const ProxyKeyMaterial& value);

void to_json(nlohmann::json& json, const ProxyKeyMaterial& value);
void from_json(const nlohmann::json& json, ProxyKeyMaterial& value);
void to_json(nlohmann::json& json, const ProxyKeyMaterial::Kind& value);
void from_json(const nlohmann::json& json, ProxyKeyMaterial::Kind& value);

} // namespace muvelo
