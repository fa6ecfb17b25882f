/*
 * Pins the text format of shared rules from both ends: the exact JSON that encode writes, and the
 * documents that decode accepts or refuses. A payload built by make carries the schema version and
 * the export date, encode turns it into text, and decode answers a variant that holds either a
 * payload or a failure with its kind and detail. The tests open that variant with std::get, which
 * throws on the wrong alternative. The helpers for home folder paths, written modes and dates are
 * called directly, with no store behind them.
 */
#include "app/rules/share/RuleShareFile.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Failure = RuleShareReadFailure;

// The .75 is there to be lost: the text has whole seconds, and the expected 00:00:00Z shows that
// the fraction is dropped, not rounded up to 00:00:01Z.
const Date exported = Date::fromTimeIntervalSince1970(1767225600.75); // 2026-01-01T00:00:00.75Z

// killSwitch is left unset, so the false in the expected text is its default. The paths are
// already in their ~ form and come out of encode unchanged.
SharedRuleGroup sampleGroup() {
    SharedRuleGroup g;
    g.name = "Editor";
    g.bundleID = "cli:~/bin/editor";
    g.appPath = "~/bin/editor";
    g.appType = AppType::cli;
    g.proxyMode = ProxyMode::proxy;
    // The blanks at both ends must reach the JSON; trimming while writing would break the exact
    // comparison.
    g.targetHosts = " *.example.com ";
    // The child has neither an app path nor target hosts, and the expected text has no key for
    // them: an empty optional is left out, not written as null.
    g.children.push_back(SharedChildRule{"Helper", "org.ex.helper", std::nullopt, AppType::helperApp, ProxyMode::block,
                                         std::nullopt, "443"});
    g.spawnedProcessesInherit = true;
    return g;
}

// The comparison is byte for byte, so it fixes the layout as well as the data: keys in
// alphabetical order, two spaces per level, slashes written as \/, no newline after the last
// brace. A changed writer setting fails here even if the text would still read back.
TEST(RuleShareFile, WritesTheExactDocument) {
    const auto payload = RuleSharePayload::make({sampleGroup()}, exported);
    EXPECT_EQ(RuleShareFile::encode(payload), R"({
  "exportedAt": "2026-01-01T00:00:00Z",
  "groups": [
    {
      "appPath": "~\/bin\/editor",
      "appType": "CLI",
      "bundleID": "cli:~\/bin\/editor",
      "children": [
        {
          "appType": "Helper",
          "bundleID": "org.ex.helper",
          "name": "Helper",
          "proxyMode": "block",
          "targetPorts": "443"
        }
      ],
      "killSwitch": false,
      "name": "Editor",
      "proxyMode": "proxy",
      "spawnedProcessesInherit": true,
      "targetHosts": " *.example.com "
    }
  ],
  "schemaVersion": "1.1"
})");
    // An empty list stays on one line as [], and without a group to look at the version is 1.1.
    EXPECT_EQ(RuleShareFile::encode(RuleSharePayload::make({}, exported)), R"({
  "exportedAt": "2026-01-01T00:00:00Z",
  "groups": [],
  "schemaVersion": "1.1"
})");
}

TEST(RuleShareFile, RoundTripKeepsEveryValue) {
    auto prefix = sampleGroup();
    prefix.bundleID = "org.ex.*";
    // Reading can turn a group whose identifier ends in .* into bundlePrefix even when the text
    // says App, so the type set here has to match the identifier for the payloads to compare
    // equal.
    prefix.appType = AppType::bundlePrefix;
    prefix.killSwitch = true;
    prefix.name = "Ünïcode \"quoted\" / slash";
    // Whole seconds, unlike the shared export date: its .75 would be lost in the text and the
    // payload read back would differ.
    const auto payload = RuleSharePayload::make({sampleGroup(), prefix}, Date::fromTimeIntervalSince1970(1767225600));
    EXPECT_EQ(payload.schemaVersion, "1.2");
    const auto read = RuleShareFile::decode(RuleShareFile::encode(payload));
    // The streamed detail is evaluated only when the assertion fails, so std::get does not throw
    // on a good payload. It has to be ASSERT, since the next line needs the payload.
    ASSERT_TRUE(std::holds_alternative<RuleSharePayload>(read)) << std::get<Failure>(read).detail;
    EXPECT_EQ(std::get<RuleSharePayload>(read), payload);
}

