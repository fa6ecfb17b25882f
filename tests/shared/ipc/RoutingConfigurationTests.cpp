#include "shared/ipc/RoutingConfiguration.h"

#include "IPCSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using namespace muvelo::testing;

const UUID kUnknownID = uuid("F0000000-0000-4000-8000-00000000000F");

// A proxy of a kind this build does not know.
std::string futureProxy(const std::string& idAndName) {
    return "{" + idAndName + R"(,"type":"WireGuard9","host":"x","port":1,"isEnabled":true,
        "supportedProtocols":"TCP","failureBehavior":"block","createdAt":0,"updatedAt":0})";
}

std::string routing(const std::string& proxies, const std::string& rest = "") {
    return R"({"proxies":[)" + proxies + R"(],"proxyServerPaths":[],"rules":[],"defaultMode":"direct")" + rest + "}";
}

TEST(LenientProxyList, UndecodableEntryBecomesADisabledPlaceholderInPlace) {
    struct Case {
        std::string entry;
        std::string name;
    };
    const std::vector<Case> cases = {
        {futureProxy(R"("id":"f0000000-0000-4000-8000-00000000000f","name":"Future")"), "Future"},
        {futureProxy(R"("id":"F0000000-0000-4000-8000-00000000000F","name":"")"), ""},
        {futureProxy(R"("id":"F0000000-0000-4000-8000-00000000000F","name":null)"), "proxy F0000000"},
        {R"({"id":"F0000000-0000-4000-8000-00000000000F"})", "proxy F0000000"},
        {R"({"id":"F0000000-0000-4000-8000-00000000000F","name":"Bad port","type":"SOCKS5","port":"x"})", "Bad port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto config = decoded<RoutingConfiguration>(routing(std::string(kProxyA) + "," + c.entry + "," + kProxyB));
        const auto& list = config.proxies;
        ASSERT_EQ(list.wrappedValue.size(), 3u);
        EXPECT_EQ(list.wrappedValue[0].name, "A");
        EXPECT_EQ(list.wrappedValue[2].name, "B");
        EXPECT_EQ(list.wrappedValue[2].password, "pw-b");

        const ProxyProfileDTO& placeholder = list.wrappedValue[1];
        EXPECT_EQ(placeholder.id, kUnknownID);
        EXPECT_EQ(placeholder.name, c.name);
        EXPECT_FALSE(placeholder.isEnabled);
        EXPECT_EQ(placeholder.host, "");

        ASSERT_EQ(list.undecodable.size(), 1u);
        EXPECT_EQ(list.undecodable[0].id, kUnknownID);
        EXPECT_EQ(list.undecodable[0].name, c.name);
        EXPECT_NE(list.undecodable[0].reason.find("proxies[1]"), std::string::npos) << list.undecodable[0].reason;
    }
}

TEST(LenientProxyList, EntryWithoutReadableIdFailsTheConfiguration) {
    for (const std::string& entry : {futureProxy(R"("id":"nope","name":"N")"), futureProxy(R"("name":"N")"),
                                    std::string("17"), std::string("null")}) {
        SCOPED_TRACE(entry);
        auto error = decodingError<RoutingConfiguration>(routing(std::string(kProxyA) + "," + entry));
        ASSERT_TRUE(error);
        EXPECT_EQ(json::codingPathText(error->codingPath()).rfind("proxies[1]", 0), 0u) << error->description();
    }
    EXPECT_TRUE(decodingError<RoutingConfiguration>(R"({"proxies":{},"proxyServerPaths":[],"rules":[],"defaultMode":"direct"})"));
}

TEST(LenientProxyList, WritingKeepsPlaceholdersAndForgetsTheRecord) {
    auto first = decoded<RoutingConfiguration>(routing(futureProxy(R"("id":"F0000000-0000-4000-8000-00000000000F")")));
    auto again = decoded<RoutingConfiguration>(encoded(first).dump());
    ASSERT_EQ(again.proxies.wrappedValue.size(), 1u);
    EXPECT_EQ(again.proxies.wrappedValue[0], first.proxies.wrappedValue[0]);
    EXPECT_TRUE(again.proxies.undecodable.empty());
    EXPECT_NE(again, first);
}

TEST(LenientGroupList, UnreadableGroupsAreLeftOutAndRecordedWhenIdentified) {
    auto config = decoded<RoutingConfiguration>(routing("", std::string(R"(,"proxyGroups":[)") + kGroup + R"(,
        {"id":"F0000000-0000-4000-8000-00000000000F","kind":"nope"},
        {"id":"F1000000-0000-4000-8000-00000000000F","name":"Slow","kind":"select","intervalSeconds":"60"},
        {"name":"no id","kind":"nope"}, 5, {"id":"not a uuid"}])"));
    ASSERT_EQ(config.proxyGroups.wrappedValue.size(), 1u);
    EXPECT_EQ(config.proxyGroups.wrappedValue[0].name, "G");
    ASSERT_EQ(config.proxyGroups.undecodable.size(), 2u);
    EXPECT_EQ(config.proxyGroups.undecodable[0].name, "group F0000000");
    EXPECT_EQ(config.proxyGroups.undecodable[1].name, "Slow");
    EXPECT_NE(config.proxyGroups.undecodable[1].reason.find("intervalSeconds"), std::string::npos);
    EXPECT_EQ(encoded(config)["proxyGroups"], parsed(std::string("[") + encoded(config.proxyGroups.wrappedValue[0]).dump() + "]"));
}

TEST(RoutingConfiguration, DefaultTargetAndOptionalMembers) {
    const std::string id = "AAAAAAAA-0000-4000-8000-000000000001";
    struct Case {
        std::string members;
        OutboundReference target;
        std::string writtenMode;
        bool writesID;
    };
    const std::vector<Case> cases = {
        {R"("defaultMode":"proxy","defaultProxyID":")" + id + "\"", OutboundReference::entry(uuid(id)), "proxy", true},
        {R"("defaultMode":"proxy")", OutboundReference::block(), "block", false},
        {R"("defaultMode":"direct","defaultProxyID":")" + id + "\"", OutboundReference::direct(), "direct", false},
        {R"("defaultMode":"reject")", OutboundReference::block(), "block", false},
        {R"("defaultMode":"sideways")", OutboundReference::block(), "block", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        auto config = decoded<RoutingConfiguration>(R"({"proxies":[],"proxyServerPaths":["/usr/bin/px"],"rules":[],
            "directEntries":null,"appLocations":null,"subscriptionEndpoints":null,"proxyGroups":null,"extra":1,)" +
                                                    c.members + "}");
        EXPECT_EQ(config.defaultTarget, c.target);
        EXPECT_TRUE(config.directEntries.empty());
        EXPECT_TRUE(config.appLocations.empty());
        EXPECT_FALSE(config.configurationID);
        auto written = encoded(config);
        EXPECT_EQ(written["defaultMode"], c.writtenMode);
        EXPECT_EQ(written.contains("defaultProxyID"), c.writesID);
        EXPECT_FALSE(written.contains("configurationID"));
        EXPECT_EQ(written["directEntries"], parsed("[]"));
        EXPECT_EQ(written["proxyGroups"], parsed("[]"));
        EXPECT_EQ(written["subscriptionEndpoints"], parsed("[]"));
        EXPECT_EQ(written["appLocations"], parsed("{}"));
    }
}

