#include "shared/transport/TUICError.h"
#include "shared/transport/TUICWire.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <string>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using testsupport::toHex;

TEST(TUICWire, EncodesTheCommands) {
    Bytes id(16), token(32);
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i);
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(0xA0 + i);
    const Bytes authenticate = encodeTUICAuthenticate(std::span<const uint8_t, 16>(id.data(), 16),
                                                      std::span<const uint8_t, 32>(token.data(), 32));
    EXPECT_EQ(toHex(authenticate), "0500" + toHex(id) + toHex(token));
    EXPECT_EQ(authenticate.size(), 50u);
    EXPECT_EQ(toHex(*encodeTUICConnect("1.2.3.4", 443)), "0501010102030401bb");
    EXPECT_EQ(toHex(*encodeTUICConnect("abc", 80)), "05010003616263" "0050");
    EXPECT_EQ(toHex(*encodeTUICConnect("2001:db8::1", 53)), "050102" "20010db8000000000000000000000001" "0035");
    EXPECT_EQ(toHex(encodeTUICDissociate(1)), "05030001");
    EXPECT_EQ(toHex(tuicHeartbeatCommand()), "0504");
    EXPECT_TRUE(encodeTUICConnect(std::string(255, 'n'), 1));
    EXPECT_FALSE(encodeTUICConnect(std::string(256, 'n'), 1));
}

TEST(TUICPacket, EncodesAndParsesBack) {
    TUICPacket bare{1, 2, 3, 1, std::nullopt, ascii("abc")};
    const Bytes encoded = *bare.encode();
    EXPECT_EQ(toHex(encoded), "0502" "0001" "0002" "03" "01" "0003" "ff" "616263");
    EXPECT_EQ(TUICPacket::parse(encoded), bare);

    const TUICPacket first{7, 9, 2, 0, TUICEndpoint{"example.com", 53}, ascii("query")};
    EXPECT_EQ(TUICPacket::parse(*first.encode()), first);
    const TUICPacket v6{7, 9, 1, 0, TUICEndpoint{"2001:db8:0:0:0:0:0:1", 443}, Bytes{}};
    EXPECT_EQ(TUICPacket::parse(*v6.encode()).endpoint->host, "2001:db8:0:0:0:0:0:1") << "IPv6 in full, lower case";

    Bytes trailing = encoded;
    trailing.push_back(0xEE);
    EXPECT_EQ(TUICPacket::parse(trailing), bare) << "bytes after the payload are ignored";

    TUICPacket huge = bare;
    huge.payload.resize(65536);
    EXPECT_FALSE(huge.encode());
    TUICPacket longName = first;
    longName.endpoint->host = std::string(256, 'n');
    EXPECT_FALSE(longName.encode());
}

TEST(TUICPacket, RefusesWhatIsNotAWholePacket) {
    const std::pair<std::string, std::string> cases[] = {
        {"05020000000000000000", "10 bytes"},
        {"06020000000001010000ff", "version 6"},
        {"05010000000001010000ff", "command 1"},
        {"050200000000000000" "00ff", "fragment 0 of 0"},
        {"05020000000002020000ff", "fragment 2 of 2"},
        {"05020000000001000000" "03", "the address is cut short or of an unknown kind"},
        {"05020000000001000000" "0102030404", "the address is cut short or of an unknown kind"},
        {"05020000000001000000" "0502", "the address is cut short or of an unknown kind"},
        {"05020000000001000064" "0101020304" "0035" + std::string(80, 'a'), "SIZE 100 with 40 bytes left"},
    };
    for (const auto& [bytes, detail] : cases) {
        try {
            TUICPacket::parse(hex(bytes));
            ADD_FAILURE() << bytes << " parsed";
        } catch (const TUICError& error) {
            EXPECT_EQ(error, TUICError::malformedPacket(detail)) << error.what();
        }
    }
}

