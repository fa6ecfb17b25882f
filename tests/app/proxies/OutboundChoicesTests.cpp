// What the proxy sheet offers to choose: the front proxies that do not lead back to the edited proxy,
// and the interfaces with their connected state.
#include "app/proxies/OutboundInterfaceChoices.h"
#include "app/proxies/ProxyFormFields.h"
#include "app/shell/AppLanguage.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// Each call draws a new random id. Links therefore have to be built from the entry's own id; the
// name serves only to read the results.
OutboundDirectory::Entry choiceEntry(const char* name, ProxyEntryKind::Case kind) {
    return {UUID::random(), name, {kind, {}}};
}

std::vector<std::string> choiceNames(const std::vector<OutboundDirectory::Entry>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return names;
}

// The links form a graph: a proxy points at its front proxy, a group at its members. An entry is
// left out when following them reaches the edited proxy, since choosing it would close a loop.
TEST(FrontProxyChoices, EditingLeavesOutWhatLeadsBackAndKeepsTheCurrentChoice) {
    const auto a = choiceEntry("A", ProxyEntryKind::proxy);
    const auto b = choiceEntry("B", ProxyEntryKind::proxy);      // its front proxy is A
    const auto c = choiceEntry("C", ProxyEntryKind::proxy);      // no front proxy
    const auto d = choiceEntry("D", ProxyEntryKind::direct);
    const auto g = choiceEntry("G", ProxyEntryKind::group);      // member B
    const auto h = choiceEntry("H", ProxyEntryKind::group);      // member G
    const auto plain = choiceEntry("Plain", ProxyEntryKind::group);  // only direct and block members
    FrontProxyChoices::Links links;
    links.frontProxies = {{a.id, std::nullopt}, {b.id, a.id}, {c.id, std::nullopt}};
    links.members = {{g.id, {b.id}}, {h.id, {g.id}}, {plain.id, {}}};
    const std::vector<OutboundDirectory::Entry> proxies{a, b, c, d};
    const std::vector<OutboundDirectory::Entry> groups{g, h, plain};

    // With no edited proxy nothing can lead back, so only D is missing, being a direct entry.
    const auto adding = FrontProxyChoices::make(proxies, groups, std::nullopt, std::nullopt, links);
    EXPECT_EQ(choiceNames(adding.groups), (std::vector<std::string>{"G", "H", "Plain"}));
    EXPECT_EQ(choiceNames(adding.proxies), (std::vector<std::string>{"A", "B", "C"})) << "never a direct entry";

    // A itself is left out, and B because its front proxy is A. G falls through its member B, and
    // H in three steps: H to G, G to B, B to A. C and Plain reach nothing.
    const auto editingA = FrontProxyChoices::make(proxies, groups, a.id, std::nullopt, links);
    EXPECT_EQ(choiceNames(editingA.groups), (std::vector<std::string>{"Plain"}));
    EXPECT_EQ(choiceNames(editingA.proxies), (std::vector<std::string>{"C"}));

    // A stored loop: A's front proxy is B while B's is A. B is still offered, being the current choice.
    links.frontProxies[a.id] = b.id;
    const auto looping = FrontProxyChoices::make(proxies, groups, a.id, b.id, links);
    // The walk now meets A to B to A and still has to end. B keeps its usual place before C; it is
    // not moved to the end.
    EXPECT_EQ(choiceNames(looping.proxies), (std::vector<std::string>{"B", "C"}));

    // A group that holds itself ends the walk; one that holds itself and B still leads back.
    links.members[g.id] = {g.id, c.id};
    const auto selfHolding = FrontProxyChoices::make(proxies, groups, a.id, std::nullopt, links);
    EXPECT_EQ(choiceNames(selfHolding.groups), (std::vector<std::string>{"G", "H", "Plain"}));
    // Again G comes first. A walk that gave up at the repeated entry would miss B behind it and
    // offer G and H by mistake.
    links.members[g.id] = {g.id, b.id};
    const auto throughB = FrontProxyChoices::make(proxies, groups, a.id, std::nullopt, links);
    EXPECT_EQ(choiceNames(throughB.groups), (std::vector<std::string>{"Plain"}));
}

platform::net::InterfaceAddress interfaceEntry(const char* name, std::uint32_t flags, Bytes address) {
    platform::net::InterfaceAddress entry;
    entry.name = name;
    entry.flags = flags;
    entry.address = std::move(address);
    // The family follows from the address length: 16 bytes make it IPv6, which is 10 on Linux, and
    // the 4-byte addresses get 2, IPv4.
    entry.family = entry.address.size() == 16 ? 10 : 2;
    return entry;
}

