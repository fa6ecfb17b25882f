#pragma once

// The REALITY settings of a connection. The public key is empty until the start options bring it.

#include "platform/foundation/Bytes.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// The ClientHello fingerprint; it selects nothing further.
enum class RealityFingerprint { chrome };

struct RealityOptions {
    std::string serverName;  // may be empty
    Bytes publicKey;         // X25519, 32 bytes when usable
    Bytes shortID;           // 0 to 8 bytes
    RealityFingerprint fingerprint = RealityFingerprint::chrome;
    bool postQuantum = true;

    // Standard or URL-safe Base64, padding optional, blanks around it; exactly 32 bytes, else none.
    static std::optional<Bytes> parsePublicKey(std::string_view text);
    // Up to 16 hexadecimal digits, an even count; "" gives no bytes.
    static std::optional<Bytes> parseShortID(std::string_view text);
    // Two lower-case hexadecimal digits per byte.
    static std::string shortIDText(const Bytes& shortID);

    friend bool operator==(const RealityOptions&, const RealityOptions&) = default;
};

void to_json(nlohmann::json& json, const RealityOptions& value);
void from_json(const nlohmann::json& json, RealityOptions& value);
void to_json(nlohmann::json& json, const RealityFingerprint& value);
void from_json(const nlohmann::json& json, RealityFingerprint& value);

} // namespace muvelo
