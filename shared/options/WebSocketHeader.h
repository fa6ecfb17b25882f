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

    // Header lines as a person types them: one "name: value" per line or per "|", blanks around each
    // piece and empty pieces ignored. None when a piece has no ":", a name that is not an HTTP token
    // or a value with a control character; a blank text gives no headers.
    static std::optional<std::vector<WebSocketHeader>> parseLines(std::string_view text);

    friend bool operator==(const WebSocketHeader&, const WebSocketHeader&) = default;
};

void to_json(nlohmann::json& json, const WebSocketHeader& value);
void from_json(const nlohmann::json& json, WebSocketHeader& value);

} // namespace muvelo
