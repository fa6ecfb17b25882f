// The configuration snapshot, environment and other-network-software sections as exact texts.
#include "app/diagnostics/EnvironmentSection.h"
#include "app/diagnostics/NetworkSoftware.h"
#include "app/diagnostics/SnapshotSection.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(SnapshotSection, NoActiveConfigurationAndNoEntries) {
    // Without a configuration the settings and rules parts are left out altogether, while the
    // proxy list still appears with "(none)".
    EXPECT_EQ(renderConfigurationSnapshot(std::nullopt, std::nullopt, {}, {}),
              "## Configuration Snapshot (active configuration only)\n\nActive configuration: none\n\n"
              "Other Wi-Fi networks \u2192 \u2014\n\nProxies (0):\n  (none)\n");
}

TEST(SnapshotSection, EntriesGroupedByKindAndRules) {
    // The network name ends in the closing mark on purpose, to show that it is doubled in the
    // text. The settings are the defaults apart from the line below, so the expected text also
    // fixes those defaults.
    SnapshotConfiguration configuration{"Home", "house", "proxy", "Tokyo", {"Caf\u00E9 \u203A"}, ProxySettings{}};
    configuration.settings.alwaysRealIPDomains = "*.lan";
    SnapshotProxy group;
    group.name = "G";
    group.type = "group";
    group.isEnabled = true;
    group.groupDescription = "select: Tokyo";
    SnapshotProxy direct;
    // isEnabled is not set here, nor for the subscription and the proxy below, which is why those
    // three lines read "disabled".
    direct.name = "D";
    direct.type = "direct";
    // A direct entry gets a line of its own shape, with DNS and system routing in place of UDP and
    // on-fail.
    direct.isDirectEntry = true;
    direct.outboundInterface = OutboundInterface{"eth0", "Ethernet", false};
    SnapshotProxy subscription;
    subscription.name = "S";
    subscription.type = "subscription";
    subscription.subscriptionDescription = "0 nodes; never updated; every 24 h";
    SnapshotProxy proxy;
    proxy.name = "Tokyo";
    proxy.type = "socks5";
    proxy.host = "127.0.0.1";
    // A rule inside the group "Browsers". It has an empty app id, so a dash is printed, and with
    // no matches and no host limit it gets no hosts line.
    SnapshotRule child{"Firefox", "", true, "proxy", std::nullopt, "/home/anne/bin/firefox", "Browsers",
                       std::nullopt, "", 0, true, true};
    // Empty hosts and missing ports both print as *. With 7 matches the hosts line appears, and as
    // both closing flags are false, the spawned-processes and kill-switch lines do not.
    SnapshotRule counted{"curl", "org.curl", false, "proxy", "Tokyo", "/usr/bin/curl", std::nullopt,
                         "", std::nullopt, 7, false, false};
    // Handed over in mixed order to show the sorting: proxies come first, then direct entries,
    // groups and subscriptions. The direct entry is counted among the proxies, hence "Proxies
    // (2)".
    const std::string text = renderConfigurationSnapshot(configuration, "Away", {group, direct, subscription, proxy},
                                                         {child, counted});
    EXPECT_EQ(text,
              "## Configuration Snapshot (active configuration only)\n"
              "\n"
              "Active configuration: \"Home\"  (icon: house)\n"
              "  Default mode: proxy \u2192 \"Tokyo\"\n"
              "  Trigger SSIDs: \u2039Caf\u00E9 \u203A\u203A\u203A\n"
              "\n"
              "Effective settings (global \u2014 Settings \u2192 General; identical for every configuration):\n"
              "  DNS routing: Apps using proxy   \u00B7   Resolve via: Proxy\n"
              "  Remote DNS: 8.8.8.8:53   \u00B7   Proxy failure: Block   \u00B7   Bypass private nets: on (master switch; "
              "each proxy may opt in above)\n"
              "  Always real IP: *.lan\n"
              "  Close connections when switching a group: on\n"
              "  Timeouts(s): TCP 30 \u00B7 UDP idle 60 \u00B7 DNS 10 \u00B7 SOCKS5 10\n"
              "\n"
              "Other Wi-Fi networks \u2192 \"Away\"\n"
              "\n"
              "Proxies (2), policy groups (1), subscriptions (1):\n"
              "  \u2022 \"Tokyo\"  socks5  [local]  UDP: off  disabled  on-fail: block  private nets: bypassed  interface: auto\n"
              "  \u2022 \"D\"  direct  disabled  DNS: through the interface  private nets: system routing  interface: eth0\n"
              "  \u2022 \"G\"  group  enabled  select: Tokyo\n"
              "  \u2022 \"S\"  subscription  disabled  0 nodes; never updated; every 24 h\n"
              "\n"
              "Rules in \"Home\" (2):\n"
              "  \u2022 Firefox (child of Browsers)   \u2014   enabled   proxy\n"
              "      path: /home/<user>/bin/firefox\n"
              "      spawned processes: follow this rule\n"
              "      kill switch: on\n"
              "  \u2022 curl   org.curl   disabled   proxy \u2192 \"Tokyo\"\n"
              "      path: /usr/bin/curl\n"
              "      hosts:*  ports:*  matches:7\n");
}

