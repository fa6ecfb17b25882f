#pragma once

// Decoding of message bytes, which may hold secrets. The JSON parser's own error text quotes the bytes it
// last read, and error texts travel into replies and log lines, so a text that is no JSON fails with a
// description that quotes nothing. Include from .cpp files only.

#include "shared/json/Coding.h"

#include <string_view>

namespace muvelo::ipc_detail {

inline constexpr std::string_view kNotJSON = "The given data was not valid JSON.";

// Rethrows `error` without the parser's quotation when it is the parser's failure.
[[noreturn]] inline void rethrowQuietly(const json::DecodingError& error) {
    if (error.kind() == json::DecodingError::Kind::dataCorrupted && error.codingPath().empty() &&
        error.debugDescription().rfind(kNotJSON, 0) == 0)
        throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, {}, std::string(kNotJSON));
    throw error;
}

template <class T>
T decodeQuietly(std::string_view text) {
    try {
        return json::decodeJSON<T>(text);
    } catch (const json::DecodingError& e) {
        rethrowQuietly(e);
    }
}

template <class T>
T decodeQuietly(const Bytes& data) {
    return decodeQuietly<T>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

} // namespace muvelo::ipc_detail
