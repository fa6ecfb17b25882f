// The codecs of stream relays: what each writes for a datagram and whom it reports a reply from.

#include "extension/udp/UDPRelayCodecs.h"
#include "shared/protocols/vless/TrojanError.h"
#include "shared/protocols/vless/VLESSError.h"
#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/vless/XUDPError.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using testsupport::hex;

TEST(UDPRelayCodecsTest, SingleDestinationPassesPayloadsWithinTheProtocolsLimit) {
    struct Case {
        ProxyType type;
        std::size_t passes;
        std::optional<std::size_t> fails;
    };
    const Case cases[] = {
        {ProxyType::vless, 8192, 8193},
        {ProxyType::vmess, 8112, 8113},
        {ProxyType::trojan, 70000, std::nullopt},
    };
    for (const Case& c : cases) {
        SingleDestinationRelayCodec codec(c.type, "192.0.2.1", 53);
        const Bytes payload(c.passes, 9);
        // Another destination changes nothing: the stream was opened for one.
        EXPECT_EQ(codec.encapsulate(payload, "198.51.100.7", 123), payload) << caseName(c.type);
        if (!c.fails) continue;
        const Bytes tooLarge(*c.fails, 9);
        if (c.type == ProxyType::vless) {
            try {
                codec.encapsulate(tooLarge, "192.0.2.1", 53);
                ADD_FAILURE() << "vless accepted " << *c.fails;
            } catch (const VLESSError& e) {
                EXPECT_EQ(e, VLESSError::datagramTooLarge(8193));
            }
        } else {
            try {
                codec.encapsulate(tooLarge, "192.0.2.1", 53);
                ADD_FAILURE() << "vmess accepted " << *c.fails;
            } catch (const VMessError& e) {
                EXPECT_EQ(e, VMessError::datagramTooLarge(8113));
                EXPECT_STREQ(e.what(), "VMess: a datagram of 8113 bytes is over what one chunk carries");
            }
        }
    }
    SingleDestinationRelayCodec codec(ProxyType::vless, "ex.com", 443);
    EXPECT_EQ(codec.decapsulate({1, 2}), (RelayedDatagram{{1, 2}, "ex.com", 443}));
}

TEST(UDPRelayCodecsTest, XUDPNamesEachDestinationAndFallsBackToTheFirst) {
    XUDPRelayCodec codec("192.0.2.1", 53);
    EXPECT_EQ(codec.encapsulate({'x'}, "ex.com", 443), hex("000F 0000 02 01 02 01BB 02 06 65782E636F6D 0001 78"));
    EXPECT_THROW(codec.encapsulate(Bytes(8193, 0), "ex.com", 443), XUDPError);
    EXPECT_EQ(codec.decapsulate(hex("000F 0000 02 01 02 01BB 02 06 65782E636F6D 0001 78")),
              (RelayedDatagram{{'x'}, "ex.com", 443}));
    EXPECT_EQ(codec.decapsulate(hex("0004 0000 02 01 0001 78")), (RelayedDatagram{{'x'}, "192.0.2.1", 53}));
    EXPECT_EQ(codec.decapsulate(hex("000C 0000 02 00 02 0035 01 C6336407")),
              (RelayedDatagram{{}, "198.51.100.7", 53}));
    EXPECT_THROW(codec.decapsulate(hex("0004 0000 02")), XUDPError);
}

TEST(UDPRelayCodecsTest, TrojanFramesEachDatagramWithItsAddress) {
    TrojanUDPRelayCodec codec;
    EXPECT_EQ(codec.encapsulate({'h', 'i'}, "192.0.2.1", 53), hex("01 C0000201 0035 0002 0D0A 6869"));
    EXPECT_EQ(codec.decapsulate(hex("01 C6336407 0035 0002 0D0A 6869")), (RelayedDatagram{{'h', 'i'}, "198.51.100.7", 53}));
    try {
        codec.decapsulate(hex("01 C0000201 0035 0005 0D0A 6869"));
        ADD_FAILURE() << "decoded a packet shorter than its header says";
    } catch (const TrojanError& e) {
        EXPECT_EQ(e.errorCase(), TrojanError::Case::malformedPacket);
    }
}

} // namespace
} // namespace muvelo