// One group with a trailing .* raises the whole payload to 1.2. The same pattern in a child leaves
// it at 1.1.
TEST(RuleShareFile, VersionFollowsTheGroupsPrefixPatternsOnly) {
    auto childStar = sampleGroup();
    childStar.children[0].bundleID = "org.ex.*";
    EXPECT_EQ(RuleSharePayload::make({childStar}, exported).schemaVersion, "1.1");
    auto groupStar = sampleGroup();
    groupStar.bundleID = "org.*";
    EXPECT_EQ(RuleSharePayload::make({childStar, groupStar}, exported).schemaVersion, "1.2");
}

// The version is put between quotes, but date and groups are pasted in as raw JSON. That lets a
// case pass 789000000 or null, and it means a date given as text must bring its own quotes.
std::string document(const std::string& version, const std::string& date, const std::string& groups) {
    return R"({"schemaVersion":")" + version + R"(","exportedAt":)" + date + R"(,"groups":)" + groups + "}";
}
const std::string goodDate = R"("2026-01-01T10:20:30Z")";
// The extra unknownKey must be ignored, because the 1.0, 1.1 and 1.2 cases use this group and are
// expected to read. The absent flags and optional texts are accepted too.
const std::string oneGroup =
    R"([{"name":"A","bundleID":"org.a","appType":"App","proxyMode":"direct","children":[],"unknownKey":1}])";

// One bad value, even inside a child, gives a failure in place of the payload; there is no partial
// result.
TEST(RuleShareFile, ReadingRefusesAsAWhole) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Failure::Kind> failure; // none: read
    };
    // The version is compared as whole text, so "1.2.0" and "1.2 " are refused. Groups are decoded
    // before the version is judged: version 9 together with a numeric name gives decodingFailed,
    // not unsupportedVersion. Null is accepted for the optional appPath but refused for name and
    // groups.
    const Case cases[] = {
        {"1.0", document("1.0", goodDate, oneGroup), std::nullopt},
        {"1.1", document("1.1", goodDate, oneGroup), std::nullopt},
        {"1.2", document("1.2", goodDate, oneGroup), std::nullopt},
        {"1.3", document("1.3", goodDate, oneGroup), Failure::Kind::unsupportedVersion},
        {"2.0", document("2.0", goodDate, oneGroup), Failure::Kind::unsupportedVersion},
        {"1.2.0", document("1.2.0", goodDate, oneGroup), Failure::Kind::unsupportedVersion},
        {"1.2 and a space", document("1.2 ", goodDate, oneGroup), Failure::Kind::unsupportedVersion},
        {"bad group before bad version", document("9", goodDate, R"([{"name":1}])"), Failure::Kind::decodingFailed},
        {"not JSON", "{\"schemaVersion\":", Failure::Kind::decodingFailed},
        {"top level array", "[]", Failure::Kind::decodingFailed},
        {"no groups", R"({"schemaVersion":"1.1","exportedAt":"2026-01-01T10:20:30Z"})", Failure::Kind::decodingFailed},
        {"null groups", document("1.1", goodDate, "null"), Failure::Kind::decodingFailed},
        {"date with fraction", document("1.1", R"("2026-01-01T10:20:00.5Z")", "[]"), Failure::Kind::decodingFailed},
        {"date without time", document("1.1", R"("2026-01-01")", "[]"), Failure::Kind::decodingFailed},
        {"date as number", document("1.1", "789000000", "[]"), Failure::Kind::decodingFailed},
        {"date February 30", document("1.1", R"("2026-02-30T00:00:00Z")", "[]"), Failure::Kind::decodingFailed},
        {"date with offset", document("1.1", R"("2026-01-01T12:20:30+02:00")", "[]"), std::nullopt},
        {"group without children",
         document("1.1", goodDate, R"([{"name":"A","bundleID":"a","appType":"App","proxyMode":"proxy"}])"),
         Failure::Kind::decodingFailed},
        {"name a number",
         document("1.1", goodDate, R"([{"name":1,"bundleID":"a","appType":"App","proxyMode":"proxy","children":[]}])"),
         Failure::Kind::decodingFailed},
        {"kill switch a string",
         document("1.1", goodDate,
                  R"([{"name":"A","bundleID":"a","appType":"App","proxyMode":"proxy","children":[],"killSwitch":"yes"}])"),
         Failure::Kind::decodingFailed},
        {"required name null",
         document("1.1", goodDate, R"([{"name":null,"bundleID":"a","appType":"App","proxyMode":"proxy","children":[]}])"),
         Failure::Kind::decodingFailed},
        {"optional app path null",
         document("1.1", goodDate,
                  R"([{"name":"A","bundleID":"a","appType":"App","proxyMode":"proxy","children":[],"appPath":null}])"),
         std::nullopt},
        {"child with a bad type",
         document("1.1", goodDate,
                  R"([{"name":"A","bundleID":"a","appType":"App","proxyMode":"proxy","children":[{"name":"c","bundleID":"c","appType":5,"proxyMode":"proxy"}]}])"),
         Failure::Kind::decodingFailed},
        {"nested too deep", document("1.1", goodDate, std::string(40, '[') + std::string(40, ']')), Failure::Kind::decodingFailed},
        {"larger than the bound", std::string(RuleShareFile::maximumBytes + 1, ' '), Failure::Kind::decodingFailed},
    };
    for (const auto& c : cases) {
        const auto read = RuleShareFile::decode(c.text);
        if (c.failure) {
            // A wrong alternative ends the test here, as std::get on the next line would throw. A
            // wrong kind is only recorded, and the loop goes on to the other cases.
            ASSERT_TRUE(std::holds_alternative<Failure>(read)) << c.name;
            EXPECT_EQ(std::get<Failure>(read).kind, *c.failure) << c.name;
        } else {
            EXPECT_TRUE(std::holds_alternative<RuleSharePayload>(read)) << c.name << ": " << std::get<Failure>(read).detail;
        }
    }
    // The table shows that an offset is accepted; this checks the instant. 12:20:30 at +02:00 is
    // 10:20:30 UTC, which is 37230 seconds after 1767225600 and so 1767262830.
    const auto offset = std::get<RuleSharePayload>(RuleShareFile::decode(document("1.1", R"("2026-01-01T12:20:30+02:00")", "[]")));
    EXPECT_EQ(offset.exportedAt, Date::fromTimeIntervalSince1970(1767262830));
}

