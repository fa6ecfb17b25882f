#pragma once

// The options of proxies spoken to with HTTP/2 CONNECT-style requests (H2-Connect, TrustTunnel).

#include "shared/options/WebSocketHeader.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace muvelo {

struct HTTP2ProxyOptions {
    static constexpr int64_t defaultMaxStreams = 3;

    std::optional<int64_t> maxStreams;  // streams per connection; defaultMaxStreams when absent
    std::optional<std::vector<WebSocketHeader>> headers;  // added to every CONNECT request
    std::optional<bool> usesHTTP3;  // TrustTunnel only

    // The default stream count, a false flag and an empty header list are dropped; none when nothing is left.
    static std::optional<HTTP2ProxyOptions> make(std::optional<int64_t> maxStreams,
                                                 std::optional<std::vector<WebSocketHeader>> headers,
                                                 std::optional<bool> usesHTTP3);

    friend bool operator==(const HTTP2ProxyOptions&, const HTTP2ProxyOptions&) = default;
};

void to_json(nlohmann::json& json, const HTTP2ProxyOptions& value);
void from_json(const nlohmann::json& json, HTTP2ProxyOptions& value);

} // namespace muvelo
