#pragma once

// Helpers shared by the message tests: JSON texts in, values out, and back.

#include "platform/foundation/UUID.h"
#include "shared/json/Coding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace muvelo::testing {

inline nlohmann::json parsed(std::string_view text) { return nlohmann::json::parse(text); }

inline UUID uuid(std::string_view text) { return *UUID::fromString(text); }

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

template <class T>
T decoded(std::string_view text) {
    return json::decodeJSON<T>(text);
}

template <class T>
nlohmann::json encoded(const T& value) {
    return json::encode(value);
}

// The decoding error of `text`, or none when it decodes.
template <class T>
std::optional<json::DecodingError> decodingError(std::string_view text) {
    try {
        (void)json::decodeJSON<T>(text);
        return std::nullopt;
    } catch (const json::DecodingError& e) {
        return e;
    }
}

} // namespace muvelo::testing