// An unfamiliar word does not fail the read the way a wrong JSON type does: an unrecognised type
// becomes unknown, an unrecognised mode becomes proxy.
TEST(RuleShareFile, LenientTypesAndModes) {
    // Reads a whole document whose single group takes the arguments. The child is fixed, with a
    // starred identifier and the mode reject. A refused document makes std::get throw, which fails
    // the test.
    const auto group = [](const std::string& bundleID, const std::string& type, const std::string& mode) {
        const auto text = document("1.1", goodDate,
                                   R"([{"name":"A","bundleID":")" + bundleID + R"(","appType":")" + type +
                                       R"(","proxyMode":")" + mode + R"(","children":[{"name":"c","bundleID":"x.*","appType":"App","proxyMode":"reject"}]}])");
        return std::get<RuleSharePayload>(RuleShareFile::decode(text)).groups.at(0);
    };
    EXPECT_EQ(group("a", "app", "proxy").appType, AppType::unknown);
    EXPECT_EQ(group("a", "Pkg", "proxy").appType, AppType::package);
    // The star in the group's identifier outweighs the type written in the text.
    EXPECT_EQ(group("a.*", "App", "proxy").appType, AppType::bundlePrefix);
    // Both reject and block are read as block.
    EXPECT_EQ(group("a", "App", "reject").proxyMode, ProxyMode::block);
    EXPECT_EQ(group("a", "App", "block").proxyMode, ProxyMode::block);
    EXPECT_EQ(group("a", "App", "direct").proxyMode, ProxyMode::direct);
    // This passes through the fallback, not through a match that ignores case; Direct on the next
    // line shows the difference.
    EXPECT_EQ(group("a", "App", "Proxy").proxyMode, ProxyMode::proxy);
    EXPECT_EQ(group("a", "App", "Direct").proxyMode, ProxyMode::proxy) << "another letter case is unknown";
    const auto g = group("a", "App", "proxy");
    EXPECT_FALSE(g.killSwitch);
    EXPECT_FALSE(g.spawnedProcessesInherit);
    EXPECT_EQ(g.children.at(0).appType, AppType::app) << "a child's star makes no prefix";
    EXPECT_EQ(g.children.at(0).proxyMode, ProxyMode::block);
}

