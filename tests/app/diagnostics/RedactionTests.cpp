// Taking the stored proxies' hosts, user names and passwords and the Wi-Fi names out of texts.
#include "app/diagnostics/Redaction.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(Redaction, ProxyRulesReplaceHostsWithAndWithoutPortUsersAndPasswords) {
    const auto rules = proxyRedactionRules({{"proxy.example", 443, std::string("alice"), std::string("s3cret")},
                                            {"::1", 1080, std::string(""), std::nullopt}});
    ASSERT_EQ(rules.size(), 6u);
    EXPECT_EQ(rules[4].placeholder, "<proxy-host-2>:<port>");
    EXPECT_TRUE(rules[4].hostHasColon);
    struct Case {
        const char* text;
        const char* redacted;
    };
    const Case cases[] = {
        {"to proxy.example:443 as alice", "to <proxy-host-1>:<port> as <proxy-user-1>"},
        {"dialled proxy.example.", "dialled <proxy-host-1>."},
        {"sub.proxy.example.org and myproxy.example", "sub.proxy.example.org and myproxy.example"},
        {"pw=s3cret!", "pw=<redacted>!"},
        {"alice2 is someone else", "alice2 is someone else"},
        {"[::1]:1080", "[<proxy-host-2>]:1080"},
    };
    for (const Case& c : cases) EXPECT_EQ(LogRedactor::redact(c.text, rules), c.redacted) << c.text;
    EXPECT_EQ(LogRedactor::redact("x", {{"", "<never>", RedactionRule::Field::host, false}}), "x");
}

TEST(Redaction, WiFiNamesAreNumberedInTheOrderTheyAppear) {
    std::map<std::string, int> numbers;
    EXPECT_EQ(redactWiFiNames("\u2039Home\u203A then \u2039A\u203A\u203AB\u203A then \u2039Home\u203A", numbers),
              "\u2039Wi-Fi#1\u203A then \u2039Wi-Fi#2\u203A then \u2039Wi-Fi#1\u203A");
    EXPECT_EQ(numbers.at("A\u203AB"), 2);
    EXPECT_EQ(redactWiFiNames("open \u2039never closed", numbers), "open \u2039never closed");
    EXPECT_EQ(normalizedWiFiDetails("Wi-Fi \"Caf\u00E9\" \u2192 \"Work\""), "Wi-Fi \u2039Caf\u00E9\u203A \u2192 \"Work\"");
    EXPECT_EQ(normalizedWiFiDetails("Switched to \"Work\""), "Switched to \"Work\"");
}

} // namespace
} // namespace muvelo
