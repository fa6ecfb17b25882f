// The requests of an XHTTP tunnel: paths with the session identifier and sequence number, queries, the
// browser fields, cookies, padding, packet-up bodies moved into fields or cookies, session identifiers,
// and the header lists of HTTP/2 and HTTP/3 with the status of an answer.

#include "shared/protocols/http2/HPACK.h"
#include "shared/protocols/xhttp/XHTTPError.h"
#include "shared/protocols/xhttp/XHTTPHeaderList.h"
#include "shared/protocols/xhttp/XHTTPRequests.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <regex>

namespace muvelo {
namespace {

using namespace XHTTPRequests;
using Placement = XHTTPSettings::Placement;

// Hands out the scripted bytes in order, zeros once they are used up.
class Script {
public:
    // A range draw takes eight bytes: this one reads as `n`.
    Script& number(uint64_t n) {
        for (int i = 7; i >= 0; --i) bytes_.push_back(static_cast<uint8_t>(n >> (8 * i)));
        return *this;
    }
    Script& bytes(std::initializer_list<uint8_t> values) {
        bytes_.insert(bytes_.end(), values);
        return *this;
    }
    RandomBytes source() {
        auto held = std::make_shared<std::deque<uint8_t>>(bytes_);
        return [held](std::size_t count) {
            Bytes out;
            for (std::size_t i = 0; i < count; ++i) {
                out.push_back(held->empty() ? 0 : held->front());
                if (!held->empty()) held->pop_front();
            }
            return out;
        };
    }

private:
    std::deque<uint8_t> bytes_;
};

XHTTPSettings settingsOf(const std::string& json) {
    auto parsed = XHTTPSettings::parse(json);
    if (auto* problem = std::get_if<XHTTPSettings::Problem>(&parsed)) ADD_FAILURE() << problem->what();
    return std::get<XHTTPSettings>(parsed);
}

Context contextOf(std::string path, const std::string& json = "", std::vector<WebSocketHeader> headers = {},
                  std::string scheme = "https") {
    return Context{std::move(scheme), "cdn.test", std::move(path), std::move(headers), settingsOf(json)};
}

const std::string* field(const XHTTPRequestHead& head, const std::string& name) {
    for (const auto& f : head.fields)
        if (f.name == name) return &f.value;
    return nullptr;
}

TEST(XHTTPRequests, PathsAndQueries) {
    const RandomBytes none = Script().source();
    const struct {
        const char* name;
        std::string path;
        std::string json;
        std::string target;  // of a download with the session "S"
    } cases[] = {
        {"no leading slash, both in the path", "xhttp", "", "/xhttp/S"},
        {"a slash already at the end", "/xhttp/", "", "/xhttp/S"},
        {"both in headers: the path stays bare", "xhttp", R"({"sessionPlacement": "header", "seqPlacement": "header"})",
         "/xhttp"},
        {"a configured query follows unchanged, empty piece included", "/a?b=1&&c=2", "", "/a/S?b=1&&c=2"},
        {"items placed in the query: pieces parsed, keys sorted", "/a?c=2&&b=1",
         R"({"sessionPlacement": "query", "seqPlacement": "query"})", "/a?b=1&c=2&x_session=S"},
        {"a key of its own", "/a?z=1", R"({"sessionIDPlacement": "query", "sessionIDKey": "sid"})", "/a/?sid=S&z=1"},
        {"values decoded and written back form-encoded", "/a?a=b+c&k%2B=%2F&bare&=x",
         R"({"sessionPlacement": "query"})", "/a/?a=b+c&bare=&k%2B=%2F&x_session=S"},
        {"an undecodable value becomes empty", "/a?v=%zz", R"({"sessionPlacement": "query"})", "/a/?v=&x_session=S"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Context context = contextOf(c.path, c.json);
        EXPECT_EQ(downloadHead(context, "S", none).target, c.target);
    }

    const Context headers = contextOf("xhttp", R"({"sessionPlacement": "header", "seqPlacement": "header"})");
    const Upload post = uploadHead(headers, "S", 7, Bytes{1, 2}, none);
    EXPECT_EQ(post.head.target, "/xhttp");
    EXPECT_EQ(*field(post.head, "X-Session"), "S");
    EXPECT_EQ(*field(post.head, "X-Seq"), "7");
    EXPECT_EQ(uploadHead(contextOf("/xhttp"), "S", 7, {}, none).head.target, "/xhttp/S/7");
    const Context cookies = contextOf("/p", R"({"sessionPlacement": "cookie", "seqPlacement": "cookie", "seqKey": "n"})");
    EXPECT_EQ(*field(uploadHead(cookies, "S", 3, {}, none).head, "Cookie"), "x_session=S; n=3");
}

TEST(XHTTPRequests, FormEncodingAndQueryPairs) {
    EXPECT_EQ(formEncode("a b+c/~_.-Z9é"), "a+b%2Bc%2F~_.-Z9%C3%A9");
    EXPECT_EQ(parseQueryPair("k=a+b%21"), (QueryItem{"k", "a b!"}));
    EXPECT_EQ(parseQueryPair("k+1=v"), (QueryItem{"k+1", "v"}));
    EXPECT_EQ(parseQueryPair("k"), (QueryItem{"k", ""}));
    EXPECT_EQ(parseQueryPair("k=a=b"), (QueryItem{"k", "a=b"}));
    EXPECT_FALSE(parseQueryPair("=v"));
    EXPECT_FALSE(parseQueryPair("%zz=v"));
    EXPECT_FALSE(parseQueryPair("%ff=v"));  // no UTF-8 text
}

TEST(XHTTPRequests, Padding) {
    // Without obfuscation: the Referer, over the path without the session identifier.
    const Context plain = contextOf("/", R"({"xPaddingBytes": 3})");
    const XHTTPRequestHead download = downloadHead(plain, "S", Script().source());
    EXPECT_EQ(*field(download, "Referer"), "https://cdn.test/?x_padding=XXX");
    // 100 to 1000 draws 100 plus the number modulo 900.
    EXPECT_EQ(field(downloadHead(contextOf("/"), "S", Script().number(905).source()), "Referer")->size(),
              std::string("https://cdn.test/?x_padding=").size() + 105);

    const struct {
        const char* name;
        std::string json;
        std::string field;   // name and value of the field it sets, or
        std::string value;
        std::string target;  // the target it makes
    } cases[] = {
        {"query in header", R"({"xPaddingObfsMode": true, "xPaddingBytes": 4})", "X-Padding",
         "https://cdn.test/p/?x_padding=XXXX", "/p/S"},
        {"header of its own name", R"({"xPaddingObfsMode": true, "xPaddingBytes": 2, "xPaddingPlacement": "header",
             "xPaddingHeader": "X-Pad"})", "X-Pad", "XX", "/p/S"},
        {"query, sorted among the other keys", R"({"xPaddingObfsMode": true, "xPaddingBytes": 2,
             "xPaddingPlacement": "query", "sessionPlacement": "query"})", "", "", "/p/?x_padding=XX&x_session=S"},
        {"cookie", R"({"xPaddingObfsMode": true, "xPaddingBytes": 1, "xPaddingPlacement": "cookie",
             "xPaddingKey": "pad"})", "Cookie", "pad=X", "/p/S"},
        {"a length of 0 adds nothing", R"({"xPaddingObfsMode": true, "xPaddingBytes": "0-1"})", "X-Padding", "", "/p/S"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const XHTTPRequestHead head = downloadHead(contextOf("/p", c.json), "S", Script().source());
        EXPECT_EQ(head.target, c.target);
        EXPECT_EQ(field(head, "Referer"), nullptr);
        if (c.field.empty()) continue;
        if (c.value.empty()) {
            EXPECT_EQ(field(head, c.field), nullptr);
        } else {
            EXPECT_EQ(*field(head, c.field), c.value);
        }
    }
}

TEST(XHTTPRequests, TokenishPaddingCostsItsBitsOfHuffmanCode) {
    // Two bytes are drawn for 8 bits: index 0 ("0", 5 bits) then index 10 ("A", 6 bits).
    EXPECT_EQ(tokenishText(8, Script().bytes({0, 10, 0}).source()), "0A");
    EXPECT_EQ(tokenishText(0, Script().source()), "");
    EXPECT_EQ(paddingText(XHTTPSettings::PaddingMethod::repeatX, 3, Script().source()), "XXX");
    EXPECT_EQ(paddingText(XHTTPSettings::PaddingMethod::tokenish, -1, Script().source()), "");
    // 62 wraps around the alphabet.
    EXPECT_EQ(tokenishText(1, Script().bytes({62 + 61}).source()), "z");
}

TEST(XHTTPRequests, BrowserFieldsAndCookies) {
    const RandomBytes none = Script().source();
    const XHTTPRequestHead plain = downloadHead(contextOf("/"), "S", none);
    ASSERT_EQ(plain.fields.size(), 13u);  // the twelve, then the Referer
    EXPECT_EQ(plain.fields[0].name, "User-Agent");
    EXPECT_EQ(plain.fields[1].value, R"("Chromium";v="142", "Google Chrome";v="142", "Not_A Brand";v="99")");
    EXPECT_EQ(plain.fields[3].value, R"("Windows")");
    EXPECT_EQ(plain.fields[11].name, "Accept");

    // Any user agent, in any letter case, suppresses all twelve.
    const XHTTPRequestHead agent = downloadHead(contextOf("/", "", {{"user-AGENT", "me"}}), "S", none);
    ASSERT_EQ(agent.fields.size(), 2u);
    EXPECT_EQ(agent.fields[0].value, "me");
    // A configured one of the others is kept first, the other eleven follow.
    const XHTTPRequestHead accept = downloadHead(contextOf("/", R"({"headers": {"b": "2", "accept": "x/y"}})",
                                                           {{"Z", "0"}}), "S", none);
    ASSERT_EQ(accept.fields.size(), 3u + 11u + 1u);
    EXPECT_EQ(accept.fields[0].name, "Z");
    EXPECT_EQ(accept.fields[1].name, "accept");
    EXPECT_EQ(accept.fields[2].name, "b");
    EXPECT_EQ(std::count_if(accept.fields.begin(), accept.fields.end(),
                            [](const auto& f) { return f.name == "Accept" || f.name == "accept"; }),
              1);

    // A configured Cookie goes once a placement puts cookies in; it stays otherwise.
    const std::vector<WebSocketHeader> cookie = {{"cookie", "mine=1"}};
    EXPECT_EQ(*field(downloadHead(contextOf("/", "", cookie), "S", none), "cookie"), "mine=1");
    const XHTTPRequestHead placed = downloadHead(contextOf("/", R"({"sessionPlacement": "cookie"})", cookie), "S", none);
    EXPECT_EQ(field(placed, "cookie"), nullptr);
    EXPECT_EQ(placed.fields.back().name, "Cookie");
    EXPECT_EQ(placed.fields.back().value, "x_session=S");
}

TEST(XHTTPRequests, RequestsOfEachMode) {
    const RandomBytes none = Script().source();
    const Context context = contextOf("/x", R"({"uplinkHTTPMethod": "put"})");
    const XHTTPRequestHead download = downloadHead(context, "S", none);
    EXPECT_EQ(download.method, "GET");
    EXPECT_EQ(download.scheme, "https");
    EXPECT_EQ(download.authority, "cdn.test");
    EXPECT_EQ(download.contentLength, std::nullopt);
    EXPECT_EQ(field(download, "Content-Type"), nullptr);

    const XHTTPRequestHead upload = uploadStreamHead(context, "S", none);
    EXPECT_EQ(upload.method, "PUT");
    EXPECT_EQ(upload.target, "/x/S");
    EXPECT_EQ(*field(upload, "Content-Type"), "application/grpc");

    const XHTTPRequestHead one = streamOneHead(contextOf("/x", R"({"noGRPCHeader": true})", {{"content-type", "a/b"}}),
                                               none);
    EXPECT_EQ(one.target, "/x/");
    EXPECT_EQ(*field(one, "content-type"), "a/b");
    EXPECT_EQ(*field(streamOneHead(contextOf("/x", "", {{"content-type", "a/b"}}), none), "Content-Type"),
              "application/grpc");

    const Upload post = uploadHead(context, "S", 7, Bytes{1, 2, 3}, none);
    EXPECT_EQ(post.head.method, "PUT");
    EXPECT_EQ(post.head.target, "/x/S/7");
    EXPECT_EQ(post.head.contentLength, 3);
    EXPECT_EQ(post.body, (Bytes{1, 2, 3}));

    // Two heads that differ only in the order of their fields differ.
    XHTTPRequestHead swapped = download;
    std::swap(swapped.fields[0], swapped.fields[1]);
    EXPECT_NE(swapped, download);
}

TEST(XHTTPRequests, PacketUpBytesInFieldsOrCookies) {
    const Context header = contextOf("/x", R"({"uplinkDataPlacement": "header"})");
    const Upload empty = uploadHead(header, "S", 0, {}, Script().source());
    EXPECT_EQ(empty.head.contentLength, 0);
    EXPECT_TRUE(empty.body.empty());
    EXPECT_FALSE(std::any_of(empty.head.fields.begin(), empty.head.fields.end(),
                             [](const auto& f) { return f.name.starts_with("X-Data"); }));

    // 9000 bytes are 12000 Base64url characters; the pieces draw 3999, 3000 and 3500 characters.
    Bytes packet(9000);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7);
    const Upload pieces = uploadHead(header, "S", 1, packet, Script().number(999).number(0).number(500).source());
    EXPECT_TRUE(pieces.body.empty());
    EXPECT_EQ(pieces.head.contentLength, 0);
    std::string joined;
    std::vector<std::size_t> sizes;
    for (int i = 0; const std::string* piece = field(pieces.head, "X-Data-" + std::to_string(i)); ++i) {
        sizes.push_back(piece->size());
        joined += *piece;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3999, 3000, 3500, 1501}));
    EXPECT_EQ(joined.find_first_of("+/="), std::string::npos);
    std::string standard = joined;
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    EXPECT_EQ(base64Decoded(standard), packet);

    const Context cookie = contextOf("/x", R"({"uplinkDataPlacement": "cookie", "uplinkChunkSize": 64})");
    const Upload cookies = uploadHead(cookie, "S", 2, Bytes(60, 0xfb), Script().source());
    const std::string value = *field(cookies.head, "Cookie");
    EXPECT_TRUE(std::regex_match(value, std::regex("x_data_0=[-_A-Za-z0-9]{64}; x_data_1=[-_A-Za-z0-9]{16}"))) << value;
}

