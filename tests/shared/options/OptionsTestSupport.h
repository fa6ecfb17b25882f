#pragma once

#include "shared/json/Coding.h"

#include <gtest/gtest.h>

#include <string>

namespace muvelo::testing {

inline nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

template <class T>
T decoded(const std::string& text) {
    return json::decodeJSON<T>(text);
}

template <class T>
nlohmann::json encoded(const T& value) {
    return json::encode(value);
}

// The error a decoding throws; fails the test when it does not throw.
template <class T>
json::DecodingError decodingError(const std::string& text) {
    try {
        (void)json::decodeJSON<T>(text);
    } catch (const json::DecodingError& error) {
        return error;
    }
    ADD_FAILURE() << "decoding did not fail: " << text;
    return json::DecodingError(json::DecodingError::Kind::dataCorrupted, {}, "");
}

} // namespace muvelo::testing
