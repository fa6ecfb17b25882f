/*
 * Pins how stream options travel between JSON, the in-memory struct and the values derived for a
 * request. A typical case decodes a literal, checks fields, then encodes the result and compares
 * it as parsed JSON, so the key order and spacing of the literals don't matter. Decoding is strict
 * about names but keeps field values as written; trimming and fallbacks happen later, in
 * normalizedPath and hostHeaderValue.
 */
#include "shared/options/ProxyStreamOptions.h"

#include "OptionsTestSupport.h"

namespace muvelo {
namespace {

using testing::decoded;
using testing::decodingError;
using testing::encoded;
using testing::parsed;
using Transport = ProxyStreamOptions::Transport;

// The encoder writes the defaults out in full, including the older usesTLS flag beside security,
// while unset optional fields such as host and xhttpMode leave no key at all. A new field with a
// default therefore changes the expected JSON here.
TEST(ProxyStreamOptions, OnlyTransportGivesTheDefaults) {
    const auto options = decoded<ProxyStreamOptions>(R"({"transport":"ws"})");
    ProxyStreamOptions expected;
    expected.transport = Transport::webSocket;
    EXPECT_EQ(options, expected);
    EXPECT_TRUE(options.security.isNone());
    EXPECT_EQ(options.path, "/");
    EXPECT_EQ(options.earlyDataHeaderName, "Sec-WebSocket-Protocol");
    EXPECT_EQ(encoded(options), parsed(R"({"security":"none","usesTLS":false,"transport":"ws","path":"/",
        "headers":[],"maxEarlyData":0,"earlyDataHeaderName":"Sec-WebSocket-Protocol","fastOpen":false})"));
}

// A text in security decides alone, and usesTLS is consulted only when security is missing. So
// "none" with usesTLS true stays none, and "tls" with usesTLS false stays TLS.
TEST(ProxyStreamOptions, SecurityFromSecurityOrLegacyUsesTLS) {
    EXPECT_TRUE(decoded<ProxyStreamOptions>(R"({"usesTLS":true,"transport":"tcp"})").security.isTLS());
    EXPECT_TRUE(decoded<ProxyStreamOptions>(R"({"security":"none","usesTLS":true,"transport":"tcp"})").security.isNone());
    EXPECT_TRUE(decoded<ProxyStreamOptions>(R"({"security":"tls","usesTLS":false,"transport":"tcp"})").security.isTLS());
    EXPECT_TRUE(decoded<ProxyStreamOptions>(R"({"security":null,"transport":"tcp"})").security.isNone());

    // Security names are matched by case, so capital "TLS" is corrupt data and not a spelling of
    // "tls". The coding path leads to the key that held the text.
    const auto unknown = decodingError<ProxyStreamOptions>(R"({"security":"TLS","transport":"tcp"})");
    EXPECT_EQ(unknown.kind(), json::DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(unknown.debugDescription(), "unknown security TLS");
    EXPECT_EQ(unknown.codingPath().at(0).stringValue, "security");
    // The name "reality" is known here but its options object is absent, hence keyNotFound and not
    // dataCorrupted.
    EXPECT_EQ(decodingError<ProxyStreamOptions>(R"({"security":"reality","transport":"tcp"})").kind(),
              json::DecodingError::Kind::keyNotFound);
    decodingError<ProxyStreamOptions>(R"({"security":"reality","reality":{"shortId":"1"},"transport":"tcp"})");
}

TEST(ProxyStreamOptions, RealityAndEveryOptionalFieldRoundTrip) {
    // The odd values are deliberate input: an empty publicKey, a path with outer blanks and a
    // negative maxEarlyData all decode and come back unchanged, which shows that decoding does no
    // range check or trimming on them. xhttpExtra stays a plain text, with its inner JSON left
    // unread.
    const std::string text = R"({"security":"reality","reality":{"serverName":"www.example.com","publicKey":"",
        "shortId":"01","fingerprint":"chrome","postQuantum":true},"usesTLS":false,"transport":"xhttp","path":" p ",
        "host":"h.example","headers":[{"name":"B","value":"2"},{"name":"A","value":"1"}],"maxEarlyData":-5,
        "earlyDataHeaderName":"X-Early","fastOpen":true,"grpcMultiMode":true,"xhttpMode":"stream-one",
        "xhttpExtra":"{\"xPaddingBytes\":5}"})";
    const auto options = decoded<ProxyStreamOptions>(text);
    ASSERT_TRUE(options.security.realityOptions());
    EXPECT_EQ(options.security.realityOptions()->shortID, Bytes{0x01});
    EXPECT_EQ(options.transport, Transport::xhttp);
    EXPECT_EQ(options.path, " p ");
    EXPECT_EQ(options.headers.front().name, "B");
    EXPECT_EQ(options.maxEarlyData, -5);
    EXPECT_EQ(options.xhttpMode, XHTTPMode::streamOne);
    EXPECT_EQ(encoded(options), parsed(text));