TEST(XHTTPRequests, SessionIdentifiers) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(settingsOf("").makeSessionID(Script().bytes({0xff, 0xff}).source()), uuid));
    const std::string fromTable =
        settingsOf(R"({"sessionIDTable": "hex", "sessionIDLength": 16})").makeSessionID(Script().bytes({17, 255}).source());
    EXPECT_EQ(fromTable, "1f00000000000000");
    for (const char* json : {R"({"sessionIDTable": "hex"})", R"({"sessionIDTable": "hex", "sessionIDLength": 0})",
                             R"({"sessionIDTable": "hex", "sessionIDLength": -3})", R"({"sessionIDLength": 5})"})
        EXPECT_TRUE(std::regex_match(settingsOf(json).makeSessionID(Script().source()), uuid)) << json;
    EXPECT_EQ(settingsOf(R"({"sessionIDTable": "z", "sessionIDLength": 5})").makeSessionID(Script().bytes({9}).source()),
              "zzzzz");
    // A length range draws first: 4 to 6 with the number 1 gives 5 characters.
    EXPECT_EQ(settingsOf(R"({"sessionIDTable": "number", "sessionIDLength": "4-6"})")
                  .makeSessionID(Script().number(1).bytes({3, 14, 15}).source()),
              "34500");
}

