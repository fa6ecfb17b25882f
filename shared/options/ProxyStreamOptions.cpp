#include "shared/options/ProxyStreamOptions.h"

#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"

namespace muvelo {

using optiontext::Blanks;

MUVELO_JSON_ENUM(ProxyStreamOptions::Transport, {ProxyStreamOptions::Transport::tcp, "tcp"},
                 {ProxyStreamOptions::Transport::webSocket, "ws"},
                 {ProxyStreamOptions::Transport::httpUpgrade, "httpupgrade"},
                 {ProxyStreamOptions::Transport::httpHeader, "http"}, {ProxyStreamOptions::Transport::grpc, "grpc"},
                 {ProxyStreamOptions::Transport::xhttp, "xhttp"})

std::string_view rawValue(ProxyStreamOptions::Transport value) {
    return *muveloJSONEnumTexts(static_cast<const ProxyStreamOptions::Transport*>(nullptr)).text(value);
}

std::optional<ProxyStreamOptions::Transport> streamTransportFromRawValue(std::string_view text) {
    return muveloJSONEnumTexts(static_cast<const ProxyStreamOptions::Transport*>(nullptr)).value(text);
}

const RealityOptions* StreamSecurity::realityOptions() const {
    const auto* reality = std::get_if<Reality>(&value);
    return reality ? &reality->options : nullptr;
}

RealityOptions* StreamSecurity::realityOptions() {
    auto* reality = std::get_if<Reality>(&value);
    return reality ? &reality->options : nullptr;
}

std::string ProxyStreamOptions::normalizedPath() const {
    const auto trimmed = optiontext::trimmed(path, Blanks::whitespace);
    if (trimmed.empty()) return "/";
    if (trimmed.front() == '/') return std::string(trimmed);
    return std::string("/").append(trimmed);
}

std::string ProxyStreamOptions::hostHeaderValue(const std::string& endpointHost, int64_t port,
                                                const std::optional<std::string>& tlsServerName) const {
    if (host) {
        const auto trimmed = optiontext::trimmed(*host, Blanks::whitespace);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    std::string name = tlsServerName ? *tlsServerName : endpointHost;
    if (name.find(':') != std::string::npos && (name.empty() || name.front() != '[')) name = "[" + name + "]";
    if (port == 80 || port == 443) return name;
    return name + ":" + std::to_string(port);
}

void to_json(nlohmann::json& j, const ProxyStreamOptions& v) {
    json::Writer w(j);
    if (const RealityOptions* reality = v.security.realityOptions()) {
        w.set("security", "reality");
        w.set("reality", *reality);
    } else {
        w.set("security", v.security.isTLS() ? "tls" : "none");
    }
    w.set("usesTLS", v.security.isTLS());
    w.set("transport", v.transport);
    w.set("path", v.path);
    w.set("host", v.host);
    w.set("headers", v.headers);
    w.set("maxEarlyData", v.maxEarlyData);
    w.set("earlyDataHeaderName", v.earlyDataHeaderName);
    w.set("fastOpen", v.fastOpen);
    if (v.grpcMultiMode) w.set("grpcMultiMode", true);
    if (v.xhttpMode != XHTTPMode::auto_) w.set("xhttpMode", v.xhttpMode);
    w.set("xhttpExtra", v.xhttpExtra);
}

void from_json(const nlohmann::json& j, ProxyStreamOptions& v) {
    json::Reader r(j);
    if (const auto security = r.optional<std::string>("security")) {
        if (*security == "none") {
            v.security = StreamSecurity::none();
        } else if (*security == "tls") {
            v.security = StreamSecurity::tls();
        } else if (*security == "reality") {
            v.security = StreamSecurity::reality(r.required<RealityOptions>("reality"));
        } else {
            r.fail("security", json::DecodingError::Kind::dataCorrupted, "unknown security " + *security);
        }
    } else {
        v.security = r.value("usesTLS", false) ? StreamSecurity::tls() : StreamSecurity::none();
    }
    v.transport = r.required<ProxyStreamOptions::Transport>("transport");
    v.path = r.value("path", "/");
    v.host = r.optional<std::string>("host");
    v.headers = r.value<std::vector<WebSocketHeader>>("headers", {});
    v.maxEarlyData = r.value<int64_t>("maxEarlyData", 0);
    v.earlyDataHeaderName = r.value("earlyDataHeaderName", "Sec-WebSocket-Protocol");
    v.fastOpen = r.value("fastOpen", false);
    v.grpcMultiMode = r.value("grpcMultiMode", false);
    v.xhttpMode = r.value("xhttpMode", XHTTPMode::auto_);
    v.xhttpExtra = r.optional<std::string>("xhttpExtra");
}

StreamSecurity StreamSecurity::reality(RealityOptions options) {
    return {Reality{std::move(options)}};
}

StreamSecurity StreamSecurity::none() {
    return {None{}};
}

StreamSecurity StreamSecurity::tls() {
    return {TLS{}};
}

} // namespace muvelo
