#include "shared/options/WebSocketHeader.h"

#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"

namespace muvelo {

namespace {

bool isTokenName(std::string_view name) {
    static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
    if (name.empty()) return false;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || separators.find(c) != std::string_view::npos) return false;
    }
    return true;
}

bool hasControlCharacter(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

} // namespace

std::optional<std::vector<WebSocketHeader>> WebSocketHeader::parseLines(std::string_view text) {
    using optiontext::Blanks;
    std::vector<WebSocketHeader> headers;
    for (std::string_view piece : optiontext::split(text, "\n|", true)) {
        piece = optiontext::trimmed(piece, Blanks::whitespace);
        if (piece.empty()) continue;
        const auto colon = piece.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = optiontext::trimmed(piece.substr(0, colon), Blanks::whitespace);
        const std::string_view value = optiontext::trimmed(piece.substr(colon + 1), Blanks::whitespace);
        if (!isTokenName(name) || hasControlCharacter(value)) return std::nullopt;
        headers.push_back({std::string(name), std::string(value)});
    }
    return headers;
}

void to_json(nlohmann::json& j, const WebSocketHeader& v) {
    json::Writer w(j);
    w.set("name", v.name);
    w.set("value", v.value);
}

void from_json(const nlohmann::json& j, WebSocketHeader& v) {
    json::Reader r(j);
    v.name = r.required<std::string>("name");
    v.value = r.required<std::string>("value");
}

} // namespace muvelo
