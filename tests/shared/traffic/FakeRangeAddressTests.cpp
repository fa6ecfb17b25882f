// Which DNS servers are fake addresses of other software, and the IPv4 reading under it.

#include "shared/traffic/FakeRangeAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

TEST(FakeRangeAddress, ForeignFakeAddresses) {
    struct Case {
        std::string destination;
        std::string virtualDNS;
        bool ownPool;
        bool foreign;
    };
    using namespace std::string_literals;
    const std::vector<Case> cases{
        {" 198.18.0.1\n", "198.18.0.1", true, false},   // trimmed, and it is the virtual DNS address
        {"198.19.5.7", "198.18.0.1", true, false},      // the own pool while it is in use
        {"198.19.5.7", "198.18.0.1", false, true},
        {"198.18.200.1", "198.18.0.1", true, true},
        {"198.18.0.1", "not an address", true, true},   // an unreadable virtual address excludes nothing
        {"198.18.0.1", "", false, true},
        {"198.20.0.1", "198.18.0.1", false, false},
        {"198.17.255.255", "198.18.0.1", false, false},
        {"10.0.0.1", "198.18.0.1", false, false},
        {"dns.example", "198.18.0.1", false, false},
        {"::ffff:198.18.0.5", "198.18.0.1", false, false},  // IPv6 text, even when it maps an IPv4 address
        {"198.18.0.5\0.1"s, "198.18.0.1", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isForeignFakeIPAddress(c.destination, c.virtualDNS, c.ownPool), c.foreign)
            << c.destination << " / " << c.virtualDNS << " / " << c.ownPool;
    }
    EXPECT_EQ(parseIPv4HostOrder("\t1.2.3.4 \r\n"), 0x01020304u);
    EXPECT_EQ(parseIPv4HostOrder("1.2.3"), std::nullopt);
    EXPECT_EQ(parseIPv4HostOrder("   "), std::nullopt);
}

} // namespace
} // namespace muvelo