TEST(TUICPackets, FragmentToTheDatagramSizeAndJoinBack) {
    using Mode = TUICOptions::UDPRelayMode;
    const auto sizes = [](const std::vector<TUICPacket>& packets) {
        std::vector<std::size_t> out;
        for (const auto& p : packets) out.push_back(p.encode()->size());
        return out;
    };
    // An IPv4 destination takes 7 address bytes: a first fragment holds 1,183 payload bytes, later ones 1,189.
    const Bytes fits(1183, 0x61), over(1184, 0x62);
    EXPECT_EQ(sizes(makeTUICPackets(fits, "1.2.3.4", 53, 1, 2, 1200, Mode::native)), std::vector<std::size_t>{1200});
    const auto two = makeTUICPackets(over, "1.2.3.4", 53, 1, 2, 1200, Mode::native);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].payload.size(), 1183u);
    EXPECT_EQ(two[1].payload.size(), 1u);
    EXPECT_FALSE(two[1].endpoint);
    EXPECT_EQ(two[1].fragmentIndex, 1);
    EXPECT_EQ(two[0].fragmentCount, 2);
    const Bytes largest(1183 + 254 * 1189, 0x63);
    const auto many = makeTUICPackets(largest, "1.2.3.4", 53, 1, 2, 1200, Mode::native);
    EXPECT_EQ(many.size(), 255u);
    for (const auto& packet : many) EXPECT_LE(packet.encode()->size(), 1200u);
    const Bytes tooLarge(largest.size() + 1, 0x63);
    EXPECT_THROW(makeTUICPackets(tooLarge, "1.2.3.4", 53, 1, 2, 1200, Mode::native), TUICError);
    EXPECT_EQ(makeTUICPackets({}, "1.2.3.4", 53, 1, 2, 1200, Mode::native)[0].encode()->size(), 17u) << "an empty datagram";
    EXPECT_EQ(makeTUICPackets(Bytes(65535), "1.2.3.4", 53, 1, 2, 1200, Mode::quic).size(), 1u);
    EXPECT_THROW(makeTUICPackets(Bytes(70000), "1.2.3.4", 53, 1, 2, 1200, Mode::quic), TUICError);
    EXPECT_THROW(makeTUICPackets(fits, std::string(256, 'n'), 53, 1, 2, 1200, Mode::native), TUICError);
    EXPECT_THROW(makeTUICPackets(over, "1.2.3.4", 53, 1, 2, 11, Mode::native), TUICError);

    // Joined in index order whatever the order they come in; a fragment of another datagram starts over.
    const Bytes payload(3000, 0x64);
    auto three = makeTUICPackets(payload, "example.com", 53, 1, 9, 1200, Mode::native);
    ASSERT_EQ(three.size(), 3u);
    TUICDefragmenter defragmenter;
    EXPECT_FALSE(defragmenter.push(three[2]));
    EXPECT_FALSE(defragmenter.push(three[0]));
    EXPECT_FALSE(defragmenter.push(three[0])) << "a repeat";
    const auto joined = defragmenter.push(three[1]);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->payload, payload);
    EXPECT_EQ(joined->source, (TUICEndpoint{"example.com", 53}));
    EXPECT_FALSE(defragmenter.push(three[1])) << "a repeat after completion";

    TUICDefragmenter interrupted;
    EXPECT_FALSE(interrupted.push(three[0]));
    TUICPacket otherDatagram = three[1];
    otherDatagram.packetID = 10;
    EXPECT_FALSE(interrupted.push(otherDatagram));
    EXPECT_FALSE(interrupted.push(three[1]));
    EXPECT_FALSE(interrupted.push(three[2])) << "fragment 0 was discarded";

    TUICPacket noSource = makeTUICPackets(fits, "1.2.3.4", 53, 1, 2, 1200, Mode::native)[0];
    noSource.endpoint.reset();
    EXPECT_FALSE(TUICDefragmenter().push(noSource)) << "a whole datagram without its source is dropped";
}

// Random fragments of random datagrams: never more than one datagram's fragments are held, and a clean
// datagram afterwards is joined as ever.
TEST(TUICDefragmenter, HoldsOneDatagramAtATimeUnderAFlood) {
    std::mt19937 random(7);
    TUICDefragmenter defragmenter;
    std::size_t mostHeld = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto count = static_cast<uint8_t>(2 + random() % 254);
        TUICPacket piece{1, static_cast<uint16_t>(random() % 64), count, static_cast<uint8_t>(random() % count),
                         std::nullopt, Bytes(1000, 0x65)};
        defragmenter.push(std::move(piece));
        mostHeld = std::max(mostHeld, defragmenter.heldBytes());
    }
    EXPECT_LE(mostHeld, 255u * 1000u);
    auto three = makeTUICPackets(Bytes(3000, 0x66), "1.2.3.4", 53, 1, 999, 1200, TUICOptions::UDPRelayMode::native);
    EXPECT_FALSE(defragmenter.push(three[1]));
    EXPECT_FALSE(defragmenter.push(three[0]));
    const auto joined = defragmenter.push(three[2]);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->payload, Bytes(3000, 0x66));
    EXPECT_EQ(defragmenter.heldBytes(), 3000u) << "the joined datagram's slots stay filled against repeats";
}

TEST(TUICError, TextsNameTheCase) {
    EXPECT_STREQ(TUICError::datagramTooLarge(70000).what(),
                 "TUIC: a UDP datagram of 70000 bytes would need more than 255 fragments");
    EXPECT_STREQ(TUICError::malformedPacket("7 bytes").what(), "TUIC: the server sent what is not a TUIC command (7 bytes)");
    EXPECT_EQ(TUICError::connectionClosed("not connected"), TUICError::connectionClosed("not connected"));
    EXPECT_NE(TUICError::connectionClosed("not connected"), TUICError::malformedPacket("not connected"));
    EXPECT_STREQ(TUICError::authenticationRejected().what(),
                 "TUIC: the server closed the connection right after the authentication, before relaying anything "
                 "\u2014 the UUID or password is not one of its users'");
}

} // namespace
} // namespace muvelo