// Paths are shortened against one home and expanded against another, as when one user reads what
// another has exported.
TEST(RuleShareFile, HomeFolderPathsBothWays) {
    const std::string ann = "/home/ann", bob = "/home/bob";
    // Each row holds the path, its written form and what the second user reads. /home/anna/x
    // begins with the text /home/ann but must stay as it is, so a match has to end at a slash or
    // at the end of the path. In the same way ~ counts only alone or before a slash, which leaves
    // ~alice/x untouched.
    const std::tuple<const char*, const char*, const char*> paths[] = {
        {"/home/ann", "~", "/home/bob"},
        {"/home/ann/Apps/Tool", "~/Apps/Tool", "/home/bob/Apps/Tool"},
        {"/home/anna/x", "/home/anna/x", "/home/anna/x"},
        {"/usr/bin/curl", "/usr/bin/curl", "/usr/bin/curl"},
        {"~alice/x", "~alice/x", "~alice/x"},
    };
    for (const auto& [path, written, read] : paths) {
        EXPECT_EQ(RuleShareFile::shortenedPath(path, ann), written) << path;
        EXPECT_EQ(RuleShareFile::expandedPath(written, bob), read) << path;
    }
    // What follows the colon is treated as a path when the part before it is cli, dir or a known
    // interpreter, whose letter case is kept. An unknown prefix leaves the identifier whole, even
    // with a home path behind it.
    const std::tuple<const char*, const char*, const char*> identifiers[] = {
        {"cli:/home/ann/bin/tool", "cli:~/bin/tool", "cli:/home/bob/bin/tool"},
        {"dir:/home/ann", "dir:~", "dir:/home/bob"},
        {"Python3:/home/ann/s.py", "Python3:~/s.py", "Python3:/home/bob/s.py"},
        {"node:/home/ann/n.js", "node:~/n.js", "node:/home/bob/n.js"},
        {"org.example.app", "org.example.app", "org.example.app"},
        {"org.ex.*", "org.ex.*", "org.ex.*"},
        {"notaninterpreter:/home/ann/x", "notaninterpreter:/home/ann/x", "notaninterpreter:/home/ann/x"},
    };
    for (const auto& [identifier, written, read] : identifiers) {
        EXPECT_EQ(RuleShareFile::shortenedIdentifier(identifier, ann), written) << identifier;
        EXPECT_EQ(RuleShareFile::expandedIdentifier(written, bob), read) << identifier;
    }
}

// A missing target turns proxy into block; with a target, here a random UUID, the mode is written
// as it stands.
TEST(RuleShareFile, WrittenModeOfARule) {
    EXPECT_EQ(RuleShareFile::writtenMode(ProxyMode::proxy, std::nullopt), ProxyMode::block);
    EXPECT_EQ(RuleShareFile::writtenMode(ProxyMode::proxy, UUID::random()), ProxyMode::proxy);
    EXPECT_EQ(RuleShareFile::writtenMode(ProxyMode::direct, UUID::random()), ProxyMode::direct);
    EXPECT_EQ(RuleShareFile::writtenMode(ProxyMode::block, std::nullopt), ProxyMode::block);
}

TEST(RuleShareFile, InternetDates) {
    EXPECT_EQ(RuleShareFile::internetDate(Date::fromTimeIntervalSince1970(0)), "1970-01-01T00:00:00Z");
    // Date counts from 2001, not from 1970, so a raw number and fromTimeIntervalSince1970 are not
    // interchangeable.
    EXPECT_EQ(RuleShareFile::internetDate(Date{0}), "2001-01-01T00:00:00Z");
    EXPECT_EQ(RuleShareFile::internetDate(Date::fromTimeIntervalSince1970(951825599.9)), "2000-02-29T11:59:59Z");
    // Times before 1970 must round towards the earlier day: -1 is the last second of 1969, where
    // truncating towards zero would leave a negative time of day.
    EXPECT_EQ(RuleShareFile::internetDate(Date::fromTimeIntervalSince1970(-1)), "1969-12-31T23:59:59Z");
    // Each text is wrong in one place: month 13, hour 24, second 60, a space for the T, no zone,
    // an offset without its colon, 29 February in a common year, a leading plus.
    for (const char* bad : {"2026-13-01T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:00:60Z", "2026-01-01 00:00:00Z",
                            "2026-01-01T00:00:00", "2026-01-01T00:00:00+0200", "2025-02-29T00:00:00Z", "+2026-01-01T00:00:00Z"}) {
        EXPECT_EQ(RuleShareFile::parseInternetDate(bad), std::nullopt) << bad;
    }
    // The counterpart of the refused 2025-02-29: 2024 is a leap year.
    EXPECT_EQ(RuleShareFile::parseInternetDate("2024-02-29T00:00:00Z"), Date::fromTimeIntervalSince1970(1709164800));
}

} // namespace
} // namespace muvelo
