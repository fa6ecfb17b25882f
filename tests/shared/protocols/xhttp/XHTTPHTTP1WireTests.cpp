// XHTTP's own HTTP/1.1: request heads and chunks byte for byte, and the response reader's events, with its
// refusals and the bounds on what it keeps while a line break is missing.

#include "shared/protocols/xhttp/XHTTPError.h"
#include "shared/protocols/xhttp/XHTTPHTTP1Wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using Reader = XHTTPHTTP1ResponseReader;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The events as short texts: "200", "body:abc", "end", or "error:<text>" last.
std::vector<std::string> events(Reader& reader, const std::string& input, bool byteByByte = false) {
    std::vector<std::string> out;
    auto drain = [&] {
        for (;;) {
            std::optional<Reader::Event> event;
            try {
                event = reader.next();
            } catch (const XHTTPError& e) {
                out.push_back("error:" + e.text());
                return false;
            }
            if (!event) return true;
            if (auto* status = std::get_if<Reader::Status>(&*event)) out.push_back(std::to_string(status->code));
            else if (auto* body = std::get_if<Reader::Body>(&*event)) out.push_back("body:" + text(body->bytes));
            else out.push_back("end");
        }
    };
    if (!byteByByte) {
        reader.append(bytesOf(input));
        drain();
        return out;
    }
    for (const char c : input) {
        const Bytes one{static_cast<uint8_t>(c)};
        reader.append(one);
        if (!drain()) break;
    }
    return out;
}

std::vector<std::string> events(const std::string& input) {
    Reader reader;
    return events(reader, input);
}

TEST(XHTTPHTTP1Wire, RequestHeads) {
    XHTTPRequestHead head{"GET", "/x/S", "https", "cdn.test",
                          {{"User-Agent", "ua"}, {"host", "other"}, {"Content-Length", "9"}, {"CONNECTION", "up"},
                           {"Transfer-Encoding", "gzip"}, {"X-Pad", "XX"}},
                          std::nullopt};
    EXPECT_EQ(text(xhttpHTTP1RequestHead(head, false, false)),
              "GET /x/S HTTP/1.1\r\nHost: cdn.test\r\nUser-Agent: ua\r\nX-Pad: XX\r\nConnection: close\r\n\r\n");
    head.method = "POST";
    head.fields = {};
    EXPECT_EQ(text(xhttpHTTP1RequestHead(head, true, false)),
              "POST /x/S HTTP/1.1\r\nHost: cdn.test\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    head.contentLength = 0;
    EXPECT_EQ(text(xhttpHTTP1RequestHead(head, false, true)),
              "POST /x/S HTTP/1.1\r\nHost: cdn.test\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(text(xhttpHTTP1Chunk(Bytes(26, 'a'))), "1a\r\n" + std::string(26, 'a') + "\r\n");
    EXPECT_EQ(text(xhttpHTTP1Chunk(Bytes{'z'})), "1\r\nz\r\n");
    EXPECT_EQ(text(xhttpHTTP1LastChunk()), "0\r\n\r\n");
}

TEST(XHTTPHTTP1Wire, ResponsesRead) {
    using Events = std::vector<std::string>;
    const struct {
        const char* name;
        std::string input;
        Events expected;
    } cases[] = {
        {"an interim answer is dropped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
         {"200", "body:abc", "end"}},
        {"HTTP/1.0 reads", "HTTP/1.0 200 OK\r\ncontent-length: 0\r\n\r\n", {"200", "end"}},
        {"a reason with spaces and double spaces", "HTTP/1.1  404  Not  Found\r\nContent-Length: 2\r\n\r\nno",
         {"404", "body:no", "end"}},
        {"chunked after gzip, a chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
                                                  "1a;name=v\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-T: 1\r\n\r\n",
         {"200", "body:abcdefghijklmnopqrstuvwxyz", "end"}},
        {"a later field of a name replaces an earlier one",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-LENGTH:  1 \r\nnocolon\r\n\r\nab", {"200", "body:a", "end"}},
        {"a length that is no number lasts until the close", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nab",
         {"200", "body:ab"}},
        {"a negative length lasts until the close", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nab", {"200", "body:ab"}},
        {"a status line of HTTP/2", "HTTP/2 200\r\n\r\n", {"error:a response that is not HTTP/1.1"}},
        {"a status that is no number", "HTTP/1.1 OK\r\n\r\n", {"error:a response that is not HTTP/1.1"}},
        {"a status line of one part", "HTTP/1.1\r\n\r\n", {"error:a response that is not HTTP/1.1"}},
        {"another protocol's greeting fails before any blank line", "SSH-2.0-x\r\n", {"error:a response that is not HTTP/1.1"}},
        {"the start of a version waits for the rest", "HTTP/1", {}},
        {"spaces before the version", "  HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {"200", "end"}},
        {"a chunk size that is not one", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         {"200", "error:a chunk size that is not one"}},
        {"a chunk size line without a size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n",
         {"200", "error:a chunk size that is not one"}},
        {"a chunk not ended by CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n",
         {"200", "body:ab", "error:a chunk that does not end with CR LF"}},
        {"a head beyond 64 KiB",
         "HTTP/1.1 200 OK\r\nX: " + std::string(Reader::headLimit, 'a'), {"error:a response head longer than 65536 bytes"}},
        {"a chunk-size line beyond 1 KiB",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(Reader::lineLimit + 2, '0'),
         {"200", "error:a chunk-size line longer than 1024 bytes"}},
        {"a trailer line beyond 1 KiB",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(Reader::lineLimit, 't'),
         {"200", "error:a trailer line longer than 1024 bytes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(events(c.input), c.expected);
    }
}

TEST(XHTTPHTTP1Wire, ReadsAsTheBytesComeAndOneResponseAfterAnother) {
    const std::string two = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    Reader reader;
    EXPECT_EQ(events(reader, two, true),
              (std::vector<std::string>{"200", "body:a", "body:b", "body:c", "end", "204", "end"}));
    EXPECT_TRUE(reader.betweenResponses());

    // A head exactly at the bound still reads.
    const std::string start = "HTTP/1.1 200 OK\r\nX: ";
    const std::string head = start + std::string(Reader::headLimit - start.size(), 'a');
    EXPECT_EQ(events(head + "\r\n\r\n"), (std::vector<std::string>{"200"}));

    // A body that lasts until the close ends there.
    Reader toEnd;
    EXPECT_EQ(events(toEnd, "HTTP/1.1 200 OK\r\n\r\nab"), (std::vector<std::string>{"200", "body:ab"}));
    EXPECT_TRUE(toEnd.readsToEnd());
    toEnd.endAtClose();
    EXPECT_TRUE(toEnd.betweenResponses());
}

} // namespace
} // namespace muvelo
