// The HTTP header camouflage on the wire: the GET request head in front of the first payload and the
// reading of the server's response head.

#include "shared/protocols/stream/HTTPHeaderLayerSettings.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::ascii;

std::string headText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

HTTPHeaderLayerSettings headSettings(std::vector<WebSocketHeader> headers, Bytes random) {
    HTTPHeaderLayerSettings settings;
    settings.path = "/";
    settings.host = "192.0.2.7:8080";
    settings.headers = std::move(headers);
    settings.environment.randomBytes = [random](int64_t) { return random; };
    return settings;
}

TEST(HTTPHeaderHead, RequestHeadWithDefaultOrConfiguredHeaders) {
    const std::string defaults = "Accept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\nPragma: no-cache\r\n\r\n";
    struct Row {
        const char* name;
        std::vector<WebSocketHeader> headers;
        Bytes random;
        std::string expected;
    };
    const Row rows[] = {
        {"defaults, first User-Agent on an even byte", {}, {0x02},
         "GET / HTTP/1.1\r\nHost: 192.0.2.7:8080\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 "
         "(KHTML, like Gecko) Chrome/53.0.2785.143 Safari/537.36\r\n" + defaults},
        {"defaults, second User-Agent on an odd byte", {}, {0x03},
         "GET / HTTP/1.1\r\nHost: 192.0.2.7:8080\r\nUser-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 10_0_2 like Mac OS X) "
         "AppleWebKit/601.1 (KHTML, like Gecko) CriOS/53.0.2785.109 Mobile/14A456 Safari/601.1.46\r\n" + defaults},
        {"defaults, first User-Agent without a random byte", {}, {},
         "GET / HTTP/1.1\r\nHost: 192.0.2.7:8080\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 "
         "(KHTML, like Gecko) Chrome/53.0.2785.143 Safari/537.36\r\n" + defaults},
        {"configured headers replace the defaults; a Host among them is left out",
         {{"HOST", "elsewhere"}, {"Accept", "*/*"}}, {0x00},
         "GET / HTTP/1.1\r\nHost: 192.0.2.7:8080\r\nAccept: */*\r\n\r\n"},
    };
    for (const Row& row : rows) EXPECT_EQ(headText(headSettings(row.headers, row.random).requestHead()), row.expected) << row.name;
}

TEST(HTTPHeaderHead, ParseResponseHead) {
    const std::string malformed = "HTTP header: the server's response head did not read: ";
    const std::string noEnd = malformed + "no end within 8192 bytes";
    struct Row {
        std::string response;
        std::optional<std::size_t> length;  // when accepted
        std::string error;                  // the description otherwise; empty: none while incomplete
    };
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n0123456789", 30, ""},
        {"HTTP/1.1 404 Not Found\r\n\r\n", 26, ""},
        {"HTTP/1.1 404 Not Found\r\nconnection:  Close \r\n\r\n", {},
         "HTTP header: the server refused the HTTP header's request: HTTP 404 Not Found"},
        {"HTTP/1.1 400\r\nConnection: close\r\n\r\n", {}, "HTTP header: the server refused the HTTP header's request: HTTP 400 "},
        {"HTTP/1.1 503 Busy\r\nConnection: close\r\n\r\n", 40, ""},  // only 4xx refuses
        {"HTTP/1.1 302 Found\r\nConnection: keep-alive\r\n\r\n", 46, ""},
        {"HTTP/1.1\r\n\r\n", 12, ""},           // no status
        {"HTTP/1.1  404\r\nConnection: close\r\n\r\n", 36, ""},  // two blanks: the status part is empty
        {"HTTP/1.1 4x4 Bad\r\nConnection: close\r\n\r\n", 39, ""},
        {"HTTP/1.1 200 \xff\xfe\r\n\r\n", 19, ""},  // invalid UTF-8 is replaced, not refused
        {"SSH-2.0", {}, malformed + "it is not an HTTP response"},
        {"HTTP", {}, ""},
        {"", {}, ""},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(8192 - 20, 'a') + "\r\n\r\n", 8196, ""},  // blank line at 8192
        {"HTTP/1.1 200 OK\r\nX: " + std::string(8193 - 20, 'a') + "\r\n\r\n", {}, noEnd},  // at 8193
        {"HTTP/1.1 200 OK\r\n" + std::string(8192 - 17, 'a'), {}, ""},
        {"HTTP/1.1 200 OK\r\n" + std::string(8193 - 17, 'a'), {}, noEnd},
    };
    for (const Row& row : rows) {
        const std::string shown = row.response.substr(0, 40);
        try {
            const auto length = HTTPHeaderHead::parseResponseHead(ascii(row.response));
            EXPECT_TRUE(row.error.empty()) << shown;
            EXPECT_EQ(length, row.length) << shown;
        } catch (const HTTPHeaderError& error) {
            EXPECT_EQ(error.description(), row.error) << shown;
        }
    }
}

TEST(HTTPHeaderHead, RefusalCarriesStatusAndReason) {
    try {
        HTTPHeaderHead::parseResponseHead(ascii("HTTP/1.1 403 Go  away\r\nConnection: close\r\n\r\n"));
        FAIL() << "accepted a refusal";
    } catch (const HTTPHeaderError& error) {
        EXPECT_EQ(error, HTTPHeaderError::refused(403, "Go  away"));
    }
}

} // namespace
} // namespace muvelo
