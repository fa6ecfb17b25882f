#pragma once

// The payload of an `error` reply.

#include "platform/foundation/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace muvelo {

struct ErrorPayload {
    // In the manner of HTTP status codes.
    static constexpr int64_t badRequest = 400;
    static constexpr int64_t notFound = 404;
    static constexpr int64_t conflict = 409;
    static constexpr int64_t internalError = 500;

    int64_t code = 0;
    std::string message;
    // The failed request's identifier; absent when the request itself could not be read.
    std::optional<UUID> originalMessageID;

    friend bool operator==(const ErrorPayload&, const ErrorPayload&) = default;
};

void to_json(nlohmann::json& json, const ErrorPayload& value);
void from_json(const nlohmann::json& json, ErrorPayload& value);

} // namespace muvelo
