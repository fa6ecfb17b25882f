// This computer's network in the text forms the diagnostics parsers read, over a folder of the test's own
// and, read only, over this computer.
#include "platform/system/NetworkEnvironment.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace muvelo::platform::system {
namespace {

struct FakeRoot {
    testsupport::TempDir dir;
    void write(const std::string& path, const std::string& text) const {
        std::filesystem::create_directories(std::filesystem::path(dir.file(path)).parent_path());
        dir.write(path, text);
    }
};

constexpr const char* procRoute =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "wlp2s0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";

// IPv6 addresses are plain hex in reading order, and the prefix length is hex too, so 40 means
// /64. The last row is also a ::/0 route, but on `lo` and with the highest possible metric, so it
// must not be picked as the default.
constexpr const char* procIPv6Route =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 00000400 "
    "00000001 00000000 00000003     eth0\n"
    "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 00000100 "
    "00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 ffffffff "
    "00000001 00000000 00200200       lo\n";

TEST(NetworkEnvironment, DefaultRoutesAndTables) {
    FakeRoot root;
    root.write("proc/net/route", procRoute);
    root.write("proc/net/ipv6_route", procIPv6Route);
    // eth0 wins with metric 100 over wlp2s0 with 600, although wlp2s0 comes first in the file.
    EXPECT_EQ(defaultRouteInterfaceText(AddressFamily::ipv4, root.dir.path()), "interface: eth0\n");
    EXPECT_EQ(defaultRouteInterfaceText(AddressFamily::ipv6, root.dir.path()), "interface: eth0\n");
    const auto v4 = routingTableText(AddressFamily::ipv4, root.dir.path());
    ASSERT_TRUE(v4);
    EXPECT_NE(v4->find("Destination        Gateway            Flags   Netif\n"), std::string::npos);
    // Flags 0003 are up (1) and gateway (2), shown as UG. The padding is part of the expected
    // text, since parsers read these columns.
    EXPECT_NE(v4->find("default            10.0.0.1           UG      eth0\n"), std::string::npos);
    // An all-zero gateway means the network is reached directly, which is shown as `link#` and the
    // interface name. Flag 0001 alone gives U.
    EXPECT_NE(v4->find("10.0.0.0/24        link#eth0          U       eth0\n"), std::string::npos);
    const auto v6 = routingTableText(AddressFamily::ipv6, root.dir.path());
    ASSERT_TRUE(v6);
    EXPECT_NE(v6->find("fd00::/64"), std::string::npos);
    EXPECT_NE(v6->find("fe80::1"), std::string::npos);

    FakeRoot noDefault;
    // A table with only a header has no default route, and this root has no IPv6 table at all.
    // Both give no value instead of an empty text.
    noDefault.write("proc/net/route", "Iface\tDestination\n");
    EXPECT_EQ(defaultRouteInterfaceText(AddressFamily::ipv4, noDefault.dir.path()), std::nullopt);
    EXPECT_EQ(routingTableText(AddressFamily::ipv6, noDefault.dir.path()), std::nullopt);
}

TEST(NetworkEnvironment, InterfacesAndTheirKinds) {
    FakeRoot root;
    // The type numbers decide the kind: 65534 and 512 count as tunnels below, 772 and 1 do not.
    // wg0 has no `tun_flags` file and is still a tunnel, so that file is not required.
    root.write("sys/class/net/lo/type", "772\n");
    root.write("sys/class/net/eth0/type", "1\n");
    root.write("sys/class/net/wg0/type", "65534\n");
    root.write("sys/class/net/tun0/type", "65534\n");
    root.write("sys/class/net/tun0/tun_flags", "0x1001\n");
    root.write("sys/class/net/ppp0/type", "512\n");
    // The names come out sorted, not in the order written above, parted by single spaces and ended
    // by a newline.
    EXPECT_EQ(interfaceListText(root.dir.path()), "eth0 lo ppp0 tun0 wg0\n");
    EXPECT_EQ(tunnelInterfaceNames(root.dir.path()), (std::vector<std::string>{"ppp0", "tun0", "wg0"}));
    EXPECT_EQ(interfaceListText(root.dir.file("none")), std::nullopt);
}

TEST(NetworkEnvironment, ResolverListing) {
    FakeRoot root;
    root.write("etc/resolv.conf", "# generated\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch corp.example\n");
    root.write("run/systemd/resolve/resolv.conf", "nameserver 192.168.1.1\nnameserver fd00::1\nsearch corp.example lan\n");
    EXPECT_EQ(resolverListingText(root.dir.path()),
              "DNS configuration\n\nresolver #1\n  search domain[0] : corp.example\n  search domain[1] : lan\n"
              "  nameserver[0] : 192.168.1.1\n  nameserver[1] : fd00::1\n");
    FakeRoot plain;
    plain.write("etc/resolv.conf", "domain home.example\nnameserver 10.0.0.1\noptions rotate\n");
    // Without the systemd file, `etc/resolv.conf` is read. `domain` gets a line of its own, apart
    // from the numbered search domains.
    EXPECT_EQ(resolverListingText(plain.dir.path()),
              "DNS configuration\n\nresolver #1\n  domain : home.example\n  nameserver[0] : 10.0.0.1\n  options : rotate\n");
    FakeRoot empty;
    EXPECT_EQ(resolverListingText(empty.dir.path()), std::nullopt);
}

TEST(NetworkEnvironment, FolderItems) {
    FakeRoot root;
    root.write("a/.hidden", "12345");
    // Writing this file also creates `sub`. The listing has two items, so hidden names are
    // included and the contents of subfolders are not.
    root.write("a/sub/file", "x");
    const auto items = listFolderItems(root.dir.file("a"));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    // Items are looked up by name inside the loop because no order is assumed.
    for (const FolderItem& item : *items) {
        EXPECT_TRUE(item.attributesRead);
        EXPECT_TRUE(item.modified);
        if (item.name == ".hidden") EXPECT_EQ(item.size, 5);
        if (item.name == "sub") EXPECT_TRUE(item.isFolder);
    }
    EXPECT_EQ(listFolderItems(root.dir.file("missing")), std::nullopt);
}

// Read only: whatever this computer has, each reader answers in its form or says it could not read.
TEST(NetworkEnvironment, ThisComputerReadsInEitherBranch) {
    for (AddressFamily family : {AddressFamily::ipv4, AddressFamily::ipv6}) {
        // A host without a route, table or resolver file is valid, so a reader may answer with
        // nothing. Only a text that is returned has its form checked.
        if (const auto route = defaultRouteInterfaceText(family)) {
            EXPECT_TRUE(route->starts_with("interface: ")) << *route;
        }
        if (const auto table = routingTableText(family)) EXPECT_NE(table->find("Destination"), std::string::npos);
    }
    if (const auto names = interfaceListText()) EXPECT_TRUE(names->ends_with("\n"));
    if (const auto listing = resolverListingText()) EXPECT_TRUE(listing->starts_with("DNS configuration\n"));
}

} // namespace
} // namespace muvelo::platform::system
