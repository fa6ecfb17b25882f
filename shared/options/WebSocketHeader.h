#pragma once

// One extra request header of a stream transport, an XHTTP setting or an HTTP/2 proxy.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct WebSocketHeader {
    std::string name;
    std::string value;

    // Header lines as a person types them: one "name: value" per line or per "|", spaces and tabs
    // around each piece and empty pieces ignored. None when a piece has no ":", a name that is not an
    // HTTP token or a value with a control character other than a tab; a blank text gives no headers.
    // A carriage return does not end a line, so text with one is refused rather than half read.
    static std::optional<std::vector<WebSocketHeader>> parseLines(std::string_view text);
    // One "name: value" line per header, joined by line feeds.
    static std::string linesText(const std::vector<WebSocketHeader>& headers);

    friend bool operator==(const WebSocketHeader&, const WebSocketHeader&) = default;
};

void to_json(nlohmann::json& json, const WebSocketHeader& value);
void from_json(const nlohmann::json& json, WebSocketHeader& value);

} // namespace muvelo
