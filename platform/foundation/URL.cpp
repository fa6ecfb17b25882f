/*
 * Splits a URL by cutting pieces off its text in a fixed order: scheme, fragment, query,
 * authority, and what remains is the path. Each cut shortens the rest, so later searches cannot
 * run into a part already taken.
 */
#include "platform/foundation/URL.h"

#include <cctype>

namespace muvelo {
namespace {

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

} // namespace

std::optional<URL> URL::parse(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return std::nullopt;
    }
    URL url;
    url.absoluteString = std::string(text);

    // Ruling out a missing or leading colon first also ensures that text[0] exists.
    std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeChar(text[i])) return std::nullopt;
        url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    std::string_view rest = text.substr(colon + 1);

    // The fragment goes before the query because it may hold a "?" itself: in "a:b#c?d" the
    // fragment is "c?d" and there is no query.
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

        std::string_view host = authority;
        std::string_view port;
        bool hasPort = false;
        // Colons inside brackets belong to the address, so the port is looked for only after the
        // "]".
        if (authority.starts_with('[')) {
            std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(1, close - 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                port = after.substr(1);
                hasPort = true;
            }
            if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
                return std::nullopt;
        } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
            host = authority.substr(0, c);
            port = authority.substr(c + 1);
            hasPort = true;
        }
        if (hasPort && !port.empty()) {
            if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
            unsigned long value = std::stoul(std::string(port));
            if (value > 65535) return std::nullopt;
            url.port = static_cast<uint16_t>(value);
        }
        url.host = std::string(host);
    }
    url.path = std::string(rest);
    return url;
}

} // namespace muvelo
