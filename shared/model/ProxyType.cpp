/*
 * Maps proxy kinds and protocol sets to their stored texts and answers per-kind questions such as
 * the usual port. Both enums take raw value, parse and case list from one text table, and the
 * case-insensitive parse walks that same list. The per-kind answers are switches with a default
 * branch, so a new kind compiles without being listed and gets the common answer; check each
 * switch when adding one.
 */
#include "shared/model/ProxyType.h"

#include "shared/json/Coding.h"

namespace muvelo {

// The text for both is "TCP+UDP", not the enumerator's name.
MUVELO_JSON_ENUM(SupportedProtocols, {SupportedProtocols::tcpOnly, "TCP"}, {SupportedProtocols::both, "TCP+UDP"})

MUVELO_JSON_ENUM(ProxyType, {ProxyType::socks5, "SOCKS5"}, {ProxyType::socks5TLS, "SOCKS5-TLS"},
                 {ProxyType::http, "HTTP"}, {ProxyType::https, "HTTPS"}, {ProxyType::trojan, "Trojan"},
                 {ProxyType::shadowsocks, "Shadowsocks"}, {ProxyType::vmess, "VMess"}, {ProxyType::vless, "VLESS"},
                 {ProxyType::hysteria2, "Hysteria2"}, {ProxyType::tuic, "TUIC"}, {ProxyType::anytls, "AnyTLS"},
                 {ProxyType::h2Connect, "H2-Connect"}, {ProxyType::trustTunnel, "TrustTunnel"},
                 {ProxyType::masque, "MASQUE"}, {ProxyType::ssh, "SSH"})

namespace {

const json::EnumTexts<SupportedProtocols>& protocolTexts() {
    return muveloJSONEnumTexts(static_cast<const SupportedProtocols*>(nullptr));
}
const json::EnumTexts<ProxyType>& typeTexts() { return muveloJSONEnumTexts(static_cast<const ProxyType*>(nullptr)); }

// Folds only A to Z, independent of the locale; other bytes, including those of UTF-8 sequences,
// must match exactly.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length check comes first because the loop indexes b by the length of a.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    return true;
}

} // namespace

std::string_view rawValue(SupportedProtocols value) { return *protocolTexts().text(value); }

std::optional<SupportedProtocols> supportedProtocolsFromRawValue(std::string_view text) {
    return protocolTexts().value(text);
}

const std::vector<SupportedProtocols>& supportedProtocolsAllCases() {
    static const std::vector<SupportedProtocols> cases = protocolTexts().allCases();
    return cases;
}

std::string_view rawValue(ProxyType value) { return *typeTexts().text(value); }
std::optional<ProxyType> proxyTypeFromRawValue(std::string_view text) { return typeTexts().value(text); }

// "socks5-tls" finds socks5TLS, but "socks5tls" finds nothing: only letter case is ignored, and
// the hyphen belongs to the raw value. Names from caseName are thus not all accepted here.
std::optional<ProxyType> proxyTypeFromCaseInsensitiveRawValue(std::string_view text) {
    for (ProxyType type : proxyTypeAllCases())
        if (equalIgnoringCase(rawValue(type), text)) return type;
    return std::nullopt;
}

const std::vector<ProxyType>& proxyTypeAllCases() {
    static const std::vector<ProxyType> cases = typeTexts().allCases();
    return cases;
}

std::string_view displayName(ProxyType value) { return rawValue(value); }

// The switch has no default, which lets a compiler warn about an unlisted kind. The final return
// catches a value outside the enum.
std::string_view caseName(ProxyType value) {
    switch (value) {
    case ProxyType::socks5: return "socks5";
    case ProxyType::socks5TLS: return "socks5TLS";
    case ProxyType::http: return "http";
    case ProxyType::https: return "https";
    case ProxyType::trojan: return "trojan";
    case ProxyType::shadowsocks: return "shadowsocks";
    case ProxyType::vmess: return "vmess";
    case ProxyType::vless: return "vless";
    case ProxyType::hysteria2: return "hysteria2";
    case ProxyType::tuic: return "tuic";
    case ProxyType::anytls: return "anytls";
    case ProxyType::h2Connect: return "h2Connect";
    case ProxyType::trustTunnel: return "trustTunnel";
    case ProxyType::masque: return "masque";
    case ProxyType::ssh: return "ssh";
    }
    return "unknown";
}

// Kinds not listed use 443, so plain socks5 gives 1080 while socks5TLS gives 443.
int defaultPort(ProxyType value) {
    switch (value) {
    case ProxyType::socks5: return 1080;
    case ProxyType::http: return 8080;
    case ProxyType::https: return 8443;
    case ProxyType::shadowsocks: return 8388;
    case ProxyType::ssh: return 22;
    default: return 443;
    }
}

// TLS changes the answer for SOCKS: socks5 gives both, socks5TLS only TCP. A default-built
// ProxyProfileDTO does not consult this function; it starts as socks5 with tcpOnly.
SupportedProtocols defaultSupportedProtocols(ProxyType value) {
    switch (value) {
    case ProxyType::socks5:
    case ProxyType::hysteria2:
    case ProxyType::tuic:
    case ProxyType::anytls:
    case ProxyType::masque: return SupportedProtocols::both;
    default: return SupportedProtocols::tcpOnly;
    }
}

bool isHTTP2Connect(ProxyType value) { return value == ProxyType::h2Connect || value == ProxyType::trustTunnel; }

// The two HTTP/2 CONNECT kinds differ here: trustTunnel needs a password, h2Connect does not.
bool needsPasswordWithoutUser(ProxyType value) {
    switch (value) {
    case ProxyType::trojan:
    case ProxyType::shadowsocks:
    case ProxyType::vmess:
    case ProxyType::vless:
    case ProxyType::hysteria2:
    case ProxyType::tuic:
    case ProxyType::anytls:
    case ProxyType::trustTunnel: return true;
    default: return false;
    }
}

} // namespace muvelo
