// The datagram codec: packets of every family against bytes worked out by hand, the 2022 client
// session, server packets read back, replay windows, the bound on server sessions, and refusals.

#include "shared/protocols/shadowsocks/ShadowsocksDatagramCodec.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "tests/shared/protocols/shadowsocks/ShadowsocksTestEnvironment.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using testsupport::toHex;
using M = ShadowsocksMethod;

const std::string datagramKey16 = "AAECAwQFBgcICQoLDA0ODw==";
const std::string datagramIdentityKey16 = "ICEiIyQlJicoKSorLC0uLw==";
const std::array<uint8_t, 8> clientSession{1, 2, 3, 4, 5, 6, 7, 8};

// A server's packet to the client, written from the protocol.
struct ServerPacket {
    uint64_t session = 0x1111;
    uint64_t packetID = 0;
    uint8_t type = 1;
    uint64_t timestamp = 1700000000;
    std::array<uint8_t, 8> client = clientSession;
    Bytes padding;
    std::string host = "9.9.9.9";
    uint16_t port = 53;
    Bytes payload = ascii("answer");

    Bytes encode(const ShadowsocksKeyMaterial& material) const {
        Bytes header;
        shadowsocks::appendBigEndian(header, session, 8);
        shadowsocks::appendBigEndian(header, packetID, 8);
        Bytes body{type};
        shadowsocks::appendBigEndian(body, timestamp, 8);
        body.insert(body.end(), client.begin(), client.end());
        shadowsocks::appendBigEndian(body, padding.size(), 2);
        body.insert(body.end(), padding.begin(), padding.end());
        const Bytes address = shadowsocks::address(host, port);
        body.insert(body.end(), address.begin(), address.end());
        body.insert(body.end(), payload.begin(), payload.end());
        if (material.method == M::blake3ChaCha20Poly1305) {
            Bytes packet(24, 0x42);
            Bytes plain = header;
            plain.insert(plain.end(), body.begin(), body.end());
            const Bytes sealed = shadowsocks::seal(M::Cipher::xChaChaPoly, material.userKey(), packet, plain);
            packet.insert(packet.end(), sealed.begin(), sealed.end());
            return packet;
        }
        Bytes packet = *shadowsocks::aesBlockTransform(true, header, material.userKey());
        const Bytes subkey = shadowsocks::sessionSubkey2022(material.userKey(), platform::crypto::ByteView(header).first(8));
        const Bytes sealed =
            shadowsocks::seal(M::Cipher::aesGCM, subkey, platform::crypto::ByteView(header).subspan(4, 12), body);
        packet.insert(packet.end(), sealed.begin(), sealed.end());
        return packet;
    }
};

struct DatagramFixture {
    explicit DatagramFixture(M method, const std::string& password)
        : material(ShadowsocksKeyMaterial::make(method, password)),
          codec(material, scripted.environment(), clientSession) {}
    sstest::ScriptedEnvironment scripted;
    ShadowsocksKeyMaterial material;
    ShadowsocksDatagramCodec codec;

    ShadowsocksDatagramCodec::Datagram read(const ServerPacket& packet) { return codec.decapsulate(packet.encode(material)); }
    std::optional<ShadowsocksError> refusal(const Bytes& packet) {
        try {
            codec.decapsulate(packet);
        } catch (const ShadowsocksError& e) {
            return e;
        }
        return std::nullopt;
    }
    std::optional<ShadowsocksError> refusal(const ServerPacket& packet) { return refusal(packet.encode(material)); }
};

