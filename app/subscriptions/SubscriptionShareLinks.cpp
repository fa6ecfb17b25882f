#include "app/subscriptions/SubscriptionShareLinks.h"

#include "app/subscriptions/SubscriptionLinkParts.h"
#include "app/subscriptions/SubscriptionLinkReaders.h"

#include "shared/filters/UnicodeText.h"
#include "shared/options/OptionText.h"

namespace muvelo {

namespace {

bool isSchemeText(std::string_view scheme) {
    if (scheme.empty()) return false;
    for (std::size_t offset = 0; offset < scheme.size();) {
        const char32_t scalar = unicode::nextScalar(scheme, offset);
        if (scalar == U'+' || scalar == U'.' || scalar == U'-') continue;
        if (!unicode::isLetter(scalar) && !unicode::isNumber(scalar)) return false;
    }
    return true;
}

std::optional<std::string> dispatchName(const LinkParts& parts) {
    if (parts.fragment) return SubscriptionImport::candidateName(parts.fragment, parts.host, parts.port.value_or(0));
    if (!parts.port) return std::nullopt;
    return SubscriptionImport::candidateName(std::nullopt, parts.host, *parts.port);
}

} // namespace

std::optional<SubscriptionImport::Entry> SubscriptionImport::parseShareLink(std::string_view line) {
    line = optiontext::trimmed(line, optiontext::Blanks::whitespaceAndNewlines);
    const std::size_t separator = line.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const std::string_view written = line.substr(0, separator);
    if (!isSchemeText(written)) return std::nullopt;
    const std::string scheme = unicode::lowercased(written);
    const std::string_view rest = line.substr(separator + 3);
    const auto parts = LinkParts::parse(rest, std::nullopt);
    if (parts) {
        for (const char* key : {"tls_client_certificate", "tls_client_certificate_path", "tls_client_key", "tls_client_key_path"}) {
            if (parts->value(key)) {
                return skippedLink(dispatchName(*parts), scheme, SubscriptionSkipReason::Kind::unsupportedOption, "client certificate");
            }
        }
    }
    if (scheme == "ss") return parseShadowsocksLink(rest);
    if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h") return parseSOCKSLink(rest);
    if (scheme == "http" || scheme == "https") return parseHTTPLink(rest, scheme == "https");
    if (scheme == "hysteria2" || scheme == "hy2") return parseHysteria2Link(rest);
    if (scheme == "tuic") return parseTUICLink(rest);
    if (scheme == "anytls") return parseAnyTLSLink(rest);
    if (scheme == "trojan" || scheme == "trojan-go") return parseTrojanLink(rest, scheme == "trojan-go");
    if (scheme == "vmess") return parseVMessLink(rest);
    if (scheme == "vless") return parseVLESSLink(rest, ProxyType::vless);
    return skippedLink(parts ? parts->fragment : std::nullopt, scheme, SubscriptionSkipReason::Kind::unsupportedType, scheme);
}

} // namespace muvelo
