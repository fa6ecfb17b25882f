#include "app/reachability/ProbeFailureTexts.h"
#include "app/reachability/ProxyProber.h"

#include "shared/ipc/ReadableErrorText.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/protocols/http2/GRPCGun.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "shared/protocols/hysteria2/Hysteria2Error.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/ssh/SSHError.h"
#include "shared/protocols/stream/HTTPHeaderError.h"
#include "shared/protocols/stream/SimpleObfsError.h"
#include "shared/protocols/stream/WebSocketError.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/vless/XUDPError.h"
#include "shared/transport/SOCKS5.h"
#include "shared/transport/TUICError.h"

#include <iterator>
#include <optional>
#include <string_view>

namespace muvelo {

namespace {

// The error's own text: its description without the protocol's name in front.
template <class E>
std::optional<std::string> ownText(const std::exception_ptr& error, std::string_view prefix) {
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        const std::string& d = e.description();
        return d.rfind(prefix, 0) == 0 ? d.substr(prefix.size()) : d;
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::string> simpleObfsText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SimpleObfsError& e) {
        switch (e.errorCase()) {
        case SimpleObfsError::Case::withShadowTLS:
            return std::string("a Shadowsocks proxy cannot carry simple-obfs and ShadowTLS together");
        case SimpleObfsError::Case::malformedResponse:
            return "the server's answer to the obfuscation did not read: " + e.text();
        case SimpleObfsError::Case::hostNotUsable: break;
        }
        return ownText<SimpleObfsError>(error, "simple-obfs: ");
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::string> http2ConnectText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTP2ConnectError& e) {
        return reachability::http2ConnectFailureText(e);
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::string> grpcText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const GRPCError& e) {
        if (e.kind() != GRPCError::Case::status) return e.description();
        std::string text = "the server ended the call: " + std::string(reachability::grpcStatusWords(e.code())) +
                           " (gRPC status " + std::to_string(e.code()) + ")";
        if (e.text() && !e.text()->empty()) text += ": " + *e.text();
        return text;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

std::string_view reachability::socks5ReplyWords(unsigned code) {
    if (code > 0xFF) return "Unassigned reply";
    const std::optional<SOCKS5Reply> reply = socks5ReplyFromRawValue(static_cast<std::uint8_t>(code));
    return reply ? socks5ReplyText(*reply) : std::string_view("Unassigned reply");
}

std::string_view reachability::grpcStatusWords(std::int64_t code) {
    static constexpr std::string_view names[] = {
        "No error",          "Cancelled",          "Unknown error", "Invalid argument", "Deadline exceeded", "Not found",
        "Already exists",    "Permission denied",  "Resource exhausted", "Failed precondition", "Aborted", "Out of range",
        "Unimplemented",     "Internal error",     "Unavailable",   "Data loss",        "Unauthenticated",
    };
    if (code < 0 || code >= static_cast<std::int64_t>(std::size(names))) return "Unassigned status";
    return names[code];
}

std::string reachability::http2ConnectFailureText(const HTTP2ConnectError& error) {
    const std::string status = std::to_string(error.status());
    switch (error.kind()) {
    case HTTP2ConnectError::Case::authenticationRequired: return "HTTP " + status + ": the proxy asks for credentials";
    case HTTP2ConnectError::Case::authenticationFailed: return "HTTP " + status + ": the proxy refused the credentials";
    case HTTP2ConnectError::Case::refused: return "HTTP " + status;
    case HTTP2ConnectError::Case::malformedResponse: return "a CONNECT answer without a status";
    case HTTP2ConnectError::Case::timedOut: return "no answer to the CONNECT in time";
    }
    return "HTTP " + status;
}

std::string ProxyProber::streamFailureText(const std::exception_ptr& error) {
    for (auto text : {ownText<WebSocketError>(error, "WebSocket: "), ownText<HTTPHeaderError>(error, "HTTP header: "),
                      simpleObfsText(error), ownText<VMessError>(error, "VMess: "), ownText<VLESSError>(error, "VLESS: "),
                      ownText<XUDPError>(error, "XUDP: "), ownText<ShadowsocksError>(error, "Shadowsocks: "),
                      grpcText(error), ProbeError::messageOf(error)})
        if (text) return *text;
    return readableErrorText(error);
}

std::string ProxyProber::protocolFailureText(const std::exception_ptr& error) {
    for (auto text : {ownText<Hysteria2Error>(error, "Hysteria2: "), ownText<TUICError>(error, "TUIC: "),
                      ownText<HTTP3ProxyError>(error, "HTTP/3: "), ownText<AnyTLSError>(error, "AnyTLS: "),
                      http2ConnectText(error), ownText<SSHError>(error, "SSH: "), ProbeError::messageOf(error)})
        if (text) return *text;
    return readableErrorText(error);
}

} // namespace muvelo
