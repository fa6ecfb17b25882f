// The WebSocket opening and frames on the wire: the request bytes, the check of the server's answer,
// the client's masked frames and the reader of the server's frames, with the examples of RFC 6455.

#include "shared/protocols/stream/WebSocketFrame.h"
#include "shared/protocols/stream/WebSocketHandshake.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <variant>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using testsupport::toHex;

std::string wireText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The RFC 6455 worked example of the opening handshake.
constexpr const char* rfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* rfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WebSocketHandshake, RequestLines) {
    using Request = WebSocketHandshake::Request;
    struct Row {
        const char* name;
        Request request;
        const char* expected;
    };
    const Row rows[] = {
        {"plain HTTP upgrade", Request{"/", "192.0.2.7:8080", {}, std::nullopt, std::nullopt},
         "GET / HTTP/1.1\r\nHost: 192.0.2.7:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
        {"key, extra headers in order, a host header left out",
         Request{"/ws?a=1", "example.com", {{"host", "other"}, {"X-B", "2"}, {"X-A", "1"}}, rfcKey, std::nullopt},
         "GET /ws?a=1 HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-B: 2\r\nX-A: 1\r\n\r\n"},
        {"early data in URL-safe Base64 without padding",
         Request{"/", "h", {}, std::nullopt, Request::EarlyData{"Sec-WebSocket-Protocol", hex("FBFF")}},
         "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: -_8\r\n\r\n"},
        {"empty early data writes no header",
         Request{"/", "h", {}, std::nullopt, Request::EarlyData{"Sec-WebSocket-Protocol", {}}},
         "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
    };
    for (const Row& row : rows) EXPECT_EQ(wireText(WebSocketHandshake::encodeRequest(row.request)), row.expected) << row.name;
}

TEST(WebSocketHandshake, AcceptValueOfTheRFCExample) {
    EXPECT_EQ(WebSocketHandshake::acceptValue(rfcKey), rfcAccept);
}

TEST(WebSocketHandshake, ParseAnswer) {
    const std::string accepted = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                             "sec-websocket-accept:  ") + rfcAccept + " \r\n\r\n";
    std::string otherCase = accepted;
    otherCase.replace(otherCase.find("s3pP"), 4, "S3PP");
    const std::string noEnd(8193, 'x');
    std::string longHead = "HTTP/1.1 101 OK\r\nX: " + std::string(9000, 'y') + "\r\n\r\n";
    struct Row {
        std::string answer;
        std::optional<std::string> key;
        std::optional<std::size_t> length;  // when accepted
        std::string error;                  // the description otherwise; empty: none while incomplete
    };
    const Row rows[] = {
        {accepted + "frame", rfcKey, accepted.size(), ""},
        {otherCase, rfcKey, {},
         "WebSocket: the server's answer to the WebSocket upgrade did not read: Sec-WebSocket-Accept does not answer the key"},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", rfcKey, {},
         "WebSocket: the server's answer to the WebSocket upgrade did not read: no Sec-WebSocket-Accept"},
        {"HTTP/1.0 101\r\n\r\n", std::nullopt, 16, ""},
        {"HTTP/1.1  101  Switching\r\n\r\n", std::nullopt, 28, ""},  // empty parts are skipped
        {longHead, std::nullopt, longHead.size(), ""},  // a found blank line is accepted whatever its place
        {"HTTP/2 101\r\n\r\n", std::nullopt, {},
         "WebSocket: the server's answer to the WebSocket upgrade did not read: the status line is \"HTTP/2 101\""},
        {"HTTP/1.1 abc\r\n\r\n", std::nullopt, {},
         "WebSocket: the server's answer to the WebSocket upgrade did not read: the status line is \"HTTP/1.1 abc\""},
        {"HTTP/1.1 " + std::string(100, 'x') + "\r\n\r\n", std::nullopt, {},
         "WebSocket: the server's answer to the WebSocket upgrade did not read: the status line is \"HTTP/1.1 " +
             std::string(71, 'x') + "\""},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", rfcKey, {}, "WebSocket: the server refused the WebSocket upgrade: HTTP 403 Forbidden"},
        {"HTTP/1.1 502\r\n\r\n", rfcKey, {}, "WebSocket: the server refused the WebSocket upgrade: HTTP 502 "},
        {"HTTP/1.1 400 Bad \xE9 Request\r\n\r\n", rfcKey, {},  // not UTF-8: read as Latin-1
         "WebSocket: the server refused the WebSocket upgrade: HTTP 400 Bad \xC3\xA9 Request"},
        {"HTTP", rfcKey, {}, ""},
        {"", rfcKey, {}, ""},
        {"ICY 2", rfcKey, {}, "WebSocket: the server's answer to the WebSocket upgrade did not read: the answer is not HTTP"},
        {"HTTP/" + std::string(8187, 'x'), rfcKey, {}, ""},
        {"HTTP/" + std::string(8188, 'x'), rfcKey, {},
         "WebSocket: the server's answer to the WebSocket upgrade did not read: no end of headers in 8192 bytes"},
    };
    for (const Row& row : rows) {
        const Bytes bytes = ascii(row.answer);
        const std::string shown = row.answer.substr(0, 40);
        try {
            const auto length = WebSocketHandshake::parseAnswer(bytes, row.key);
            EXPECT_TRUE(row.error.empty()) << shown;
            EXPECT_EQ(length, row.length) << shown;
        } catch (const WebSocketError& error) {
            EXPECT_EQ(error.description(), row.error) << shown;
        }
    }
}

