#pragma once

// One extra request header of a stream transport, an XHTTP setting or an HTTP/2 proxy.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace muvelo {

struct WebSocketHeader {
    std::string name;
    std::string value;

    friend bool operator==(const WebSocketHeader&, const WebSocketHeader&) = default;
};

void to_json(nlohmann::json& json, const WebSocketHeader& value);
void from_json(const nlohmann::json& json, WebSocketHeader& value);

} // namespace muvelo
