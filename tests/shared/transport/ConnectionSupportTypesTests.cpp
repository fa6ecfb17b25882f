// UDP relay keys: which profiles share one relay for every destination, and which keys are equal.

#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/ConnectionSupportTypes.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace muvelo {
namespace {

// Builds a profile with just the fields the relay key is chosen from: the type, the packet
// encoding and, if a flow is given, the VLESS options. The rest keeps its defaults.
ProxyProfileDTO relayKeyProfile(ProxyType type, std::optional<V2RayPacketEncoding> encoding,
                                std::optional<VLESSFlow> flow = std::nullopt) {
    ProxyProfileDTO p;
    p.type = type;
    p.packetEncoding = encoding;
    // The options are set whatever the type is, which lets a case put a vision flow on a VMess
    // profile.
    if (flow) p.vless = VLESSOptions{*flow, std::nullopt};
    return p;
}

// A row passes if forProfile gives the key of its destination, or the shared key where one relay
// is enough. For VLESS either xudp or the vision flow leads to the shared key: the "vless vision"
// row has plain encoding and is shared all the same.
TEST(UDPRelayKey, PerDestinationOnlyForVMessAndVLESSWithoutXUDP) {
    struct Case {
        std::string name;
        ProxyProfileDTO profile;
        bool perDestination;
    };
    const std::vector<Case> cases{
        {"vmess plain", relayKeyProfile(ProxyType::vmess, V2RayPacketEncoding::plain), true},
        {"vmess, no encoding", relayKeyProfile(ProxyType::vmess, std::nullopt), true},
        {"vmess xudp", relayKeyProfile(ProxyType::vmess, V2RayPacketEncoding::xudp), false},
        {"vless none", relayKeyProfile(ProxyType::vless, std::nullopt, VLESSFlow::none), true},
        {"vless vision", relayKeyProfile(ProxyType::vless, V2RayPacketEncoding::plain, VLESSFlow::vision), false},
        {"vless xudp", relayKeyProfile(ProxyType::vless, V2RayPacketEncoding::xudp), false},
        // VLESS options on a VMess profile are not its flow.
        {"vmess with a vision leftover", relayKeyProfile(ProxyType::vmess, std::nullopt, VLESSFlow::vision), true},
        {"shadowsocks", relayKeyProfile(ProxyType::shadowsocks, std::nullopt), false},
        {"socks5", relayKeyProfile(ProxyType::socks5, V2RayPacketEncoding::plain), false},
    };
    for (const Case& c : cases) {
        // The host goes in with capitals, so the comparisons below also show that the key is made
        // from the lower-case name.
        const UDPRelayKey key = UDPRelayKey::forProfile(c.profile, "Dns.Example", 53);
        if (c.perDestination) {
            EXPECT_EQ(key, UDPRelayKey::destination("dns.example", 53)) << c.name;
            // Checked apart from the equality above, which would not show the stored spelling if
            // keys were compared without regard to case.
            EXPECT_EQ(key.host, "dns.example") << c.name;
        } else {
            EXPECT_EQ(key, UDPRelayKey::shared()) << c.name;
        }
    }
}

TEST(UDPRelayKey, EqualityAndHashing) {
    // Neighbours differ in one thing: the second and third in the port (53 and 54), the second and
    // fourth in the host.
    const std::vector<UDPRelayKey> distinct{
        UDPRelayKey::shared(),
        UDPRelayKey::destination("a.example", 53),
        UDPRelayKey::destination("a.example", 54),
        UDPRelayKey::destination("b.example", 53),
    };
    // Two keys taken for equal would collapse into one entry and leave fewer than four.
    std::unordered_set<UDPRelayKey> set(distinct.begin(), distinct.end());
    EXPECT_EQ(set.size(), distinct.size());
    // Compares all 16 ordered pairs, each key with itself too, so equality must hold on the
    // diagonal and nowhere else.
    for (std::size_t i = 0; i < distinct.size(); ++i)
        for (std::size_t j = 0; j < distinct.size(); ++j) EXPECT_EQ(distinct[i] == distinct[j], i == j);
    // Case of the host does not matter; the same key hashes alike.
    EXPECT_TRUE(set.contains(UDPRelayKey::destination("A.EXAMPLE", 53)));
    // Equal keys must hash alike, or a lookup in an unordered container could search the wrong
    // bucket and miss an entry that is there.
    EXPECT_EQ(std::hash<UDPRelayKey>()(UDPRelayKey::destination("A.Example", 53)),
              std::hash<UDPRelayKey>()(UDPRelayKey::destination("a.example", 53)));
}

} // namespace
} // namespace muvelo
