#pragma once

// Reading the head of a server's HTTP answer as text: the status line and the header fields, split the
// way both the WebSocket upgrade and the header camouflage read them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace muvelo::headtext {

// The bytes when they are well-formed UTF-8, else none.
std::optional<std::string> validUTF8(std::span<const uint8_t> bytes);
// Every byte as the character of that code point (ISO Latin-1), in UTF-8.
std::string fromLatin1(std::span<const uint8_t> bytes);
// The bytes as UTF-8 with each ill-formed sequence replaced by U+FFFD.
std::string replacingInvalidUTF8(std::span<const uint8_t> bytes);

// Where the first CR LF CR LF begins, if anywhere.
std::optional<std::size_t> findHeadEnd(std::span<const uint8_t> bytes);

// The text cut at every CR LF.
std::vector<std::string_view> lines(std::string_view text);

// At most `maxParts` pieces between single spaces, the last one holding the rest of the line; empty
// pieces are dropped (and then do not count) when `dropEmpty`.
std::vector<std::string_view> splitStatusLine(std::string_view line, std::size_t maxParts, bool dropEmpty);

// The header lines after the status line as trimmed name and value; lines without ":" or with an
// empty name are left out.
std::vector<std::pair<std::string_view, std::string_view>> fields(const std::vector<std::string_view>& lines);

bool equalIgnoringASCIICase(std::string_view a, std::string_view b);

// The first `count` Unicode scalars of a UTF-8 text.
std::string_view prefixScalars(std::string_view text, std::size_t count);

} // namespace muvelo::headtext
