/*
 * Decodes hand-written hex header blocks with HPACKDecoder and compares the fields, the dynamic
 * table and its size, or the error text, with fixed values, then checks encodeHeaderBlock byte for
 * byte. runSequence feeds a list of Step blocks to a single decoder, so the table left by one
 * block is what the indexes in the next refer to, and the steps cannot be reordered. The encoder
 * checks end in a round trip through a decoder, which ties the two halves together. A last group
 * covers the authority, Basic credential and user agent values used in requests.
 */
#include "shared/protocols/http2/HPACK.h"
#include "shared/protocols/http2/HeaderCompressionError.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using testsupport::toHex;
using Fields = std::vector<HTTP2HeaderField>;

struct Step {
    const char* block;
    Fields fields;
    Fields table;  // newest first
    int64_t tableSize;
};

// The decoder comes in by reference and keeps its table between steps. The checks are EXPECTs, so
// after a mismatch the later blocks still run, and the trace gives the number of the block,
// counted from 1.
void runSequence(HPACKDecoder& decoder, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i + 1));
        EXPECT_EQ(decoder.decode(hex(steps[i].block)), steps[i].fields);
        EXPECT_EQ(Fields(decoder.entries().begin(), decoder.entries().end()), steps[i].table);
        EXPECT_EQ(decoder.tableSize(), steps[i].tableSize);
    }
}

const Fields request1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields request2 = {{":method", "GET"},
                         {":scheme", "http"},
                         {":path", "/"},
                         {":authority", "www.example.com"},
                         {"cache-control", "no-cache"}};
const Fields request3 = {{":method", "GET"},
                         {":scheme", "https"},
                         {":path", "/index.html"},
                         {":authority", "www.example.com"},
                         {"custom-key", "custom-value"}};
const HTTP2HeaderField authority = {":authority", "www.example.com"};
const HTTP2HeaderField noCache = {"cache-control", "no-cache"};
const HTTP2HeaderField custom = {"custom-key", "custom-value"};

