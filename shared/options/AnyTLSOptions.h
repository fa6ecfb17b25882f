#pragma once

// The AnyTLS options of a proxy: the client name announced in the session's settings.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

struct AnyTLSOptions {
    std::optional<std::string> client;

    // The longest name whose settings text still fits one frame's payload.
    static std::size_t maximumClientLength();
    // The name when every character is printable ASCII and it is not too long; "" is accepted.
    static std::optional<std::string> acceptedClient(std::string_view name);

    friend bool operator==(const AnyTLSOptions&, const AnyTLSOptions&) = default;
};

void to_json(nlohmann::json& json, const AnyTLSOptions& value);
void from_json(const nlohmann::json& json, AnyTLSOptions& value);

} // namespace muvelo
