#pragma once

// The XHTTP extra settings of a stream (its `xhttpExtra` JSON text), parsed over their defaults.

#include "platform/foundation/Error.h"
#include "shared/options/ProxyStreamOptions.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/WebSocketHeader.h"
#include "shared/options/XHTTPDownload.h"
#include "shared/options/XHTTPPortHopping.h"
#include "shared/options/XHTTPRange.h"
#include "shared/options/XMUXLimits.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

struct XHTTPSettings {
    // Where a value goes in a request.
    enum class Placement { path, query, header, cookie, queryInHeader, body };
    enum class PaddingMethod { repeatX, tokenish };

    // Why the settings are refused. As an error its description is the text form: value("key") or
    // notJSON.
    class Problem : public Error {
    public:
        enum class Kind { value, notJSON };

        static Problem value(std::string text) { return Problem(Kind::value, std::move(text)); }
        static Problem notJSON() { return Problem(Kind::notJSON, {}); }

        Kind kind() const { return kind_; }
        // The key (or a nested reader's text) of `value`; empty for notJSON.
        const std::string& text() const { return text_; }

        friend bool operator==(const Problem& a, const Problem& b) {
            return a.kind_ == b.kind_ && a.text_ == b.text_;
        }

    private:
        Problem(Kind kind, std::string text);
        Kind kind_;
        std::string text_;
    };

    XHTTPRange paddingBytes{100, 1000};
    bool paddingObfuscation = false;
    std::string paddingKey = "x_padding";
    std::string paddingHeader = "X-Padding";
    Placement paddingPlacement = Placement::queryInHeader;
    PaddingMethod paddingMethod = PaddingMethod::repeatX;
    std::string uplinkMethod = "POST";
    Placement sessionPlacement = Placement::path;
    std::optional<std::string> sessionKey;
    std::optional<std::string> sessionTable;
    std::optional<XHTTPRange> sessionLength;
    Placement seqPlacement = Placement::path;
    std::optional<std::string> seqKey;
    Placement uplinkDataPlacement = Placement::body;
    std::optional<std::string> uplinkDataKey;
    std::optional<XHTTPRange> uplinkChunkSize;
    bool noGRPCHeader = false;
    XHTTPRange maxEachPostBytes{1000000, 1000000};
    XHTTPRange minPostsIntervalMs{30, 30};
    std::vector<WebSocketHeader> headers;
    XMUXLimits xmux;
    std::optional<XHTTPPortHopping> portHopping;
    std::optional<XHTTPDownload> download;

    // The largest upper bound each size range may have; a larger one is refused with its key.
    static constexpr int64_t paddingBytesCap = 65536;
    static constexpr int64_t sessionLengthCap = 1024;
    static constexpr int64_t uplinkChunkSizeCap = 65536;
    static constexpr int64_t maxEachPostBytesCap = 16777216;
    static constexpr int64_t minPostsIntervalMsCap = 60000;

    // The defaults for an absent or blank text; otherwise the JSON object's keys read over them. Only
    // the first unusable key is reported.
    static std::variant<XHTTPSettings, Problem> parse(const std::optional<std::string>& text);

    // The canonical JSON object of the fields that differ from the defaults (keys sorted, "/" not
    // escaped); none when none differs. `headers` is never written.
    std::optional<std::string> jsonText() const;

    // Session table names ("hex", "Base62", ...) and the characters they stand for.
    static const std::map<std::string, std::string, std::less<>>& sessionTables();

    // A tunnel's session identifier: `sessionLength` characters of the session table when both are set
    // (and the drawn length is above 0), else the lower-case text of a random version-4 UUID.
    std::string makeSessionID(const std::function<Bytes(std::size_t)>& randomBytes) const;

    friend bool operator==(const XHTTPSettings&, const XHTTPSettings&) = default;
};

std::string_view rawValue(XHTTPSettings::Placement value);
std::string_view rawValue(XHTTPSettings::PaddingMethod value);

// Which HTTP version carries an XHTTP connection of this security and these TLS options.
enum class XHTTPHTTPVersion { http1_1, http2, http3 };

// none: HTTP/1.1; reality: HTTP/2; tls: HTTP/3 for the ALPN list exactly "h3", HTTP/1.1 for exactly
// "http/1.1", otherwise HTTP/2.
XHTTPHTTPVersion chooseXHTTPDownloadHTTPVersion(const StreamSecurity& security, const ProxyTLSOptions& tls);

} // namespace muvelo