// The published request examples: the dynamic table carries from one block to the next.
TEST(HPACKDecoder, RequestSequencesWithAndWithoutHuffman) {
    // In the first block 82, 86 and 84 are static indexes and 41 is a literal that also enters the
    // table. The second block then reaches that authority as be, index 62, the newest dynamic
    // entry. By the third it is bf, index 63, because cache-control was put in front of it.
    const std::vector<Step> plain = {
        {"828684410f7777772e6578616d706c652e636f6d", request1, {authority}, 57},
        {"828684be58086e6f2d6361636865", request2, {noCache, authority}, 110},
        {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", request3, {custom, noCache, authority}, 164},
    };
    // The same fields with the Huffman bit set on the string lengths: 8c means 12 coded bytes, for
    // a host of 15 characters. Table sizes match the plain run because entries are counted by
    // their decoded length.
    const std::vector<Step> huffman = {
        {"828684418cf1e3c2e5f23a6ba0ab90f4ff", request1, {authority}, 57},
        {"828684be5886a8eb10649cbf", request2, {noCache, authority}, 110},
        {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", request3, {custom, noCache, authority}, 164},
    };
    HPACKDecoder first(65536);
    runSequence(first, plain);
    // A new decoder is needed: the first still holds three entries, which would add to the
    // expected tables and sizes.
    HPACKDecoder second(65536);
    runSequence(second, huffman);
}

// The published response examples with a 256-byte table: entries are evicted oldest first.
TEST(HPACKDecoder, ResponseSequencesEvictOldestEntries) {
    // With 32 added to each, status302 and status307 count 42, priv 52, date1 and date2 65,
    // location 63, gzip 52 and cookie 98. The first four fields come to 42 + 52 + 65 + 63 = 222,
    // which leaves 34 free of 256.
    const HTTP2HeaderField status302 = {":status", "302"}, status307 = {":status", "307"},
                           priv = {"cache-control", "private"}, date1 = {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                           date2 = {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                           location = {"location", "https://www.example.com"}, gzip = {"content-encoding", "gzip"},
                           cookie = {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"};
    // Block two adds 42 to 222, over 256, so status302 goes. In block three date2 pushes out priv,
    // gzip pushes out date1, and cookie needs two evictions: 222 + 98 = 320, less location 257,
    // still one too many, less status307 215. Indexes shift within the block as well: c1 reads
    // priv before date2 evicts it, and c0 then finds location at 64.
    const std::vector<Step> plain = {
        {"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d54"
         "6e1768747470733a2f2f7777772e6578616d706c652e636f6d",
         {status302, priv, date1, location},
         {location, date1, priv, status302},
         222},
        {"4803333037c1c0bf", {status307, priv, date1, location}, {status307, location, date1, priv}, 222},
        {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d41"
         "53444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273"
         "696f6e3d31",
         {{":status", "200"}, priv, date2, location, gzip, cookie},
         {cookie, gzip, date2},
         215},
    };
    const std::vector<Step> huffman = {
        {"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b"
         "97c8e9ae82ae43d3",
         {status302, priv, date1, location},
         {location, date1, priv, status302},
         222},
        {"4883640effc1c0bf", {status307, priv, date1, location}, {status307, location, date1, priv}, 222},
        {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdf"
         "cd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
         {{":status", "200"}, priv, date2, location, gzip, cookie},
         {cookie, gzip, date2},
         215},
    };
    // The second argument caps the dynamic table; with the default of 4096 nothing here would be
    // evicted.
    HPACKDecoder first(65536, 256);
    runSequence(first, plain);
    HPACKDecoder second(65536, 256);
    runSequence(second, huffman);
}

// All blocks go through one decoder, so the limit and the entries left by a line are the starting
// point of the next.
TEST(HPACKDecoder, TableSizeUpdatesAndIndexing) {
    HPACKDecoder decoder(65536);
    EXPECT_TRUE(decoder.decode({}).empty());
    // Literal with incremental indexing, then index 62 returns the same field.
    EXPECT_EQ(decoder.decode(hex("4001610162be")), Fields({{"a", "b"}, {"a", "b"}}));
    // Two updates at the start of a block are both applied; 0 empties the table.
    EXPECT_EQ(decoder.decode(hex("203f e11f 82")), Fields({{":method", "GET"}}));
    // The last update of the pair stands: 3f e1 1f is 31 + 97 + 31 * 128 = 4096.
    EXPECT_EQ(decoder.tableSizeLimit(), 4096);
    // A block may hold nothing but a size update; it yields no fields and leaves the limit at 0.
    EXPECT_EQ(decoder.decode(hex("20")), Fields());
    EXPECT_TRUE(decoder.entries().empty());
    EXPECT_EQ(decoder.tableSize(), 0);
    // A field larger than the table limit empties the table and is still returned.
    EXPECT_EQ(decoder.decode(hex("3f05 4001610162")), Fields({{"a", "b"}}));  // limit 36
    // The entry counts 1 + 1 + 32 = 34 and fits within 36.
    EXPECT_EQ(decoder.entries().size(), 1u);
    // "a" with "bbbb" counts 37, one more than the limit, so the stored entry is dropped and the
    // new one is not kept. The literal behind it shows that decoding goes on within the block; 01
    // takes its name from static index 1 and stores nothing.
    EXPECT_EQ(decoder.decode(hex("4001610462626262 010162")), Fields({{"a", "bbbb"}, {":authority", "b"}}));
    EXPECT_TRUE(decoder.entries().empty());
    // Never-indexed literal with a dynamic-table name is not stored.
    EXPECT_EQ(decoder.decode(hex("1f0801 78")), Fields({{"authorization", "x"}}));
    // The name index is 15 + 8 = 23, which lies in the static table of 61 entries.
    EXPECT_TRUE(decoder.entries().empty());
    // Invalid UTF-8 is replaced, never refused.
    EXPECT_EQ(decoder.decode(hex("000161 02 ff41")), Fields({{"a", "\xEF\xBF\xBD" "A"}}));
}

TEST(HPACKDecoder, RefusesMalformedBlocks) {
    struct Case {
        const char* block;
        const char* text;
    };
    // Some of these sit right at a boundary. 3fe21f is 31 + 98 + 31 * 128 = 4097. 7f8080808080
    // merely ends too early, but with a sixth continuation byte it is refused as too large,
    // although its sum would be just 63: the length of the integer is bounded too. 81ff holds
    // eight one bits where Huffman padding may have at most seven, and fffffffc starts with the
    // thirty ones that form EOS.
    const Case cases[] = {
        {"80", "header table index 0"},
        {"be", "header table index 62"},
        {"ff80808080", "a header block cut short"},
        {"40", "a header block cut short"},
        {"4001", "a string of 1 bytes in 0"},
        {"0005616263", "a string of 5 bytes in 3"},
        {"82 20", "a table size update after a field"},
        {"3fe21f", "a table size of 4097, over the 4096 announced"},
        {"ff82ffff07", "a prefix integer over 16777216"},
        {"7fffffffff7f", "a prefix integer over 16777216"},
        {"7f8080808080", "a header block cut short"},
        {"7f808080808000", "a prefix integer over 16777216"},
        {"0081ff", "Huffman padding"},
        {"0084fffffffc", "EOS inside a Huffman string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        // A fresh decoder per case keeps the dynamic table empty, which "be" needs in order to
        // fail at index 62.
        HPACKDecoder decoder(65536);
        try {
            decoder.decode(hex(c.block));
            ADD_FAILURE() << "accepted";
        } catch (const HeaderCompressionError& error) {
            EXPECT_EQ(error.text(), c.text);
        }
    }
}

TEST(HPACKDecoder, PrefixIntegerLimitIsInclusive) {
    // 127 + 1 + 127*128 + 127*128^2 + 7*128^3 = 16777216.
    const Bytes exact = hex("7f81ffff07");
    // The first byte is passed on its own, so reading starts at the byte after it; on return the
    // position stands just behind the integer.
    std::size_t position = 1;
    EXPECT_EQ(HPACKDecoder::readPrefixInteger(exact[0], 7, exact, position), 16777216);
    EXPECT_EQ(position, exact.size());
    // 82 in place of 81 raises the sum by one, to 16777217.
    const Bytes over = hex("7f82ffff07");
    position = 1;
    EXPECT_THROW(HPACKDecoder::readPrefixInteger(over[0], 7, over, position), HeaderCompressionError);
    // The index is read whole, then looked up.
    HPACKDecoder decoder(65536);
    try {
        decoder.decode(hex("ff81ffff07"));
        ADD_FAILURE() << "accepted";
    } catch (const HeaderCompressionError& error) {
        EXPECT_EQ(error.text(), "header table index 16777216");
    }
}

TEST(HPACKDecoder, HeaderListLimitFailsAtTheFieldThatPassesIt) {
    // Each ":method GET" counts 42; three fit a limit of 126, the fourth passes it.
    HPACKDecoder decoder(126);
    // A list that lands exactly on the limit, 3 * 42 = 126, is accepted.
    EXPECT_EQ(decoder.decode(hex("828282")).size(), 3u);
    try {
        decoder.decode(hex("82828282"));
        ADD_FAILURE() << "accepted";
    } catch (const HeaderCompressionError& error) {
        EXPECT_EQ(error.text(), "a header list over 126 bytes");
    }
}

// An exact static match becomes a single index byte; otherwise the name is given by static index
// where there is one, and the value is written out plainly.
TEST(HPACKEncoder, StaticTableOnlyAndNeverIndexedCredentials) {
    EXPECT_EQ(toHex(encodeHeaderBlock({{":method", "GET"}})), "82");
    EXPECT_EQ(toHex(encodeHeaderBlock({{":scheme", "https"}})), "87");
    // 02 is a literal without indexing whose name is static entry 2, followed by the length 7.
    EXPECT_EQ(toHex(encodeHeaderBlock({{":method", "CONNECT"}})), "0207" + toHex(ascii("CONNECT")));
    // The name is matched in lower case. Index 58 does not fit in four bits, so it is written as
    // 15 + 43, the bytes 0f 2b.
    EXPECT_EQ(toHex(encodeHeaderBlock({{"User-Agent", "x"}})), "0f2b0178");
    EXPECT_EQ(toHex(encodeHeaderBlock({{"authorization", ""}})), "1f0800");
    EXPECT_EQ(toHex(encodeHeaderBlock({{"Proxy-Authorization", "Basic x"}})), "1f2207" + toHex(ascii("Basic x")));
    // A name missing from the static table is written out after a zero index, in lower case.
    EXPECT_EQ(toHex(encodeHeaderBlock({{"X-Pad", "v"}})), "0005" + toHex(ascii("x-pad")) + "0176");
    // A value of 127 bytes needs a continuation byte in its length.
    const std::string longValue(127, 'v');
    // 127 fills the seven-bit prefix completely, so a zero byte must follow: 7f 00.
    EXPECT_EQ(toHex(encodeHeaderBlock({{"x", longValue}})).substr(0, 10), "0001787f00");

    // What the encoder writes, the decoder reads back (names lower-cased).
    const Fields request = {{":method", "CONNECT"},
                            {":authority", "[::1]:443"},
                            {"proxy-authorization", "Basic dTpw"},
                            {"user-agent", "Linux Muvelo/0"},
                            {"x-long", longValue}};
    HPACKDecoder decoder(65536);
    EXPECT_EQ(decoder.decode(encodeHeaderBlock(request)), request);
    // None of the encoder's literals asks to be stored, so the decoder's table stays empty.
    EXPECT_TRUE(decoder.entries().empty());
}

TEST(HPACKEncoder, RequestValues) {
    EXPECT_EQ(authorityText("2001:db8::1", 443), "[2001:db8::1]:443");
    EXPECT_EQ(authorityText("example.com", 8443), "example.com:8443");
    // An empty user name counts as no user name: there is no value, whatever the password.
    EXPECT_EQ(basicAuthorizationValue(std::string(""), std::string("p")), std::nullopt);
    EXPECT_EQ(basicAuthorizationValue(std::nullopt, std::string("p")), std::nullopt);
    // A missing password still leaves the colon, so "user:" is what gets encoded. The result does
    // not include the word "Basic".
    EXPECT_EQ(basicAuthorizationValue(std::string("user"), std::nullopt), "dXNlcjo=");
    EXPECT_EQ(basicAuthorizationValue(std::string("Aladdin"), std::string("open sesame")), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // rfind with position 0 can match just at the start, which makes this a prefix test; the next
    // line asks for something after the slash.
    EXPECT_EQ(defaultUserAgent().rfind("Linux Muvelo/", 0), 0u);
    EXPECT_GT(defaultUserAgent().size(), std::string("Linux Muvelo/").size());
}

} // namespace
} // namespace muvelo
