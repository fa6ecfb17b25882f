#include "extension/tcp/FirstBytesPeek.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::hex;
using Kind = FirstBytesPeek::Kind;

// Captured from `openssl s_client -servername example.com` (TLS 1.3 offer, 32-byte session id).
const Bytes peekOpenSSLExampleCom = hex(
    "16030101380100013403034b06b324580009fd8a62150cadf268306b5945f0e96bd96685240b299566f487200f0999f38c5f7113d0cc"
    "ada33dceebe631fed434309d9764dcb0fb1d4ae053a5003e130213031301c02cc030009fcca9cca8ccaac02bc02f009ec024c028006b"
    "c023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f00ff010000ad00000010000e00000b6578616d706c652e63"
    "6f6d000b000403000102000a00160014001d0017001e0019001801000101010201030104002300000016000000170000000d002a0028"
    "040305030603080708080809080a080b080408050806040105010601030303010302040205020602002b000908030403030302030100"
    "2d00020101003300260024001d0020a7f088a91c73288766dbb07dc10f593fb4c3830e72a6744f858eea303a4c050c");
// Captured from `openssl s_client -tls1_2 -servername mail.example.org` (empty session id).
const Bytes peekOpenSSLTLS12MailExampleOrg = hex(
    "16030100d0010000cc0303e0cdd3f664e453d452ed4fee7bc8d70c4f64ee541757e80b7a970234d181ad6a000038c02cc030009fcca9"
    "cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f00ff0100006b0000"
    "001500130000106d61696c2e6578616d706c652e6f7267000b000403000102000a000c000a001d0017001e0019001800230000001600"
    "0000170000000d002a0028040305030603080708080809080a080b080408050806040105010601030303010302040205020602");
// Captured from `openssl s_client -noservername`.
const Bytes peekOpenSSLWithoutServerName = hex(
    "1603010124010001200303fc2726687525330a33aae1d8ee3bff5996a937e18614150d43b9d374fc033144203af234e4936466b58af1"
    "1d68817dbd14e5345ce5959e7ee590a718e506e86c43003e130213031301c02cc030009fcca9cca8ccaac02bc02f009ec024c028006b"
    "c023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f00ff01000099000b000403000102000a0016001400"
    "1d0017001e0019001801000101010201030104002300000016000000170000000d002a0028040305030603080708080809080a080b08"
    "0408050806040105010601030303010302040205020602002b0009080304030303020301002d00020101003300260024001d00204b59"
    "d275e0c988d6bb474836b6aff17c4e55c50346a16e51369780eee564bf1a");

Bytes peekText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Feeds the bytes in the given cut points, one peek per piece, and returns every verdict.
std::vector<FirstBytesPeek> peekHelloInPieces(const Bytes& bytes, std::vector<std::size_t> cuts, std::size_t cap = 8192) {
    std::vector<std::uint8_t> accumulator;
    std::vector<FirstBytesPeek> verdicts;
    std::size_t from = 0;
    cuts.push_back(bytes.size());
    for (std::size_t cut : cuts) {
        verdicts.push_back(peekClientHello(accumulator, std::span(bytes).subspan(from, cut - from), cap));
        from = cut;
    }
    EXPECT_EQ(accumulator, bytes);
    return verdicts;
}

TEST(FirstBytesPeekTest, ClientHelloSplitAcrossReadsIsCompleteOnlyAtItsLastByte) {
    struct Case {
        const Bytes* hello;
        std::optional<std::string> name;
    } cases[] = {{&peekOpenSSLExampleCom, "example.com"},
                 {&peekOpenSSLTLS12MailExampleOrg, "mail.example.org"},
                 {&peekOpenSSLWithoutServerName, std::nullopt}};
    for (const auto& c : cases) {
        const auto verdicts = peekHelloInPieces(*c.hello, {1, 4, 5, 60, c.hello->size() - 1});
        ASSERT_EQ(verdicts.size(), 6u);
        for (std::size_t i = 0; i + 1 < verdicts.size(); ++i) {
            EXPECT_EQ(verdicts[i].kind, Kind::needMore) << i;
        }
        EXPECT_EQ(verdicts.back(), (FirstBytesPeek{Kind::complete, c.name}));
    }
}

