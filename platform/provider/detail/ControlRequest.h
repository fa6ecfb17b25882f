#pragma once

// For .cpp files only: pulls in nlohmann::json.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::provider::detail {

// A control-socket request as the host reads it from one frame: a JSON object, nested at most as deep
// as any JSON from outside may be; else why it is malformed (the text quotes nothing of the frame).
struct DecodedControlRequest {
    std::optional<nlohmann::json> request;
    std::string problem;
};

DecodedControlRequest decodeControlRequest(std::string_view frame);

} // namespace muvelo::platform::provider::detail
