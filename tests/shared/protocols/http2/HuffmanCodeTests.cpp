/*
 * Checks the HPACK string and integer primitives: the Huffman code table and its decoding map,
 * prefixed integer encoding, and Huffman decoding of good and bad input. The table test underpins
 * the rest, since the all-octets case builds its input from huffmanCodes and then expects
 * huffmanDecode to reverse it. The fixed hex strings are independent of that table, so they catch
 * an error that the encoder loop and the decoder would share.
 */
#include "shared/protocols/http2/HeaderCompressionError.h"
#include "shared/protocols/http2/HuffmanCode.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using testsupport::toHex;

TEST(HuffmanCode, TableIsTheCompleteCanonicalCode) {
    const auto& codes = huffmanCodes();
    // A code of length n uses 2^-n of the code space. For a prefix code, a sum of exactly 1 means
    // that no bit sequence is left unassigned. The comparison can be exact because sums of powers
    // of two down to 2^-30 fit a long double without rounding.
    long double kraft = 0;
    for (std::size_t symbol = 0; symbol < codes.size(); ++symbol) {
        ASSERT_GE(codes[symbol].length, 5);
        ASSERT_LE(codes[symbol].length, 30);
        kraft += std::ldexp(1.0L, -codes[symbol].length);
    }
    EXPECT_EQ(kraft, 1.0L);
    // A few codes read off the published table.
    EXPECT_EQ(codes[0].code, 0x1ff8u);
    EXPECT_EQ(codes['0'].code, 0x0u);
    EXPECT_EQ(codes['z'].code, 0x7bu);
    EXPECT_EQ(codes['z'].length, 7);
    EXPECT_EQ(codes[255].code, 0x3ffffeeu);
    EXPECT_EQ(codes[255].length, 26);

    const auto& table = huffmanDecodeTable();
    EXPECT_EQ(table.size(), 257u);
    // Keys hold the code length in the upper 32 bits and the code in the lower ones, because the
    // value alone is ambiguous: 0x3 in five bits is 'a'.
    EXPECT_EQ(table.at((uint64_t{5} << 32) | 0x3), 'a');
    EXPECT_EQ(table.at((uint64_t{6} << 32) | 0x14), ' ');
    EXPECT_EQ(table.at((uint64_t{30} << 32) | 0x3fffffff), 256);
    // In six bits 0x3 is 000011, which starts with 00001, the five-bit code of '1', so it cannot
    // be a code itself.
    EXPECT_FALSE(table.contains((uint64_t{6} << 32) | 0x3));
    for (uint16_t symbol = 0; symbol < codes.size(); ++symbol)
        EXPECT_EQ(table.at((uint64_t{codes[symbol].length} << 32) | codes[symbol].code), symbol);
}

TEST(HuffmanCode, PrefixedIntegers) {
    struct Case {
        int64_t value;
        int prefix;
        uint8_t flags;
        const char* bytes;
    };
    // A value below 2^prefix - 1 fits in the first byte beside the flags; otherwise the prefix is
    // all ones and the remainder follows in groups of seven bits, lowest first. For 1337 with
    // prefix 5, 1337 - 31 = 1306 gives 26 with the continuation bit, 9a, then 10, 0a. A value
    // equal to the limit, such as 127 with prefix 7, still needs a trailing 00.
    const Case cases[] = {
        {10, 5, 0, "0a"},          {1337, 5, 0, "1f9a0a"},         {42, 8, 0, "2a"},  {2, 7, 0x80, "82"},
        {127, 7, 0, "7f00"},       {254, 7, 0, "7f7f"},            {255, 7, 0, "7f80 01"},
        {0, 4, 0x10, "10"},        {7, 3, 0x20, "2700"},           {6, 3, 0x20, "26"},
        {INT64_MAX, 8, 0, "ff80feffffffffffff7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(toHex(encodePrefixedInteger(c.value, c.prefix, c.flags)), toHex(hex(c.bytes)));
    }
}

std::string decoded(const char* hexText) {
    const Bytes out = huffmanDecode(hex(hexText));
    return std::string(out.begin(), out.end());
}

TEST(HuffmanCode, DecodesStringsAcrossByteBoundaries) {
    EXPECT_EQ(decoded(""), "");
    // 1f is 00011 for 'a' followed by three one bits of padding.
    EXPECT_EQ(decoded("1f"), "a");
    // Header strings of the published request and response examples.
    EXPECT_EQ(decoded("f1e3c2e5f23a6ba0ab90f4ff"), "www.example.com");
    EXPECT_EQ(decoded("a8eb10649cbf"), "no-cache");
    EXPECT_EQ(decoded("25a849e95ba97d7f"), "custom-key");
    EXPECT_EQ(decoded("25a849e95bb8e8b4bf"), "custom-value");
    // Codes of 6, 5 and 5 bits fill two bytes exactly, so this string ends with no padding at all.
    EXPECT_EQ(decoded("6402"), "302");
    EXPECT_EQ(decoded("aec3771a4b"), "private");
    EXPECT_EQ(decoded("d07abe941054d444a8200595040b8166e082a62d1bff"), "Mon, 21 Oct 2013 20:13:21 GMT");
    EXPECT_EQ(decoded("9d29ad171863c78f0b97c8e9ae82ae43d3"), "https://www.example.com");
    EXPECT_EQ(decoded("94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"),
              "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1");
    // Every octet once, each code written by hand bit by bit from the table, ending in one-bit padding.
    std::string every;
    Bytes coded;
    uint64_t bits = 0;
    int count = 0;
    for (int symbol = 0; symbol < 256; ++symbol) {
        every.push_back(static_cast<char>(symbol));
        const auto entry = huffmanCodes()[static_cast<std::size_t>(symbol)];
        // Codes go out highest bit first and run on across byte boundaries.
        for (int bit = entry.length - 1; bit >= 0; --bit) {
            bits = (bits << 1) | ((entry.code >> bit) & 1);
            if (++count == 8) {
                coded.push_back(static_cast<uint8_t>(bits));
                bits = 0;
                count = 0;
            }
        }
    }
    // Moves the leftover bits to the top of the last byte and sets the rest to one: with count 3,
    // shift by 5 and OR in 0x1f.
    if (count > 0) coded.push_back(static_cast<uint8_t>((bits << (8 - count)) | ((1u << (8 - count)) - 1)));
    const Bytes out = huffmanDecode(coded);
    EXPECT_EQ(std::string(out.begin(), out.end()), every);
}

TEST(HuffmanCode, RefusesBadPaddingAndEOS) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    // Padding may be at most seven bits, all ones, so a run of eight or more is refused even
    // though it is a prefix of EOS. A full EOS code of thirty ones has its own message, which
    // keeps the two refusals distinguishable.
    const Case cases[] = {
        {"18", "Huffman padding"},                     // padding bits not all ones
        {"ff", "Huffman padding"},                     // eight pending bits
        {"1fff", "Huffman padding"},                   // eleven pending one bits
        {"fffffffc", "EOS inside a Huffman string"},   // thirty ones, then two of padding
        {"fffffffe", "EOS inside a Huffman string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        try {
            huffmanDecode(hex(c.bytes));
            // Reached only if decoding did not throw; the failure is recorded and the remaining
            // cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const HeaderCompressionError& error) {
            EXPECT_EQ(error.text(), c.text);
        }
    }
}

} // namespace
} // namespace muvelo
