// The handshake parser of apps that use the system proxy endpoint, on a table of HTTP and SOCKS5 inputs,
// malformed ones included, fed whole and byte by byte.

#include "shared/transport/InboundProxyHandshake.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Request = InboundProxyRequest;
using Outcome = InboundProxyHandshake::Outcome;

// Used for inputs and for expected replies alike, so text and raw bytes such as \x16\x03 are
// compared in the same byte form.
constexpr auto inboundBytes = testsupport::ascii;
// Appends the parts in the order given, with nothing between them. A row can so place a greeting,
// an authentication and a request in one buffer, as a client does when it writes without waiting
// for the answers.
Bytes inboundJoin(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One input and the single outcome expected of it. A set kind means a request; otherwise a
// non-empty reason means a refusal; with neither, the parser must still be waiting. A refusal row
// therefore needs a reason, or it would be checked as a waiting one.
struct InboundRow {
    const char* name;
    Bytes input;
    // Kept apart from the refusal's own reply. With a password the two answers add up to 05 02 01
    // 00: method 2 chosen, then authentication version 1 with status 0. A row refused later still
    // expects the answers given before the refusal.
    Bytes reply;  // the negotiation answers
    // Expected: a request (kind, host, port, prefix) or a refusal (reply, reason), or needMore.
    std::optional<Request::Kind> kind;
    std::string host;
    uint16_t port = 0;
    // What has to go to the destination first: the bytes that followed a SOCKS5 or CONNECT
    // request, or, for a forwarded request, the rewritten head and the body bytes that came with
    // it.
    std::string prefix;
    // Compared only when reason is set. Empty means a refusal that sends the client nothing, as in
    // the SOCKS4 row; that differs from a reply of zero bytes.
    std::optional<Bytes> refusal;
    std::string reason;
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, so
// the calling loop goes on with its next row.
void expectInboundRow(const InboundRow& r, const InboundProxyHandshake::Progress& p) {
    // Checked before the branches, so the negotiation bytes must match for requests, refusals and
    // waiting rows alike.
    EXPECT_EQ(p.reply, r.reply);
    if (r.kind) {
        auto* request = std::get_if<Outcome::Request>(&p.outcome.value);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->_0.kind, *r.kind);
        EXPECT_EQ(request->_0.host, r.host);
        EXPECT_EQ(request->_0.port, r.port);
        // Turned into a string so that a mismatch prints as readable text; the length is taken
        // from the bytes, so a zero byte would not cut it.
        EXPECT_EQ(std::string(request->_0.upstreamPrefix.begin(), request->_0.upstreamPrefix.end()), r.prefix);
    } else if (!r.reason.empty()) {
        auto* refusal = std::get_if<Outcome::Refuse>(&p.outcome.value);
        ASSERT_TRUE(refusal);
        // Compares an optional with an optional: a refusal without a reply matches only an empty
        // expectation.
        EXPECT_EQ(refusal->reply, r.refusal);
        EXPECT_EQ(refusal->reason, r.reason);
    } else {
        EXPECT_TRUE(std::holds_alternative<Outcome::NeedMore>(p.outcome.value));
    }
}

// Rows are filled by position: name, input, reply, kind, host, port, prefix, refusal, reason. A
// field added in the middle of InboundRow shifts all of them.
std::vector<InboundRow> inboundRows() {
    // Version 5, one method offered, method 0: no authentication.
    const Bytes greetingNone{0x05, 0x01, 0x00};
    // The same greeting offering method 2, user name and password, so an authentication message
    // has to follow.
    const Bytes greetingPassword{0x05, 0x01, 0x02};
    // Authentication has a version of its own, 1, and not 5. Then come a length and the name, a
    // length and the password.
    const Bytes auth{0x01, 3, 'b', 'o', 'b', 3, 'p', 'w', 'd'};
    // Version, command 1 (CONNECT), a reserved zero, address type 1 and four address bytes. The
    // port is big-endian: 0x01BB is 443.
    const Bytes connectV4{0x05, 0x01, 0x00, 0x01, 192, 0, 2, 1, 0x01, 0xBB};
    Bytes connectV6{0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8};
    // The request header takes 4 bytes and the address 16. Growing to 19 bytes fills address bytes
    // 5 to 15 with zeros, and the 0x01 pushed next is the sixteenth, which gives 2001:db8::1. The
    // last two bytes are port 0x0050, or 80.
    connectV6.resize(4 + 15, 0);
    connectV6.push_back(0x01);
    connectV6.push_back(0x00);
    connectV6.push_back(0x50);
    // Address type 3 puts a length byte before the name: 11 for "example.org". The port follows
    // directly, with no terminator.
    const Bytes connectName{0x05, 0x01, 0x00, 0x03, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0, 80};
    // The general failure code, expected for a wrong request version and for a destination that
    // can't be used: port 0, an empty name or one that is not UTF-8. An unserved command and an
    // unknown address type have their own codes, 7 and 8.
    const Bytes fail1 = Request::socks5Reply(1);
    // A complete response with no body that also announces the close, so the client doesn't wait
    // for more. The HTTP rows here that are refused for their form expect exactly these bytes.
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string big = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    using K = Request::Kind;
    return {
        {"SOCKS5 with a password, all in one write", inboundJoin({greetingPassword, auth, connectV4}),
         {0x05, 0x02, 0x01, 0x00}, K::socks5Connect, "192.0.2.1", 443, "", {}, ""},
        {"SOCKS5 without authentication, a name and trailing bytes",
         inboundJoin({greetingNone, connectName, inboundBytes("GET /")}), {0x05, 0x00}, K::socks5Connect,
         "example.org", 80, "GET /", {}, ""},
        {"SOCKS5 password chosen over none", inboundJoin({{0x05, 0x02, 0x00, 0x02}}), {0x05, 0x02}, {}, "", 0, "", {},
         ""},
        {"SOCKS5 IPv6 in canonical text", inboundJoin({greetingNone, connectV6}), {0x05, 0x00}, K::socks5Connect,
         "2001:db8::1", 80, "", {}, ""},
        {"SOCKS4", {0x04, 0x01, 0x00, 0x50}, {}, {}, "", 0, "", std::nullopt, "SOCKS4"},
        {"SOCKS5 with no usable method", {0x05, 0x01, 0x01}, {}, {}, "", 0, "", Bytes{0x05, 0xFF},
         "a SOCKS5 greeting offering no method served here"},
        {"SOCKS5 with no method at all", {0x05, 0x00}, {}, {}, "", 0, "", Bytes{0x05, 0xFF},
         "a SOCKS5 greeting offering no method served here"},
        {"SOCKS5 authentication of another version", inboundJoin({greetingPassword, {0x02, 0x00, 0x00}}),
         {0x05, 0x02}, {}, "", 0, "", Bytes{0x01, 0x01}, "a SOCKS5 authentication of an unknown version"},
        {"SOCKS5 request of another version", inboundJoin({greetingNone, {0x04, 0x01, 0x00, 0x01}}), {0x05, 0x00}, {},
         "", 0, "", fail1, "a SOCKS5 request of another version"},
        {"SOCKS5 UDP ASSOCIATE", inboundJoin({greetingNone, {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}),
         {0x05, 0x00}, {}, "", 0, "", Request::socks5Reply(7), "SOCKS5 command 3 (only CONNECT is served)"},
        {"SOCKS5 address type 2", inboundJoin({greetingNone, {0x05, 0x01, 0x00, 0x02}}), {0x05, 0x00}, {}, "", 0, "",
         Request::socks5Reply(8), "SOCKS5 address type 2"},
        {"SOCKS5 port 0", inboundJoin({greetingNone, {0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0, 0}}), {0x05, 0x00}, {},
         "", 0, "", fail1, "a SOCKS5 request naming no destination"},
        {"SOCKS5 empty name", inboundJoin({greetingNone, {0x05, 0x01, 0x00, 0x03, 0, 0, 80}}), {0x05, 0x00}, {}, "",
         0, "", fail1, "a SOCKS5 request naming no destination"},
        {"SOCKS5 name that is not UTF-8", inboundJoin({greetingNone, {0x05, 0x01, 0x00, 0x03, 1, 0xFF, 0, 80}}),
         {0x05, 0x00}, {}, "", 0, "", fail1, "a SOCKS5 request naming no destination"},
        {"SOCKS5 request cut short", inboundJoin({greetingNone, {0x05, 0x01, 0x00, 0x03, 9, 'a'}}), {0x05, 0x00}, {},
         "", 0, "", {}, ""},
        {"CONNECT with early TLS bytes", inboundBytes("CONNECT example.org:443 HTTP/1.1\r\nHost: x\r\n\r\n\x16\x03"),
         {}, K::httpConnect, "example.org", 443, "\x16\x03", {}, ""},
        {"CONNECT to a bracketed IPv6", inboundBytes("CONNECT [2001:0db8:0:0::1]:443 HTTP/1.1\r\n\r\n"), {},
         K::httpConnect, "2001:db8::1", 443, "", {}, ""},
        {"CONNECT without a port", inboundBytes("CONNECT example.org HTTP/1.1\r\n\r\n"), {}, {}, "", 0, "",
         inboundBytes(bad), "not an HTTP proxy request"},
        {"CONNECT to port 0", inboundBytes("CONNECT example.org:0 HTTP/1.1\r\n\r\n"), {}, {}, "", 0, "",
         inboundBytes(bad), "not an HTTP proxy request"},
        {"forwarded GET", inboundBytes("GET http://user@192.0.2.10:8080/a?b#c HTTP/1.1\r\nHost: other\r\n"
                                       "Proxy-Connection: keep-alive\r\nAccept: text/html\r\n\r\nbody"),
         {}, K::httpForward, "192.0.2.10", 8080,
         "GET /a?b HTTP/1.1\r\nHost: 192.0.2.10:8080\r\nAccept: text/html\r\nConnection: close\r\n\r\nbody", {}, ""},
        {"forwarded with an upgrade keeps its connection lines",
         inboundBytes("GET http://h/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"), {},
         K::httpForward, "h", 80, "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", {},
         ""},
        {"HTTP/1.0 to a bare host with a query", inboundBytes("GET http://192.0.2.10?q HTTP/1.0\r\n\r\n"), {},
         K::httpForward, "192.0.2.10", 80, "GET /?q HTTP/1.0\r\nHost: 192.0.2.10\r\nConnection: close\r\n\r\n", {}, ""},
        {"origin-form target", inboundBytes("GET /index.html HTTP/1.1\r\n\r\n"), {}, {}, "", 0, "", inboundBytes(bad),
         "not an HTTP proxy request"},
        {"https scheme", inboundBytes("GET https://h/ HTTP/1.1\r\n\r\n"), {}, {}, "", 0, "", inboundBytes(bad),
         "not an HTTP proxy request"},
        {"two spaces in the request line", inboundBytes("GET  http://h/ HTTP/1.1\r\n\r\n"), {}, {}, "", 0, "",
         inboundBytes(bad), "not an HTTP proxy request"},
        {"HTTP/2.0", inboundBytes("GET http://h/ HTTP/2.0\r\n\r\n"), {}, {}, "", 0, "", inboundBytes(bad),
         "not an HTTP proxy request"},
        {"head not UTF-8", inboundJoin({inboundBytes("GET http://h/"), {0xFF}, inboundBytes(" HTTP/1.1\r\n\r\n")}), {},
         {}, "", 0, "", inboundBytes(bad), "not an HTTP proxy request"},
        {"head over the limit", Bytes(8193, 'A'), {}, {}, "", 0, "", inboundBytes(big),
         "an HTTP request head over 8192 bytes"},
        {"head at the limit waits", Bytes(8192, 'A'), {}, {}, "", 0, "", {}, ""},
    };
}

TEST(InboundProxyHandshake, TableFedWhole) {
    for (const InboundRow& r : inboundRows()) {
        SCOPED_TRACE(r.name);
        // The parser keeps state between feeds, so each row needs a new one.
        InboundProxyHandshake handshake;
        expectInboundRow(r, handshake.feed(r.input));
        // Finished or not, a further feed answers nothing more.
        if (!r.kind && r.reason.empty()) continue;
        // The outcome is reported once. After a request or a refusal the parser must return no
        // reply and NeedMore, so a caller that feeds again can't start a second connection or
        // answer twice.
        auto after = handshake.feed(Bytes{1, 2, 3});
        EXPECT_TRUE(after.reply.empty());
        EXPECT_TRUE(std::holds_alternative<Outcome::NeedMore>(after.outcome.value));
    }
}

// Cuts the input at every possible place, so a parser that relies on a field arriving whole fails
// here. The answers are gathered and the first real outcome is kept, to be compared with the same
// row as in the whole feed.
TEST(InboundProxyHandshake, TableFedByteByByte) {
    for (const InboundRow& r : inboundRows()) {
        // Leaves out the two rows about the head limit, with 8192 and 8193 bytes; the whole feed
        // covers them.
        if (r.input.size() > 600) continue;
        SCOPED_TRACE(r.name);
        InboundProxyHandshake handshake;
        // A row that never finishes leaves this outcome as constructed, and the check at the end
        // then expects it to hold NeedMore.
        InboundProxyHandshake::Progress total;
        for (uint8_t b : r.input) {
            auto p = handshake.feed(Bytes{b});
            // Answers come in separate feeds: 05 02 once the greeting is complete, 01 00 once the
            // authentication is. Only their sum can equal the row's reply.
            total.reply.insert(total.reply.end(), p.reply.begin(), p.reply.end());
            if (!std::holds_alternative<Outcome::NeedMore>(p.outcome.value)) {
                total.outcome = p.outcome;
                // Input behind the deciding byte is not fed; a later feed would return NeedMore
                // and overwrite nothing useful.
                break;
            }
        }
        // Byte by byte, the bytes after a complete SOCKS5 request arrive in later feeds.
        if (r.kind == Request::Kind::socks5Connect && !r.prefix.empty()) continue;
        // An HTTP request is recognised as soon as its head ends; later bytes are not part of it.
        if ((r.kind == Request::Kind::httpConnect || r.kind == Request::Kind::httpForward) && r.input.size() > 0) {
            // The prefix isn't compared, because it can't yet hold what follows the head, such as
            // "body" or the early TLS bytes. Host and port come from the head alone and must be
            // the same as in the whole feed.
            auto* request = std::get_if<Outcome::Request>(&total.outcome.value);
            ASSERT_TRUE(request);
            EXPECT_EQ(request->_0.host, r.host);
            EXPECT_EQ(request->_0.port, r.port);
            continue;
        }
        // Left are the SOCKS5 requests without trailing bytes, the refusals and the waiting rows,
        // which must not depend on how the input was cut.
        expectInboundRow(r, total);
    }
}

// Heads a server could read otherwise than the parser are refused with 400 before anything reaches the
// server; the same heads written soundly are forwarded, with the fields the client's Connection field
// names taken out.
TEST(InboundHTTPProxyRequest, HostileHeadsAreRefused) {
    using HTTP = InboundHTTPProxyRequest::Outcome;
    struct Case {
        const char* name;
        std::string head;  // sent as is, after "GET http://h/ HTTP/1.1\r\n" unless it starts a request line
    };
    // Each head adds this line itself, so what is parsed is always a full request, and the fault
    // lies in the fields unless the case writes its own request line.
    const std::string get = "GET http://h/ HTTP/1.1\r\n";
    // The first cases leave the end of the body open to two readings, even where both lengths are
    // equal; a server that chose the other one would take body bytes for a new request. The rest
    // break the line syntax or carry control characters. The value with a zero byte is built with
    // its length, 15, since a plain literal would end at the zero.
    const std::vector<Case> refused = {
        {"Content-Length and Transfer-Encoding", get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"Transfer-Encoding before Content-Length", get + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
        {"two Content-Length fields", get + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n"},
        {"two equal Content-Length fields", get + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n"},
        {"a Content-Length list", get + "Content-Length: 5, 5\r\n\r\n"},
        {"a signed Content-Length", get + "Content-Length: +5\r\n\r\n"},
        {"an empty Content-Length", get + "Content-Length:\r\n\r\n"},
        {"chunked twice", get + "Transfer-Encoding: chunked, chunked\r\n\r\n"},
        {"chunked not last", get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"a coding other than chunked", get + "Transfer-Encoding: gzip\r\n\r\n"},
        {"an empty Transfer-Encoding", get + "Transfer-Encoding: ,\r\n\r\n"},
        {"a coding in HTTP/1.0", "GET http://h/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"a space before the colon", get + "Transfer-Encoding : chunked\r\n\r\n"},
        {"a folded line", get + "Accept: a\r\n b\r\n\r\n"},
        {"a line without a colon", get + "Proxy-Authorization Basic eA==\r\n\r\n"},
        {"a bare LF ending a field", get + "Accept: a\nProxy-Authorization: Basic eA==\r\n\r\n"},
        {"a bare LF ending the request line", "GET http://h/ HTTP/1.1\nAccept: a\r\n\r\n"},
        {"a bare CR in a field", get + "Accept: a\rContent-Length: 5\r\n\r\n"},
        {"a control character in a value", get + std::string("Accept: a\0b\r\n\r\n", 15)},
        {"a method that is no token", "G(T http://h/ HTTP/1.1\r\n\r\n"},
        {"a control character in the target", "GET http://h/\x01 HTTP/1.1\r\n\r\n"},
        {"a CONNECT with a malformed field", "CONNECT h:443 HTTP/1.1\r\nHost h\r\n\r\n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // The parser itself yields only the status text; the full response with its fields is what
        // the handshake's refusal carries.
        EXPECT_EQ(InboundHTTPProxyRequest::parse(inboundBytes(c.head)), (HTTP{HTTP::Invalid{"400 Bad Request"}}));
    }
    // A bare LF is refused before the head ends: the parser does not wait for more of such a head.
    EXPECT_EQ(InboundHTTPProxyRequest::parse(inboundBytes("GET http://h/ HTTP/1.1\nAccept")),
              (HTTP{HTTP::Invalid{"400 Bad Request"}}));
    // A CR at the end of the input may be the first half of a CRLF, so it can't be judged until
    // the next byte is there.
    EXPECT_EQ(InboundHTTPProxyRequest::parse(inboundBytes(get + "Accept: a\r")), (HTTP{HTTP::NeedMore{}}));

    std::string manyFields = get;
    // The loop includes the limit, so it writes one field more than maximumFields; each line is
    // well formed by itself.
    for (std::size_t i = 0; i <= InboundHTTPProxyRequest::maximumFields; ++i) manyFields += "A: b\r\n";
    EXPECT_EQ(InboundHTTPProxyRequest::parse(inboundBytes(manyFields + "\r\n")), (HTTP{HTTP::Invalid{"400 Bad Request"}}));

    struct Forwarded {
        const char* name;
        std::string head;
        std::string sent;
    };
    // Expected bytes are exact, order included: request line, Host, the client's remaining fields,
    // "Connection: close", body. With "Connection: X-Secret, close" both that field and X-Secret
    // disappear while Accept stays. Blanks around a value pass unchanged.
    const std::vector<Forwarded> forwarded = {
        {"a length", get + "Content-Length: 3\r\n\r\nabc", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
        {"gzip then chunked", get + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n"},
        {"fields the Connection field names",
         get + "Connection: X-Secret, close\r\nX-Secret: 1\r\nAccept: a\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\nAccept: a\r\nConnection: close\r\n\r\n"},
        {"blanks around a value", get + "Accept: \t a \r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\nAccept: \t a \r\nConnection: close\r\n\r\n"},
    };
    for (const Forwarded& f : forwarded) {
        SCOPED_TRACE(f.name);
        // Held in a local because get_if returns a pointer into it, which is read until the end of
        // the pass.
        const HTTP outcome = InboundHTTPProxyRequest::parse(inboundBytes(f.head));
        const auto* request = std::get_if<HTTP::Request>(&outcome.value);
        ASSERT_TRUE(request);
        EXPECT_EQ(std::string(request->_0.upstreamPrefix.begin(), request->_0.upstreamPrefix.end()), f.sent);
    }
}

// One request is reused with its kind changed, since the success reply depends on the kind.
TEST(InboundProxyRequest, RepliesAndHostPort) {
    Request r;
    r.kind = Request::Kind::socks5Connect;
    r.host = "2001:db8::1";
    r.port = 443;
    // An IPv6 host gets brackets, or its last group could not be told from the port; the IPv4 host
    // below gets none.
    EXPECT_EQ(r.hostPort(), "[2001:db8::1]:443");
    // Code 0 with address type 1 and an all-zero address and port, even though the destination is
    // IPv6: the reply does not repeat the destination.
    EXPECT_EQ(r.successReply(), (Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    r.kind = Request::Kind::httpConnect;
    r.host = "192.0.2.10";
    r.port = 80;
    EXPECT_EQ(r.hostPort(), "192.0.2.10:80");
    EXPECT_EQ(r.successReply(), inboundBytes("HTTP/1.1 200 Connection established\r\n\r\n"));
    r.kind = Request::Kind::httpForward;
    // A forwarded request has no answer of the proxy's own, as the client expects the server's
    // response. Empty stands for "send nothing".
    EXPECT_EQ(r.successReply(), std::nullopt);
}

} // namespace
} // namespace muvelo