    // Headers are an ordered list, so swapping B and A makes the options unequal even though the
    // same pairs are present.
    ProxyStreamOptions reordered = options;
    std::swap(reordered.headers[0], reordered.headers[1]);
    EXPECT_NE(reordered, options);
}

TEST(ProxyStreamOptions, TransportsAndModesAreExactTexts) {
    const std::pair<const char*, Transport> transports[] = {
        {"tcp", Transport::tcp},   {"ws", Transport::webSocket}, {"httpupgrade", Transport::httpUpgrade},
        {"http", Transport::httpHeader}, {"grpc", Transport::grpc}, {"xhttp", Transport::xhttp},
    };
    for (const auto& [raw, transport] : transports) {
        EXPECT_EQ(decoded<ProxyStreamOptions>(std::string(R"({"transport":")") + raw + R"("})").transport, transport);
    }
    // Neither case nor punctuation is forgiven: "WS" and "packet_up" fail although "ws" and
    // "packet-up" decode.
    decodingError<ProxyStreamOptions>(R"({"transport":"WS"})");
    EXPECT_EQ(decodingError<ProxyStreamOptions>("{}").kind(), json::DecodingError::Kind::keyNotFound);
    decodingError<ProxyStreamOptions>(R"({"transport":"xhttp","xhttpMode":"packet_up"})");
    EXPECT_EQ(decoded<ProxyStreamOptions>(R"({"transport":"xhttp","xhttpMode":"packet-up"})").xhttpMode,
              XHTTPMode::packetUp);
    EXPECT_EQ(decoded<ProxyStreamOptions>(R"({"transport":"xhttp","xhttpMode":"stream-up"})").xhttpMode,
              XHTTPMode::streamUp);
    decodingError<ProxyStreamOptions>(R"({"transport":"tcp","headers":[{"name":"A"}]})");
}

// Outer blanks and tabs go first, then a slash is put in front if none is there: " a b " becomes
// "a b" and then "/a b". Inner blanks and a query such as "?ed=2048" are kept, and a path with
// nothing left becomes "/".
TEST(ProxyStreamOptions, NormalizedPath) {
    const std::pair<const char*, const char*> rows[] = {
        {"", "/"}, {"   ", "/"}, {"ws", "/ws"}, {" a b ", "/a b"}, {"/ws?ed=2048", "/ws?ed=2048"}, {"\t/x\t", "/x"},
    };
    for (const auto& [path, normalized] : rows) {
        ProxyStreamOptions options;
        options.path = path;
        EXPECT_EQ(options.normalizedPath(), normalized) << '"' << path << '"';
    }
}

// The sources are tried in order: the configured host, then the server name, then the address
// itself with its port. A configured host is trimmed and used without the port, so 8443 doesn't
// show up in the first result.
TEST(ProxyStreamOptions, HostHeaderValue) {
    ProxyStreamOptions options;
    options.host = "  cdn.example ";
    EXPECT_EQ(options.hostHeaderValue("192.0.2.7", 8443, std::nullopt), "cdn.example");
    // A host of blanks counts as unset, which lets the address through. An IPv6 address needs
    // brackets so that its own colons can't be read as the start of the port.
    options.host = "   ";
    EXPECT_EQ(options.hostHeaderValue("2001:db8::1", 8080, std::nullopt), "[2001:db8::1]:8080");
    options.host.reset();
    EXPECT_EQ(options.hostHeaderValue("192.0.2.7", 443, std::string("sni.example")), "sni.example");
    // Ports 443 and 80 are both left off, and no argument says which scheme is in use. Other ports
    // such as 8080 are appended.
    EXPECT_EQ(options.hostHeaderValue("192.0.2.7", 443, std::nullopt), "192.0.2.7");
    EXPECT_EQ(options.hostHeaderValue("192.0.2.7", 80, std::nullopt), "192.0.2.7");
    // An address that already has brackets must not get a second pair.
    EXPECT_EQ(options.hostHeaderValue("[2001:db8::1]", 8080, std::nullopt), "[2001:db8::1]:8080");
}

} // namespace
} // namespace muvelo
