// Wi-Fi name marks and their pseudonyms, and the resolver listing filter.
#include "app/diagnostics/DNSFilter.h"
#include "app/diagnostics/WiFiMarks.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// A closing mark inside a name is written twice, so a single one can end the name. Here the name's
// own mark becomes two, and the last character of the text is the real end.
TEST(WiFiMarks, MarkingDoublesTheClosingMarkAndReadingGivesTheNameBack) {
    const std::string name = "Caf\u00E9 \u203A 5G";
    const std::string marked = markWiFiName(name);
    EXPECT_EQ(marked, "\u2039Caf\u00E9 \u203A\u203A 5G\u203A");
    // Reading starts at the byte just after the opening mark, which takes three bytes in UTF-8.
    // The same offset appears as a plain 3 below.
    const auto read = readMarkedName(marked, std::string_view("\u2039").size());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, name);
    // The returned end lies past the closing mark, so a scan of a longer text can go on from
    // there.
    EXPECT_EQ(read->end, marked.size());
    // Without a closing mark there is no name to return, not even a partial one.
    EXPECT_FALSE(readMarkedName("\u2039open", 3));
}

TEST(WiFiMarks, SwitchTextsAndTheLegacyForm) {
    EXPECT_EQ(wifiSwitchText("Home", "Work", false), "Wi-Fi \u2039Home\u203A \u2192 \"Work\"");
    EXPECT_EQ(wifiSwitchText("Home", "Work", true), "Wi-Fi \u2039Home\u203A (other Wi-Fi networks) \u2192 \"Work\"");
    // The old form had the name in plain quotes. Its own closing mark is doubled and then the real
    // one follows, which makes three in a row. The name after the arrow keeps its quotes.
    EXPECT_EQ(markLegacyWiFiText("Wi-Fi \"Home \u203A\" \u2192 \"Work\""), "Wi-Fi \u2039Home \u203A\u203A\u203A \u2192 \"Work\"");
    // The conversion needs the whole pattern. These lack, in turn, the arrow, the Wi-Fi prefix and
    // the quotes around the second name.
    for (const char* unchanged : {"Wi-Fi \"Home\" \"Work\"", "Switched to \"Work\"", "Wi-Fi \"Home\" \u2192 Work"})
        EXPECT_EQ(markLegacyWiFiText(unchanged), unchanged);
}

TEST(WiFiMarks, PseudonymsAreNumberedAcrossTextsOfOneTable) {
    // The table outlives a single call and holds the number given to each name, so one name gets
    // the same pseudonym in every text that shares it.
    std::map<std::string, int> table;
    EXPECT_EQ(pseudonymizeWiFiNames("a \u2039Home\u203A b \u2039Cafe\u203A c \u2039Home\u203A", table),
              "a \u2039Wi-Fi#1\u203A b \u2039Wi-Fi#2\u203A c \u2039Wi-Fi#1\u203A");
    // Cafe keeps number 2 from the first text. New has no closing mark, so it stays as it is and
    // takes no number, which leaves two names in the table.
    EXPECT_EQ(pseudonymizeWiFiNames("\u2039Cafe\u203A then \u2039New", table), "\u2039Wi-Fi#2\u203A then \u2039New");
    EXPECT_EQ(table.size(), 2u);
}

// Lines pass when their key and form are known. The blank line, the secret-key line, the resolver
// numbered x and the nameserver indexed a are dropped.
TEST(DNSFilter, KeepsRoutingLinesAndNumbersDomainsPerListing) {
    const std::string listing = "DNS configuration\n"
                                "\n"
                                "resolver #1\n"
                                "  search domain[0] : Corp.Example.\n"
                                "  nameserver[0] : 192.168.1.1\n"
                                "  if_index : 2 (wlp2s0)\n"
                                "  reach    : 0x00000002 (Reachable)\n"
                                "  secret-key : hidden\n"
                                "resolver #x\n"
                                "resolver #2\n"
                                "  domain : corp.example\n"
                                "  domain : local\n"
                                "  domain : 1.168.192.in-addr.arpa\n"
                                "  domain : other.example\n"
                                "  nameserver[a] : 10.0.0.1\n";
    // Corp.Example. and corp.example share number 1, because case and a trailing dot do not count.
    // The name local and the reverse-lookup domain are kept readable.
    const std::vector<std::string> expected = {
        "DNS configuration",     "resolver #1",           "  search domain[0] : <domain-1>",
        "  nameserver[0] : 192.168.1.1", "  if_index : 2 (wlp2s0)", "  reach    : 0x00000002 (Reachable)",
        "resolver #2",           "  domain : <domain-1>", "  domain : local",
        "  domain : 1.168.192.in-addr.arpa", "  domain : <domain-2>",
    };
    EXPECT_EQ(filterDNSConfiguration(listing), expected);
    // Numbers start again with each call: other.example was domain 2 in the listing above and is
    // domain 1 here.
    EXPECT_EQ(filterDNSConfiguration("  domain : other.example\n"), std::vector<std::string>{"  domain : <domain-1>"});
}

} // namespace
} // namespace muvelo