TEST(ShadowsocksDatagramCodec, ClientPacketsMatchTheirWorkedBytes) {
    struct Case {
        M method;
        std::string password;
        std::string expected;
    };
    const Case cases[] = {
        {M::aes128GCM, "foobar", "000102030405060708090a0b0c0d0e0ff94f69051c877742b8e610d63da322c48014db835568c85e"},
        // Separate header (session 0102..08, packet 0), then the body under the client subkey.
        {M::blake3AES128GCM, datagramKey16,
         "18ba69bb4661fee5a7cc9ec1a731e2780f887748f59fbaddc74035aaf1fa934419108ac2b9cd9970cebdfcab694c6d3ca25120"},
        // Under the identity key first, with one identity header.
        {M::blake3AES128GCM, datagramIdentityKey16 + ":" + datagramKey16,
         "63fd9fc28f97eb66b4750121ddbe43930ff621a5b7585a96edf08e8ad27c79390f887748f59fbaddc74035aaf1fa934419108ac2"
         "b9cd9970cebdfcab694c6d3ca25120"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        DatagramFixture f(c.method, c.password);
        Bytes salt(16);
        for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
        f.scripted.draw(salt);
        EXPECT_EQ(toHex(f.codec.encapsulate(ascii("q"), "1.2.3.4", 53)), c.expected);
    }
    DatagramFixture plain(M::none, "");
    EXPECT_EQ(toHex(plain.codec.encapsulate(ascii("q"), "1.2.3.4", 53)), "0101020304" "0035" "71");
    EXPECT_THROW(plain.codec.encapsulate(ascii("q"), std::string(256, 'n'), 53), ShadowsocksError);
}

TEST(ShadowsocksDatagramCodec, OneClientSessionWithCountedPackets) {
    const std::string keys = datagramIdentityKey16 + ":" + std::string("MDAwMDAwMDAwMDAwMDAwMA") + ":" + datagramKey16;
    DatagramFixture f(M::blake3AES128GCM, keys);
    const Bytes first = f.codec.encapsulate(ascii("q"), "1.2.3.4", 53);
    const Bytes second = f.codec.encapsulate(ascii("q"), "1.2.3.4", 53);
    // Separate header, two identity headers, body (type, timestamp, padding length, address, payload, tag).
    EXPECT_EQ(first.size(), 16 + 32 + (11 + 7 + 1 + 16u));
    const auto header = [&](const Bytes& packet) {
        return *shadowsocks::aesBlockTransform(false, Bytes(packet.begin(), packet.begin() + 16), f.material.keys.front());
    };
    EXPECT_EQ(toHex(header(first)), "0102030405060708" "0000000000000000");
    EXPECT_EQ(toHex(header(second)), "0102030405060708" "0000000000000001");

    DatagramFixture chacha(M::blake3ChaCha20Poly1305, std::string(43, 'C') + "=");
    const Bytes packet = chacha.codec.encapsulate(ascii("q"), "1.2.3.4", 53);
    const Bytes plain = shadowsocks::open(M::Cipher::xChaChaPoly, chacha.material.userKey(),
                                          Bytes(packet.begin(), packet.begin() + 24), Bytes(packet.begin() + 24, packet.end()));
    EXPECT_EQ(toHex(Bytes(plain.begin(), plain.begin() + 16)), "0102030405060708" "0000000000000000");
}

TEST(ShadowsocksDatagramCodec, ServerPacketsOfEveryFamilyReadBack) {
    for (M method : {M::blake3AES128GCM, M::blake3AES256GCM, M::blake3ChaCha20Poly1305}) {
        SCOPED_TRACE(std::string(method.rawValue()));
        DatagramFixture f(method, method == M::blake3AES128GCM ? datagramKey16 : std::string(43, 'D') + "=");
        ServerPacket packet;
        packet.padding = Bytes(5, 0);
        packet.host = "example.org";
        const auto datagram = f.read(packet);
        EXPECT_EQ(datagram, (ShadowsocksDatagramCodec::Datagram{ascii("answer"), "example.org", 53}));
        EXPECT_EQ(f.codec.serverSessionCount(), 1u);
    }
    for (M method : {M::none, M::aes128GCM, M::xchacha20IETFPoly1305}) {
        SCOPED_TRACE(std::string(method.rawValue()));
        DatagramFixture client(method, "pw");
        // The packet format is the same both ways.
        const auto datagram = client.codec.decapsulate(client.codec.encapsulate(ascii("x"), "::1", 7));
        EXPECT_EQ(datagram, (ShadowsocksDatagramCodec::Datagram{ascii("x"), "::1", 7}));
    }
}

TEST(ShadowsocksDatagramCodec, ReplayWindow) {
    DatagramFixture f(M::blake3AES128GCM, datagramKey16);
    ServerPacket packet;
    packet.packetID = 5000;
    const Bytes once = packet.encode(f.material);
    f.codec.decapsulate(once);
    EXPECT_EQ(f.refusal(once), ShadowsocksError::malformedDatagram("a replayed packet"));
    packet.packetID = 5000 - 2048;
    EXPECT_EQ(f.refusal(packet), ShadowsocksError::malformedDatagram("a replayed packet"));
    packet.packetID = 5000 - 2047;
    EXPECT_FALSE(f.refusal(packet));
    EXPECT_EQ(f.refusal(packet), ShadowsocksError::malformedDatagram("a replayed packet"));

    // 2,048 or more ahead empties the window: 4048 shares the bit of 2000, and a window kept across the
    // jump would refuse it although it was never seen.
    ShadowsocksReplayWindow window;
    window.record(2000);
    window.record(2000 + 2048 + 10);
    EXPECT_TRUE(window.check(2000 + 2048));
    ShadowsocksReplayWindow near;
    near.record(2000);
    near.record(2000 + 2047);
    EXPECT_FALSE(near.check(2000));
    EXPECT_TRUE(near.check(2001));
    EXPECT_TRUE(ShadowsocksReplayWindow().check(0));
}

TEST(ShadowsocksDatagramCodec, AtMostEightServerSessionsTheOldestLeaving) {
    DatagramFixture f(M::blake3ChaCha20Poly1305, std::string(43, 'E') + "=");
    ServerPacket packet;
    std::vector<Bytes> firsts;
    for (uint64_t session = 1; session <= 9; ++session) {
        f.scripted.setUnixNow(1700000000 + static_cast<double>(session) / 10);
        packet.session = session;
        firsts.push_back(packet.encode(f.material));
        f.codec.decapsulate(firsts.back());
        EXPECT_EQ(f.codec.serverSessionCount(), std::min<uint64_t>(session, 8));
    }
    // The first session was forgotten, so its packet reads as new; the second is still known.
    EXPECT_FALSE(f.refusal(firsts[0]));
    EXPECT_EQ(f.refusal(firsts[8]), ShadowsocksError::malformedDatagram("a replayed packet"));
}

TEST(ShadowsocksDatagramCodec, PacketsThatAreRefusedChangeNothing) {
    DatagramFixture f(M::blake3AES128GCM, datagramKey16);
    ServerPacket request;
    request.type = 0;
    EXPECT_EQ(f.refusal(request), ShadowsocksError::malformedDatagram("its type is 0, not a reply"));
    ServerPacket other;
    other.client = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(f.refusal(other), ShadowsocksError::malformedDatagram("it answers another session"));
    ServerPacket late;
    late.timestamp = 1700000000 - 31;
    EXPECT_EQ(f.refusal(late), ShadowsocksError::clockSkew());
    ServerPacket lost;
    lost.padding = Bytes(100, 0);
    lost.host = "";
    Bytes tampered = lost.encode(f.material);
    tampered.back() ^= 1;
    EXPECT_EQ(f.refusal(tampered), ShadowsocksError::decryptionFailed());
    EXPECT_EQ(f.refusal(Bytes(31, 0)), ShadowsocksError::malformedDatagram("too short"));
    EXPECT_EQ(f.codec.serverSessionCount(), 0u);
    // Refused packets left no window behind: the first good packet of that session still reads.
    EXPECT_NO_THROW(f.read(ServerPacket{}));

    DatagramFixture chacha(M::blake3ChaCha20Poly1305, std::string(43, 'F') + "=");
    EXPECT_EQ(chacha.refusal(Bytes(55, 0)), ShadowsocksError::malformedDatagram("too short"));
    const Bytes shortPlain = shadowsocks::seal(M::Cipher::xChaChaPoly, chacha.material.userKey(), Bytes(24, 1), Bytes(15, 0));
    Bytes packet(24, 1);
    packet.insert(packet.end(), shortPlain.begin(), shortPlain.end());
    packet.push_back(0);  // long enough to be opened, and then it does not authenticate
    EXPECT_EQ(chacha.refusal(packet), ShadowsocksError::decryptionFailed());

    DatagramFixture aead(M::aes128GCM, "pw");
    EXPECT_EQ(aead.refusal(Bytes(31, 0)), ShadowsocksError::malformedDatagram("too short"));
    Bytes salt(16, 3);
    const Bytes empty = shadowsocks::seal(M::Cipher::aesGCM, shadowsocks::classicSubkey(aead.material.userKey(), salt),
                                          Bytes(12, 0), Bytes{});
    salt.insert(salt.end(), empty.begin(), empty.end());
    EXPECT_EQ(aead.refusal(salt), ShadowsocksError::malformedDatagram("its address does not read"));
    DatagramFixture plain(M::none, "");
    EXPECT_EQ(plain.refusal(hex("09")), ShadowsocksError::malformedDatagram("its address does not read"));
}

} // namespace
} // namespace muvelo
