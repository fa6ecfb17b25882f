#include "extension/provider/ClaimedUDPNetworks.h"
#include "shared/network/DirectEntryEgress.h"
#include "extension/provider/StopReason.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

std::vector<std::string> networkTexts(const std::vector<ClaimedUDPNetworks::Network>& networks) {
    std::vector<std::string> texts;
    for (const auto& n : networks) texts.push_back(n.address + "/" + std::to_string(n.prefix));
    return texts;
}

// Raw address bytes of a literal (an IPv4-mapped IPv6 text stays 16 bytes).
Bytes claimedRawBytes(const std::string& text) {
    unsigned char buffer[16];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return Bytes(buffer, buffer + 4);
    if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return Bytes(buffer, buffer + 16);
    return {};
}

// Which claimed networks hold the address, as "address/prefix".
std::vector<std::string> claimedContaining(const std::string& address) {
    std::vector<std::string> found;
    Bytes host = claimedRawBytes(address);
    for (const auto& network : ClaimedUDPNetworks::all()) {
        Bytes base = claimedRawBytes(network.address);
        if (base.size() != host.size()) continue;
        bool inside = true;
        for (int bit = 0; bit < network.prefix && inside; ++bit)
            inside = ((base[bit / 8] ^ host[bit / 8]) & (0x80 >> (bit % 8))) == 0;
        if (inside) found.push_back(network.address + "/" + std::to_string(network.prefix));
    }
    return found;
}

TEST(StopReasonName, TableAndUnknownValues) {
    const char* names[] = {"none", "userInitiated", "providerFailed", "noNetworkAvailable", "unrecoverableNetworkChange",
                           "providerDisabled", "authenticationCanceled", "configurationFailed", "idleTimeout",
                           "configurationDisabled", "configurationRemoved", "superceded", "userLogout", "userSwitch",
                           "connectionFailed", "sleep", "appUpdate", "internalError"};
    for (int reason = 0; reason <= 17; ++reason) EXPECT_EQ(stopReasonName(reason), names[reason]);
    EXPECT_EQ(stopReasonName(42), "unknown(42)");
    EXPECT_EQ(stopReasonName(-1), "unknown(-1)");
}

TEST(ClaimedUDPNetworks, FixedListsInOrder) {
    EXPECT_EQ(networkTexts(ClaimedUDPNetworks::ipv4()),
              (std::vector<std::string>{"128.0.0.0/1", "64.0.0.0/3", "96.0.0.0/4", "112.0.0.0/5", "120.0.0.0/6",
                                        "124.0.0.0/7", "126.0.0.0/8", "32.0.0.0/3", "16.0.0.0/4", "8.0.0.0/5",
                                        "4.0.0.0/6", "2.0.0.0/7", "1.0.0.0/8"}));
    EXPECT_EQ(networkTexts(ClaimedUDPNetworks::ipv6()),
              (std::vector<std::string>{"8000::/2", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fc00::/7",
                                        "ff00::/8", "fe00::/9", "fec0::/10", "4000::/2", "2000::/3", "1000::/4",
                                        "800::/5", "400::/6", "200::/7", "100::/8", "80::/9", "40::/10", "20::/11",
                                        "10::/12", "8::/13", "4::/14", "2::/15", "1::/16"}));
    EXPECT_EQ(ClaimedUDPNetworks::all().size(), 37u);
}

TEST(ClaimedUDPNetworks, CoverageOfAddresses) {
    struct Case {
        const char* address;
        std::vector<std::string> inside;
    };
    const Case cases[] = {
        {"127.0.0.1", {}},           {"0.1.2.3", {}},           {"1.0.0.1", {"1.0.0.0/8"}},
        {"126.255.255.255", {"126.0.0.0/8"}}, {"128.0.0.0", {"128.0.0.0/1"}}, {"224.0.0.251", {"128.0.0.0/1"}},
        {"::1", {}},                 {"::", {}},                {"fe80::1", {}},
        {"febf::1", {}},             {"fec0::1", {"fec0::/10"}}, {"ff02::fb", {"ff00::/8"}},
        {"2001:db8::1", {"2000::/3"}}, {"1:2::3", {"1::/16"}}, {"::ffff:1.2.3.4", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(claimedContaining(c.address), c.inside) << c.address;
}

TEST(ClaimedUDPNetworks, LinkLocalDNSServers) {
    using N = ClaimedUDPNetworks::Network;
    EXPECT_TRUE(ClaimedUDPNetworks::linkLocalDNSServers({}).empty());
    EXPECT_EQ(ClaimedUDPNetworks::linkLocalDNSServers({"fe80::1%en0"}), (std::vector<N>{{"fe80::1", 128}}));
    EXPECT_EQ(ClaimedUDPNetworks::linkLocalDNSServers(
                  {"169.254.1.1", "FE80:0:0:0:0:0:0:0001%wlp2s0", "192.168.1.1", "fe80::2", "fe80::1%eth0",
                   "2001:db8::1", "dns.example"}),
              (std::vector<N>{{"fe80::1", 128}, {"fe80::2", 128}}));
}

TEST(AppleRealTimeRelay, EightyExclusionsNetworkByNetwork) {
    const auto& list = AppleRealTimeRelay::exclusions();
    ASSERT_EQ(list.size(), 80u);
    EXPECT_EQ(list.front(), (AppleRealTimeRelay::Exclusion{"17.0.0.0", 8, 3478}));
    EXPECT_EQ(list[19], (AppleRealTimeRelay::Exclusion{"17.0.0.0", 8, 3497}));
    EXPECT_EQ(list[20], (AppleRealTimeRelay::Exclusion{"2403:300::", 32, 3478}));
    EXPECT_EQ(list[40].address, "2620:149::");
    EXPECT_EQ(list.back(), (AppleRealTimeRelay::Exclusion{"2a01:b740::", 32, 3497}));
}

TEST(DirectEntryEgress, Equality) {
    platform::net::Interface en5{"enp5s0", 5, platform::net::InterfaceType::wiredEthernet};
    using E = DirectEntryEgress;
    EXPECT_NE((E{E::Bound{en5, true}}), (E{E::Bound{en5, false}}));
    EXPECT_EQ((E{E::Bound{en5, true}}), (E{E::Bound{en5, true}}));
    EXPECT_NE((E{E::Unbound{E::UnboundReason::fallback}}), (E{E::Unbound{E::UnboundReason::dnsQuery}}));
    EXPECT_EQ((E{E::Unavailable{"en5"}}), (E{E::Unavailable{"en5"}}));
    EXPECT_NE((E{E::Unavailable{"en5"}}), (E{E::Unavailable{"en6"}}));
    using R = E::NameResolver;
    EXPECT_NE((R{R::None{}}), (R{R::System{}}));
    EXPECT_EQ((R{R::Interface{en5}}), (R{R::Interface{en5}}));
}

} // namespace
} // namespace muvelo
