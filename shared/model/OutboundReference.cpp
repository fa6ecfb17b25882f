/*
 * Turns text, modes and JSON into outbound references and back. Parsing runs through fromText,
 * which the comma list and the JSON reader share, and text() writes a form that it reads again.
 * They differ on bad input: the list skips a piece it cannot read, while JSON decoding throws.
 */
#include "shared/model/OutboundReference.h"

#include "shared/json/Coding.h"

namespace muvelo {
namespace {

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string asciiUppercased(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

} // namespace

std::optional<UUID> OutboundReference::entryID() const {
    if (auto* e = std::get_if<Entry>(&value)) return e->_0;
    return std::nullopt;
}

std::string OutboundReference::text() const {
    if (auto* e = std::get_if<Entry>(&value)) return e->_0.uuidString();
    return isDirect() ? "DIRECT" : "REJECT";
}

std::optional<OutboundReference> OutboundReference::fromText(std::string_view text) {
    std::string_view trimmed = trimmedSpacesAndTabs(text);
    std::string upper = asciiUppercased(trimmed);
    if (upper == "DIRECT") return direct();
    if (upper == "REJECT") return block();
    // The keywords are tried first, on the upper-cased copy; the UUID parser gets the trimmed text
    // in its own letter case.
    if (auto id = UUID::fromString(trimmed)) return entry(*id);
    return std::nullopt;
}

OutboundReference OutboundReference::fromMode(ProxyMode mode, std::optional<UUID> proxyID) {
    switch (mode) {
    case ProxyMode::direct: return direct();
    case ProxyMode::block: return block();
    // A proxy mode without an identifier blocks the traffic instead of letting it out directly.
    case ProxyMode::proxy: return proxyID ? entry(*proxyID) : block();
    }
    return block();
}

OutboundReference OutboundReference::fromDiscoveryFallback(DiscoveryFallbackKind kind, std::optional<UUID> proxyID) {
    switch (kind) {
    case DiscoveryFallbackKind::block: return block();
    case DiscoveryFallbackKind::direct: return direct();
    case DiscoveryFallbackKind::proxy: return proxyID ? entry(*proxyID) : block();
    }
    return block();
}

std::vector<OutboundReference> OutboundReference::list(std::optional<std::string_view> text) {
    std::vector<OutboundReference> references;
    if (!text) return references;
    std::string_view rest = *text;
    while (!rest.empty()) {
        // "DIRECT,,x, reject" gives direct and block: the empty piece and "x" are dropped, and the
        // blank before "reject" is trimmed. Order and duplicates are kept.
        std::size_t comma = rest.find(',');
        // Without a comma the count is npos, so the piece is all that remains.
        std::string_view piece = rest.substr(0, comma);
        if (!piece.empty())
            if (auto reference = fromText(piece)) references.push_back(*reference);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return references;
}

void to_json(nlohmann::json& json, const OutboundReference& value) { json = value.text(); }

void from_json(const nlohmann::json& json, OutboundReference& value) {
    std::string text = json::decode<std::string>(json);
    auto reference = OutboundReference::fromText(text);
    if (!reference)
        throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, {}, "Not a group member: " + text);
    // Assigned only after parsing succeeded, so a throw leaves the target unchanged.
    value = *reference;
}

OutboundReference OutboundReference::entry(UUID id) {
    return {Entry{id}};
}

OutboundReference OutboundReference::direct() {
    return {Direct{}};
}

OutboundReference OutboundReference::block() {
    return {Block{}};
}

} // namespace muvelo

std::size_t std::hash<muvelo::OutboundReference>::operator()(const muvelo::OutboundReference& reference) const noexcept {
    // The index is 0 for an entry, 1 for direct and 2 for block. An entry thus hashes to its
    // UUID's own hash (0 * 31 + hash), and equal references hash alike.
    std::size_t h = reference.value.index();
    if (auto id = reference.entryID()) h = h * 31 + std::hash<muvelo::UUID>{}(*id);
    return h;
}
