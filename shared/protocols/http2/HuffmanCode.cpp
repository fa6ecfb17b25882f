/*
 * Encodes and decodes the primitives of HTTP header compression: Huffman strings and integers with
 * a bit prefix. At compile time buildCodes derives each code from the table of lengths, and
 * buildRuns regroups the codes by length for huffmanDecode, which reads bit by bit without a map.
 * huffmanCodes and huffmanDecodeTable expose the same codes to callers. The integer functions are
 * independent of the tables and keep no state.
 */
#include "shared/protocols/http2/HuffmanCode.h"

#include "shared/protocols/http2/HeaderCompressionError.h"

#include <cassert>

namespace muvelo {

namespace {

// The bit length of every symbol's code. The code is canonical: within one length the codes rise with
// the symbol, and each length's first code is one past the previous length's last code, shifted left
// by the difference of lengths. So the lengths alone give every code.
constexpr std::array<uint8_t, huffmanSymbolCount> codeLengths = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28,
    28, 28, 28, 28, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 28,
    6, 10, 10, 12, 13, 6, 8, 11, 10, 10, 8, 11, 8, 6, 6, 6,
    5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 8, 15, 6, 12, 10,
    13, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 8, 7, 8, 13, 19, 13, 14, 6,
    15, 5, 6, 5, 6, 5, 6, 6, 6, 5, 7, 7, 6, 6, 6, 5,
    6, 7, 6, 5, 5, 6, 7, 7, 7, 7, 7, 15, 11, 14, 13, 28,
    20, 22, 20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23,
    24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23, 22, 23, 23, 24,
    22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23,
    21, 21, 22, 21, 23, 22, 23, 23, 20, 22, 22, 22, 23, 22, 22, 23,
    26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27,
    20, 24, 20, 21, 22, 21, 21, 23, 22, 22, 25, 25, 24, 24, 26, 23,
    26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26,
    30,
};

constexpr int longestCode = 30;

// Walks the symbols by length, then by value. The ten 5-bit codes are 0 to 9, so the first 6-bit
// code is (9 + 1) << 1 = 20, or 0x14, which goes to the space. The very first code stays 0, hence
// the flag.
constexpr std::array<HuffmanCodeEntry, huffmanSymbolCount> buildCodes() {
    std::array<HuffmanCodeEntry, huffmanSymbolCount> codes{};
    uint32_t next = 0;
    int previousLength = 0;
    bool first = true;
    for (int length = 1; length <= longestCode; ++length) {
        for (std::size_t symbol = 0; symbol < huffmanSymbolCount; ++symbol) {
            if (codeLengths[symbol] != length) continue;
            if (first) {
                first = false;
            } else {
                next = (next + 1) << (length - previousLength);
            }
            previousLength = length;
            codes[symbol] = {next, static_cast<uint8_t>(length)};
        }
    }
    return codes;
}

constexpr std::array<HuffmanCodeEntry, huffmanSymbolCount> staticCodes = buildCodes();
// A wrong length would shift the codes after it, so these samples guard the table. The all-ones
// EOS code, last of the longest length, shows that the lengths fill the code space exactly.
static_assert(staticCodes[0].code == 0x1ff8 && staticCodes[0].length == 13);
static_assert(staticCodes[' '].code == 0x14 && staticCodes[' '].length == 6);
static_assert(staticCodes['a'].code == 0x3 && staticCodes['a'].length == 5);
static_assert(staticCodes[huffmanEOS].code == 0x3fffffff && staticCodes[huffmanEOS].length == 30);

// Canonical decoding: the codes of one length are consecutive numbers, so a gathered value of C bits is
// a code exactly when it falls in that length's run. One comparison per bit instead of a map lookup.
struct CanonicalRuns {
    // Indexed by code length; entry 0 stays unused. offset is where a length's symbols begin in
    // the list below.
    std::array<uint32_t, longestCode + 1> firstCode{};
    std::array<uint16_t, longestCode + 1> count{};
    std::array<uint16_t, longestCode + 1> offset{};
    // Sixteen bits wide because EOS, symbol 256, does not fit in a byte.
    std::array<uint16_t, huffmanSymbolCount> symbols{};  // by (length, symbol)
};

constexpr CanonicalRuns buildRuns() {
    CanonicalRuns runs{};
    uint16_t placed = 0;
    for (int length = 1; length <= longestCode; ++length) {
        runs.offset[length] = placed;
        for (std::size_t symbol = 0; symbol < huffmanSymbolCount; ++symbol) {
            if (staticCodes[symbol].length != length) continue;
            // Symbols are visited in rising order, so the first one met has the run's lowest code.
            if (runs.count[length] == 0) runs.firstCode[length] = staticCodes[symbol].code;
            ++runs.count[length];
            runs.symbols[placed++] = static_cast<uint16_t>(symbol);
        }
    }
    return runs;
}

constexpr CanonicalRuns runs = buildRuns();

} // namespace

