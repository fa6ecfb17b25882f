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

struct JSONParseFailure {
    enum class Kind { syntax, tooDeep };
    Kind kind = Kind::syntax;
    // Where the parser stopped: the byte after the last one it read.
    std::size_t byte = 0;

    // "not valid JSON (syntax error at byte 12)" or "nested deeper than 128 levels (at byte 129)";
    // never quotes the input, which may hold a secret.
    std::string description(std::size_t maximumDepth = maximumJSONDepth) const;
};

// The value of `text`, or none with `failure` filled in. Objects and arrays may nest at most
// `maximumDepth` levels (the top level is 1). Trailing text other than whitespace is a syntax error.
std::optional<nlohmann::json> parseBoundedJSON(std::string_view text, JSONParseFailure* failure = nullptr,
                                               std::size_t maximumDepth = maximumJSONDepth);

} // namespace muvelo
