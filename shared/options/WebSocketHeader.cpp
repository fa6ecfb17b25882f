#include "shared/options/WebSocketHeader.h"

#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"

namespace muvelo {

namespace {

// Printable ASCII without the delimiters: bytes outside it would put a name on the wire that no
// server reads as one.
bool isTokenName(std::string_view name) {
    static constexpr std::string_view delimiters = "()<>@,;:\\\"/[]?={}";
    if (name.empty()) return false;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 33 || byte > 126 || delimiters.find(c) != std::string_view::npos) return false;
    }
    return true;
}

// A tab is part of a header value; other control bytes (a carriage return above all) would end or
// break the request line by line.
bool hasControlCharacter(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return true;
    }
    return false;
}

} // namespace

std::optional<std::vector<WebSocketHeader>> WebSocketHeader::parseLines(std::string_view text) {
    using optiontext::Blanks;
    std::vector<WebSocketHeader> headers;
    for (std::string_view piece : optiontext::split(text, "\n|", true)) {
        piece = optiontext::trimmed(piece, Blanks::spacesAndTabs);
        if (piece.empty()) continue;
        const auto colon = piece.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = optiontext::trimmed(piece.substr(0, colon), Blanks::spacesAndTabs);
        const std::string_view value = optiontext::trimmed(piece.substr(colon + 1), Blanks::spacesAndTabs);
        if (!isTokenName(name) || hasControlCharacter(value)) return std::nullopt;
        headers.push_back({std::string(name), std::string(value)});
    }
    return headers;
}

std::string WebSocketHeader::linesText(const std::vector<WebSocketHeader>& headers) {
    std::string text;
    for (const WebSocketHeader& header : headers) {
        if (&header != &headers.front()) text += '\n';
        text += header.name + ": " + header.value;
    }
    return text;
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
