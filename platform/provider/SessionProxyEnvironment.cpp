#include "platform/provider/SessionProxyEnvironment.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::provider {

namespace {

struct SessionProxyURL {
    std::string scheme;
    std::string host;
    std::int64_t port = 0;
};

// "scheme://user:pass@host:port/path" or "host:port"; none when no host can be found.
std::optional<SessionProxyURL> sessionProxyURL(std::string_view text) {
    if (text.empty() || text.size() > 2048) return std::nullopt;
    SessionProxyURL parts;
    if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
        parts.scheme = std::string(text.substr(0, scheme));
        for (char& c : parts.scheme)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        text.remove_prefix(scheme + 3);
    }
    text = text.substr(0, text.find_first_of("/?#"));
    if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = std::string(text.substr(1, close - 1));
        if (close + 1 < text.size() && text[close + 1] == ':') portText = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        parts.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) portText = text.substr(colon + 1);
    }
    if (parts.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), parts.port);
        if (error != std::errc() || end != portText.data() + portText.size()) return std::nullopt;
    } else if (parts.scheme == "https") {
        parts.port = 443;
    } else if (parts.scheme.starts_with("socks")) {
        parts.port = 1080;
    } else {
        parts.port = 80;
    }
    return parts;
}

const char* sessionProxyVariable(const std::function<const char*(const char*)>& lookup, const char* lower,
                                 const char* upper) {
    const char* value = lookup(lower);
    if (!value || !*value) value = lookup(upper);
    return value && *value ? value : nullptr;
}

void sessionProxyEntry(PlistDictionary& dictionary, const char* kind, const SessionProxyURL& parts) {
    dictionary[std::string(kind) + "Enable"] = PlistValue(1);
    dictionary[std::string(kind) + "Proxy"] = PlistValue(parts.host);
    dictionary[std::string(kind) + "Port"] = PlistValue(parts.port);
}

} // namespace

PlistDictionary proxiesFromEnvironment(const std::function<const char*(const char*)>& lookup) {
    PlistDictionary dictionary;
    if (const char* http = sessionProxyVariable(lookup, "http_proxy", "HTTP_PROXY"))
        if (auto parts = sessionProxyURL(http); parts && (parts->scheme.empty() || parts->scheme == "http"))
            sessionProxyEntry(dictionary, "HTTP", *parts);
    if (const char* https = sessionProxyVariable(lookup, "https_proxy", "HTTPS_PROXY"))
        if (auto parts = sessionProxyURL(https); parts && (parts->scheme.empty() || parts->scheme.starts_with("http")))
            sessionProxyEntry(dictionary, "HTTPS", *parts);
    if (const char* all = sessionProxyVariable(lookup, "all_proxy", "ALL_PROXY"))
        if (auto parts = sessionProxyURL(all); parts && parts->scheme.starts_with("socks"))
            sessionProxyEntry(dictionary, "SOCKS", *parts);
    return dictionary;
}

PlistDictionary proxiesFromProcessEnvironment() {
    return proxiesFromEnvironment([](const char* name) { return std::getenv(name); });
}

} // namespace muvelo::platform::provider