TEST(FirstBytesPeekTest, ClientHelloVerdictsOnOtherBytes) {
    Bytes trailing = peekOpenSSLExampleCom;
    trailing.push_back(0x17); // the start of a further record does not matter
    std::vector<std::uint8_t> acc;
    EXPECT_EQ(peekClientHello(acc, trailing, 8192), (FirstBytesPeek{Kind::complete, "example.com"}));

    acc.clear();
    EXPECT_EQ(peekClientHello(acc, peekText("GET / HTTP/1.1\r\n"), 8192).kind, Kind::notThisProtocol);
    acc.clear();
    EXPECT_EQ(peekClientHello(acc, {}, 8192).kind, Kind::needMore);

    // Over the cap is judged before completeness, even with a whole hello inside.
    Bytes big = peekOpenSSLExampleCom;
    big.resize(8193, 0);
    acc.clear();
    EXPECT_EQ(peekClientHello(acc, big, 8192).kind, Kind::exceeded);
    acc.clear();
    EXPECT_EQ(peekClientHello(acc, peekOpenSSLExampleCom, 100).kind, Kind::exceeded);
}

TEST(FirstBytesPeekTest, HTTPHeads) {
    struct Case {
        std::string head;
        FirstBytesPeek verdict;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n", {Kind::complete, "example.com"}},
        {"GET /x HTTP/1.0\r\nhOsT:   www.example.org:8080  \r\n\r\nbody", {Kind::complete, "www.example.org"}},
        {"OPTIONS * HTTP/1.1\r\nHost: a.example\r\n\r\n", {Kind::complete, "a.example"}},
        {"GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", {Kind::complete, std::nullopt}},
        {"GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n", {Kind::complete, std::nullopt}},
        {"GET / HTTP/1.1\r\nHost: 192.0.2.7\r\n\r\n", {Kind::complete, std::nullopt}},
        {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", {Kind::complete, std::nullopt}},
        {"GET / HTTP/1.1\r\nHost: a.example:8x\r\n\r\n", {Kind::complete, std::nullopt}},
        {"GET / HTTP/1.1\r\n\r\n", {Kind::complete, std::nullopt}},
        {"get / HTTP/1.1\r\nHost: a.example\r\n\r\n", {Kind::notThisProtocol, std::nullopt}},
        {"ABCDEFGHIJKLMNOPQRSTU / HTTP/1.1\r\n\r\n", {Kind::notThisProtocol, std::nullopt}},
        {"GET / HTTP/2\r\nHost: a.example\r\n\r\n", {Kind::notThisProtocol, std::nullopt}},
        {"GET  / HTTP/1.1\r\nHost: a.example\r\n\r\n", {Kind::notThisProtocol, std::nullopt}},
        {" GET / HTTP/1.1\r\n\r\n", {Kind::notThisProtocol, std::nullopt}},
        {"GET / HTTP/1.1\r\nHost: a.example\r\n", {Kind::needMore, std::nullopt}},
        {"GETTING", {Kind::needMore, std::nullopt}},
        {"ABCDEFGHIJKLMNOPQRSTU", {Kind::notThisProtocol, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peekHTTPHost(peekText(c.head), 8192), c.verdict) << c.head;
    }
}

TEST(FirstBytesPeekTest, HTTPHeadSplitAcrossReadsAndCap) {
    const Bytes request = peekText("POST /upload HTTP/1.1\r\nHost: up.example.net\r\nContent-Length: 3\r\n\r\nabc");
    Bytes gathered;
    for (std::size_t i = 0; i < request.size(); ++i) {
        gathered.push_back(request[i]);
        const auto verdict = peekHTTPHost(gathered, 8192);
        if (i + 1 < 66) {
            ASSERT_EQ(verdict.kind, Kind::needMore) << i;
        } else {
            ASSERT_EQ(verdict, (FirstBytesPeek{Kind::complete, "up.example.net"})) << i;
        }
    }
    Bytes longHead = peekText("GET / HTTP/1.1\r\nX: ");
    longHead.resize(8193, 'a');
    EXPECT_EQ(peekHTTPHost(longHead, 8192).kind, Kind::exceeded);
    // The cap counts only while the end of the head is missing.
    longHead.insert(longHead.end(), {'\r', '\n', 'H', 'o', 's', 't', ':', 'h', '.', 'e', '\r', '\n', '\r', '\n'});
    EXPECT_EQ(peekHTTPHost(longHead, 8192), (FirstBytesPeek{Kind::complete, "h.e"}));
    // Bytes that are not UTF-8 do not break the head apart.
    EXPECT_EQ(peekHTTPHost(peekText("GET /\xff\xfe HTTP/1.1\r\nHost: a.example\r\n\r\n"), 8192),
              (FirstBytesPeek{Kind::complete, "a.example"}));
}

} // namespace
} // namespace muvelo