TEST(RoutingConfiguration, FullRoundTrip) {
    const std::string text = std::string(R"({"proxies":[)") + kProxyA + "," + kProxyB +
                             R"(],"proxyServerPaths":["/opt/px/bin/px"],"rules":[)" + kRule +
                             R"(],"defaultMode":"proxy","defaultProxyID":"DDDDDDDD-0000-4000-8000-000000000004",
        "directEntries":[)" + kDirectEntry + R"(],"proxyGroups":[)" + kGroup + R"(],
        "subscriptionEndpoints":[{"host":"sub.example","port":443}],
        "appLocations":{"com.example.app":["/opt/App.app","/usr/local/App.app"]},
        "configurationID":"99999999-0000-4000-8000-000000000009"})";
    auto config = decoded<RoutingConfiguration>(text);
    EXPECT_EQ(config.proxies.wrappedValue.size(), 2u);
    EXPECT_EQ(config.rules.size(), 1u);
    EXPECT_EQ(config.directEntries.size(), 1u);
    EXPECT_EQ(config.subscriptionEndpoints[0], (OwnMeasurementDestinations::Endpoint{"sub.example", 443}));
    EXPECT_EQ(config.appLocations.at("com.example.app").size(), 2u);
    EXPECT_EQ(config.configurationID, uuid("99999999-0000-4000-8000-000000000009"));
    EXPECT_EQ(decoded<RoutingConfiguration>(encoded(config).dump()), config);
}

