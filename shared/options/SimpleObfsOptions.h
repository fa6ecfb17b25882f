#pragma once

// simple-obfs under a Shadowsocks stream.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace muvelo {

struct SimpleObfsOptions {
    enum class Mode { http, tls };

    Mode mode = Mode::http;
    std::optional<std::string> host;  // the host name to show
    std::optional<std::string> uri;   // the request path of http mode

    // The host trimmed (empty: absent); in http mode the path trimmed (empty: absent) and given a
    // leading "/"; tls mode keeps no path.
    SimpleObfsOptions normalized() const;

    friend bool operator==(const SimpleObfsOptions&, const SimpleObfsOptions&) = default;
};

void to_json(nlohmann::json& json, const SimpleObfsOptions& value);
void from_json(const nlohmann::json& json, SimpleObfsOptions& value);
void to_json(nlohmann::json& json, const SimpleObfsOptions::Mode& value);
void from_json(const nlohmann::json& json, SimpleObfsOptions::Mode& value);

} // namespace muvelo
