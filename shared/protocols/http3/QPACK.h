#pragma once

// QPACK field sections without a dynamic table: the client announces no QPACK settings, encodes every
// field as a literal, and refuses a section or line that refers to a dynamic table.

#include "platform/foundation/Bytes.h"

#include <array>
#include <span>
#include <string>
#include <vector>

namespace muvelo {

struct HTTP3HeaderField {
    std::string name;
    std::string value;
    friend bool operator==(const HTTP3HeaderField&, const HTTP3HeaderField&) = default;
};

struct QPACKStaticEntry {
    const char* name;
    const char* value;
};
// The 99 entries of the static table, indexed from 0.
extern const std::array<QPACKStaticEntry, 99> qpackStaticTable;

// Literal names and values, no Huffman, no table reference.
Bytes encodeQPACKFieldSection(const std::vector<HTTP3HeaderField>& fields);

// The most a decoded field section may hold, counted as RFC 9114 counts a field section's size (each
// field's name and value bytes plus 32): one byte of static reference can stand for a long field, so the
// bound on the encoded section alone would not bound what decoding takes.
inline constexpr std::size_t maximumFieldSectionSize = 65536;

// Throws QUICWireError (truncated, or a dynamic-table reference, a post-base line, an index past the
// static table, a section that decodes to more than maximumFieldSectionSize) or HeaderCompressionError
// (an oversized prefix integer, bad Huffman).
std::vector<HTTP3HeaderField> decodeQPACKFieldSection(std::span<const uint8_t> section);
// The same, with HeaderCompressionError turned into QUICWireError::malformed of the same text: the
// answer reader reports one kind of wire error.
std::vector<HTTP3HeaderField> decodeQPACKAnswer(std::span<const uint8_t> section);

} // namespace muvelo
