// Taking the stored proxies' hosts, user names and passwords and the Wi-Fi names out of texts.
#include "app/diagnostics/Redaction.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// A text and what it must become. Where both are equal, the case shows something that has to be
// left alone.
struct RedactionCase {
    std::string text;
    std::string redacted;
};

// Runs every case with the same rules and names the input text on failure, since the cases share
// one line of code.
void expectRedactions(const std::vector<RedactionRule>& rules, std::initializer_list<RedactionCase> cases) {
    for (const RedactionCase& c : cases) EXPECT_EQ(LogRedactor::redact(c.text, rules), c.redacted) << c.text;
}

TEST(Redaction, EachProxyGivesHostAndPortHostUserAndPasswordRulesInOrder) {
    // The first proxy gives four rules: host with port, host, user and password. The second has an
    // empty user name and no password, so it adds just its two host rules, which makes six.
    const auto rules = proxyRedactionRules({{"proxy.example", 443, std::string("alice"), std::string("s3cret")},
                                            {"::1", 1080, std::string(""), std::nullopt}});
    ASSERT_EQ(rules.size(), 6u);
    EXPECT_EQ(rules[0].needle, "proxy.example:443");
    // The number is the proxy's place in the list, so a host and its user carry the same one.
    EXPECT_EQ(rules[0].placeholder, "<proxy-host-1>:<port>");
    EXPECT_EQ(rules[1].placeholder, "<proxy-host-1>");
    EXPECT_EQ(rules[2].placeholder, "<proxy-user-1>");
    EXPECT_EQ(rules[3].placeholder, "<redacted>");
    EXPECT_EQ(rules[4].placeholder, "<proxy-host-2>:<port>");
    // Set for ::1, because a colon next to an IPv6 host may be part of a longer address.
    EXPECT_TRUE(rules[4].hostHasColon);
    EXPECT_FALSE(rules[1].hostHasColon);
}

TEST(Redaction, WithoutRulesTheTextComesBackByteForByte) {
    // Neither FF nor C0 can occur in well-formed UTF-8, so any repair of the text would show.
    const std::string broken = "a\xFF\xC0z";
    EXPECT_EQ(LogRedactor::redact(broken, {}), broken);
    // A rule with an empty needle counts as no rule: it matches nothing and does not cause the
    // text to be repaired either.
    EXPECT_EQ(LogRedactor::redact(broken, {{"", "<never>", RedactionRule::Field::host, false}}), broken);
    // With a rule the output is always well-formed.
    EXPECT_EQ(LogRedactor::redact(broken, proxyRedactionRules({{"h.example", 1, std::nullopt, std::nullopt}})),
              "a\uFFFD\uFFFDz");
}

TEST(Redaction, HostsAreTakenOnlyAsWholeNames) {
    const auto rules = proxyRedactionRules({{"10.0.0.1", 1080, std::nullopt, std::nullopt},
                                            {"proxy.example", 443, std::nullopt, std::nullopt},
                                            {"Edge.Example", 8443, std::nullopt, std::nullopt}});
    // A letter, digit, hyphen, underscore or further label next to the host makes it part of
    // another name, which stays. A full stop that ends a sentence does not. Case matters:
    // edge.example stays, although Edge.Example is a stored host. With a foreign port such as :22
    // only the host is replaced.
    expectRedactions(rules, {
        {"10.0.0.1:1080", "<proxy-host-1>:<port>"},
        {"(10.0.0.1)", "(<proxy-host-1>)"},
        {"110.0.0.1 and 10.0.0.10", "110.0.0.1 and 10.0.0.10"},
        {"10.0.0.1:22 refused", "<proxy-host-1>:22 refused"},
        {"sub.proxy.example and proxy.example.org", "sub.proxy.example and proxy.example.org"},
        {"_proxy.example x-proxy.example proxy.example-2", "_proxy.example x-proxy.example proxy.example-2"},
        {"reached proxy.example. Then proxy.example.", "reached <proxy-host-2>. Then <proxy-host-2>."},
        {"café.proxy.example éproxy.example", "café.proxy.example éproxy.example"},
        {"proxy.example\u0301", "proxy.example\u0301"}, // a combining mark glues
        {"-.proxy.example", "-.<proxy-host-2>"},
        {"edge.example Edge.Example:8443", "edge.example <proxy-host-3>:<port>"},
        {"dest 93.184.216.34:443 stays", "dest 93.184.216.34:443 stays"},
    });
}

