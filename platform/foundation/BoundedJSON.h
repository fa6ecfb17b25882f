#pragma once

// For .cpp files only: pulls in nlohmann::json.
//
// The one way to parse JSON text that comes from outside the process (a socket, a file, an option):
// the nesting depth is bounded while parsing, so no later walk over the value (copy, dump, comparison,
// a recursive decoder) can exhaust the stack, and nothing recursive runs on the unbounded input.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// Deeper than any record the system writes (a property list nested 32 levels needs about 70).
inline constexpr std::size_t maximumJSONDepth = 128;
// Values (scalars, arrays and objects alike) in one text. A decoded value costs up to a hundred
// bytes however few bytes of text it took ("{}," is three), so the count is bounded as well as the
// text. Real records take tens of bytes a value: a routing configuration of 10,000 rules is about
// 200,000 values, and nothing larger fits the control socket's 8 MiB frame.
inline constexpr std::size_t maximumJSONValues = 1u << 19;

struct JSONParseFailure {
    enum class Kind { syntax, tooDeep, tooManyValues };
    Kind kind = Kind::syntax;
    // Where the parser stopped: the byte after the last one it read (0 for tooManyValues).
    std::size_t byte = 0;
    // The bound that was passed (tooDeep and tooManyValues).
    std::size_t limit = 0;

    // "not valid JSON (syntax error at byte 12)", "nested deeper than 128 levels (at byte 129)" or
    // "more than 524288 values"; never quotes the input, which may hold a secret.
    std::string description() const;
};

// The value of `text`, or none with `failure` filled in. Objects and arrays may nest at most
// `maximumDepth` levels (the top level is 1), and the text may hold at most `maximumValues` values;
// parsing stops at the first container or value past either bound. Trailing text other than
// whitespace is a syntax error.
std::optional<nlohmann::json> parseBoundedJSON(std::string_view text, JSONParseFailure* failure = nullptr,
                                               std::size_t maximumDepth = maximumJSONDepth,
                                               std::size_t maximumValues = maximumJSONValues);

} // namespace muvelo
