#pragma once

// The proxy kinds and the transport protocols a proxy carries.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace muvelo {

enum class SupportedProtocols { tcpOnly, both };

std::string_view rawValue(SupportedProtocols value);
std::optional<SupportedProtocols> supportedProtocolsFromRawValue(std::string_view text);
const std::vector<SupportedProtocols>& supportedProtocolsAllCases();

void to_json(nlohmann::json& json, const SupportedProtocols& value);
void from_json(const nlohmann::json& json, SupportedProtocols& value);

enum class ProxyType {
    socks5,
    socks5TLS,
    http,
    https,
    trojan,
    shadowsocks,
    vmess,
    vless,
    hysteria2,
    tuic,
    anytls,
    h2Connect,
    trustTunnel,
    masque,
    ssh,
};

std::string_view rawValue(ProxyType value);
// Exact, case-sensitive.
std::optional<ProxyType> proxyTypeFromRawValue(std::string_view text);
// The first kind, in declaration order, whose raw value equals the text ignoring letter case.
std::optional<ProxyType> proxyTypeFromCaseInsensitiveRawValue(std::string_view text);
const std::vector<ProxyType>& proxyTypeAllCases();

// The raw value; what log lines and the app show.
std::string_view displayName(ProxyType value);
// The kind's name as declared ("socks5TLS", "trustTunnel"), which some log lines name it by.
std::string_view caseName(ProxyType value);
int defaultPort(ProxyType value);
SupportedProtocols defaultSupportedProtocols(ProxyType value);
// The kinds that tunnel through HTTP/2 CONNECT.
bool isHTTP2Connect(ProxyType value);
// The kinds whose proxies need a password even without a user name.
bool needsPasswordWithoutUser(ProxyType value);

void to_json(nlohmann::json& json, const ProxyType& value);
void from_json(const nlohmann::json& json, ProxyType& value);

} // namespace muvelo
