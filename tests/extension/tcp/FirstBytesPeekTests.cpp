/*
 * Checks two peeks that judge a client's first bytes, one for a TLS ClientHello and one for an
 * HTTP request head. A verdict holds a kind (more bytes needed, complete, not this protocol, over
 * the cap) and, for a complete input, the server name if a usable one was found. The TLS peek
 * gathers the pieces itself in an accumulator that the caller keeps between calls, while the HTTP
 * peek is handed everything gathered so far each time. The tests feed both with whole and split
 * input and look closely at the edges of completeness and of the cap.
 */
#include "extension/tcp/FirstBytesPeek.h"

#include "tests/support/Bytes.h"
#include "tests/support/ClientHellos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::hex;
using Kind = FirstBytesPeek::Kind;

const Bytes& peekOpenSSLExampleCom = testsupport::openSSLHelloExampleCom();
const Bytes& peekOpenSSLTLS12MailExampleOrg = testsupport::openSSLHelloTLS12MailExampleOrg();
const Bytes& peekOpenSSLWithoutServerName = testsupport::openSSLHelloWithoutServerName();

// Feeds the bytes in the given cut points, one peek per piece, and returns every verdict.
std::vector<FirstBytesPeek> peekHelloInPieces(const Bytes& bytes, std::vector<std::size_t> cuts, std::size_t cap = 8192) {
    // Lives through the whole loop, because each call is handed just the new piece and finds the
    // earlier ones here.
    std::vector<std::uint8_t> accumulator;
    std::vector<FirstBytesPeek> verdicts;
    std::size_t from = 0;
    // The end of the input is the last cut, so n cuts give n + 1 verdicts. Cuts must rise and stay
    // within the input: `cut - from` is unsigned and would wrap around for a smaller one.
    cuts.push_back(bytes.size());
    for (std::size_t cut : cuts) {
        verdicts.push_back(peekClientHello(accumulator, std::span(bytes).subspan(from, cut - from), cap));
        from = cut;
    }
    // The peek has to keep what it was fed, in order, also after it has answered that the hello is
    // complete.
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
        // The pieces are 1, 3, 1 and 55 bytes, then the rest but for one byte, then that byte
        // alone. Five verdicts must ask for more and the sixth must be complete.
        const auto verdicts = peekHelloInPieces(*c.hello, {1, 4, 5, 60, c.hello->size() - 1});
        ASSERT_EQ(verdicts.size(), 6u);
        for (std::size_t i = 0; i + 1 < verdicts.size(); ++i) {
            EXPECT_EQ(verdicts[i].kind, Kind::needMore) << i;
        }
        EXPECT_EQ(verdicts.back(), (FirstBytesPeek{Kind::complete, c.name}));
    }
}

TEST(FirstBytesPeekTest, ClientHelloVerdictsOnOtherBytes) {
    const Bytes& hello = peekOpenSSLExampleCom;
    Bytes trailing = hello;
    trailing.push_back(0x17); // the start of a further record does not matter
    Bytes big = hello;
    // Zeros after the hello bring it to 8193 bytes, one more than the cap of 8192.
    big.resize(8193, 0);
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t cap;
        FirstBytesPeek verdict;
    } cases[] = {
        {"a further record after the hello", trailing, 8192, {Kind::complete, "example.com"}},
        {"an HTTP request", testsupport::ascii("GET / HTTP/1.1\r\n"), 8192, {Kind::notThisProtocol, std::nullopt}},
        {"one byte that is not a handshake record", {0x47}, 8192, {Kind::notThisProtocol, std::nullopt}},
        {"nothing yet", {}, 8192, {Kind::needMore, std::nullopt}},
        // A whole handshake record that holds a ServerHello, not a ClientHello.
        {"a record without a ClientHello", hex("160303000402000000"), 8192, {Kind::complete, std::nullopt}},
        // Over the cap is judged before completeness, even with a whole hello inside.
        {"over the cap with a whole hello inside", big, 8192, {Kind::exceeded, std::nullopt}},
        {"a cap below the hello", hello, 100, {Kind::exceeded, std::nullopt}},
        {"a cap of exactly the hello", hello, hello.size(), {Kind::complete, "example.com"}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> acc;
        EXPECT_EQ(peekClientHello(acc, c.bytes, c.cap), c.verdict) << c.name;
        // The bytes stay in the accumulator whatever the verdict, also for another protocol or
        // over the cap.
        EXPECT_EQ(acc, c.bytes) << c.name;
    }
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
        EXPECT_EQ(peekHTTPHost(testsupport::ascii(c.head), 8192), c.verdict) << c.head;
    }
}

TEST(FirstBytesPeekTest, HTTPHeadSplitAcrossReadsAndCap) {
    const Bytes request = testsupport::ascii("POST /upload HTTP/1.1\r\nHost: up.example.net\r\nContent-Length: 3\r\n\r\nabc");
    Bytes gathered;
    for (std::size_t i = 0; i < request.size(); ++i) {
        gathered.push_back(request[i]);
        const auto verdict = peekHTTPHost(gathered, 8192);
        // The head is 23 + 22 + 19 + 2 = 66 bytes long with its line ends. The verdict turns
        // complete at the 66th byte, and the three body bytes after it change nothing.
        if (i + 1 < 66) {
            ASSERT_EQ(verdict.kind, Kind::needMore) << i;
        } else {
            ASSERT_EQ(verdict, (FirstBytesPeek{Kind::complete, "up.example.net"})) << i;
        }
    }
    Bytes longHead = testsupport::ascii("GET / HTTP/1.1\r\nX: ");
    longHead.resize(8193, 'a');
    EXPECT_EQ(peekHTTPHost(longHead, 8192).kind, Kind::exceeded);
    // The cap counts only while the end of the head is missing.
    longHead.insert(longHead.end(), {'\r', '\n', 'H', 'o', 's', 't', ':', 'h', '.', 'e', '\r', '\n', '\r', '\n'});
    // The buffer is now 8193 + 14 = 8207 bytes and still complete. The ClientHello peek differs
    // here, as it judges the cap first.
    EXPECT_EQ(peekHTTPHost(longHead, 8192), (FirstBytesPeek{Kind::complete, "h.e"}));
    // Bytes that are not UTF-8 do not break the head apart.
    EXPECT_EQ(peekHTTPHost(testsupport::ascii("GET /\xff\xfe HTTP/1.1\r\nHost: a.example\r\n\r\n"), 8192),
              (FirstBytesPeek{Kind::complete, "a.example"}));
}

} // namespace
} // namespace muvelo
