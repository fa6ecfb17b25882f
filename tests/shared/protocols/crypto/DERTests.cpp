#include "shared/protocols/crypto/DER.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::hex;
using testsupport::toHex;

// Encodings a peer may send that must read as nothing, never past their end.
TEST(DERReaderTest, HostileEncodingsReadAsNothing) {
    const struct {
        const char* name;
        const char* bytes;
    } cases[] = {
        {"empty", ""},
        {"a tag alone", "30"},
        {"indefinite length", "3080020105 0000"},
        {"five length bytes", "308500000000030201 05"},
        {"length bytes cut short", "308201"},
        {"four-byte length past the end", "3084ffffffff00"},
        {"contents past the end", "30050201"},
        {"one byte short", "0403aabb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DERReader reader(hex(c.bytes));
        EXPECT_FALSE(reader.next());
    }
}

TEST(DERReaderTest, ElementsAndSubReaders) {
    // SEQUENCE { INTEGER 5 } followed by INTEGER 7 (with a non-minimal length).
    DERReader reader(hex("3003020105 02810107"));
    auto sequence = reader.next();
    ASSERT_TRUE(sequence);
    EXPECT_EQ(sequence->tag, 0x30);
    EXPECT_EQ(toHex(sequence->encoding), "3003020105");
    EXPECT_EQ(sequence->contents.readInteger(), Bytes{5});
    EXPECT_TRUE(sequence->contents.isAtEnd());
    EXPECT_FALSE(sequence->contents.next()) << "a sub-reader stops at its element's end";
    EXPECT_EQ(reader.readInteger(), Bytes{7});
    EXPECT_TRUE(reader.isAtEnd());
}

TEST(DERReaderTest, IntegerMagnitudes) {
    const struct {
        const char* bytes;
        std::optional<Bytes> value;
    } cases[] = {
        {"020105", Bytes{5}},
        {"02020080", Bytes{0x80}},
        {"020100", Bytes{}},
        {"0203000001", Bytes{1}},
        {"0201ff", std::nullopt},  // negative
        {"0200", std::nullopt},    // empty
        {"040105", std::nullopt},  // not an INTEGER
        {"0205 0001", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        DERReader reader(hex(c.bytes));
        EXPECT_EQ(reader.readInteger(), c.value);
        if (!c.value) {
            EXPECT_EQ(reader.remaining().size(), hex(c.bytes).size()) << "nothing consumed";
        }
    }
}

// Nesting far past the limit: a walker that descends as long as elements read stops at the limit.
TEST(DERReaderTest, DeepNestingStopsAtTheLimit) {
    Bytes encoding = hex("0500");
    for (int i = 0; i < 1000; ++i) {
        Bytes outer = DERReader::encodeLength(encoding.size());
        outer.insert(outer.begin(), 0x30);
        outer.insert(outer.end(), encoding.begin(), encoding.end());
        encoding = std::move(outer);
    }
    DERReader reader(encoding);
    int depth = 0;
    for (auto element = reader.next(); element; element = element->contents.next()) ++depth;
    EXPECT_EQ(depth, DERReader::maximumDepth);
}

TEST(DERWriterTest, LengthsIntegersAndSequences) {
    const struct {
        std::size_t length;
        const char* encoding;
    } lengths[] = {{0, "00"}, {127, "7f"}, {128, "8180"}, {200, "81c8"}, {300, "82012c"}, {65536, "83010000"}};
    for (const auto& c : lengths) EXPECT_EQ(toHex(DERReader::encodeLength(c.length)), c.encoding);

    EXPECT_EQ(toHex(DERReader::encodeInteger(hex("80"))), "02020080");
    EXPECT_EQ(toHex(DERReader::encodeInteger({})), "020100");
    EXPECT_EQ(toHex(DERReader::encodeInteger(hex("000005"))), "020105");

    const Bytes big(200, 0x7F);
    const Bytes sequence = DERReader::encodeSequence({DERReader::encodeInteger(hex("80")), DERReader::encodeInteger(big)});
    DERReader reader(sequence);
    auto element = reader.next();
    ASSERT_TRUE(element);
    EXPECT_EQ(element->tag, 0x30);
    EXPECT_EQ(element->contents.readInteger(), hex("80"));
    EXPECT_EQ(element->contents.readInteger(), big);
    EXPECT_TRUE(reader.isAtEnd());
}

} // namespace
} // namespace muvelo
