#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace muvelo {

// The bytes as text when they are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF), else none. An empty span gives the empty text.
std::optional<std::string> decodeUTF8(std::span<const std::uint8_t> bytes);

} // namespace muvelo