TEST(WebSocketHandshake, RefusalCarriesStatusAndReason) {
    try {
        WebSocketHandshake::parseAnswer(ascii("HTTP/1.1 403 Forbidden here\r\n\r\n"), std::nullopt);
        FAIL() << "accepted a 403";
    } catch (const WebSocketError& error) {
        EXPECT_EQ(error, WebSocketError::upgradeRefused(403, "Forbidden here"));
    }
}

TEST(WebSocketFrame, ClientFramesAreFinalAndMasked) {
    // RFC 6455 5.7: a masked text frame "Hello" and a masked pong "Hello".
    const std::array<uint8_t, 4> rfcMask{0x37, 0xfa, 0x21, 0x3d};
    EXPECT_EQ(toHex(encodeWebSocketFrame(ascii("Hello"), WebSocketOpcode::text, rfcMask)), "818537fa213d7f9f4d5158");
    EXPECT_EQ(toHex(encodeWebSocketFrame(ascii("Hello"), WebSocketOpcode::pong, rfcMask)), "8a8537fa213d7f9f4d5158");
    EXPECT_EQ(toHex(encodeWebSocketFrame({}, WebSocketOpcode::close, rfcMask)), "888037fa213d");
    struct Row {
        std::size_t length;
        const char* head;  // the bytes before the mask key
    };
    const Row rows[] = {
        {125, "82fd"}, {126, "82fe007e"}, {65535, "82feffff"}, {65536, "82ff0000000000010000"},
    };
    for (const Row& row : rows) {
        const Bytes payload(row.length, 0xAA);
        const Bytes frame = encodeWebSocketFrame(payload, WebSocketOpcode::binary, {1, 2, 3, 4});
        const std::size_t headLength = std::string(row.head).size() / 2;
        EXPECT_EQ(toHex(std::span(frame).first(headLength)), row.head) << row.length;
        ASSERT_EQ(frame.size(), headLength + 4 + row.length);
        EXPECT_EQ(toHex(std::span(frame).subspan(headLength, 8)), "01020304aba8a9ae") << row.length;
    }
}

using Events = std::vector<WebSocketFrameReader::Event>;
using Data = WebSocketFrameReader::Data;
using Ping = WebSocketFrameReader::Ping;
using Close = WebSocketFrameReader::Close;

TEST(WebSocketFrameReader, RFCExamples) {
    struct Row {
        const char* name;
        const char* frames;
        Events events;
    };
    const Row rows[] = {
        {"unmasked text", "810548656c6c6f", {Data{ascii("Hello")}}},
        {"masked text (accepted from a server)", "818537fa213d7f9f4d5158", {Data{ascii("Hello")}}},
        {"fragmented text", "010348656c" "80026c6f", {Data{ascii("Hel")}, Data{ascii("lo")}}},
        {"unmasked ping", "890548656c6c6f", {Ping{ascii("Hello")}}},
        {"a pong yields nothing", "8a0548656c6c6f", {}},
        {"empty data frame yields nothing", "8200", {}},
    };
    for (const Row& row : rows) {
        WebSocketFrameReader reader;
        EXPECT_EQ(reader.feed(hex(row.frames)), row.events) << row.name;
    }
    // 256 bytes and 64 KiB in one unmasked binary frame each.
    for (const auto& [head, length] : {std::pair{"827e0100", 256u}, std::pair{"827f0000000000010000", 65536u}}) {
        Bytes frame = hex(head);
        frame.resize(frame.size() + length, 0x5C);
        WebSocketFrameReader reader;
        EXPECT_EQ(reader.feed(frame), (Events{Data{Bytes(length, 0x5C)}})) << head;
    }
}

// The payload bytes of all data events in order, and the other events as they came.
std::pair<Bytes, Events> flattened(const Events& events) {
    std::pair<Bytes, Events> result;
    for (const auto& event : events) {
        if (const auto* data = std::get_if<Data>(&event)) {
            result.first.insert(result.first.end(), data->bytes.begin(), data->bytes.end());
        } else {
            result.second.push_back(event);
        }
    }
    return result;
}

