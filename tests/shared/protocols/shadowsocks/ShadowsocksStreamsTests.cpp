// The request and response streams: heads of every family against bytes worked out by hand, chunking at
// the families' limits, 2022 padding, and every way a response can be refused.

#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/shadowsocks/ShadowsocksStreams.h"
#include "tests/shared/protocols/shadowsocks/ShadowsocksTestEnvironment.h"
#include "tests/support/Bytes.h"
#include "tests/support/ShadowsocksTestServer.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using testsupport::ShadowsocksTestServer;
using testsupport::toHex;
using M = ShadowsocksMethod;

const std::string streamsKey16 = "AAECAwQFBgcICQoLDA0ODw==";
const std::string streamsIdentityKey16 = "ICEiIyQlJicoKSorLC0uLw==";

Bytes counting(std::size_t n, int from = 0) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(from + static_cast<int>(i));
    return bytes;
}

TEST(ShadowsocksStreams, HeadsMatchTheirWorkedBytes) {
    struct Case {
        M method;
        std::string password;
        Bytes salt;
        std::string host;
        uint16_t port;
        std::string expected;
    };
    const Case cases[] = {
        {M::aes128GCM, "foobar", counting(16), "127.0.0.1", 80,
         "000102030405060708090a0b0c0d0e0ff84492d4aaa35776c594ef967cad277ccf9b3e7badda4db769de6650f57baaff863d0488c2"
         "3acdcbe01d7e17"},
        {M::chacha20IETFPoly1305, "foobar", counting(32), "127.0.0.1", 80,
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f5d9d9f2c6c4a77bf26515cd246a46798449baefdb1"
         "5c71f9bfd40d920593cdfdb552070b1c36b9d76f2f0a01"},
        // Salt, fixed header (type 0, timestamp, length), variable header (address, no padding, payload).
        {M::blake3AES128GCM, streamsKey16, counting(16, 0x10), "example.com", 443,
         "101112131415161718191a1b1c1d1e1ff62b42ac395d4aead07a60ee616c6f1c77a71241051f255c84981be19e0c3dc0253175322"
         "489f04f22537d6f54e9f3aa44b8be9854b051bc29122bc635fa"},
        // The same behind one identity header.
        {M::blake3AES128GCM, streamsIdentityKey16 + ":" + streamsKey16, counting(16, 0x10), "example.com", 443,
         "101112131415161718191a1b1c1d1e1f511ada026508cef315780da25f0a35d5f62b42ac395d4aead07a60ee616c6f1c77a712410"
         "51f255c84981be19e0c3dc0253175322489f04f22537d6f54e9f3aa44b8be9854b051bc29122bc635fa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        sstest::ScriptedEnvironment scripted;
        scripted.draw(c.salt);
        ShadowsocksRequestStream request(ShadowsocksKeyMaterial::make(c.method, c.password),
                                         shadowsocks::address(c.host, c.port), scripted.environment());
        const Bytes first = ascii(c.method == M::blake3AES128GCM ? "hi" : "GET");
        Bytes salt;
        EXPECT_EQ(toHex(request.sealHead(first, &salt)), c.expected);
        EXPECT_TRUE(request.isOpen());
        EXPECT_EQ(salt, c.salt);
    }
}

TEST(ShadowsocksStreams, PaddingOnlyWithoutAFirstPayload) {
    // 2 random bytes R give R mod 900 + 1 padding bytes.
    for (const auto& [drawn, expected] : {std::pair{hex("0385"), std::size_t{2}}, std::pair{hex("0383"), std::size_t{900}},
                                          std::pair{hex("0000"), std::size_t{1}}}) {
        sstest::ScriptedEnvironment scripted;
        scripted.draw(Bytes(16, 1));
        scripted.draw(drawn);
        const auto material = ShadowsocksKeyMaterial::make(M::blake3AES128GCM, streamsKey16);
        ShadowsocksRequestStream request(material, shadowsocks::address("10.0.0.1", 53), scripted.environment());
        ShadowsocksTestServer server(material);
        server.receive(request.sealHead({}));
        EXPECT_EQ(server.paddingLength, expected);
        EXPECT_TRUE(server.payload.empty());
        EXPECT_EQ(scripted.state->counts, (std::vector<int64_t>{16, 2, static_cast<int64_t>(expected)}));
    }
    sstest::ScriptedEnvironment scripted;
    const auto material = ShadowsocksKeyMaterial::make(M::blake3AES128GCM, streamsKey16);
    ShadowsocksRequestStream request(material, shadowsocks::address("10.0.0.1", 53), scripted.environment());
    ShadowsocksTestServer server(material);
    server.receive(request.sealHead(ascii("x")));
    EXPECT_EQ(server.paddingLength, 0u);
    EXPECT_EQ(server.payload, ascii("x"));
    EXPECT_EQ(server.requestTimestamp, 1700000000u);
}

TEST(ShadowsocksStreams, LargeFirstPayloadsAreCutAtTheFamiliesLimits) {
    const Bytes big2022 = counting(70000);
    {
        sstest::ScriptedEnvironment scripted;
        const auto material = ShadowsocksKeyMaterial::make(M::blake3AES128GCM, streamsKey16);
        ShadowsocksRequestStream request(material, shadowsocks::address("1.2.3.4", 80), scripted.environment());
        const Bytes head = request.sealHead(big2022);
        // Salt, fixed header, a variable header holding 65,526 payload bytes, one chunk of 4,474.
        EXPECT_EQ(head.size(), 16 + 27 + (7 + 2 + 65526 + 16) + (18 + 4474 + 16));
        ShadowsocksTestServer server(material);
        server.receive(head);
        EXPECT_EQ(server.initialPayloadLength, 65526u);
        EXPECT_EQ(server.payload, big2022);
    }
    {
        const Bytes big = counting(20000);
        sstest::ScriptedEnvironment scripted;
        const auto material = ShadowsocksKeyMaterial::make(M::aes256GCM, "pw");
        ShadowsocksRequestStream request(material, shadowsocks::address("1.2.3.4", 80), scripted.environment());
        const Bytes head = request.sealHead(big);
        // Address and payload in chunks of 16,383 and 3,624.
        EXPECT_EQ(head.size(), 32 + (18 + 16383 + 16) + (18 + 3624 + 16));
        const Bytes later = request.sealChunks(counting(16384));
        EXPECT_EQ(later.size(), (18 + 16383 + 16) + (18 + 1 + 16));
        EXPECT_EQ(request.sealedChunksSize(16384), later.size());
        EXPECT_TRUE(request.sealChunks(Bytes{}).empty());
        // The same stream sealed over a longer buffer that holds other bytes: the same chunks, the
        // buffer cut after them.
        sstest::ScriptedEnvironment again;
        ShadowsocksRequestStream twin(material, shadowsocks::address("1.2.3.4", 80), again.environment());
        EXPECT_EQ(twin.sealHead(big), head);
        Bytes reused(later.size() + 9, 0xEE);
        twin.sealChunksOver(counting(16384), reused);
        EXPECT_EQ(reused, later);
        ShadowsocksTestServer server(material);
        server.receive(head);
        server.receive(later);
        Bytes all = big;
        const Bytes more = counting(16384);
        all.insert(all.end(), more.begin(), more.end());
        EXPECT_EQ(server.payload, all);
        EXPECT_EQ(server.destination->host, "1.2.3.4");
    }
}

TEST(ShadowsocksStreams, PlainMethodPassesBytesThrough) {
    sstest::ScriptedEnvironment scripted;
    const auto material = ShadowsocksKeyMaterial::make(M::none, std::nullopt);
    ShadowsocksRequestStream request(material, shadowsocks::address("1.2.3.4", 80), scripted.environment());
    EXPECT_EQ(toHex(request.sealHead({})), "0101020304" "0050");
    EXPECT_EQ(request.sealChunks(ascii("abc")), ascii("abc"));
    EXPECT_TRUE(scripted.state->counts.empty());
    ShadowsocksResponseStream response(material, {}, scripted.environment());
    Bytes out;
    response.step(ascii("xyz"), out);
    EXPECT_EQ(out, ascii("xyz"));
}

// Feeds the response stream exactly what it asks for, however the bytes are split.
Bytes streamsDecode(ShadowsocksResponseStream& response, const Bytes& wire) {
    Bytes out;
    std::size_t at = 0;
    while (wire.size() - at >= response.neededLength()) {
        const std::size_t n = response.neededLength();
        response.step(platform::crypto::ByteView(wire).subspan(at, n), out);
        at += n;
    }
    EXPECT_EQ(at, wire.size());
    return out;
}

TEST(ShadowsocksStreams, ResponsesOfEveryCipherDecode) {
    for (M method : {M::aes128GCM, M::aes192GCM, M::aes256GCM, M::chacha20IETFPoly1305, M::xchacha20IETFPoly1305,
                     M::blake3AES128GCM, M::blake3AES256GCM, M::blake3ChaCha20Poly1305}) {
        SCOPED_TRACE(std::string(method.rawValue()));
        const std::string password = method.family() == M::Family::aead ? "pw"
                                     : method == M::blake3AES128GCM     ? streamsKey16
                                                                        : std::string(43, 'B') + "=";
        const auto material = ShadowsocksKeyMaterial::make(method, password);
        sstest::ScriptedEnvironment scripted;
        ShadowsocksRequestStream request(material, shadowsocks::address("1.2.3.4", 80), scripted.environment());
        ShadowsocksTestServer server(material);
        server.timestamp = 1700000000;
        Bytes salt;
        server.receive(request.sealHead(ascii("ping"), &salt));
        ASSERT_EQ(server.payload, ascii("ping"));

        const Bytes answer = counting(70000, 3);
        Bytes wire = server.reply(answer);
        const Bytes more = server.reply(ascii("!"));
        wire.insert(wire.end(), more.begin(), more.end());
        ShadowsocksResponseStream response(material, salt, scripted.environment());
        Bytes expected = answer;
        expected.push_back('!');
        EXPECT_EQ(streamsDecode(response, wire), expected);
    }
}

// An idle stream's ciphers let go of their key schedules; the streams go on as if they had kept them.
TEST(ShadowsocksStreams, StreamsGoOnAfterTheirKeySchedulesWereReleased) {
    for (M method : {M::aes256GCM, M::chacha20IETFPoly1305, M::xchacha20IETFPoly1305, M::blake3AES128GCM}) {
        SCOPED_TRACE(std::string(method.rawValue()));
        const std::string password = method.family() == M::Family::aead ? "pw" : streamsKey16;
        const auto material = ShadowsocksKeyMaterial::make(method, password);
        sstest::ScriptedEnvironment scripted;
        ShadowsocksRequestStream request(material, shadowsocks::address("1.2.3.4", 80), scripted.environment());
        request.releaseKeySchedules();
        ShadowsocksTestServer server(material);
        server.timestamp = 1700000000;
        Bytes salt;
        server.receive(request.sealHead(ascii("ping"), &salt));
        for (const char* more : {"two", "three"}) {
            request.releaseKeySchedules();
            server.receive(request.sealChunks(ascii(more)));
        }
        EXPECT_EQ(server.payload, ascii("pingtwothree"));

        ShadowsocksResponseStream response(material, salt, scripted.environment());
        Bytes heard = streamsDecode(response, server.reply(ascii("one")));
        for (const char* more : {"two", "three"}) {
            response.releaseKeySchedules();
            const Bytes decoded = streamsDecode(response, server.reply(ascii(more)));
            heard.insert(heard.end(), decoded.begin(), decoded.end());
        }
        EXPECT_EQ(heard, ascii("onetwothree"));
    }
}

ShadowsocksError streamsResponseFailure(M method, const std::function<Bytes(ShadowsocksTestServer&)>& wire,
                                        const std::string& serverPassword = {}) {
    const std::string password = method == M::aes128GCM ? "pw" : streamsKey16;
    const auto material = ShadowsocksKeyMaterial::make(method, password);
    sstest::ScriptedEnvironment scripted;
    ShadowsocksRequestStream request(material, shadowsocks::address("1.2.3.4", 80), scripted.environment());
    ShadowsocksTestServer server(
        serverPassword.empty() ? material : ShadowsocksKeyMaterial::make(method, serverPassword));
    Bytes salt;
    const Bytes head = request.sealHead(ascii("ping"), &salt);
    if (serverPassword.empty()) server.receive(head);
    server.timestamp = 1700000000;
    ShadowsocksResponseStream response(material, salt, scripted.environment());
    try {
        streamsDecode(response, wire(server));
    } catch (const ShadowsocksError& e) {
        return e;
    }
    ADD_FAILURE() << "the response decoded";
    return ShadowsocksError::passwordMissing();
}

TEST(ShadowsocksStreams, ResponsesThatAreRefused) {
    EXPECT_EQ(streamsResponseFailure(M::blake3AES128GCM,
                                     [](ShadowsocksTestServer& s) {
                                         s.responseType = 0;
                                         return s.reply(ascii("a"));
                                     }),
              ShadowsocksError::badReply("its type is 0, not a response"));
    EXPECT_EQ(streamsResponseFailure(M::blake3AES128GCM,
                                     [](ShadowsocksTestServer& s) {
                                         s.echoedSalt = Bytes(16, 0x77);
                                         return s.reply(ascii("a"));
                                     }),
              ShadowsocksError::badReply("it names another request"));
    for (int skew : {31, -31}) {
        EXPECT_EQ(streamsResponseFailure(M::blake3AES128GCM,
                                         [skew](ShadowsocksTestServer& s) {
                                             s.timestamp = 1700000000 + skew;
                                             return s.reply(ascii("a"));
                                         }),
                  ShadowsocksError::clockSkew());
    }
    const auto overLimit = [](ShadowsocksTestServer& s) {
        Bytes wire = s.reply(ascii("a"));
        const Bytes length = s.sealedLength(16384);
        wire.insert(wire.end(), length.begin(), length.end());
        return wire;
    };
    const ShadowsocksError tooLong = streamsResponseFailure(M::aes128GCM, overLimit);
    EXPECT_EQ(tooLong, ShadowsocksError::badReply("a chunk length of 16384 is over the limit"));
    EXPECT_EQ(std::string(tooLong.what()),
              "Shadowsocks: the server's reply did not answer this request: a chunk length of 16384 is over the limit");
    // Another password: the first thing opened does not authenticate.
    EXPECT_EQ(streamsResponseFailure(M::aes128GCM, [](ShadowsocksTestServer& s) { return s.reply(ascii("a")); }, "other"),
              ShadowsocksError::decryptionFailed());
    EXPECT_EQ(streamsResponseFailure(M::blake3AES128GCM, [](ShadowsocksTestServer& s) { return s.reply(ascii("a")); },
                                     streamsIdentityKey16),
              ShadowsocksError::decryptionFailed());
}

TEST(ShadowsocksStreams, CountersMoveOnLittleEndianAfterEveryUse) {
    ShadowsocksAEAD aead(M::Cipher::aesGCM, Bytes(16, 1), 12);
    Bytes out;
    for (int i = 0; i < 256; ++i) aead.seal(Bytes{}, out);
    EXPECT_EQ(toHex(aead.counter()), "000100000000000000000000");
    EXPECT_THROW(aead.open(Bytes(16, 0)), ShadowsocksError);
    EXPECT_EQ(toHex(aead.counter()), "010100000000000000000000");
    ShadowsocksAEAD x(M::Cipher::xChaChaPoly, Bytes(32, 1), 24);
    x.seal(ascii("a"), out);
    EXPECT_EQ(x.counter().size(), 24u);
    EXPECT_EQ(x.counter()[0], 1);
}

} // namespace
} // namespace muvelo
