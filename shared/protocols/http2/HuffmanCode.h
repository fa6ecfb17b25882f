#pragma once

// The static Huffman code of header strings (HPACK, and QPACK which takes it over) and the prefixed
// integers of both. The program never Huffman-codes a string itself: the code serves decoding and the
// measure of how long a text would be once coded.

#include "platform/foundation/Bytes.h"

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace muvelo {

struct HuffmanCodeEntry {
    uint32_t code = 0;   // right-aligned: the code's last bit is bit 0
    uint8_t length = 0;  // 5 to 30 bits
};

inline constexpr std::size_t huffmanSymbolCount = 257;  // the octets, then EOS
inline constexpr uint16_t huffmanEOS = 256;

// Indexed by symbol.
const std::array<HuffmanCodeEntry, huffmanSymbolCount>& huffmanCodes();

// (length << 32) | code to the symbol, 257 entries; built once, on first use, and never changed.
const std::unordered_map<uint64_t, uint16_t>& huffmanDecodeTable();

// Throws HeaderCompressionError "EOS inside a Huffman string" or "Huffman padding".
Bytes huffmanDecode(std::span<const uint8_t> coded);

// `value` in an N-bit prefix (N from 1 to 8) with `flags` OR-ed into the first byte; value >= 0.
Bytes encodePrefixedInteger(int64_t value, int prefixBits, uint8_t flags);
// The same, appended to `out`.
void appendPrefixedInteger(Bytes& out, int64_t value, int prefixBits, uint8_t flags);

} // namespace muvelo
