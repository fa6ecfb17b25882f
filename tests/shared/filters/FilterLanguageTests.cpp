/*
 * Pins down the text language of host and port filters, mostly through two tables. Each row is
 * compiled and compared either with the exact terms, in order, or with the exact error text, so a
 * reworded message fails here just as a changed rule does. Smaller tests then call the pieces
 * directly: the list parser that refuses exclusions, the classifier for outdated entries, the
 * address parsers and the list splitters. The tests share no state, and a new rule usually needs
 * just one more row.
 */
#include "shared/filters/FilterLanguage.h"

#include "tests/support/CaseNames.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace muvelo {
namespace {

// Packs the first octet into the top byte: ip(1, 2, 3, 4) is 0x01020304. The parameters are
// unsigned, so an octet above 127 shifted by 24 does not overflow a signed int.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// One Target Hosts text and what it compiles to: the terms, or the exact error text.
struct HostCase {
    std::string text;
    std::vector<HostTerm> hosts;
    std::vector<HostTerm> excluded;
    // Selects the branch in the test. When it is set, the two term lists of the row are not
    // compared.
    std::string error;  // empty: compiles
};

class TargetHosts : public testing::TestWithParam<HostCase> {};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HostCase. It makes a failing row show its text and not a dump of bytes.
void PrintTo(const HostCase& c, std::ostream* out) { testsupport::printCaseText(c.text, out); }

TEST_P(TargetHosts, CompilesToTermsOrExactError) {
    const HostCase& c = GetParam();
    if (c.error.empty()) {
        CompiledHostFilter filter = compileTargetHostFilter(c.text);
        EXPECT_EQ(filter.hosts, c.hosts);
        EXPECT_EQ(filter.excludedHosts, c.excluded);
    } else {
        try {
            compileTargetHostFilter(c.text);
            // Reached just when compiling returned normally. An exception of another type passes
            // the catch below and fails the test too.
            ADD_FAILURE() << "compiled: " << c.text;
        } catch (const HostPortMatcherError& error) {
            EXPECT_EQ(error.description(), c.error);
            // what() has to carry the same text as description(), since code that catches
            // std::exception sees nothing else.
            EXPECT_STREQ(error.what(), c.error.c_str());
        }
    }
}

// An IPv6Value is two 64-bit halves, the high one first, so ::1 is {0, 1}.
const IPv6Value loopback6{0, 1};

INSTANTIATE_TEST_SUITE_P(
    Table, TargetHosts,
    testing::Values(
        HostCase{"", {}, {}, ""}, HostCase{" , ;\n\r\n ", {}, {}, ""},
        HostCase{"A.B.", {HostTerm::exact("a.b")}, {}, ""},
        HostCase{"[::1]", {HostTerm::ipv6Literal(loopback6)}, {}, ""},
        HostCase{"*.a.b", {HostTerm::suffix(".a.b")}, {}, ""},
        HostCase{"*.a_b.c", {HostTerm::suffix(".a_b.c")}, {}, ""},
        HostCase{"a_b.c", {}, {}, "invalid host token: a_b.c"},
        HostCase{"bücher.de, пример.рф", {HostTerm::exact("bücher.de"), HostTerm::exact("пример.рф")}, {}, ""},
        HostCase{"ÄPFEL.DE", {HostTerm::exact("äpfel.de")}, {}, ""},
        HostCase{".a.b", {}, {}, ".a.b is no longer supported — write *.a.b"},
        HostCase{"+.a.b", {}, {}, "+.a.b is no longer supported — write *.a.b"},
        HostCase{"*a.b", {}, {}, "*a.b is no longer supported — write *.a.b"},
        HostCase{"a.*.b", {}, {},
                 "a.*.b is not supported — a wildcard may only be the leading label, as in *.example.com"},
        HostCase{"*", {}, {}, "* matches every host — remove it; an empty list already means any host"},
        HostCase{"0.0.0.0/0", {}, {}, "0.0.0.0/0 matches every host — remove it; an empty list already means any host"},
        HostCase{"::/0", {}, {}, "::/0 matches every host — remove it; an empty list already means any host"},
        HostCase{"10.0.0.0/0", {}, {}, "10.0.0.0/0 matches every host — remove it; an empty list already means any host"},
        HostCase{"2001:db8::/0", {}, {},
                 "2001:db8::/0 matches every host — remove it; an empty list already means any host"},
        HostCase{"10.*.*.*", {}, {}, "10.*.*.* is no longer supported — write 10.0.0.0/8"},
        HostCase{"192.168.1.*", {}, {}, "192.168.1.* is no longer supported — write 192.168.1.0/24"},
        HostCase{"*.*.*.*", {}, {}, "*.*.*.* matches every host — remove it; an empty list already means any host"},
        HostCase{"a.b c.d", {}, {}, "a.b c.d is several entries — separate them with commas: a.b, c.d"},
        HostCase{"a.b *", {}, {}, "invalid host token: a.b *"},
        HostCase{"-a.b c.d", {}, {}, "-a.b c.d is several entries — separate them with commas: -a.b, -c.d"},
        HostCase{"--a.b", {}, {}, "-a.b: - exclusion is only available in a rule's Target Hosts and Target Ports"},
        HostCase{"-", {}, {}, "empty token"},
        HostCase{"1.2.3.4-1.2.3.9", {HostTerm::ipRange(ip(1, 2, 3, 4), ip(1, 2, 3, 9))}, {}, ""},
        HostCase{"1.2.3.9-1.2.3.4", {}, {}, "invalid host token: 1.2.3.9-1.2.3.4"},
        HostCase{"1.2.3.4-1.2.3.4", {HostTerm::ipRange(ip(1, 2, 3, 4), ip(1, 2, 3, 4))}, {}, ""},
        HostCase{"1.2.3.4 - 1.2.3.9", {}, {},
                 "1.2.3.4 - 1.2.3.9 is several entries — separate them with commas: 1.2.3.4, -, 1.2.3.9"},
        HostCase{"1.2.3.4-5", {HostTerm::exact("1.2.3.4-5")}, {}, ""},
        HostCase{"999.1.1.1", {}, {}, "invalid host token: 999.1.1.1"},
        HostCase{"1.2.3.4444", {}, {}, "invalid host token: 1.2.3.4444"},
        HostCase{"1.2.3", {HostTerm::exact("1.2.3")}, {}, ""},
        HostCase{"010.1.1.1", {HostTerm::ipLiteral(ip(10, 1, 1, 1))}, {}, ""},
        HostCase{"10.1.2.3/8", {HostTerm::ipv4Prefix(ip(10, 0, 0, 0), 8)}, {}, ""},
        HostCase{"10.0.0.0/33", {}, {}, "invalid host token: 10.0.0.0/33"},
        HostCase{"[2001:db8::]/32", {HostTerm::ipv6Prefix({0x20010db800000000ULL, 0}, 32)}, {}, ""},
        HostCase{"::ffff:1.2.3.4", {HostTerm::ipv6Literal({0, 0x0000ffff01020304ULL})}, {}, ""},
        HostCase{"::1.2.3.4", {HostTerm::ipv6Literal({0, 0x01020304ULL})}, {}, ""},
        HostCase{"64:ff9b::1.2.3.4", {HostTerm::ipv6Literal({0x0064ff9b00000000ULL, 0x01020304ULL})}, {}, ""},
        HostCase{"fe80::1%en0", {}, {}, "invalid host token: fe80::1%en0"},
        HostCase{"1::2::3", {}, {}, "invalid host token: 1::2::3"},
        HostCase{"1:2:3:4::5:6:7:8", {HostTerm::ipv6Literal({0x0001000200030004ULL, 0x0005000600070008ULL})}, {}, ""},
        HostCase{"a.b\n-x.a.b; *.c.d", {HostTerm::exact("a.b"), HostTerm::suffix(".c.d")}, {HostTerm::exact("x.a.b")}, ""},
        // The first bad entry decides, even when a later one is bad too.
        HostCase{"a.b, x_y, .c.d", {}, {}, "invalid host token: x_y"},
        // The token is the entry as written, not its normalised form.
        HostCase{" Ab_C.D. ", {}, {}, "invalid host token: Ab_C.D."}),
    [](const testing::TestParamInfo<HostCase>& info) { return testsupport::ruleCaseName(info.index, info.param.text); });

// This entry point takes the same terms but has nowhere to put exclusions, so one of them is an
// error that quotes the entry with its dash. An absent text and a blank one both give an empty
// list.
TEST(HostTermList, RefusesExclusionsWithTheirText) {
    try {
        parseHostTermList("a.b, -c.d");
        FAIL();
    } catch (const HostPortMatcherError& error) {
        EXPECT_EQ(error.description(), "-c.d: - exclusion is only available in a rule's Target Hosts and Target Ports");
    }
    EXPECT_TRUE(parseHostTermList(std::nullopt).empty());
    EXPECT_TRUE(parseHostTermList(" \n ").empty());
}

// Same layout as HostCase: a non-empty error means that the text must be refused with exactly that
// message.
struct PortCase {
    std::string text;
    std::vector<PortTerm> ports;
    std::vector<PortTerm> excluded;
    std::string error;
};

class TargetPorts : public testing::TestWithParam<PortCase> {};

void PrintTo(const PortCase& c, std::ostream* out) { testsupport::printCaseText(c.text, out); }

TEST_P(TargetPorts, CompilesToTermsOrExactError) {
    const PortCase& c = GetParam();
    if (c.error.empty()) {
        CompiledPortFilter filter = compileTargetPortFilter(c.text);
        EXPECT_EQ(filter.ports, c.ports);
        EXPECT_EQ(filter.excludedPorts, c.excluded);
    } else {
        try {
            compileTargetPortFilter(c.text);
            ADD_FAILURE() << "compiled: " << c.text;
        } catch (const HostPortMatcherError& error) {
            EXPECT_EQ(error.description(), c.error);
        }
    }
}

// Zero alone is an invalid token, but as a range bound it is out of range. A line break does not
// separate ports, so 80 and 443 on two lines stay one bad token. Spaces may surround the dash of a
// range but not follow an exclusion dash: "- 443" leaves " 443", which explains the two spaces in
// its message. In -80-90 the first dash excludes and the second makes the range.
INSTANTIATE_TEST_SUITE_P(Table, TargetPorts,
                         testing::Values(PortCase{"", {}, {}, ""}, PortCase{" ;, ", {}, {}, ""},
                                         PortCase{"443", {PortTerm::single(443)}, {}, ""},
                                         PortCase{"1-65535", {PortTerm::range(1, 65535)}, {}, ""},
                                         PortCase{"0", {}, {}, "invalid port token: 0"},
                                         PortCase{"70000", {}, {}, "invalid port token: 70000"},
                                         PortCase{"0-80", {}, {}, "port out of range: 0-80"},
                                         PortCase{"443-80", {}, {}, "port range reversed: 443-80"},
                                         PortCase{"80 - 90", {PortTerm::range(80, 90)}, {}, ""},
                                         PortCase{"-443", {}, {PortTerm::single(443)}, ""},
                                         PortCase{"- 443", {}, {}, "invalid port token:  443"},
                                         PortCase{"80\n443", {}, {}, "invalid port token: 80\n443"},
                                         PortCase{"-", {}, {}, "empty token"},
                                         PortCase{"80, x, 0", {}, {}, "invalid port token: x"},
                                         PortCase{"-80-90; 443", {PortTerm::single(443)}, {PortTerm::range(80, 90)}, ""},
                                         PortCase{"--80", {}, {}, "invalid port token: -80"}),
    [](const testing::TestParamInfo<PortCase>& info) { return testsupport::ruleCaseName(info.index, info.param.text); });

// manual() takes no replacement text: these entries are wrong, but no single correct form follows
// from them. *a.b can become *.a.b, while *ab has no dot to show where the domain starts. In
// 1.*.3.* a fixed octet follows a star, so no prefix length describes it.
TEST(HostTokenRewrite, ClassifiesEntries) {
    EXPECT_EQ(HostTokenRewrite::classify("a.b"), HostTokenRewrite::valid());
    EXPECT_EQ(HostTokenRewrite::classify("*.a.b"), HostTokenRewrite::valid());
    EXPECT_EQ(HostTokenRewrite::classify("."), HostTokenRewrite::manual());
    EXPECT_EQ(HostTokenRewrite::classify("*ab"), HostTokenRewrite::manual());
    EXPECT_EQ(HostTokenRewrite::classify("1.2.3.4"), HostTokenRewrite::valid());
    EXPECT_EQ(HostTokenRewrite::classify("1.*.3.*"), HostTokenRewrite::manual());
    EXPECT_EQ(HostTokenRewrite::classify("1.2.3.4?"), HostTokenRewrite::manual());
}

TEST(Addresses, ParseByTheLanguagesRules) {
    // A plus sign before the number is accepted, here on the first octet.
    EXPECT_EQ(parseIPv4Address("+1.2.3.4"), ip(1, 2, 3, 4));
    EXPECT_EQ(parseIPv4Address("1.2.3."), std::nullopt);
    // An octet has at most three digits, so 0004 is refused although its value is 4. The 001
    // further down is accepted and read as decimal 1.
    EXPECT_EQ(parseIPv4Address("1.2.3.0004"), std::nullopt);
    for (const char* text : {"", "1.2.3", "1.2.3.4.5", "1..3.4", ".1.2.3", "1.2.3.256", "a.b.c.d"})
        EXPECT_EQ(parseIPv4Address(text), std::nullopt) << text;
    EXPECT_EQ(parseIPv4Address("255.0.10.001"), ip(255, 0, 10, 1));
    // With a zero prefix no address bit survives. It is an edge case for mask arithmetic, because
    // shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_EQ(parseIPv4Network("10.1.2.3/0"), std::make_pair(std::uint32_t{0}, std::uint8_t{0}));
    EXPECT_EQ(parseIPv6Address("[FE80::1]"), (IPv6Value{0xfe80000000000000ULL, 1}));
    // Seven groups without :: are one short of the eight that an address needs. The next line
    // fails on a group of five hex digits.
    EXPECT_EQ(parseIPv6Address("1:2:3:4:5:6:7"), std::nullopt);
    EXPECT_EQ(parseIPv6Address("12345::"), std::nullopt);
    EXPECT_EQ(parseIPv6Address("::"), (IPv6Value{0, 0}));
    // 65 bits keep the whole high half and the top bit of the low half, which is 1 << 63. The
    // cases of 1 and 128 check both ends, where one half is cleared entirely or nothing is.
    EXPECT_EQ((IPv6Value{~0ULL, ~0ULL}.masked(65)), (IPv6Value{~0ULL, 1ULL << 63}));
    EXPECT_EQ((IPv6Value{~0ULL, ~0ULL}.masked(1)), (IPv6Value{1ULL << 63, 0}));
    EXPECT_EQ((IPv6Value{~0ULL, ~0ULL}.masked(128)), (IPv6Value{~0ULL, ~0ULL}));
}

TEST(Lists, SplitAtSeparatorsAndLineBreaks) {
    // The Unicode line and paragraph separators and U+0085 split as well, each of them several
    // bytes long in UTF-8. CR LF yields no empty entry between its two characters, and the blank
    // tail is dropped.
    EXPECT_EQ(splitListEntries("a\u2028b\u0085c\r\nd;e,f\u2029 "), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    // Port lists do not split at the line break, so it reaches the port parser inside the entry
    // and is refused there.
    EXPECT_EQ(splitPortListEntries(std::string_view("80\n90, 1")), (std::vector<std::string>{"80\n90", "1"}));
}

TEST(Lists, InvalidUTF8NeverCrashes) {
    // The bytes FF and FE never occur in UTF-8, and the final C3 is a lead byte with nothing after
    // it. Compiling must answer with the language's own error type, while normalising has to
    // accept such text.
    std::string junk = "\xff\xfe.a, \xc3";
    EXPECT_THROW(compileTargetHostFilter(junk), HostPortMatcherError);
    EXPECT_NO_THROW(normalizeHostText(junk));
}

} // namespace
} // namespace muvelo