TEST(XHTTPHeaderList, PseudoFieldsInTheVersionsOrderAndNoConnectionFields) {
    const XHTTPRequestHead head{"POST", "/x/S/1", "https", "cdn.test",
                                {{"Keep-Alive", "1"}, {"UPGRADE", "h2c"}, {"Host", "h"}, {"Connection", "x"},
                                 {"Proxy-Connection", "x"}, {"Transfer-Encoding", "chunked"}, {"X-Pad", "AbC"}},
                                12};
    const auto http2 = xhttpHeaderList<HTTP2HeaderField>(head, XHTTPPseudoOrder::pathThenAuthority);
    EXPECT_EQ(http2, (std::vector<HTTP2HeaderField>{{":method", "POST"},
                                                    {":scheme", "https"},
                                                    {":path", "/x/S/1"},
                                                    {":authority", "cdn.test"},
                                                    {"x-pad", "AbC"},
                                                    {"content-length", "12"}}));
    const auto http3 = xhttpHeaderList<HTTP2HeaderField>(head, XHTTPPseudoOrder::authorityThenPath);
    EXPECT_EQ(http3[2].name, ":authority");
    EXPECT_EQ(http3[3].name, ":path");

    using Fields = std::vector<HTTP2HeaderField>;
    EXPECT_EQ(xhttpResponseStatus(Fields{{"x", "1"}, {":status", "204"}, {":status", "500"}}), 204);
    EXPECT_EQ(xhttpResponseStatus(Fields{{":status", "+200"}}), 200);
    EXPECT_EQ(xhttpResponseStatus(Fields{{":status", "OK"}}), 0);
    EXPECT_EQ(xhttpResponseStatus(Fields{}), 0);
}

TEST(XHTTPError, Texts) {
    EXPECT_STREQ(XHTTPError::status(404, "upload 7").what(), "XHTTP: the server answered the upload 7 with 404");
    EXPECT_STREQ(XHTTPError::settings("notJSON").what(), "XHTTP: the XHTTP settings are not ones Muvelo reads (notJSON)");
    EXPECT_STREQ(XHTTPError::connectionClosed("reset").what(), "XHTTP: the connection to the server ended (reset)");
    EXPECT_EQ(XHTTPError::status(404, "download"), XHTTPError::status(404, "download"));
    EXPECT_NE(XHTTPError::status(404, "download"), XHTTPError::status(403, "download"));
    EXPECT_NE(XHTTPError::settings("x"), XHTTPError::connectionClosed("x"));
}

} // namespace
} // namespace muvelo