TEST(Redaction, AColonGluesToAnIPv6HostOnly) {
    const auto rules = proxyRedactionRules({{"2001:db8::1", 443, std::nullopt, std::nullopt}});
    // In 2001:db8::1:5 the colon may continue the address, so nothing is taken. With the proxy's
    // own port the longer needle, 2001:db8::1:443, matches as a whole. Brackets separate the host
    // from the port, so there the host alone is replaced and :443 stays.
    expectRedactions(rules, {
        {"[2001:db8::1]:443", "[<proxy-host-1>]:443"},
        {"2001:db8::1:443", "<proxy-host-1>:<port>"},
        {"2001:db8::1:5 and 2001:db8::10", "2001:db8::1:5 and 2001:db8::10"},
        {"via 2001:db8::1 now", "via <proxy-host-1> now"},
        {"fe80:2001:db8::1", "fe80:2001:db8::1"},
    });
}

TEST(Redaction, PlainUserNamesOnlyInCredentialForms) {
    // Two kinds of user name: bob is a plain word that ordinary text may contain, while
    // worker2024, with its digits, is distinctive enough to be taken wherever it stands as a whole
    // word.
    const auto rules = proxyRedactionRules({{"h.example", 1, std::string("bob"), std::nullopt},
                                            {"g.example", 2, std::string("worker2024"), std::nullopt}});
    // bob is taken after a key such as user= or "username":, and in front of the @ of an address.
    // The search for that @ is bounded, so 300 characters in between leave the text alone. A key
    // may follow a lower-case prefix in proxyUser, but xuser is another word.
    expectRedactions(rules, {
        {"user bob said", "user bob said"},
        {"user=bob", "user=<proxy-user-1>"},
        {"{\"username\": \"bob\"}", "{\"username\": \"<proxy-user-1>\"}"},
        {"socks5://bob@h.example", "socks5://<proxy-user-1>@<proxy-host-1>"},
        {"http://bob:pw@x", "http://<proxy-user-1>:pw@x"},
        {"bob: later @", "bob: later @"},  // a space stops the user information
        {"bob:" + std::string(300, 'x') + "@", "bob:" + std::string(300, 'x') + "@"},
        {"worker2024 logged in as worker2024.", "<proxy-user-2> logged in as <proxy-user-2>."},
        {"xworker2024", "xworker2024"},
        {"user=bobby", "user=bobby"},
        {"xuser=bob", "xuser=bob"},
        {"proxyUser=bob", "proxyUser=<proxy-user-1>"},
    });
}

TEST(Redaction, PlainPasswordsOnlyInCredentialForms) {
    const auto rules = proxyRedactionRules({{"h.example", 1, std::string("u"), std::string("abc1234")}});
    // The value has to follow a password key with an equals sign, stand in matching quotes, or sit
    // between user and @. An unquoted value after a colon, as in "password: abc1234", is left, and
    // so is one after an equals sign without a key.
    expectRedactions(rules, {
        {"pwd = abc1234;", "pwd = <redacted>;"},
        {"password=Optional(\"abc1234\")", "password=Optional(\"<redacted>\")"},
        {"u:abc1234@h", "<proxy-user-1>:<redacted>@h"},
        {"password: abc1234", "password: abc1234"},
        {"xpassword=abc1234", "xpassword=abc1234"},
        {"proxy_password=abc1234 ok", "proxy_password=<redacted> ok"},
        {"proxyPassword=abc1234", "proxyPassword=<redacted>"},
        {"{'pass': 'abc1234'}", "{'pass': '<redacted>'}"},
        {"\"password\":\"abc1234", "\"password\":\"abc1234"}, // a quoted value needs its closing quote
        {"\"password\":\"abc1234\"", "\"password\":\"<redacted>\""},
        {"said abc1234", "said abc1234"},
        {"=abc1234", "=abc1234"},
    });
    // A password with mixed case, a digit and punctuation is unlikely to be an ordinary word, so
    // it is replaced without any key in front.
    const auto distinctive = proxyRedactionRules({{"h.example", 1, std::nullopt, std::string("S3cret-Pass!")}});
    expectRedactions(distinctive, {{"said S3cret-Pass! twice: S3cret-Pass!", "said <redacted> twice: <redacted>"}});
}

