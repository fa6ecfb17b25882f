#pragma once

// How the byte stream to a proxy server is carried: the security on the connection and the transport
// above it.

#include "shared/options/RealityOptions.h"
#include "shared/options/WebSocketHeader.h"
#include "shared/options/XHTTPMode.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {

struct StreamSecurity {
    struct Reality {
        RealityOptions options;
        friend bool operator==(const Reality&, const Reality&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    struct TLS {
        friend bool operator==(const TLS&, const TLS&) = default;
    };

    std::variant<Reality, None, TLS> value = None{};

    static StreamSecurity reality(RealityOptions options);
    static StreamSecurity none();
    static StreamSecurity tls();

    bool isReality() const { return std::holds_alternative<Reality>(value); }
    bool isNone() const { return std::holds_alternative<None>(value); }
    bool isTLS() const { return std::holds_alternative<TLS>(value); }
    // The options of `reality`, else null.
    const RealityOptions* realityOptions() const;
    RealityOptions* realityOptions();

    friend bool operator==(const StreamSecurity&, const StreamSecurity&) = default;
};

struct ProxyStreamOptions {
    // JSON texts "tcp", "ws", "httpupgrade", "http", "grpc", "xhttp".
    enum class Transport { tcp, webSocket, httpUpgrade, httpHeader, grpc, xhttp };

    StreamSecurity security;
    Transport transport = Transport::tcp;
    std::string path = "/";  // may carry a query
    std::optional<std::string> host;  // Host value instead of the derived one
    std::vector<WebSocketHeader> headers;
    int64_t maxEarlyData = 0;  // 0 or less leaves the early-data length to the path
    std::string earlyDataHeaderName = "Sec-WebSocket-Protocol";
    bool fastOpen = false;
    bool grpcMultiMode = false;
    XHTTPMode xhttpMode = XHTTPMode::auto_;
    std::optional<std::string> xhttpExtra;  // the XHTTP extra settings, a JSON text

    // `path` trimmed; "/" when empty; "/" put in front when missing.
    std::string normalizedPath() const;
    // The Host value: the trimmed `host` when set and not blank; otherwise the sent TLS server name or
    // the endpoint's host, bracketed when it holds ":", with ":port" unless the port is 80 or 443.
    std::string hostHeaderValue(const std::string& endpointHost, int64_t port,
                                const std::optional<std::string>& tlsServerName) const;

    friend bool operator==(const ProxyStreamOptions&, const ProxyStreamOptions&) = default;
};

std::string_view rawValue(ProxyStreamOptions::Transport value);
std::optional<ProxyStreamOptions::Transport> streamTransportFromRawValue(std::string_view text);

void to_json(nlohmann::json& json, const ProxyStreamOptions& value);
void from_json(const nlohmann::json& json, ProxyStreamOptions& value);
void to_json(nlohmann::json& json, const ProxyStreamOptions::Transport& value);
void from_json(const nlohmann::json& json, ProxyStreamOptions::Transport& value);

} // namespace muvelo
