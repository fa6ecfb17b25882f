#include "shared/protocols/stream/SimpleObfs.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::hex;
using testsupport::toHex;

constexpr const char* suitesHex =
    "c02cc030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f00ff";
constexpr const char* trailingHex =
    "000b000403010002"
    "000a000a0008001d00170019 0018"
    "000d0020001e060106020603050105020503040104020403030103020303020102020203"
    "00160000"
    "00170000";

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Random bytes 0, 1, 2, ... and a clock at 0x5F5E1000.7 seconds since 1970.
std::shared_ptr<SimpleObfsLayerSettings> settings(SimpleObfsOptions::Mode mode, std::optional<std::string> host,
                                                  int port = 443, std::optional<std::string> uri = std::nullopt) {
    auto s = std::make_shared<SimpleObfsLayerSettings>();
    s->options = SimpleObfsOptions{mode, std::move(host), std::move(uri)};
    s->port = port;
    s->environment.randomBytes = [](int64_t count) {
        Bytes out(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
        return out;
    };
    s->environment.now = [] { return Date::fromTimeIntervalSince1970(0x5F5E1000 + 0.7); };
    return s;
}

struct RecordingSink : SimpleObfsLayer::Sink {
    Bytes outbound, inbound;
    int outboundCalls = 0, inboundCalls = 0;
    std::optional<SimpleObfsError> failure;
    void emitOutbound(Bytes bytes) override {
        ++outboundCalls;
        outbound.insert(outbound.end(), bytes.begin(), bytes.end());
    }
    void emitInbound(Bytes bytes) override {
        ++inboundCalls;
        inbound.insert(inbound.end(), bytes.begin(), bytes.end());
    }
    void fail(const SimpleObfsError& error) override { failure = error; }
};

using Mode = SimpleObfsOptions::Mode;

// Worked by hand: payload "abc", host "example.com", the clock's whole seconds, then the random
// bytes 0..27 and, as the session id, 28..59.
TEST(SimpleObfsWireTest, TLSClientHelloBytes) {
    SimpleObfsLayer layer(settings(Mode::tls, "  example.com "));
    RecordingSink sink;
    layer.handleOutbound(text("abc"), sink);
    const std::string expected = std::string("160301 00e2 0100 00de 0303 5f5e1000") +
                                 "000102030405060708090a0b0c0d0e0f101112131415161718191a1b" +
                                 "20 1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b" + "0038" +
                                 suitesHex + "0100" + "005d" + "0023 0003 616263" + "0000 0010 000e 00 000b" +
                                 "6578616d706c652e636f6d" + trailingHex;
    EXPECT_EQ(toHex(sink.outbound), toHex(hex(expected)));
    EXPECT_EQ(sink.outboundCalls, 1);
}

TEST(SimpleObfsWireTest, HTTPRequestBytes) {
    SimpleObfsLayer layer(settings(Mode::http, "example.com", 8080, "path"));
    RecordingSink sink;
    layer.handleOutbound(text("abc"), sink);
    EXPECT_EQ(asText(sink.outbound), "GET /path HTTP/1.1\r\n"
                                     "Host: example.com:8080\r\n"
                                     "User-Agent: curl/7.0.1\r\n"
                                     "Upgrade: websocket\r\n"
                                     "Connection: Upgrade\r\n"
                                     "Sec-WebSocket-Key: AgMEBQYHCAkKCwwNDg8QEQ==\r\n"
                                     "Content-Length: 3\r\n\r\nabc");
}

TEST(SimpleObfsWireTest, HTTPHostPathAndPortForms) {
    const struct {
        std::optional<std::string> host;
        std::optional<std::string> uri;
        int port;
        const char* lines;
    } cases[] = {
        {"example.com", std::nullopt, 80, "GET / HTTP/1.1\r\nHost: example.com\r\n"},
        {"example.com", "   ", 8080, "GET / HTTP/1.1\r\nHost: example.com:8080\r\n"},
        {"example.com", " /a/b ", 80, "GET /a/b HTTP/1.1\r\nHost: example.com\r\n"},
        {"::1", "x", 8080, "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n"},
        {"[::1]", std::nullopt, 80, "GET / HTTP/1.1\r\nHost: [::1]\r\n"},
        {std::nullopt, std::nullopt, 80, "GET / HTTP/1.1\r\nHost: cloudfront.net\r\n"},
        {"   ", std::nullopt, 80, "GET / HTTP/1.1\r\nHost: cloudfront.net\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        SimpleObfsLayer layer(settings(Mode::http, c.host, c.port, c.uri));
        RecordingSink sink;
        layer.handleOutbound({}, sink);
        EXPECT_EQ(asText(sink.outbound).substr(0, std::string_view(c.lines).size()), c.lines);
        EXPECT_NE(asText(sink.outbound).find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
    }
    // The IPv6 host goes into the tls form's server name as it is.
    SimpleObfsLayer tls(settings(Mode::tls, "::1"));
    RecordingSink sink;
    tls.handleOutbound({}, sink);
    EXPECT_NE(toHex(sink.outbound).find("0000000800060000033a3a31"), std::string::npos);
}

// The first 2048 bytes ride in the disguise; the rest follows (framed, in tls mode).
TEST(SimpleObfsWireTest, LargeAndEmptyFirstWrites) {
    Bytes payload(5000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    {
        SimpleObfsLayer layer(settings(Mode::tls, "example.com"));
        RecordingSink sink;
        layer.handleOutbound(payload, sink);
        const Bytes& out = sink.outbound;
        // The hello's record holds 212 fixed bytes, the head payload and the host.
        ASSERT_EQ(out.size(), 5 + 212 + 2048 + 11 + 5 + 2952);
        EXPECT_EQ(toHex(Bytes(out.begin() + 3, out.begin() + 5)), "08df");
        const std::size_t ticket = 5 + 4 + 2 + 32 + 1 + 32 + 2 + 56 + 2 + 2;
        EXPECT_EQ(toHex(Bytes(out.begin() + ticket, out.begin() + ticket + 4)), "00230800");
        EXPECT_EQ(Bytes(out.begin() + ticket + 4, out.begin() + ticket + 4 + 2048),
                  Bytes(payload.begin(), payload.begin() + 2048));
        const std::size_t record = out.size() - 2952 - 5;
        EXPECT_EQ(toHex(Bytes(out.begin() + record, out.begin() + record + 5)), "1703030b88");
        EXPECT_EQ(Bytes(out.begin() + record + 5, out.end()), Bytes(payload.begin() + 2048, payload.end()));
    }
    {
        SimpleObfsLayer layer(settings(Mode::http, "example.com", 80));
        RecordingSink sink;
        layer.handleOutbound(payload, sink);
        const std::string out = asText(sink.outbound);
        const auto end = out.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_NE(out.find("\r\nContent-Length: 2048\r\n\r\n"), std::string::npos);
        EXPECT_EQ(Bytes(sink.outbound.begin() + static_cast<std::ptrdiff_t>(end) + 4, sink.outbound.end()), payload);
    }
    {
        SimpleObfsLayer layer(settings(Mode::tls, "example.com"));
        RecordingSink sink;
        layer.handleOutbound({}, sink);
        EXPECT_NE(toHex(sink.outbound).find("00230000" "0000"), std::string::npos);
        EXPECT_EQ(sink.outbound.size(), 5 + 212 + 11u);
    }
}

TEST(SimpleObfsLayerTest, LaterWritesPassOrAreFramed) {
    Bytes big(40000, 0x5A);
    SimpleObfsLayer tls(settings(Mode::tls, "example.com"));
    RecordingSink tlsSink;
    tls.handleOutbound({}, tlsSink);
    tlsSink.outbound.clear();
    tls.handleOutbound({}, tlsSink);
    EXPECT_EQ(tlsSink.outboundCalls, 1) << "an empty later write sends nothing in tls mode";
    tls.handleOutbound(big, tlsSink);
    ASSERT_EQ(tlsSink.outbound.size(), 40000u + 15);
    EXPECT_EQ(toHex(Bytes(tlsSink.outbound.begin(), tlsSink.outbound.begin() + 5)), "1703034000");
    EXPECT_EQ(toHex(Bytes(tlsSink.outbound.begin() + 16389, tlsSink.outbound.begin() + 16394)), "1703034000");
    EXPECT_EQ(toHex(Bytes(tlsSink.outbound.begin() + 32778, tlsSink.outbound.begin() + 32783)), "1703031c40");

    SimpleObfsLayer http(settings(Mode::http, "example.com"));
    RecordingSink httpSink;
    http.handleOutbound({}, httpSink);
    httpSink.outbound.clear();
    http.handleOutbound(big, httpSink);
    EXPECT_EQ(httpSink.outbound, big);
}

Bytes record(uint8_t type, const Bytes& body) {
    Bytes out = {type, 0x03, 0x03, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes serverAnswer() {
    Bytes out = record(22, hex("0200004603 03"));
    for (const Bytes& r : {record(20, {1}), record(22, Bytes(10, 0xAA)), record(23, Bytes(20, 0xBB))})
        out.insert(out.end(), r.begin(), r.end());
    return out;
}

// The answer may be cut anywhere; records count only when whole.
TEST(SimpleObfsLayerTest, TLSAnswerAtEverySplit) {
    const Bytes answer = serverAnswer();
    Bytes expected(10, 0xAA);
    expected.insert(expected.end(), 20, 0xBB);
    for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
        SCOPED_TRACE(cut);
        SimpleObfsLayer layer(settings(Mode::tls, "example.com"));
        RecordingSink sink;
        layer.handleInbound(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(cut)), sink);
        layer.handleInbound(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(cut), answer.end()), sink);
        EXPECT_EQ(sink.inbound, expected);
        EXPECT_FALSE(sink.failure);
    }
}

TEST(SimpleObfsLayerTest, MalformedAnswersFailOnceAndThenIgnoreEverything) {
    Bytes tooLong = hex("1603034801");
    const struct {
        const char* name;
        Mode mode;
        Bytes answer;
        const char* text;
    } cases[] = {
        {"data before the ServerHello", Mode::tls, record(23, Bytes(3, 1)), "no ServerHello"},
        {"an empty first record", Mode::tls, record(22, {}), "no ServerHello"},
        {"a record of 18433 bytes", Mode::tls, tooLong, "not a TLS record"},
        {"no ChangeCipherSpec", Mode::tls, [] {
             Bytes b = record(22, {2});
             const Bytes r = record(22, {2});
             b.insert(b.end(), r.begin(), r.end());
             return b;
         }(), "no ChangeCipherSpec"},
        {"an alert after the handshake", Mode::tls, [] {
             Bytes b = record(22, {2});
             for (const Bytes& r : {record(20, {1}), record(21, {2, 40})}) b.insert(b.end(), r.begin(), r.end());
             return b;
         }(), "a record of type 21"},
        {"not HTTP", Mode::http, hex("48545458"), "it is not an HTTP response"},
        {"no blank line within 8192 bytes", Mode::http, [] {
             Bytes b = text("HTTP/1.1 101 Switching Protocols\r\n");
             b.resize(8193, 'x');
             return b;
         }(), "no end within 8192 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimpleObfsLayer layer(settings(c.mode, "example.com"));
        RecordingSink sink;
        layer.handleInbound(c.answer, sink);
        ASSERT_TRUE(sink.failure);
        EXPECT_EQ(sink.failure->errorCase(), SimpleObfsError::Case::malformedResponse);
        EXPECT_EQ(sink.failure->text(), c.text);
        EXPECT_EQ(std::string(sink.failure->what()),
                  std::string("simple-obfs: the server's answer to the obfuscation did not read: ") + c.text);
        EXPECT_TRUE(layer.hasFailed());
        layer.handleInbound(serverAnswer(), sink);
        layer.handleOutbound(text("more"), sink);
        EXPECT_EQ(sink.inboundCalls + sink.outboundCalls, 0);
    }
}

TEST(SimpleObfsLayerTest, HTTPAnswerHeadIsDropped) {
    const std::string head = "HTTP/1.1 403 Forbidden\r\nServer: x\r\n\r\n";
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{30}, head.size()}) {
        SCOPED_TRACE(cut);
        SimpleObfsLayer layer(settings(Mode::http, "example.com"));
        RecordingSink sink;
        const Bytes answer = text(head + "payload");
        layer.handleInbound(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(cut)), sink);
        layer.handleInbound(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(cut), answer.end()), sink);
        layer.handleInbound(text(" more"), sink);
        EXPECT_EQ(asText(sink.inbound), "payload more");
        EXPECT_FALSE(sink.failure);
    }
    // A blank line ending exactly at the limit is still found.
    Bytes atLimit = text("HTTP/1.1 200 OK\r\n");
    atLimit.resize(8192, 'x');
    const Bytes end = text("\r\n\r\n");
    atLimit.insert(atLimit.end(), end.begin(), end.end());
    EXPECT_EQ(SimpleObfsWire::httpResponseHeadEnd(atLimit), 8196u);
    EXPECT_EQ(SimpleObfsWire::httpResponseHeadEnd(text("HTT")), std::nullopt);
}