// The bound on a text's values leaves room for any configuration that fits the app's message: 6 MiB of
// JSON, which base64 turns into the control socket's 8 MiB frame, of rules with few optional members
// (the most values per byte a real configuration has).
TEST(RoutingConfiguration, AConfigurationFillingTheLargestMessageDecodes) {
    const std::string rule = kRule;
    const std::size_t count = (6u << 20) / (rule.size() + 1);
    std::string text = std::string(R"({"proxies":[)") + kProxyA + R"(],"proxyServerPaths":[],"rules":[)";
    text.reserve((6u << 20) + 1024);
    for (std::size_t i = 0; i < count; ++i) {
        std::string copy = rule;
        // Each rule its own id.
        const std::string serial = std::to_string(100000 + i);
        copy.replace(copy.find("CCCCCCCC-0000-4000-8000-") + 24 + 12 - serial.size(), serial.size(), serial);
        text += (i ? "," : "") + copy;
    }
    text += R"(],"defaultMode":"proxy","defaultProxyID":"AAAAAAAA-0000-4000-8000-000000000001"})";
    ASSERT_GE(count, 10000u);
    EXPECT_EQ(decoded<RoutingConfiguration>(text).rules.size(), count);
}

TEST(RoutingConfiguration, StrictMembersFailTheWhole) {
    const std::vector<std::string> texts = {
        R"({"proxyServerPaths":[],"rules":[],"defaultMode":"direct"})",
        R"({"proxies":[],"rules":[],"defaultMode":"direct"})",
        R"({"proxies":[],"proxyServerPaths":[],"defaultMode":"direct"})",
        R"({"proxies":[],"proxyServerPaths":[],"rules":[]})",
        R"({"proxies":[],"proxyServerPaths":[],"rules":[],"defaultMode":7})",
        R"({"proxies":[],"proxyServerPaths":[],"rules":[{"id":"CCCCCCCC-0000-4000-8000-000000000003"}],"defaultMode":"direct"})",
        R"({"proxies":[],"proxyServerPaths":[],"rules":[],"defaultMode":"direct","directEntries":[{"name":"x"}]})",
        R"({"proxies":[],"proxyServerPaths":[],"rules":[],"defaultMode":"direct","subscriptionEndpoints":[{"host":"h"}]})",
        R"({"proxies":[],"proxyServerPaths":[],"rules":[],"defaultMode":"direct","appLocations":{"a":"b"}})",
        R"({"proxies":[],"proxyServerPaths":[],"rules":[],"defaultMode":"direct","configurationID":"x"})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(decodingError<RoutingConfiguration>(text));
    }
}

// Two entries of one kind with one id are named (the first repeat, with both proxies' names); a proxy
// and a rule may share an id, being found in different places.
TEST(RepeatedIdentifiers, TheFirstIDTwoProxiesOrTwoRulesShareIsNamed) {
    const UUID a = uuid("A0000000-0000-4000-8000-00000000000A");
    const UUID b = uuid("B0000000-0000-4000-8000-00000000000B");
    const auto proxy = [](const UUID& id, const std::string& name) {
        ProxyProfileDTO p;
        p.id = id;
        p.name = name;
        return p;
    };
    const auto rule = [](const UUID& id) {
        AppRuleDTO r;
        r.id = id;
        return r;
    };
    struct Case {
        const char* what;
        std::vector<ProxyProfileDTO> proxies;
        std::vector<AppRuleDTO> rules;
        std::optional<std::string> problem;
    };
    const std::vector<Case> cases = {
        {"all unique", {proxy(a, "one"), proxy(b, "two")}, {rule(a), rule(b)}, std::nullopt},
        {"two proxies", {proxy(a, "one"), proxy(b, "two"), proxy(a, "three")}, {},
         "two proxies have the id A0000000-0000-4000-8000-00000000000A (\"one\" and \"three\"): each proxy needs an id of its own"},
        {"two rules", {proxy(a, "one")}, {rule(b), rule(b)},
         "two rules have the id B0000000-0000-4000-8000-00000000000B: each rule needs an id of its own"},
        {"proxies before rules", {proxy(b, "x"), proxy(b, "y")}, {rule(a), rule(a)},
         "two proxies have the id B0000000-0000-4000-8000-00000000000B (\"x\" and \"y\"): each proxy needs an id of its own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(repeatedIdentifierProblem(c.proxies, c.rules), c.problem);
    }
}

} // namespace
} // namespace muvelo
