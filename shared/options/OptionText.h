#pragma once

// Small text routines shared by the option records' parsers. Texts are UTF-8.

#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo::optiontext {

enum class Blanks {
    spacesAndTabs,          // " " and "\t" only
    whitespace,             // tab and the Unicode space separators; line breaks stay
    whitespaceAndNewlines,  // the above and the Unicode line breaks
};

std::string_view trimmed(std::string_view text, Blanks blanks);

// Pieces between the separator characters; empty pieces kept unless dropEmpty.
std::vector<std::string_view> split(std::string_view text, std::string_view separators, bool dropEmpty);

// Optional sign ("+" always; "-" when allowed), then one or more ASCII digits, nothing else; none on
// overflow of 64 bits.
std::optional<int64_t> parseDecimal(std::string_view text, bool allowMinus = true);

// Two lower-case hexadecimal digits per byte.
std::string hexLower(const uint8_t* data, std::size_t size);
inline std::string hexLower(const Bytes& data) { return hexLower(data.data(), data.size()); }

// How the printed form of an error case shows a text: in double quotes, with backslash escapes for
// quotes, backslashes and control characters.
std::string quotedDebugText(std::string_view text);

// Number of Unicode scalars, assuming valid UTF-8.
std::size_t scalarCount(std::string_view text);

// "%" and two hexadecimal digits become their byte; none when an escape is cut short or not hexadecimal.
std::optional<std::string> percentDecoded(std::string_view text);

std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);

// The UTF-8 bytes of a text, for a digest.
inline std::span<const uint8_t> utf8(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

} // namespace muvelo::optiontext
