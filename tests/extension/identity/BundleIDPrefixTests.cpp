/*
 * Covers the path from a rule's wildcard text to a match: `parse` turns text such as
 * `org.sample.*` into a prefix, `matchKey` picks the identifier an app is judged by, and
 * PrefixRuleTable finds the value of the longest prefix that fits. The labels built from an
 * AppIdentity and its hosts are tested alongside.
 */
#include "extension/identity/AppIdentity.h"
#include "shared/model/BundleIDPrefix.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using PrefixParseError = BundleIDPrefix::ParseError;

// With `prefix` set, parsing must succeed and `error` is ignored, which is why those rows leave it
// as `{}`; without it, `error` is the expected failure.
struct ParseCase {
    std::string text;
    std::optional<std::string> prefix;
    PrefixParseError::Case error;
};

class PrefixParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(PrefixParsing, GivesThePrefixOrItsCase) {
    const auto& c = GetParam();
    if (c.prefix) {
        EXPECT_EQ(BundleIDPrefix::parse(c.text).prefix, *c.prefix);
        return;
    }
    try {
        BundleIDPrefix::parse(c.text);
        // Reached only when `parse` returned although the row expects an error.
        ADD_FAILURE() << c.text;
    } catch (const PrefixParseError& error) {
        // The whole case is compared, including the label it carries, so `org.my app.*` must name
        // `my app`.
        EXPECT_EQ(error.value(), c.error) << c.text;
    }
}

// Outer whitespace is trimmed, letter case is kept, and the final dot stays in the prefix. A
// misplaced star is reported ahead of a bad label: `*.sample.*` gives WildcardNotLast, while `.*`
// has its star in place and fails on the empty label before it.
INSTANTIATE_TEST_SUITE_P(
    Table, PrefixParsing,
    testing::Values(ParseCase{" \t org.sample.*\n", "org.sample.", {}},
                    ParseCase{"org.123.-_.*", "org.123.-_.", {}},
                    ParseCase{"Org.Sample.*", "Org.Sample.", {}},
                    ParseCase{"*", std::nullopt, PrefixParseError::MatchesEverything{}},
                    ParseCase{"  *  ", std::nullopt, PrefixParseError::MatchesEverything{}},
                    ParseCase{"org.sample", std::nullopt, PrefixParseError::WildcardNotLast{}},
                    ParseCase{"org.sample*", std::nullopt, PrefixParseError::WildcardNotLast{}},
                    ParseCase{"org.*.sample.*", std::nullopt, PrefixParseError::WildcardNotLast{}},
                    ParseCase{"*.sample.*", std::nullopt, PrefixParseError::WildcardNotLast{}},
                    ParseCase{".*", std::nullopt, PrefixParseError::InvalidLabel{""}},
                    ParseCase{"org..sample.*", std::nullopt, PrefixParseError::InvalidLabel{""}},
                    ParseCase{"org.my app.*", std::nullopt, PrefixParseError::InvalidLabel{"my app"}},
                    ParseCase{"org.a@b.*", std::nullopt, PrefixParseError::InvalidLabel{"a@b"}},
                    ParseCase{"org.a+b.*", std::nullopt, PrefixParseError::InvalidLabel{"a+b"}},
                    ParseCase{"org.café.*", std::nullopt, PrefixParseError::InvalidLabel{"café"}}));

// Both `org.sample.*` rules fit `org.sample.app`; the earlier one wins the tie, hence 2 and not 3.
TEST(PrefixRuleTable, LongestPrefixWinsThenTheOneGivenFirst) {
    auto p = [](const char* text) { return BundleIDPrefix::parse(text); };
    PrefixRuleTable<int> table({{p("org.*"), 1}, {p("org.sample.*"), 2}, {p("org.sample.*"), 3}});
    EXPECT_EQ(*table.lookup("org.sample.app"), 2);
    EXPECT_EQ(*table.lookup("org.other.app"), 1);
    EXPECT_EQ(*table.lookup("org.sample."), 1);  // equal to a prefix: only the shorter one matches
    // A match needs at least one character after the prefix, so `org.` does not match `org.*`.
    EXPECT_EQ(table.lookup("org."), nullptr);
    EXPECT_EQ(table.lookup("org"), nullptr);
    EXPECT_EQ(table.lookup(std::nullopt), nullptr);
    EXPECT_EQ(PrefixRuleTable<int>().lookup("org.a"), nullptr);
    // Prefixes are compared with their case.
    EXPECT_EQ(PrefixRuleTable<int>({{p("Org.Sample.*"), 1}}).lookup("org.sample.app"), nullptr);
}

// The host replaces the app's own identifier only when the flag is true and a host is given. An
// empty host does not fall back to `a.b`: there is then no key at all.
TEST(MatchKey, ChoosesTheHostInsideAnXPCServiceOnly) {
    using K = std::optional<std::string_view>;
    EXPECT_EQ(BundleIDPrefix::matchKey("a.b", false, "host.app"), K("a.b"));
    EXPECT_EQ(BundleIDPrefix::matchKey("a.b", true, "host.app"), K("host.app"));
    EXPECT_EQ(BundleIDPrefix::matchKey("a.b", true, std::nullopt), K("a.b"));
    EXPECT_EQ(BundleIDPrefix::matchKey("a.b", true, ""), std::nullopt);
    // Text that is not a plain identifier, such as a script label, a wildcard or an empty string,
    // yields no key and so can match no rule.
    EXPECT_EQ(BundleIDPrefix::matchKey("python3:/x.py", false, std::nullopt), std::nullopt);
    EXPECT_EQ(BundleIDPrefix::matchKey("a.*", false, std::nullopt), std::nullopt);
    EXPECT_EQ(BundleIDPrefix::matchKey("", false, std::nullopt), std::nullopt);
    // Once present, the second argument wins even when empty. An empty first argument alone gives
    // nothing, and neither does a true flag, even with both identifiers set.
    EXPECT_EQ(BundleIDPrefix::candidateIdentifier("own", std::string(), false), std::string());
    EXPECT_EQ(BundleIDPrefix::candidateIdentifier(std::string(), std::nullopt, false), std::nullopt);
    EXPECT_EQ(BundleIDPrefix::candidateIdentifier("own", "app", true), std::nullopt);
}

// Empty strings count as absent, so an empty bundle identifier moves on to the signing one and an
// empty signing one to the file name. With a script, Python3.11 becomes `python3`, while lua keeps
// its file name.
TEST(AppIdentity, LabelPrefersScriptThenBundleThenSigningThenFileName) {
    AppIdentity script{"org.python.python", "/usr/bin/Python3.11", "sig", std::nullopt, std::nullopt, "/p/tool.py"};
    EXPECT_EQ(script.label(), "python3:/p/tool.py");
    AppIdentity unknownInterpreter{std::nullopt, "/opt/lua", std::nullopt, std::nullopt, std::nullopt, "/p/x.lua"};
    EXPECT_EQ(unknownInterpreter.label(), "lua:/p/x.lua");
    EXPECT_EQ((AppIdentity{"", "/usr/bin/curl", "com.curl", {}, {}, {}}).label(), "com.curl");
    EXPECT_EQ((AppIdentity{std::nullopt, "/usr/bin/curl", "", {}, {}, {}}).label(), "curl");
    HostIdentity host{"a.app", "/a", {HostIdentity{"b.app", "/b", {}}}};
    EXPECT_EQ(host.withFurtherHosts(), "a.app>b.app");
}

} // namespace
} // namespace muvelo
