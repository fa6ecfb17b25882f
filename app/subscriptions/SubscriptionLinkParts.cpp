/*
 * Takes the text of a share link apart and turns the option names and values found in it into
 * typed ones. `LinkParts::parse` cuts the fragment off first, then finds the user information, the
 * authority, the path and the query in that order, so a delimiter inside one part is not taken for
 * the start of another. The user information stays raw until `credentials` decodes it, while host,
 * path and query are decoded as they are split. `value` is then the lookup over what `parse`
 * stored and what a link form put in `overrides`. Bad input gives an empty optional, or for
 * escapes the unchanged text, and the functions keep no state between calls.
 */
#include "app/subscriptions/SubscriptionLinkParts.h"

#include "app/subscriptions/SubscriptionImport.h"
#include "platform/foundation/Bytes.h"
#include "shared/filters/UnicodeText.h"
#include "shared/options/OptionText.h"
#include "shared/runtime/UTF8Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

namespace muvelo {

namespace {

using optiontext::Blanks;

std::string_view linkTrimmed(std::string_view text) { return optiontext::trimmed(text, Blanks::whitespace); }

// Gives -1 for a character that is no hex digit, which `percentDecoded` tests for before it
// combines two digits.
int linkHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds case as well as trimming, so the names it is compared with below have to be written in
// lower case.
std::string linkOptionName(std::string_view text) { return unicode::lowercased(linkTrimmed(text)); }

// A decimal port of 1 to 65535, an optional sign allowed.
std::optional<std::int64_t> linkPort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto number = optiontext::parseDecimal(text);
    if (!number || *number < 1 || *number > 65535) return std::nullopt;
    return *number;
}

bool linkKeysEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return unicode::lowercased(a) == unicode::lowercased(b);
}

} // namespace

