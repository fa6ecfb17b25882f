#include "shared/protocols/http2/HTTP2Error.h"

#include <array>
#include <cstdio>

namespace muvelo {

std::string HTTP2ErrorCode::name() const {
    static constexpr std::array<const char*, 14> names = {
        "NO_ERROR",        "PROTOCOL_ERROR", "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
        "STREAM_CLOSED",   "FRAME_SIZE_ERROR", "REFUSED_STREAM", "CANCEL",           "COMPRESSION_ERROR",
        "CONNECT_ERROR",   "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
    if (rawValue < names.size()) return names[rawValue];
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(rawValue));
    return text;
}

HTTP2Error::HTTP2Error(Case kind, uint32_t code, std::string detail, bool hasDetail, std::string text)
    : Error(std::move(text)), case_(kind), code_{code}, detail_(std::move(detail)), hasDetail_(hasDetail) {}

HTTP2Error HTTP2Error::connectionError(uint32_t code, std::string text) {
    std::string full = "HTTP/2 " + HTTP2ErrorCode{code}.name() + ": " + text;
    return HTTP2Error(Case::connectionError, code, std::move(text), true, std::move(full));
}

HTTP2Error HTTP2Error::streamReset(uint32_t code) {
    return HTTP2Error(Case::streamReset, code, {}, false, "HTTP/2 stream reset: " + HTTP2ErrorCode{code}.name());
}

HTTP2Error HTTP2Error::goAway(uint32_t code, std::string debugText) {
    std::string full = "HTTP/2 GOAWAY " + HTTP2ErrorCode{code}.name();
    if (!debugText.empty()) full += ": " + debugText;
    return HTTP2Error(Case::goAway, code, std::move(debugText), true, std::move(full));
}

HTTP2Error HTTP2Error::alpnNotH2(std::optional<std::string> protocol) {
    std::string full = protocol ? "TLS settled on " + *protocol : std::string("no application protocol");
    full += ", not h2";
    const bool has = protocol.has_value();
    return HTTP2Error(Case::alpnNotH2, 0, protocol.value_or(""), has, std::move(full));
}

HTTP2Error HTTP2Error::settingsTimeout() {
    return HTTP2Error(Case::settingsTimeout, 0, {}, false, "the server's HTTP/2 SETTINGS did not come");
}

HTTP2Error HTTP2Error::connectionClosed() {
    return HTTP2Error(Case::connectionClosed, 0, {}, false, "the HTTP/2 connection ended");
}

HTTP2Error HTTP2Error::noStreamAvailable() {
    return HTTP2Error(Case::noStreamAvailable, 0, {}, false, "the HTTP/2 connection takes no new stream");
}

HTTP2Error HTTP2Error::connectUDPUnsupported() {
    return HTTP2Error(Case::connectUDPUnsupported, 0, {}, false,
                      "the server does not relay UDP (no extended CONNECT or CONNECT-UDP)");
}

namespace {
std::string connectText(HTTP2ConnectError::Case kind, int status) {
    switch (kind) {
    case HTTP2ConnectError::Case::authenticationRequired:
        return "the proxy asks for a user name and password (HTTP " + std::to_string(status) + ")";
    case HTTP2ConnectError::Case::authenticationFailed:
        return "the proxy did not accept the user name and password (HTTP " + std::to_string(status) + ")";
    case HTTP2ConnectError::Case::refused:
        return "the proxy refused the request (HTTP " + std::to_string(status) + ")";
    case HTTP2ConnectError::Case::malformedResponse:
        return "the proxy's answer to the connect request did not read";
    case HTTP2ConnectError::Case::timedOut:
        return "the proxy did not answer the connect request in time";
    }
    return {};
}
} // namespace

// The connector sorts it into its failure kinds; what() says in words what the proxy answered, for the
// log line and the app's reply that show it.
HTTP2ConnectError::HTTP2ConnectError(Case kind, int status)
    : Error(connectText(kind, status)), case_(kind), status_(status) {}

HTTP2ConnectError HTTP2ConnectError::authenticationRequired(int status) {
    return HTTP2ConnectError(Case::authenticationRequired, status);
}
HTTP2ConnectError HTTP2ConnectError::authenticationFailed(int status) {
    return HTTP2ConnectError(Case::authenticationFailed, status);
}
HTTP2ConnectError HTTP2ConnectError::refused(int status) { return HTTP2ConnectError(Case::refused, status); }
HTTP2ConnectError HTTP2ConnectError::malformedResponse() { return HTTP2ConnectError(Case::malformedResponse, 0); }
HTTP2ConnectError HTTP2ConnectError::timedOut() { return HTTP2ConnectError(Case::timedOut, 0); }

} // namespace muvelo