TEST(Redaction, TheFirstOfTwoEqualHostsWinsAndLongerNeedlesGoFirst) {
    const auto rules = proxyRedactionRules({{"a.example", 80, std::nullopt, std::nullopt},
                                            {"a.example", 81, std::nullopt, std::nullopt},
                                            {"b.a.example", 82, std::nullopt, std::nullopt}});
    // The first two proxies share a host, so a bare a.example goes to number 1. With :81 the
    // longer needle of the second proxy matches and gives number 2. b.a.example is a host of its
    // own and must not be split at a.example.
    expectRedactions(rules, {
        {"a.example:81 a.example b.a.example", "<proxy-host-2>:<port> <proxy-host-1> <proxy-host-3>"},
        {"a.example:80", "<proxy-host-1>:<port>"},
    });
    // A longer needle is taken before a shorter one that starts ahead of it and runs into it.
    const std::vector<RedactionRule> overlapping = {{"ab-", "<short>", RedactionRule::Field::host, false},
                                                    {"-cd-long", "<long>", RedactionRule::Field::host, false}};
    // Both needles claim the hyphen in the middle. Reading strictly from left to right would take
    // "ab-" first and leave "cd-long" in the text.
    expectRedactions(overlapping, {{"ab-cd-long ab-", "ab<long> <short>"}});
}

TEST(Redaction, WiFiNamesAreNumberedInTheOrderTheyAppear) {
    // Kept by the caller and passed to every call, so one name can keep its number across several
    // texts.
    std::map<std::string, int> numbers;
    EXPECT_EQ(redactWiFiNames("\u2039Home\u203A then \u2039A\u203A\u203AB\u203A then \u2039Home\u203A", numbers),
              "\u2039Wi-Fi#1\u203A then \u2039Wi-Fi#2\u203A then \u2039Wi-Fi#1\u203A");
    EXPECT_EQ(numbers.at("A\u203AB"), 2);
    // Without a closing mark there is no telling where the name ends, so the text stays as it is.
    EXPECT_EQ(redactWiFiNames("open \u2039never closed", numbers), "open \u2039never closed");
    // Only the quoted name right after "Wi-Fi" is a network and gets the marks that
    // redactWiFiNames looks for. The name behind the arrow keeps its plain quotes, as does the one
    // in the next text.
    EXPECT_EQ(normalizedWiFiDetails("Wi-Fi \"Caf\u00E9\" \u2192 \"Work\""), "Wi-Fi \u2039Caf\u00E9\u203A \u2192 \"Work\"");
    EXPECT_EQ(normalizedWiFiDetails("Switched to \"Work\""), "Switched to \"Work\"");
}

TEST(Redaction, ThePortsOfTheProxyEndpointsServedHereAreHidden) {
    struct Case {
        const char* text;
        const char* redacted;
    };
    // The numbers are hidden only inside the bracketed list after this exact sentence. Port 7890
    // on the following line stays, and so does the "2 rules" after a list that was cut off.
    const Case cases[] = {
        {"Proxy endpoints served by this computer: ports [1080, 8080]", "Proxy endpoints served by this computer: ports [<port>, <port>]"},
        {"x notice: Proxy endpoints served by this computer: ports [7890]\nport 7890 stays\n",
         "x notice: Proxy endpoints served by this computer: ports [<port>]\nport 7890 stays\n"},
        {"Proxy endpoints served by this computer: ports []", "Proxy endpoints served by this computer: ports []"},
        // A line cut before its end keeps what follows it on the next line.
        {"Proxy endpoints served by this computer: ports [1080, \n2 rules", "Proxy endpoints served by this computer: ports [<port>, \n2 rules"},
        {"No proxy endpoint is served by this computer \u2014 self-loop detection is inert",
         "No proxy endpoint is served by this computer \u2014 self-loop detection is inert"},
        {"Local proxy ports changed \u2014 discarding 2 learned proxy server path(s)",
         "Local proxy ports changed \u2014 discarding 2 learned proxy server path(s)"},
    };
    for (const Case& c : cases) EXPECT_EQ(redactServedProxyPorts(c.text), c.redacted) << c.text;
}

} // namespace
} // namespace muvelo
