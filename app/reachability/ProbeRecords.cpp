#include "app/reachability/ProbeRecords.h"

#include "shared/network/AddressClasses.h"

#include <algorithm>
#include <cctype>

namespace muvelo {

ProxyTransportEndpoint ProxyProbeTarget::transportEndpoint() const {
    ProxyTransportEndpoint endpoint;
    endpoint.type = type;
    endpoint.host = host;
    endpoint.port = port;
    endpoint.outboundInterface = outboundInterface;
    endpoint.tls = tls;
    endpoint.shadowsocks = shadowsocks;
    endpoint.vmess = vmess;
    endpoint.vless = vless;
    endpoint.stream = stream;
    endpoint.hysteria2 = hysteria2;
    endpoint.tuic = tuic;
    endpoint.anytls = anytls;
    endpoint.http2 = http2;
    endpoint.masque = masque;
    endpoint.ssh = ssh;
    endpoint.frontProxyID = frontProxyID;
    return endpoint;
}

std::string ProbeStep::reportText() const {
    switch (kind) {
    case Kind::okMillis: return "ok (" + std::to_string(millis) + " ms)";
    case Kind::failed:
    case Kind::tlsFailed:
    case Kind::clientCertificateRefused: return "\u2717 " + text;
    case Kind::na: return "n/a (" + text + ")";
    case Kind::ok: return "ok";
    case Kind::skipped: return "";
    case Kind::silent: return "\u2717 tunnel opened, no data returned";
    case Kind::localNetworkDenied: return "\u2717 local network access denied to the app";
    case Kind::passwordUnreadable: return "\u2717 not attempted: the password could not be read from the secret store";
    case Kind::throughFrontProxy: return "not probed (reached through its front proxy)";
    }
    return "";
}

std::optional<std::string> ProbeError::messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ProbeError& e) {
        return e.message();
    } catch (...) {
    }
    return std::nullopt;
}

namespace reachability {

namespace {
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "172." then 16 to 31 then a dot.
bool inPrivate172(std::string_view host) {
    if (!startsWith(host, "172.")) return false;
    std::string_view rest = host.substr(4);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 2) return false;
    int value = 0;
    for (char c : rest.substr(0, dot)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 16 && value <= 31;
}
} // namespace

bool carriedOverHTTP3(ProxyType type, const std::optional<HTTP2ProxyOptions>& options) {
    if (type == ProxyType::masque) return true;
    return type == ProxyType::trustTunnel && options && options->usesHTTP3.value_or(false);
}

std::string typeLabel(const ProxyProbeTarget& target) {
    if (target.type == ProxyType::trustTunnel && carriedOverHTTP3(target.type, target.http2)) return "trusttunnel-h3";
    return lowered(displayName(target.type));
}

std::string hostTag(const std::string& host) {
    if (NonProxyableNetworks::isLocalhostName(host)) return "local";
    const std::string h = lowered(host);
    for (std::string_view prefix : {"10.", "192.168.", "169.254.", "fc", "fd", "fe8", "fe9", "fea", "feb"})
        if (startsWith(h, prefix)) return "LAN";
    if (inPrivate172(h)) return "LAN";
    return "remote";
}

} // namespace reachability

} // namespace muvelo
