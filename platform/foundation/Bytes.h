#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// Binary data. In JSON it is Base64 text, so a list of 8-bit numbers needs another element type.
using Bytes = std::vector<uint8_t>;

// Standard alphabet, with "=" padding, no line breaks.
std::string base64Encoded(const Bytes& data);
std::string base64Encoded(const uint8_t* data, std::size_t size);

// Standard alphabet with padding; a length that is not a multiple of four, a character outside the
// alphabet (whitespace included) or misplaced padding gives none.
std::optional<Bytes> base64Decoded(std::string_view text);

// Hexadecimal digits (either case) into text.size() / 2 bytes at `out`; false for an odd length or a
// character that is not a digit (what was written by then is the caller's to discard).
bool hexDecode(std::string_view text, uint8_t* out);

} // namespace muvelo
