#pragma once

// The TLS options of a proxy connection, and the dialled host paired with them.

#include "shared/options/ProxyKeyMaterial.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct ProxyTLSOptions {
    std::optional<std::string> serverName;  // SNI; the dialled host when absent
    bool omitsServerName = false;           // send no SNI at all
    std::optional<std::string> verifyName;  // the name the certificate must be valid for
    std::vector<std::string> alpn;
    bool skipsCertificateVerification = false;  // no effect while a pin is set
    std::optional<std::string> certificateSHA256;  // 64 lower-case hex digits
    std::optional<std::string> publicKeySHA256;    // 64 lower-case hex digits, of the leaf's SPKI
    std::optional<ProxyKeyMaterial> clientIdentity;

    // Every field at its default; the same as a value-initialised ProxyTLSOptions.
    static const ProxyTLSOptions& defaultOptions();

    // Blanks and surrounding double quotes trimmed, split at commas, empty entries dropped.
    static std::vector<std::string> alpnList(std::string_view text);
    // alpnList, or none when an entry is not 1 to 255 bytes of printable ASCII without blanks.
    static std::optional<std::vector<std::string>> validALPNList(std::string_view text);
    // The text after a "name=" prefix, lower-cased, without ":", "-", blanks and tabs, when that is
    // exactly 64 hexadecimal digits.
    static std::optional<std::string> normalizedFingerprint(std::string_view text);

    friend bool operator==(const ProxyTLSOptions&, const ProxyTLSOptions&) = default;
};

struct TLSClientSettings {
    std::string host;  // as dialled
    ProxyTLSOptions options;

    // None when the server name is omitted; else the configured server name, else the host.
    std::optional<std::string> sentServerName() const;
    // verifyName; else the host when the server name is omitted or not configured; else serverName.
    std::string verificationName() const;

    friend bool operator==(const TLSClientSettings&, const TLSClientSettings&) = default;
};

void to_json(nlohmann::json& json, const ProxyTLSOptions& value);
void from_json(const nlohmann::json& json, ProxyTLSOptions& value);

} // namespace muvelo
