#pragma once

// Helpers shared by the record tests: JSON texts in, values out, and back.

#include "shared/json/Coding.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <type_traits>
#include <string>
#include <string_view>

namespace muvelo {

// Failed expectations print records as their JSON rather than as bytes.
template <class T>
    requires(json::JSONCodable<T> && std::is_class_v<T>)
void PrintTo(const T& value, std::ostream* out) {
    try {
        *out << json::encode(value).dump();
    } catch (const std::exception& e) {
        *out << "<unencodable: " << e.what() << ">";
    }
}

} // namespace muvelo

namespace muvelo::testing {

inline nlohmann::json parsed(std::string_view text) { return nlohmann::json::parse(text); }

template <class T>
T decoded(std::string_view text) {
    return json::decodeJSON<T>(text);
}

// The JSON value a record encodes to, for comparison with an expected text regardless of member order.
template <class T>
nlohmann::json encoded(const T& value) {
    return json::encode(value);
}

struct ExpectedFailure {
    json::DecodingError::Kind kind;
    std::string path;              // as codingPathText prints it
    std::string debugDescription;  // empty: not checked
};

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

template <class T>
void expectFailure(std::string_view text, const ExpectedFailure& expected) {
    SCOPED_TRACE(std::string(text));
    auto error = decodingError<T>(text);
    ASSERT_TRUE(error.has_value()) << "decoded";
    EXPECT_EQ(error->kind(), expected.kind) << error->description();
    EXPECT_EQ(json::codingPathText(error->codingPath()), expected.path) << error->description();
    if (!expected.debugDescription.empty()) {
        EXPECT_EQ(error->debugDescription(), expected.debugDescription);
    }
}

inline UUID uuid(std::string_view text) { return *UUID::fromString(text); }

} // namespace muvelo::testing