TEST(SnapshotSection, HomeFoldersNeverAppearInPaths) {
    // The user name is the part to hide, also when the path ends right behind it. /root is written
    // like any other home folder, but the prefix must stop at a slash or at the end, so /rootless
    // stays. A missing and an empty path both give a dash.
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {std::nullopt, "\u2014"},
        {std::string(""), "\u2014"},
        {std::string("/home/anne/x"), "/home/<user>/x"},
        {std::string("/home/anne"), "/home/<user>"},
        {std::string("/root/tool"), "/home/<user>/tool"},
        {std::string("/root"), "/home/<user>"},
        {std::string("/rootless/x"), "/rootless/x"},
        {std::string("/Users/anne/App"), "/Users/<user>/App"},
        {std::string("/usr/bin/curl"), "/usr/bin/curl"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(anonymizedUserPath(path), expected) << path.value_or("none");
}

TEST(EnvironmentSection, Parsers) {
    // The text mixes good and bad values: a port with a plus sign is read as 8080, while "10x" is
    // no number and leaves the port unset. "SOCKSEnable:1" lacks the blanks around its colon and
    // is not taken as a key, so SOCKS stays off.
    const SystemProxyInfo proxy =
        environment::parseSystemProxy("<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : +8080\n  HTTPProxy : 192.168.1.9\n"
                                      "  HTTPSEnable : 0\n  HTTPSProxy : proxy.example\n  SOCKSPort : 10x\n  SOCKSEnable:1\n}\n");
    EXPECT_TRUE(proxy.httpEnabled);
    EXPECT_EQ(proxy.httpPort, 8080);
    EXPECT_EQ(proxy.httpHost, "192.168.1.9");
    EXPECT_FALSE(proxy.httpsEnabled);
    EXPECT_FALSE(proxy.socksPort);
    EXPECT_FALSE(proxy.socksEnabled);
    // Only the locality of the proxy's host is told, never its address. An empty host drops the
    // arrow, and a proxy that is off prints nothing about its host.
    EXPECT_EQ(environment::proxyStateText(true, "192.168.1.9"), "on \u2192 [LAN]");
    EXPECT_EQ(environment::proxyStateText(true, std::string()), "on");
    EXPECT_EQ(environment::proxyStateText(false, "x"), "off");

    EXPECT_EQ(environment::parseDefaultInterface("   route to: default\n  interface: eth0\n"), "eth0");
    // The first interface line decides. If it is empty the result is nullopt, even though a later
    // line has a name.
    EXPECT_EQ(environment::parseDefaultInterface("interface:\ninterface: eth0\n"), std::nullopt);
    // Names are split at blanks and at line breaks, and only those starting with utun are kept;
    // wg0 does not count here.
    EXPECT_EQ(environment::parseTunnelInterfaces("lo eth0 utun0\nutun3 wg0\n"), (std::vector<std::string>{"utun0", "utun3"}));
}

TEST(EnvironmentSection, RenderedBlock) {
    // The IPv6 route is left unset, so its line below shows a dash while the rest of the routing
    // block is still printed.
    EnvironmentTexts texts;
    texts.proxy = "HTTPEnable : 1\nHTTPProxy : 10.0.0.1\nHTTPPort : 3128\n";
    texts.routeV4 = "interface: eth0\n";
    texts.interfaces = "lo eth0 utun0 utun1";
    texts.dns = "DNS configuration\n";
    texts.localLinkNetworks = {"192.168.1.0/24", "fd00::/64"};
    // The first record is on its way out, the second is enabled. The second has the same text for
    // version and build, so the build is not repeated in brackets. Both records add a conclusion
    // of their own under the list.
    ExtensionSystemReport report{{{"1.2", "118", false, false, true}, {"1.3", "1.3", true, false, false}}};
    // 3 is a status with a name, connected. 9 has none and is printed as "unknown (9)" instead of
    // being dropped.
    const std::string text = environment::render(environment::readingsFromTexts(texts), report,
                                                 std::vector<ProxyConfigurationInfo>{{true, tunnelStatusText(3)},
                                                                                     {false, tunnelStatusText(9)}},
                                                 std::nullopt);
    // Two utun interfaces are present, yet the conclusion is that no tunnel takes the traffic,
    // because the default route runs over eth0. The list of interfaces does not decide this.
    EXPECT_EQ(text,
              "## Environment\n\n"
              "System proxy (scutil --proxy):\n"
              "  HTTP: on \u2192 [LAN] \u00B7 HTTPS: off \u00B7 SOCKS: off \u00B7 PAC: off\n\n"
              "Network routing:\n"
              "  Default route (IPv4): eth0  (not a tunnel)\n"
              "  Default route (IPv6): \u2014\n"
              "  utun interfaces: utun0, utun1 (2 present)\n"
              "  \u2192 No third-party full-tunnel on the default route.\n\n"
              "DNS (scutil --dns):\n  DNS configuration\n\n"
              "Local link networks:\n  192.168.1.0/24, fd00::/64\n\n"
              "System extension (2 records):\n"
              "  \u2022 1.2 (118)  enabled: no \u00B7 awaiting approval: no \u00B7 uninstalling: yes\n"
              "  \u2022 1.3  enabled: yes \u00B7 awaiting approval: no \u00B7 uninstalling: no\n"
              "  \u2192 Enabled.\n"
              "  \u2192 A previous version is still waiting for a reboot to be uninstalled.\n\n"
              "Proxy configurations (2):\n"
              "  \u2022 enabled: yes \u00B7 status: connected\n"
              "  \u2022 enabled: no \u00B7 status: unknown (9)\n"
              "  \u2192 \u26A0 more than one configuration is saved; a start should find exactly one.\n\n"
              "Last start failure: none\n");
    // Neither the port nor the address of the system proxy may reach the report; the block says
    // "[LAN]" instead.
    EXPECT_EQ(text.find("3128"), std::string::npos);
    EXPECT_EQ(text.find("10.0.0.1"), std::string::npos);
}

TEST(EnvironmentSection, NothingReadable) {
    EnvironmentTexts tunnelRoute;
    // With a route but no interface list, the tunnel warning must still appear: it rests on the
    // default route alone.
    tunnelRoute.routeV4 = "interface: utun4\n";
    // An empty report and an empty list mean that the reading worked and found nothing, which is
    // worded "no record" and "none".
    const std::string tunnel = environment::render(environment::readingsFromTexts(tunnelRoute), ExtensionSystemReport{},
                                                   std::vector<ProxyConfigurationInfo>{}, "boom");
    EXPECT_NE(tunnel.find("  Default route (IPv4): utun4  \u26A0 full-tunnel active\n"), std::string::npos);
    EXPECT_NE(tunnel.find("  utun interfaces: (none)\n  \u2192 A third-party full-tunnel (utun)"), std::string::npos);
    EXPECT_NE(tunnel.find("System extension: no record \u2014 not installed\n"), std::string::npos);
    EXPECT_NE(tunnel.find("Proxy configurations: none\n"), std::string::npos);
    EXPECT_TRUE(tunnel.ends_with("Last start failure: boom\n"));
    // nullopt means the reading itself failed, which is worded "unavailable". A reader of the
    // report has to be able to tell this from an empty result.
    const std::string none = environment::render(environment::readingsFromTexts({}), std::nullopt, std::nullopt, std::nullopt);
    // The local link networks have no such state: an empty list prints "(none)".
    for (const char* line : {"System proxy (scutil --proxy): unavailable\n", "Network routing: unavailable\n",
                             "DNS (scutil --dns): unavailable\n", "Local link networks:\n  (none)\n",
                             "System extension: unavailable\n", "Proxy configurations: unavailable\n"})
        EXPECT_NE(none.find(line), std::string::npos) << line;
}

TEST(NetworkSoftware, RouteFilter) {
    // Kept are the column heading, the default route and entries with a prefix length. Headings,
    // blank lines and single hosts are dropped, as are link-local, multicast and broadcast
    // networks, even with a prefix length. The link-local test ignores case, as FE80 shows.
    const std::pair<const char*, bool> cases[] = {
        {"Routing tables", false},
        {"Internet6:", false},
        {"Destination        Gateway            Flags", true},
        {"default            192.168.1.1        UGScg          en0", true},
        {"10.8/16            link#4             UCS", true},
        {"192.168.1.7        0:1b:63:84:45:e6   UHLWIi", false},
        {"FE80::%utun3/64    fe80::1%utun3      UcI", false},
        {"224.0.0/4          link#4             UmCS", false},
        {"255.255.255.255/32 link#4             UCS", false},
        {"169.254/16         link#4             UCS", false},
        {"   ", false},
    };
    for (const auto& [line, kept] : cases) EXPECT_EQ(isNetworkRoute(line), kept) << line;
}

TEST(NetworkSoftware, Section) {
    // Of these four lines only the column heading passes the route filter.
    std::string routes = "Routing tables\n\nInternet:\nDestination  Gateway  Flags\n";
    // With the heading, 151 lines are left to print. 120 are shown, the heading and 10.0 to
    // 10.118, so 31 are reported as left out.
    for (int i = 0; i < 150; ++i) routes += "10." + std::to_string(i) + "/16  link#4  UCS\n";
    // Covers the states of an output: blank text and a bare count of extensions become "(none)",
    // nullopt becomes "unavailable".
    NetworkSoftwareOutputs outputs{std::string("  \t\n2 extension(s)\n"), std::nullopt, routes, std::string("\n")};
    const std::string text =
        otherNetworkSoftwareSection(outputs, PacketFilterReading::notRead("the proxy is not running"));
    EXPECT_TRUE(text.starts_with("## Other network software\n\nSystem extensions (systemextensionsctl list):\n  (none)\n\n"
                                 "VPN services (scutil --nc list): unavailable\n\nRoutes, IPv4 (netstat -rn, network routes "
                                 "only):\n  Destination  Gateway  Flags\n  10.0/16  link#4  UCS\n"));
    EXPECT_NE(text.find("  10.118/16  link#4  UCS\n  \u2026 31 more lines left out\n\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("Routes, IPv6 (netstat -rn, network routes only):\n  (none)\n\n"
                               "Packet filter (pf): not read \u2014 the proxy is not running\n"));
    // More lines than the 120 at which the routes are cut, to show that the packet filter's rules
    // are listed in full.
    std::vector<std::string> pf(200, "pass all");
    const std::string read = otherNetworkSoftwareSection({}, PacketFilterReading::read(pf));
    const std::size_t heading = read.find("Packet filter (pf, read by the extension as root):\n");
    // Must stop the test here: npos plus 51 would wrap round to 50 and compare some other part of
    // the text.
    ASSERT_NE(heading, std::string::npos);
    std::string listed;
    for (int i = 0; i < 200; ++i) listed += "  pass all\n";
    // 51 is the length of the heading with its line break. The rest is compared up to the end, so
    // nothing may follow the rules.
    EXPECT_EQ(read.substr(heading + 51), listed);
    EXPECT_EQ(read.find("more lines"), std::string::npos);
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

TEST(EnvironmentSection, LinkNetworkTexts) {
    // Only the networks are given; the other two lists of the snapshot stay empty. The texts come
    // back in the same order and spelling.
    const auto snapshot = LocalInterfaceAddressSnapshot::fromTexts({}, {"192.168.1.0/24", "fd00:1::/64"}, {});
    EXPECT_EQ(environment::linkNetworkTexts(snapshot), (std::vector<std::string>{"192.168.1.0/24", "fd00:1::/64"}));
    EXPECT_TRUE(environment::linkNetworkTexts(LocalInterfaceAddressSnapshot::empty()).empty());
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

TEST(NetworkSoftware, ExtensionRecordsAndTunnelInterfacesAsListings) {
    // One record in use and one waiting for a restart, to get both forms of a listing line: with a
    // star and "activated enabled", and without a star.
    const ExtensionSystemReport report{{{"1.2", "118", true, false, false}, {"1.1", "110", false, false, true}}};
    // The listings are built from data in the shape of the commands' output, so they pass through
    // the same filter as real output and must not lose lines there.
    NetworkSoftwareOutputs outputs{systemExtensionsListing(report), vpnServicesListing({"wg0"}), std::nullopt, std::nullopt};
    const std::string text = otherNetworkSoftwareSection(outputs, PacketFilterReading::notRead("x"));
    EXPECT_NE(text.find("System extensions (systemextensionsctl list):\n"
                        "  *\tcom.ravik.Muvelo.MuveloCore (1.2/118)\t[activated enabled]\n"
                        "   \tcom.ravik.Muvelo.MuveloCore (1.1/110)\t[terminated waiting to uninstall on reboot]\n\n"
                        "VPN services (scutil --nc list):\n  * (Connected)   wg0   tunnel interface\n\n"),
              std::string::npos)
        << text;
    // A report that could not be read stays nullopt, so the section can say "unavailable".
    EXPECT_EQ(systemExtensionsListing(std::nullopt), std::nullopt);
    // No tunnel interface is a result, not a failure: the listing exists but is empty, and the
    // section prints "(none)".
    EXPECT_NE(otherNetworkSoftwareSection({std::nullopt, vpnServicesListing({}), std::nullopt, std::nullopt},
                                          PacketFilterReading::notRead("x"))
                  .find("VPN services (scutil --nc list):\n  (none)\n"),
              std::string::npos);
}

} // namespace
} // namespace muvelo
