#include "shared/protocols/http3/QPACK.h"

#include "shared/protocols/http2/HeaderCompressionError.h"
#include "shared/protocols/quic/QUICWire.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace muvelo {
namespace {

using testsupport::hex;
using testsupport::toHex;
using Fields = std::vector<HTTP3HeaderField>;

TEST(QPACK, EncodesLiteralsOnly) {
    // A name of 7 bytes fills the 3-bit prefix and needs a continuation byte.
    EXPECT_EQ(toHex(encodeQPACKFieldSection({{":method", "CONNECT"}})),
              "0000" "2700" + toHex(testsupport::ascii(":method")) + "07" + toHex(testsupport::ascii("CONNECT")));
    EXPECT_EQ(toHex(encodeQPACKFieldSection({})), "0000");
    EXPECT_EQ(toHex(encodeQPACKFieldSection({{"a", ""}})), "0000" "2161" "00");
    const Fields request{{":method", "CONNECT"}, {":authority", "example.com:443"}, {"proxy-authorization", "Basic eDp5"},
                         {"x-\xff", std::string(200, 'v')}};
    const Fields back = decodeQPACKFieldSection(encodeQPACKFieldSection(request));
    ASSERT_EQ(back.size(), request.size());
    EXPECT_EQ(Fields(back.begin(), back.begin() + 3), Fields(request.begin(), request.begin() + 3));
    EXPECT_EQ(back[3].name, "x-\xef\xbf\xbd") << "invalid UTF-8 reads as U+FFFD";
    EXPECT_EQ(back[3].value, std::string(200, 'v'));
}

struct DecodeCase {
    const char* name;
    const char* bytes;
    Fields fields;
    // Expected failure: a wire error, or a header-compression text.
    std::optional<QUICWireError> wireError;
    std::optional<std::string> compressionError;
};

TEST(QPACK, DecodesStaticReferencesAndLiteralsAndRefusesTheRest) {
    const auto malformed = QUICWireError::malformed;
    const auto truncated = QUICWireError::truncated();
    const DecodeCase cases[] = {
        {"indexed static", "0000d1", {{":method", "GET"}}, {}, {}},
        {"empty section", "0000", {}, {}, {}},
        {"the last static entry", "0000ff23", {{"x-frame-options", "sameorigin"}}, {}, {}},
        {"static name, literal value", "00005f0e" "03" "2f2f2f", {{"accept", "///"}}, {}, {}},
        {"static name, Huffman value (RFC 7541 C.4.1)", "000050" "8c f1e3c2e5f23a6ba0ab90f4ff",
         {{":authority", "www.example.com"}}, {}, {}},
        {"literal name and value", "0000" "23616263" "0178", {{"abc", "x"}}, {}, {}},
        {"Huffman name", "0000" "2f05" "f1e3c2e5f23a6ba0ab90f4ff" "00", {{"www.example.com", ""}}, {}, {}},
        {"wire order kept", "0000d1d0", {{":method", "GET"}, {":method", "DELETE"}}, {}, {}},
        {"nothing", "", {}, truncated, {}},
        {"no delta base", "00", {}, truncated, {}},
        {"a dynamic table", "0100", {}, malformed("a field section that refers to a dynamic table"), {}},
        {"index 99", "0000ff24", {}, malformed("static table index 99"), {}},
        {"name index 99", "00005f5400", {}, malformed("static table index 99"), {}},
        {"indexed dynamic", "000080", {}, malformed("an indexed dynamic-table field"), {}},
        {"dynamic name reference", "000040", {}, malformed("a dynamic-table name reference"), {}},
        {"post-base", "000010", {}, malformed("a post-base field line"), {}},
        {"post-base name reference", "000000", {}, malformed("a post-base field line"), {}},
        {"value missing", "000051", {}, truncated, {}},
        {"value cut short", "00005103aa", {}, truncated, {}},
        {"literal name cut short", "0000236162", {}, truncated, {}},
        {"prefix integer at the bound", "0000" "27" "f9ffff07", {}, truncated, {}},
        {"prefix integer over the bound", "0000" "27" "faffff07", {}, {}, "a prefix integer over 16777216"},
        {"a fifth continuation byte, more follows", "0000" "27" "8080808080" "00", {}, {}, "a prefix integer over 16777216"},
        {"a fifth continuation byte, nothing follows", "0000" "27" "8080808080", {}, truncated, {}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = hex(c.bytes);
        try {
            const Fields fields = decodeQPACKFieldSection(bytes);
            EXPECT_FALSE(c.wireError || c.compressionError) << "decoded";
            EXPECT_EQ(fields, c.fields);
        } catch (const QUICWireError& error) {
            EXPECT_EQ(std::optional(error), c.wireError);
        } catch (const HeaderCompressionError& error) {
            EXPECT_EQ(std::optional(error.text()), c.compressionError);
        }
    }
}

TEST(QPACK, TheAnswerReaderSeesOneKindOfWireError) {
    try {
        decodeQPACKAnswer(hex("0000" "27" "faffff07"));
        FAIL();
    } catch (const QUICWireError& error) {
        EXPECT_EQ(error, QUICWireError::malformed("a prefix integer over 16777216"));
    }
    EXPECT_THROW(decodeQPACKAnswer(hex("0100")), QUICWireError);
    EXPECT_EQ(decodeQPACKAnswer(hex("0000d9")), (Fields{{":status", "200"}}));
}

// Two bytes of static reference stand for 108 counted bytes: the decoded section is bounded too.
TEST(QPACK, ASectionThatDecodesPastItsBoundIsRefused) {
    // Index 85 ("content-security-policy" with a 53-byte value) is 76 + 32 = 108 counted bytes.
    const std::size_t fits = maximumFieldSectionSize / 108;
    Bytes section{0x00, 0x00};
    for (std::size_t i = 0; i < fits; ++i) {
        section.push_back(0xff);  // indexed, T = 1, 6-bit prefix full
        section.push_back(85 - 63);
    }
    EXPECT_EQ(decodeQPACKFieldSection(section).size(), fits);
    section.push_back(0xff);
    section.push_back(85 - 63);
    try {
        decodeQPACKFieldSection(section);
        FAIL() << "decoded past the bound";
    } catch (const QUICWireError& error) {
        EXPECT_EQ(error, QUICWireError::malformed("a field section of over 65536 bytes"));
    }
}

TEST(QPACK, StaticTableHasItsKnownLandmarks) {
    ASSERT_EQ(qpackStaticTable.size(), 99u);
    const std::pair<int, Fields::value_type> landmarks[] = {
        {0, {":authority", ""}}, {15, {":method", "CONNECT"}}, {24, {":status", "103"}}, {25, {":status", "200"}},
        {62, {"x-xss-protection", "1; mode=block"}}, {63, {":status", "100"}}, {72, {"accept-language", ""}},
        {85, {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"}},
        {98, {"x-frame-options", "sameorigin"}},
    };
    for (const auto& [index, field] : landmarks) {
        EXPECT_EQ(qpackStaticTable[static_cast<std::size_t>(index)].name, field.name) << index;
        EXPECT_EQ(qpackStaticTable[static_cast<std::size_t>(index)].value, field.value) << index;
    }
}

} // namespace
} // namespace muvelo