// Hosts the tls form's length fields cannot carry, or that would break the http request's lines,
// are refused rather than written cut or wrong.
TEST(SimpleObfsLayerTest, UnusableHostsAreRefused) {
    const std::string longest(SimpleObfsWire::maximumHostLength, 'a');
    {
        SimpleObfsLayer layer(settings(Mode::tls, longest));
        RecordingSink sink;
        layer.handleOutbound(Bytes(3000, 1), sink);
        ASSERT_FALSE(sink.failure);
        EXPECT_EQ(toHex(Bytes(sink.outbound.begin() + 3, sink.outbound.begin() + 5)), "ffff");
    }
    const struct {
        Mode mode;
        std::string host;
        std::optional<std::string> uri;
    } refused[] = {
        {Mode::tls, longest + "a", std::nullopt},
        {Mode::http, "a\r\nX-Injected: 1", std::nullopt},
        {Mode::http, "example.com", "/a\r\nX-Injected: 1"},
    };
    for (const auto& c : refused) {
        SimpleObfsLayer layer(settings(c.mode, c.host, 443, c.uri));
        RecordingSink sink;
        layer.handleOutbound(text("abc"), sink);
        ASSERT_TRUE(sink.failure);
        EXPECT_EQ(sink.failure->errorCase(), SimpleObfsError::Case::hostNotUsable);
        EXPECT_EQ(sink.outboundCalls, 0);
        EXPECT_THROW(SimpleObfsWire::checkOptions(layer.settings()->options), SimpleObfsError);
    }
    EXPECT_EQ(std::string(SimpleObfsError::withShadowTLS().what()),
              "simple-obfs: a Shadowsocks proxy cannot carry simple-obfs and ShadowTLS together");
}

} // namespace
} // namespace muvelo
