#pragma once

// The few Unicode text operations the filter language needs, with the meanings of the system's
// string type: a "character" is an extended grapheme cluster and its class is the class of its
// first scalar. Invalid UTF-8 reads as U+FFFD, so no input can fail these.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo::unicode {

// Full Unicode lower-case mapping, independent of the locale.
std::string lowercased(std::string_view text);
// True when lower-casing would change nothing; ASCII is decided without ICU.
bool isLowercase(std::string_view text);

// White space and line breaks as trimmed from both ends of an entry: space separators, line and
// paragraph separators, U+0009 to U+000D and U+0085.
bool isTrimmedSpace(char32_t scalar);
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);
// A scalar with the Unicode White_Space property.
bool isWhitespace(char32_t scalar);

// Calls `visit` for every character, with its text and its first scalar, in order.
void forEachCharacter(std::string_view text, const std::function<void(std::string_view, char32_t)>& visit);
// Letters: the first scalar is Alphabetic. Numbers: the first scalar has a numeric type.
bool isLetter(char32_t scalar);
bool isNumber(char32_t scalar);

// The scalars of UTF-8 text: every byte that does not continue a sequence.
std::size_t scalarCount(std::string_view text);
// Decodes one scalar at `offset`, advancing it; an invalid sequence gives U+FFFD.
char32_t nextScalar(std::string_view text, std::size_t& offset);

// The integer parse of the system's string-to-integer conversion: an optional "+" or "-", then one
// or more digits of the radix and nothing else; a negative value does not fit an unsigned type
// ("-0" is 0).
std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max, int radix = 10);

} // namespace muvelo::unicode
