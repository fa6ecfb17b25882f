/*
 * Checks the address classifiers with texts picked on both sides of each range boundary, then the
 * byte-level helpers and the two functions that rewrite link-local IPv6 text. Tables run through
 * expectClass, which calls one classifier per table. The classifiers differ in what they tolerate:
 * the localhost check accepts surrounding spaces, brackets and trailing dots, while the literal
 * checks refuse such decorations, so text may have to be stripped before it reaches them.
 */
#include "shared/network/AddressClasses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

struct AddressClassCase {
    std::string text;
    bool expected;
};

// Takes a plain function pointer, so a classifier must keep exactly this signature to be tested
// here. The name is passed separately because a pointer can't be printed as one; a failing row
// then reads like the call that went wrong.
void expectClass(bool (*classify)(std::string_view), const std::vector<AddressClassCase>& cases, const char* name) {
    for (const auto& c : cases) EXPECT_EQ(classify(c.text), c.expected) << name << "(\"" << c.text << "\")";
}

TEST(AddressClasses, LocalhostNameTakesNamesLiteralsAndDecorations) {
    // Trailing dots are ignored, even two of them, and localhost must be the last label:
    // "api.localhost.." passes, "localhost.localdomain" does not. Input with nothing left inside
    // its brackets is simply false.
    expectClass(&NonProxyableNetworks::isLocalhostName,
                {{" LOCALHOST. ", true}, {"api.localhost..", true}, {"localhost.localdomain", false},
                 {"[::1]", true}, {"127.8.9.10", true}, {"0.0.0.0", true}, {"::ffff:127.0.0.1", true},
                 {"[fe80::1%lo0]", false}, {"", false}, {"[]", false}, {"%lo0", false}, {"::", true},
                 {"example.com", false}, {"10.0.0.1", false}},
                "isLocalhostName");
}

TEST(AddressClasses, LoopbackLiteralTakesTheTextAsItIs) {
    expectClass(&isLoopbackAddressLiteral,
                {{"::ffff:0.0.0.0", true}, {"::2", false}, {" 127.0.0.1", false}, {"127.255.0.1", true},
                 {"::1", true}, {"::ffff:127.1.2.3", true}, {"localhost", false}, {"128.0.0.1", false}},
                "isLoopbackAddressLiteral");
}

TEST(AddressClasses, LoopbackOrLinkLocal) {
    // A /10 prefix fixes only the top two bits of the second byte, so fe80 through febf are
    // link-local and fec0 is the first group outside.
    expectClass(&isLoopbackOrLinkLocalAddress,
                {{"169.254.10.1", true}, {"::ffff:169.254.10.1", true}, {"febf::1", true}, {"fe80::1", true},
                 {"fec0::1", false}, {"fe80::1%en0", false}, {"localhost", false}, {"127.0.0.1", true},
                 {"0.0.0.0", true}, {"::", true}, {"::1", true}, {"::2", false}, {"::ffff:127.0.0.1", true},
                 {"10.0.0.1", false}, {"169.255.0.1", false}},
                "isLoopbackOrLinkLocalAddress");
}

TEST(AddressClasses, PrivateNetworks) {
    expectClass(&isPrivateNetworkAddress,
                {{"172.31.255.255", true}, {"172.32.0.1", false}, {"172.15.255.255", false}, {"192.168.1.1", true},
                 {"::ffff:10.1.2.3", true}, {"fd12::1", true}, {"fc00::", true}, {"fe80::1", false},
                 {"100.64.0.1", false}, {"10.255.255.255", true}, {"11.0.0.1", false}, {"169.254.1.1", false},
                 {"127.0.0.1", false}, {"nas.local", false}, {"[fd12::1]", false}},
                "isPrivateNetworkAddress");
}

TEST(AddressClasses, ExclusionsAreTheFiveRowsInOrderWithOnlyLinkLocalIPv6LimitedToTCP) {
    using T = NonProxyableNetworks::Exclusion::Transport;
    std::vector<NonProxyableNetworks::Exclusion> expected = {
        {"169.254.0.0", 16, false, T::any}, {"224.0.0.0", 4, false, T::any}, {"255.255.255.255", 32, false, T::any},
        {"fe80::", 10, true, T::tcp},       {"ff00::", 8, true, T::any},
    };
    EXPECT_EQ(NonProxyableNetworks::exclusions(), expected);
    EXPECT_EQ(NonProxyableNetworks::ipv6LinkLocalExclusionText(), "fe80::");
}

TEST(AddressClasses, MappedAndLinkLocalByteTests) {
    auto mapped = ipv6AddressBytes("::ffff:192.0.2.1");
    ASSERT_TRUE(mapped);
    // The first address byte ends up highest: 192, 0, 2, 1 is C0, 00, 02, 01.
    EXPECT_EQ(ipv6MappedIPv4(*mapped), 0xC0000201u);
    // Ends in the same four bytes but lacks the ffff group before them, so it is not a mapped
    // address.
    EXPECT_FALSE(ipv6MappedIPv4(*ipv6AddressBytes("::192.0.2.1")));
    EXPECT_FALSE(ipv6AddressBytes("192.0.2.1"));
    EXPECT_TRUE(ipv6IsLinkLocalOrLoopback(*ipv6AddressBytes("febf:ffff::1")));
    EXPECT_FALSE(ipv6IsLinkLocalOrLoopback(*ipv6AddressBytes("fec0::")));
    EXPECT_FALSE(ipv6IsLinkLocalOrLoopback(*ipv6AddressBytes("::2")));
}

TEST(AddressClasses, CanonicalLinkLocalIPv6) {
    EXPECT_EQ(canonicalLinkLocalIPv6("fe80::1%en0"), "fe80::1");
    // The result is lower case, shortened and without a zone, so different spellings of one
    // address compare equal.
    EXPECT_EQ(canonicalLinkLocalIPv6("FE80:0:0:0:0:0:0:0001"), "fe80::1");
    EXPECT_EQ(canonicalLinkLocalIPv6("febf::a"), "febf::a");
    for (const char* text : {"169.254.1.1", "192.168.1.1", "2001:db8::1", "fec0::1", "dns.example", "", "%en0"})
        EXPECT_FALSE(canonicalLinkLocalIPv6(text)) << text;
}

TEST(AddressClasses, ScopedLinkLocalHost) {
    struct Case {
        const char* host;
        std::optional<std::string> zone;
        const char* expected;
    };
    // A zone is added only to a link-local address that has none, and only if the given zone is
    // not empty; a zone already in the host wins. The host keeps its spelling, so FE80::A is not
    // lowered as canonicalLinkLocalIPv6 would do.
    for (const Case& c : {Case{"fe80::1", "en0", "fe80::1%en0"}, Case{"FE80::A", "eth1", "FE80::A%eth1"},
                          Case{"fe80::1%en1", "en0", "fe80::1%en1"}, Case{"2001:db8::1", "en0", "2001:db8::1"},
                          Case{"fe80::1", "", "fe80::1"}, Case{"fe80::1", std::nullopt, "fe80::1"},
                          Case{"192.0.2.1", "en0", "192.0.2.1"}, Case{"dns.example", "en0", "dns.example"}})
        EXPECT_EQ(scopedLinkLocalHost(c.host, c.zone), c.expected) << c.host;
}

} // namespace
} // namespace muvelo
