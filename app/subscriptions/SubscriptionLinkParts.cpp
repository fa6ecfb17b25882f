#include "app/subscriptions/SubscriptionLinkParts.h"

#include "app/subscriptions/SubscriptionImport.h"
#include "platform/foundation/Bytes.h"

#include "shared/filters/UnicodeText.h"

namespace muvelo {

namespace {

std::string_view trimmedOfSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string optionName(std::string_view text) { return unicode::lowercased(trimmedOfSpacesAndTabs(text)); }

} // namespace

std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<LinkParts::QueryItem> LinkParts::splitQuery(std::string_view query) {
    std::vector<QueryItem> items;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            items.push_back({percentDecoded(piece), std::string()});
        } else {
            items.push_back({percentDecoded(piece.substr(0, equals)), percentDecoded(piece.substr(equals + 1))});
        }
    }
    return items;
}

std::optional<std::string> LinkParts::readFragment(std::string_view fragment) {
    const std::string decoded = percentDecoded(fragment);
    const std::string_view trimmed = trimmedOfSpacesAndTabs(decoded);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> LinkParts::option(const std::string& key) const {
    if (auto it = overrides.find(key); it != overrides.end()) {
        if (it->second.empty()) return std::nullopt;
        return it->second;
    }
    for (const auto& item : queryItems) {
        if (item.key == key) return item.value;
    }
    return std::nullopt;
}

std::optional<VLESSFlow> vlessFlowFromSubscriptionText(std::string_view text) {
    const std::string name = optionName(text);
    if (name.empty() || name == "none") return VLESSFlow::none;
    if (name == "xtls-rprx-vision" || name == "xtls-rprx-vision-udp443") return VLESSFlow::vision;
    return std::nullopt;
}

std::optional<VMessSecurity> vmessSecurityFromSubscriptionText(std::string_view text) {
    const std::string name = optionName(text);
    if (name == "chacha20-ietf-poly1305") return VMessSecurity::chacha20Poly1305;
    return vmessSecurityFromRawValue(name);
}

std::optional<std::string> SubscriptionFormat::decodeBase64(std::string_view text) {
    std::string compact;
    compact.reserve(text.size() + 3);
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        compact.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    while (compact.size() % 4 != 0) compact.push_back('=');
    auto bytes = base64Decoded(compact);
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

} // namespace muvelo