// Doubles as the validity test for decoded bytes: `percentDecoded` and `credentials` both fall
// back to the undecoded text when this gives none.
std::optional<std::string> utf8Text(std::string_view bytes) {
    return decodeUTF8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string percentDecoded(std::string_view text) {
    if (text.find('%') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the "%", so "100%" and "%zz" pass through
        // literally. A "+" is also left as it is and does not become a space.
        if (text[i] == '%' && i + 2 < text.size() && linkHexValue(text[i + 1]) >= 0 && linkHexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(linkHexValue(text[i + 1]) * 16 + linkHexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    // Decoding is all or nothing: "a%20%FF" comes back exactly as written, its valid "%20"
    // included, because the byte FF cannot occur in UTF-8.
    if (!utf8Text(out)) return std::string(text);
    return out;
}

std::string LinkParts::percentDecode(std::string_view text) { return percentDecoded(text); }

std::vector<LinkParts::QueryItem> LinkParts::splitQuery(std::string_view query) {
    std::vector<QueryItem> items;
    // Splitting comes before decoding, so an escaped delimiter stays part of its value:
    // "a=b%26c&d=e=f" gives a = "b&c" and d = "e=f".
    for (std::string_view piece : optiontext::split(query, "&", true)) {
        const std::size_t equals = piece.find('=');
        QueryItem item;
        if (equals == std::string_view::npos) {
            // A key without "=" is kept with an empty value; `LinkParts::value` reports it as
            // none, just like "key=".
            item.key = percentDecoded(piece);
        } else {
            item.key = percentDecoded(piece.substr(0, equals));
            item.value = percentDecoded(piece.substr(equals + 1));
        }
        if (item.key.empty()) continue;
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<std::string> LinkParts::readFragment(std::string_view fragment) {
    const std::string decoded = percentDecoded(fragment);
    // Trimming after decoding also removes escaped blanks: "%20Node%20" becomes "Node".
    const std::string_view trimmed = linkTrimmed(decoded);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<LinkParts::HostPort> LinkParts::splitHostPort(std::string_view authority, std::optional<std::int64_t> defaultPort) {
    const std::string_view text = linkTrimmed(authority);
    // Brackets keep the colons of an IPv6 host apart from the one before the port: "[::1]:443"
    // gives host "::1" and port 443. The bracketed host is taken literally, without
    // percent-decoding.
    if (text.starts_with('[')) {
        if (const std::size_t close = text.find(']'); close != std::string_view::npos) {
            const std::string_view host = text.substr(1, close - 1);
            if (host.empty()) return std::nullopt;
            const std::string_view rest = text.substr(close + 1);
            if (rest.empty()) return HostPort{std::string(host), defaultPort};
            // After the closing bracket only ":port" may follow, so "[::1]x" is refused.
            if (!rest.starts_with(':')) return std::nullopt;
            const auto port = linkPort(rest.substr(1));
            if (!port) return std::nullopt;
            return HostPort{std::string(host), port};
        }
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        if (text.empty()) return std::nullopt;
        return HostPort{percentDecoded(text), defaultPort};
    }
    if (colon == 0) return std::nullopt;
    // The default port stands in only when there is no colon at all; "host:" has an empty port and
    // is refused.
    const auto port = linkPort(text.substr(colon + 1));
    if (!port) return std::nullopt;
    // The host is decoded after the split, so an escaped colon in it cannot be taken for the port
    // separator.
    return HostPort{percentDecoded(text.substr(0, colon)), port};
}

// `parse` asks this at each "@" it tries. No default port is passed on, since only the form of the
// authority matters here and the split result is thrown away.
bool LinkParts::isAuthority(std::string_view text) {
    // Stops at the next "@" too, so trying every "@" of a long user information stays linear.
    const std::size_t end = text.find_first_of("/?@");
    if (end != std::string_view::npos && text[end] == '@') return false;
    const std::string_view authority = text.substr(0, end);
    if (authority.empty()) return false;
    if (authority.starts_with('[')) return splitHostPort(authority, std::nullopt).has_value();
    const auto colons = std::count(authority.begin(), authority.end(), ':');
    // A bare host is enough, because the port may still come from the default given to `parse`.
    if (colons == 0) return true;
    if (colons == 1) return splitHostPort(authority, std::nullopt).has_value();
    return false;
}

std::optional<LinkParts> LinkParts::parse(std::string_view text, std::optional<std::int64_t> defaultPort) {
    LinkParts parts;
    // The fragment goes first because a node name may itself hold "?", "@" or "/", which would
    // mislead the searches below.
    if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
        parts.fragment = readFragment(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    // An "@" from the first "?" on belongs to the query, so the search for user information stops
    // there.
    const std::size_t queryStart = std::min(text.find('?'), text.size());
    std::size_t authorityStart = 0;
    // Takes the first "@" that is followed by an authority, which lets the user information hold
    // an unescaped "@". In "a@b@host:443" the text after the first one runs into another "@" and
    // is rejected; the second is accepted, leaving "a@b" as user information. If none qualifies,
    // `userinfo` stays empty and the authority is read from the start of the text.
    for (std::size_t at = text.find('@'); at != std::string_view::npos && at < queryStart; at = text.find('@', at + 1)) {
        if (isAuthority(text.substr(at + 1))) {
            parts.userinfo = std::string(text.substr(0, at));
            authorityStart = at + 1;
            break;
        }
    }
    const std::string_view rest = text.substr(authorityStart);
    // `npos` is the largest `size_t`, so the minimum falls back to the end of the text when
    // neither delimiter occurs.
    const std::size_t authorityEnd = std::min(rest.find('/'), std::min(rest.find('?'), rest.size()));
    auto hostPort = splitHostPort(rest.substr(0, authorityEnd), defaultPort);
    if (!hostPort) return std::nullopt;
    parts.host = std::move(hostPort->host);
    parts.port = hostPort->port;
    const std::string_view afterAuthority = rest.substr(authorityEnd);
    const std::size_t question = afterAuthority.find('?');
    // Without a "?" the count is `npos` and the whole remainder is the path. The path is empty
    // when the query follows the authority directly.
    parts.path = percentDecoded(afterAuthority.substr(0, question));
    if (question != std::string_view::npos) parts.queryItems = splitQuery(afterAuthority.substr(question + 1));
    return parts;
}

std::optional<std::string> LinkParts::value(std::string_view key) const {
    const std::string* found = nullptr;
    // An override decides even when it is blank: the result is then none and the query is not
    // consulted.
    if (auto it = overrides.find(std::string(key)); it != overrides.end()) {
        found = &it->second;
    } else {
        for (const auto& item : queryItems) {
            if (item.key == key) {
                found = &item.value;
                break;
            }
        }
        // The second pass runs only when no key matched exactly, so in "Type=ws&type=tcp" the key
        // "type" gives "tcp" although "Type" comes first. An exact key with an empty value still
        // counts as found and ends the search with none.
        if (!found) {
            for (const auto& item : queryItems) {
                if (linkKeysEqualIgnoringCase(item.key, key)) {
                    found = &item.value;
                    break;
                }
            }
        }
    }
    if (!found) return std::nullopt;
    const std::string_view trimmed = linkTrimmed(*found);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<LinkParts::Credentials> LinkParts::credentials() const {
    if (!userinfo) return std::nullopt;
    std::string text = percentDecoded(*userinfo);
    // Base64 is tried only without a ":", and the text is replaced only if the decoded bytes are
    // UTF-8. "YTpi" becomes "a:b", while "password" decodes to bytes starting with A5, which is no
    // UTF-8, and so stays as it is.
    if (text.find(':') == std::string::npos) {
        if (auto decoded = SubscriptionFormat::decodeBase64(text)) {
            if (auto decodedText = utf8Text(*decoded)) text = std::move(*decodedText);
        }
    }
    Credentials credentials;
    const std::size_t colon = text.find(':');
    // Text without a colon is a user alone. Empty user information gives credentials with both
    // fields unset, which differs from the none returned when there is no user information.
    if (colon == std::string::npos) {
        if (!text.empty()) credentials.user = text;
        return credentials;
    }
    // Only the first colon separates, so a password may contain more of them. An empty side stays
    // unset: ":pw" has no user and "user:" has no password.
    if (colon > 0) credentials.user = text.substr(0, colon);
    if (colon + 1 < text.size()) credentials.password = text.substr(colon + 1);
    return credentials;
}

// Works in two passes: the first resolves backslashes while cutting at ";", the second splits the
// pieces at "=". For "name;mode=x;host=a\;b" the pieces are "name", "mode=x" and "host=a;b", and
// the result holds mode and host.
std::map<std::string, std::string> SubscriptionImport::pluginOptions(std::string_view text) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // The increment steps over the escaped character, so an escaped ";" never reaches the
            // separator branch. A lone backslash at the end is dropped.
            if (i + 1 < text.size()) pieces.back().push_back(text[++i]);
        } else if (text[i] == ';') {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(text[i]);
        }
    }
    std::map<std::string, std::string> options;
    for (const std::string& piece : pieces) {
        const std::size_t keyStart = piece.find_first_not_of('=');
        if (keyStart == std::string::npos) continue;
        const std::size_t equals = piece.find('=', keyStart);
        // The plugin name is left out here, as it has no "="; a key with nothing after its "=" is
        // left out too.
        if (equals == std::string::npos || equals + 1 >= piece.size()) continue;
        options[piece.substr(0, equals)] = piece.substr(equals + 1);
    }
    return options;
}

std::optional<std::string> SubscriptionImport::jsonText(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    std::string text;
    if (it->is_string()) {
        text = it->get<std::string>();
    } else if (it->is_boolean()) {
        text = it->get<bool>() ? "1" : "0";
    } else if (it->is_number_integer()) {
        // Unsigned numbers are read as such, because those above the signed 64-bit maximum would
        // not survive the signed conversion.
        text = it->is_number_unsigned() ? std::to_string(it->get<std::uint64_t>()) : std::to_string(it->get<std::int64_t>());
    } else if (it->is_number_float()) {
        const double number = it->get<double>();
        if (!std::isfinite(number)) return std::nullopt;
        // Whole numbers lose their fraction, so a port written as 443.0 reads "443". The bound
        // keeps the cast well inside the 64-bit range; larger values take the branch below.
        if (number == std::trunc(number) && std::fabs(number) < 1e15) {
            text = std::to_string(static_cast<std::int64_t>(number));
        } else {
            char buffer[64];
            // Without a precision `to_chars` writes the shortest text that reads back as the same
            // number, so 0.5 gives "0.5"; 64 bytes are ample for that.
            const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
            text.assign(buffer, end);
        }
    } else {
        return std::nullopt;
    }
    const std::string_view trimmed = linkTrimmed(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

SubscriptionSkippedNode SubscriptionImport::skippedLink(std::optional<std::string> name, std::string type,
                                                        SubscriptionSkipReason::Kind kind, std::string text) {
    return SubscriptionSkippedNode{std::move(name), std::move(type), SubscriptionSkipReason{kind, std::move(text)}};
}

std::optional<VLESSFlow> vlessFlowFromSubscriptionText(std::string_view text) {
    const std::string name = linkOptionName(text);
    // A missing flow is a valid choice, `VLESSFlow::none`, and must not be confused with the empty
    // optional for an unknown name.
    if (name.empty() || name == "none") return VLESSFlow::none;
    // Both spellings give the same flow, so the "-udp443" suffix is not carried any further.
    if (name == "xtls-rprx-vision" || name == "xtls-rprx-vision-udp443") return VLESSFlow::vision;
    return std::nullopt;
}

std::optional<VMessSecurity> vmessSecurityFromSubscriptionText(std::string_view text) {
    const std::string name = linkOptionName(text);
    if (name == "chacha20-ietf-poly1305") return VMessSecurity::chacha20Poly1305;
    return vmessSecurityFromRawValue(name);
}

std::optional<ShadowsocksMethod> shadowsocksMethodFromSubscriptionText(std::string_view text) {
    const std::string name = linkOptionName(text);
    // The method's own names are tried first; the comparisons after it only add aliases.
    if (auto method = ShadowsocksMethod::fromRawValue(name)) return method;
    // `ShadowsocksMethod::none` is a method in its own right, while the empty optional at the end
    // means the name is unknown.
    if (name == "plain") return ShadowsocksMethod::none;
    if (name == "chacha20-poly1305" || name == "aead_chacha20_poly1305") return ShadowsocksMethod::chacha20IETFPoly1305;
    if (name == "xchacha20-poly1305" || name == "aead_xchacha20_poly1305") return ShadowsocksMethod::xchacha20IETFPoly1305;
    if (name == "aead_aes_128_gcm") return ShadowsocksMethod::aes128GCM;
    if (name == "aead_aes_256_gcm") return ShadowsocksMethod::aes256GCM;
    return std::nullopt;
}

// Normalizes the text to the standard alphabet with exact padding before handing it to
// `base64Decoded`. Existing padding is stripped and rebuilt, so "YQ", "YQ=" and "YQ==" all reach
// the decoder as "YQ==".
std::optional<std::string> SubscriptionFormat::decodeBase64(std::string_view text) {
    std::string compact;
    compact.reserve(text.size() + 3);
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        const char32_t scalar = unicode::nextScalar(text, offset);
        if (unicode::isWhitespace(scalar) || unicode::isTrimmedSpace(scalar)) continue;
        if (scalar == U'-') {
            compact.push_back('+');
        } else if (scalar == U'_') {
            compact.push_back('/');
        } else {
            // Other characters are copied with all their bytes instead of being skipped, leaving
            // it to the decoder to judge them.
            compact.append(text.substr(start, offset - start));
        }
    }
    while (!compact.empty() && compact.back() == '=') compact.pop_back();
    // Four letters carry three bytes, and a single letter left over holds only 6 bits, too few for
    // a byte, so no padding could complete it. Text of nothing but white space and "=" is refused
    // as well.
    if (compact.empty() || compact.size() % 4 == 1) return std::nullopt;
    while (compact.size() % 4 != 0) compact.push_back('=');
    auto bytes = base64Decoded(compact);
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

} // namespace muvelo