TEST(WebSocketFrameReader, SplitAtEveryByteYieldsTheSame) {
    Bytes stream;
    for (const Bytes& frame : {encodeWebSocketFrame(ascii("first"), WebSocketOpcode::binary, {9, 8, 7, 6}),
                               hex("890301020" "3"), hex("827e0100"), Bytes(256, 0x33),
                               hex("0003616263"), hex("8a00"), hex("8003646566")}) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    WebSocketFrameReader whole;
    const auto expected = flattened(whole.feed(stream));
    Bytes expectedData = ascii("first");
    expectedData.insert(expectedData.end(), 256, 0x33);
    for (uint8_t c : ascii("abcdef")) expectedData.push_back(c);
    ASSERT_EQ(expected.first, expectedData);
    ASSERT_EQ(expected.second, (Events{Ping{hex("010203")}}));
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        WebSocketFrameReader reader;
        Events events = reader.feed(std::span(stream).first(cut));
        for (auto& event : reader.feed(std::span(stream).subspan(cut))) events.push_back(std::move(event));
        EXPECT_EQ(flattened(events), expected) << "cut at " << cut;
        // In place, each piece in a buffer of its own behind bytes that are not the reader's.
        WebSocketFrameReader inPlace;
        Events controls;
        Bytes data;
        for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, cut}, {cut, stream.size()}}) {
            Bytes piece = ascii("head");
            piece.insert(piece.end(), stream.begin() + static_cast<std::ptrdiff_t>(from),
                         stream.begin() + static_cast<std::ptrdiff_t>(to));
            const std::size_t end = inPlace.feedInPlace(piece, 4, controls);
            ASSERT_LE(end, piece.size());
            EXPECT_EQ(Bytes(piece.begin(), piece.begin() + 4), ascii("head"));
            data.insert(data.end(), piece.begin() + 4, piece.begin() + static_cast<std::ptrdiff_t>(end));
        }
        EXPECT_EQ(data, expected.first) << "in place, cut at " << cut;
        EXPECT_EQ(controls, expected.second) << "in place, cut at " << cut;
    }
}

TEST(WebSocketFrameReader, PingBetweenDataAndCloseEndsReading) {
    WebSocketFrameReader reader;
    EXPECT_EQ(reader.feed(hex("820141" "8903010203" "820142")), (Events{Data{ascii("A")}, Ping{hex("010203")}, Data{ascii("B")}}));
    EXPECT_EQ(reader.feed(hex("880203e8" "820143")), (Events{Close{1000}}));
    EXPECT_TRUE(reader.isClosed());
    EXPECT_EQ(reader.feed(hex("820144")), Events{});
    WebSocketFrameReader oneByteClose;
    EXPECT_EQ(oneByteClose.feed(hex("880103")), (Events{Close{std::nullopt}}));
}

TEST(WebSocketFrameReader, HostileFramesAreRefused) {
    const std::string prefix = "a WebSocket frame from the server did not read: ";
    struct Row {
        const char* frames;
        std::string detail;
    };
    const Row rows[] = {
        {"c20141", "reserved bits set (no extension was agreed)"},
        {"920141", "reserved bits set (no extension was agreed)"},
        {"830141", "unknown opcode 3"},
        {"8b00", "unknown opcode 11"},
        {"897e007e", "a control frame of 126 bytes"},
        {"88ff0000000000000080", "a control frame of 128 bytes"},
        {"0900", "a fragmented control frame"},
        {"827f8000000000000000", "a length with its top bit set"},
        // A refusal after good frames in the same input.
        {"820141c200", "reserved bits set (no extension was agreed)"},
    };
    for (const Row& row : rows) {
        WebSocketFrameReader reader;
        try {
            reader.feed(hex(row.frames));
            ADD_FAILURE() << row.frames << " was read";
        } catch (const WebSocketError& error) {
            EXPECT_EQ(error, WebSocketError::malformedFrame(row.detail)) << row.frames;
            EXPECT_EQ(error.description(), "WebSocket: " + prefix + row.detail);
        }
    }
}

TEST(WebSocketFrameReader, LongFramesStreamWithoutBeingCollected) {
    // A frame announcing the largest length hands on what has come and keeps nothing of it.
    WebSocketFrameReader reader;
    EXPECT_EQ(reader.feed(hex("827f7fffffffffffffff" "0102")), (Events{Data{hex("0102")}}));
    EXPECT_EQ(reader.feed(Bytes(4096, 7)), (Events{Data{Bytes(4096, 7)}}));
}

TEST(WebSocketError, Descriptions) {
    EXPECT_STREQ(WebSocketError::closedByServer(1001).what(), "WebSocket: the server closed the WebSocket (1001)");
    EXPECT_STREQ(WebSocketError::closedByServer(std::nullopt).what(), "WebSocket: the server closed the WebSocket");
}

} // namespace
} // namespace muvelo
