#pragma once

// The separate download server of an XHTTP transport, read from "downloadSettings".

#include "platform/foundation/UUID.h"
#include "shared/options/ProxyStreamOptions.h"
#include "shared/options/ProxyTLSOptions.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

struct XHTTPDownload {
    std::string host;
    int64_t port = 0;  // 1 to 65535
    StreamSecurity security;
    ProxyTLSOptions tls;  // the default options unless the security is TLS
    std::string path = "/";
    std::optional<std::string> hostHeader;
    std::optional<std::string> extra;  // the download side's own XHTTP settings, canonical JSON text
    std::string json;                  // the whole "downloadSettings" object, keys sorted

    // Throws XHTTPSettings::Problem "downloadSettings" for any refusal.
    static XHTTPDownload parse(const nlohmann::json& value);

    // The stream options of the download leg: its security, transport xhttp, its path, host header and
    // extra text, every other field at its default.
    ProxyStreamOptions streamOptions() const;

    friend bool operator==(const XHTTPDownload&, const XHTTPDownload&) = default;
};

// The identifier of a proxy's download leg: SHA-256 of "<PROXY-ID>:xhttp-download", first 16 bytes,
// marked as version 5 with the RFC 4122 variant. Stable for one proxy id.
UUID xhttpDownloadProfileID(const UUID& proxyID);

// Whether any scalar lies outside printable ASCII 33 to 126.
bool containsNonTokenCharacter(std::string_view text);

// A JSON object written with sorted keys and "/" not escaped; none when it is not an object.
std::optional<std::string> jsonText(const nlohmann::json& object);

// The JSON object that the text holds; none without text, for text that is not JSON or not an object.
std::optional<nlohmann::json> jsonObject(const std::optional<std::string>& text);

} // namespace muvelo
