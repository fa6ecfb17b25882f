#pragma once

// For .cpp files only: pulls in nlohmann::json.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::host::detail {

// Values in one request. The requests carry their large contents as single values (a startup
// configuration is one data value, a provider message one base64 text), so a real one holds a few
// hundred values at most; decoded, the bound is a few megabytes.
inline constexpr std::size_t maximumControlRequestValues = 1u << 16;

// A control-socket request as the host reads it from one frame: a JSON object, nested at most as deep
// as any JSON from outside may be and of at most maximumControlRequestValues values; else why it is
// malformed (the text quotes nothing of the frame).
struct DecodedControlRequest {
    std::optional<nlohmann::json> request;
    std::string problem;
};

DecodedControlRequest decodeControlRequest(std::string_view frame);

} // namespace muvelo::platform::host::detail