TEST(OutboundInterfaceChoices, ConnectedMeansUpRunningAndARoutableAddress) {
    constexpr std::uint32_t up = 0x1, running = 0x40, loopback = 0x8;
    Bytes linkLocal6(16, 0);
    linkLocal6[0] = 0xFE;
    linkLocal6[1] = 0x80;
    Bytes global6(16, 0);
    global6[0] = 0x20;
    global6[1] = 0x01;
    const std::vector<platform::net::InterfaceAddress> addresses{
        interfaceEntry("lo", up | running | loopback, {127, 0, 0, 1}),
        interfaceEntry("eth0", up | running, {192, 168, 1, 5}),
        interfaceEntry("eth1", up | running, {169, 254, 3, 4}),
        interfaceEntry("eth1", up | running, linkLocal6),
        interfaceEntry("wlan0", up, {10, 0, 0, 2}),  // up but not running
        interfaceEntry("usb0", up | running, global6),
    };
    using K = platform::net::NetworkPortKind;
    // The names given by kind, such as "Ethernet", are translated, so the language is fixed before
    // they are compared.
    AppLanguage::setStoredChoice("en");
    // eth0 comes twice. The first entry wins, so the later label "again" must not show up, and the
    // order of first appearance is kept.
    const auto ports = OutboundInterfaceChoices::ports({{"eth0", K::ethernet, "", 2},
                                                        {"eth1", K::ethernet, "I219-V", 3},
                                                        {"wlan0", K::wifi, "", 4},
                                                        {"usb0", K::ethernet, "", 5},
                                                        {"eth0", K::ethernet, "again", 6}});
    EXPECT_EQ(ports, (std::vector<OutboundInterfaceChoices::Port>{{"eth0", "Ethernet"}, {"eth1", "I219-V"}, {"wlan0", "Wi-Fi"},
                                                                  {"usb0", "Ethernet"}}))
        << "each name once, named by its device or else by its kind";
    AppLanguage::setStoredChoice("zh-Hans");
    EXPECT_EQ(OutboundInterfaceChoices::ports({{"bnep0", K::bluetooth, "", 7}}).front().displayName, "蓝牙 PAN");
    AppLanguage::setStoredChoice("system");
    const auto connected = OutboundInterfaceChoices::connectedInterfaceNames(addresses);
    // The loopback address counts as connected too. That adds no choice below, because lo is not
    // among the ports.
    EXPECT_EQ(connected, (std::set<std::string>{"eth0", "usb0", "lo"}));

    // wlan0 is dropped for not being connected. eth1 is not connected either but is the current
    // choice, so it stays, under its stored name "Dock" and not the port's "I219-V".
    const auto choices = OutboundInterfaceChoices::makeChoices(ports, connected, OutboundInterface{"eth1", "Dock", true});
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0], (OutboundInterfaceChoice{"eth0", "Ethernet", true}));
    EXPECT_EQ(choices[1], (OutboundInterfaceChoice{"usb0", "Ethernet", true}));
    EXPECT_EQ(choices[2], (OutboundInterfaceChoice{"eth1", "Dock", false})) << "the chosen one stays, last";
    EXPECT_TRUE(OutboundInterfaceChoices::isKnownDisconnected(OutboundInterface{"eth1", "Dock", true}, choices));
    EXPECT_FALSE(OutboundInterfaceChoices::isKnownDisconnected(OutboundInterface{"eth0", "eth0", false}, choices));
    // tun9 is not in the list at all, so nothing is known about it. Only an interface that is
    // listed as not connected counts, as eth1 does above.
    EXPECT_FALSE(OutboundInterfaceChoices::isKnownDisconnected(OutboundInterface{"tun9", "tun9", false}, choices));
    EXPECT_FALSE(OutboundInterfaceChoices::isKnownDisconnected(std::nullopt, choices));
    EXPECT_EQ(OutboundInterfaceChoices::itemText(choices[2], choices), "Dock (not connected)");
}

TEST(OutboundInterfaceChoices, TwinDisplayNamesShowTheirSystemNamesAndChoosingKeepsTheFallBack) {
    const std::vector<OutboundInterfaceChoice> choices{{"enp1s0", "Ethernet", true}, {"enp2s0", "Ethernet", true},
                                                       {"wlp3s0", "Wi-Fi", true}};
    // Two choices share the name "Ethernet", so the system name is added to tell them apart.
    // "Wi-Fi" occurs once and stays as it is.
    EXPECT_EQ(OutboundInterfaceChoices::itemText(choices[0], choices), "Ethernet (enp1s0)");
    EXPECT_EQ(OutboundInterfaceChoices::itemText(choices[2], choices), "Wi-Fi");
    // The name comes from the matching choice, but the last flag is taken over from the interface
    // chosen before: true on wlp3s0, so true on enp2s0.
    const auto chosen = OutboundInterfaceChoices::chosen("enp2s0", choices, OutboundInterface{"wlp3s0", "Wi-Fi", true});
    EXPECT_EQ(chosen, (OutboundInterface{"enp2s0", "Ethernet", true}));
    EXPECT_EQ(OutboundInterfaceChoices::chosen(std::nullopt, choices, chosen), std::nullopt);
    // A name outside the list serves as its own display name, and with no earlier choice the flag
    // starts as false.
    EXPECT_EQ(OutboundInterfaceChoices::chosen("tun0", choices, std::nullopt), (OutboundInterface{"tun0", "tun0", false}));
}

} // namespace
} // namespace muvelo