const std::array<HuffmanCodeEntry, huffmanSymbolCount>& huffmanCodes() { return staticCodes; }

const std::unordered_map<uint64_t, uint16_t>& huffmanDecodeTable() {
    // Built once on first use and never freed, so the reference stays valid even while other
    // statics are destroyed at exit.
    static const auto* const table = [] {
        auto* map = new std::unordered_map<uint64_t, uint16_t>();
        // The key joins length and code, since the bare number is ambiguous while bits are
        // gathered: 20 is the space after 6 bits but only the start of a longer code after 5.
        for (uint16_t symbol = 0; symbol < huffmanSymbolCount; ++symbol) {
            const auto& entry = staticCodes[symbol];
            (*map)[(static_cast<uint64_t>(entry.length) << 32) | entry.code] = symbol;
        }
        return map;
    }();
    return *table;
}

Bytes huffmanDecode(std::span<const uint8_t> coded) {
    Bytes out;
    // The shortest code has 5 bits, so this is the most symbols the input can hold.
    out.reserve(coded.size() * 8 / 5);
    uint32_t value = 0;
    int count = 0;
    for (uint8_t byte : coded) {
        for (int bit = 7; bit >= 0; --bit) {
            value = (value << 1) | ((byte >> bit) & 1u);
            ++count;
            // The code is complete and no code is longer than 30 bits, so a run always matches by then.
            assert(count <= longestCode);
            // For the byte 0x1f, the first five bits give 3; the 5-bit run starts at 0, so the
            // symbol at offset 3 is 'a'. No code is the prefix of another, so the first match is
            // the right one.
            const uint32_t first = runs.firstCode[count];
            if (runs.count[count] == 0 || value < first || value - first >= runs.count[count]) continue;
            const uint16_t symbol = runs.symbols[runs.offset[count] + (value - first)];
            if (symbol == huffmanEOS) throw HeaderCompressionError::malformed("EOS inside a Huffman string");
            out.push_back(static_cast<uint8_t>(symbol));
            value = 0;
            count = 0;
        }
    }
    // What is left must be at most 7 bits, all ones. In the 0x1f example three ones remain, and 7
    // equals (1 << 3) - 1. Empty input leaves count and value at 0 and passes.
    if (count > 7 || value != (1u << count) - 1u) throw HeaderCompressionError::malformed("Huffman padding");
    return out;
}

// The flags must leave the low prefixBits clear, as they are merged with the value by OR.
void appendPrefixedInteger(Bytes& out, int64_t value, int prefixBits, uint8_t flags) {
    assert(value >= 0 && prefixBits >= 1 && prefixBits <= 8);
    const uint64_t max = (uint64_t{1} << prefixBits) - 1;
    uint64_t rest = static_cast<uint64_t>(value);
    // A prefix of all ones announces more bytes, so a value equal to max does not fit: with 5
    // bits, 31 becomes 31 followed by a zero byte.
    if (rest < max) {
        out.push_back(static_cast<uint8_t>(flags | rest));
        return;
    }
    out.push_back(static_cast<uint8_t>(flags | max));
    rest -= max;
    // Seven bits go out at a time, lowest first, with the top bit set on all but the last byte.
    // With 5 prefix bits, 300 leaves 269 after the prefix, written as 141 and then 2.
    while (rest >= 128) {
        out.push_back(static_cast<uint8_t>(rest % 128 + 128));
        rest /= 128;
    }
    out.push_back(static_cast<uint8_t>(rest));
}

Bytes encodePrefixedInteger(int64_t value, int prefixBits, uint8_t flags) {
    Bytes out;
    // Enough for the largest value: one prefix byte and nine bytes of 7 bits cover all 63 bits.
    out.reserve(10);
    appendPrefixedInteger(out, value, prefixBits, flags);
    return out;
}

} // namespace muvelo
