/*
 * Checks how AppRuleDTO is read from JSON, compared and written back, which errors malformed input
 * gives, and which rules filterRulesByParentChain keeps. ruleText builds the JSON and baseRule the
 * object it should decode to, so the two have to be changed together. The target is left out of
 * baseRule, and the decoding tests set it for themselves.
 */
#include "shared/model/AppRuleDTO.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "tests/shared/model/ModelTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using json::DecodingError;
using testing::decoded;
using testing::encoded;
using testing::expectFailure;
using testing::parsed;
using testing::uuid;

const UUID kRuleID = uuid("11111111-2222-3333-4444-555555555555");
const UUID kProxyID = uuid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

// The required members, with `extra` members put in before "createdAt".
std::string ruleText(const std::string& proxyMode, const std::string& extra = "") {
    // proxyMode is pasted in as raw JSON, so callers bring their own quotes and can also pass
    // null. extra has to end with a comma, because "createdAt" follows directly. Keep "id" first
    // and its length unchanged: MalformedMembersFail cuts it out by position.
    return R"({"id":"11111111-2222-3333-4444-555555555555","bundleID":"com.example.app","appName":"Example",)"
           R"("isEnabled":true,"proxyMode":)" +
           proxyMode + R"(,"appType":"App","childrenInherit":true,"matchCount":7,)" + extra +
           R"("createdAt":100.5})";
}

AppRuleDTO baseRule() {
    AppRuleDTO rule;
    rule.id = kRuleID;
    rule.bundleID = "com.example.app";
    rule.appName = "Example";
    rule.isEnabled = true;
    rule.appType = AppType::app;
    rule.childrenInherit = true;
    rule.matchCount = 7;
    rule.createdAt = Date{100.5};
    return rule;
}

TEST(AppRuleDTO, DecodesTargetsAndDefaultsAndReencodes) {
    // Neither flag is in the input, yet both are expected in the output: the encoder writes them
    // even at their default of false.
    const std::string written = R"("spawnedProcessesInherit":false,"killSwitch":false,)";
    struct Row {
        std::string text;
        OutboundReference target;
        std::string reencoded;
    };
    const std::string proxyID = R"("targetProxyID":"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee",)";
    // A proxy ID counts only in "proxy" mode and is dropped in the others. "proxy" without an ID,
    // "reject" and an unknown mode all turn into block, so a rule whose target can't be determined
    // stops traffic instead of letting it out directly. The lower-case ID comes back in upper
    // case.
    const Row rows[] = {
        {ruleText(R"("proxy")", proxyID), OutboundReference::entry(kProxyID),
         ruleText(R"("proxy")", R"("targetProxyID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",)" + written)},
        {ruleText(R"("proxy")"), OutboundReference::block(), ruleText(R"("block")", written)},
        {ruleText(R"("direct")", proxyID), OutboundReference::direct(), ruleText(R"("direct")", written)},
        {ruleText(R"("reject")", proxyID), OutboundReference::block(), ruleText(R"("block")", written)},
        {ruleText(R"("Proxy-RuleTest")", proxyID), OutboundReference::block(), ruleText(R"("block")", written)},
    };
    platform::log::testing::LogCapture capture;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        AppRuleDTO rule = decoded<AppRuleDTO>(r.text);
        AppRuleDTO expected = baseRule();
        expected.target = r.target;
        EXPECT_EQ(rule, expected);
        EXPECT_EQ(encoded(rule), parsed(r.reencoded));
    }
    // One captured text for all five rows together, so most of these conversions have to stay
    // silent.
    EXPECT_EQ(capture.texts().size(), 1u);
}

TEST(AppRuleDTO, OptionalMembersRoundTripAndNullsReadAsAbsent) {
    const std::string optional =
        R"("customName":"Mine","appPath":"/usr/bin/example","parentRuleID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",)"
        R"("configurationID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","spawnedProcessesInherit":true,"killSwitch":true,)"
        R"("lastMatchTime":5.25,"targetHosts":"*.example.com","targetPorts":"443",)";
    AppRuleDTO full = decoded<AppRuleDTO>(ruleText(R"("direct")", optional));
    EXPECT_EQ(full.customName, "Mine");
    EXPECT_EQ(full.appPath, "/usr/bin/example");
    EXPECT_EQ(full.parentRuleID, kProxyID);
    EXPECT_EQ(full.configurationID, kProxyID);
    EXPECT_TRUE(full.spawnedProcessesInherit);
    EXPECT_TRUE(full.killSwitch);
    EXPECT_EQ(full.lastMatchTime, Date{5.25});
    EXPECT_EQ(full.targetHosts, "*.example.com");
    EXPECT_EQ(full.targetPorts, "443");
    // Holds because the IDs are already in upper case and both flags are present, so encoding has
    // nothing to change or add.
    EXPECT_EQ(encoded(full), parsed(ruleText(R"("direct")", optional)));

    // Nulls have to give the same object as leaving the members out, even for the two flags, and
    // the unknown member has to be ignored.
    const std::string nulls =
        R"("customName":null,"appPath":null,"parentRuleID":null,"configurationID":null,"targetProxyID":null,)"
        R"("spawnedProcessesInherit":null,"killSwitch":null,"lastMatchTime":null,"targetHosts":null,)"
        R"("targetPorts":null,"somethingNew":{"x":1},)";
    AppRuleDTO sparse = decoded<AppRuleDTO>(ruleText(R"("direct")", nulls));
    AppRuleDTO expected = baseRule();
    expected.target = OutboundReference::direct();
    EXPECT_EQ(sparse, expected);

    // Shows that equality looks at matchCount, which the comparisons above depend on.
    AppRuleDTO counted = expected;
    counted.matchCount = 8;
    EXPECT_NE(counted, expected);
}

TEST(AppRuleDTO, MalformedMembersFail) {
    struct Row {
        std::string text;
        DecodingError::Kind kind;
        std::string path;
    };
    // In the first row, 44 characters from position 1 are the whole id member: 5 for the key and
    // colon, 38 for the quoted UUID and 1 for the comma. In the second, position 7 is just past
    // the opening quote, and 36 is the length of the UUID alone. A missing member and a null one
    // are different errors.
    const Row rows[] = {
        {ruleText(R"("direct")").replace(1, 44, ""), DecodingError::Kind::keyNotFound, "id"},
        {ruleText(R"("direct")").replace(7, 36, "not-a-uuid"), DecodingError::Kind::dataCorrupted, "id"},
        {ruleText(R"(null)"), DecodingError::Kind::valueNotFound, "proxyMode"},
        {ruleText(R"("proxy")", R"("targetProxyID":"nope",)"), DecodingError::Kind::dataCorrupted, "targetProxyID"},
        {ruleText(R"("direct")").replace(ruleText(R"("direct")").find(R"("App")"), 5, R"("app")"),
         DecodingError::Kind::dataCorrupted, "appType"},
        {ruleText(R"("direct")", R"("killSwitch":1,)"), DecodingError::Kind::typeMismatch, "killSwitch"},
        {ruleText(R"("direct")").replace(ruleText(R"("direct")").find("7,"), 1, "7.5"),
         DecodingError::Kind::dataCorrupted, "matchCount"},
        // The first failure in decoding order wins: "customName" is read before "isEnabled".
        {ruleText(R"("direct")").replace(ruleText(R"("direct")").find("true"), 4, R"("yes","customName":3)"),
         DecodingError::Kind::typeMismatch, "customName"},
    };
    for (const Row& r : rows) expectFailure<AppRuleDTO>(r.text, {r.kind, r.path, ""});
}

TEST(AppRuleDTO, ParentChainFilter) {
    auto rule = [](const char* id, bool enabled, std::optional<const char*> parent) {
        AppRuleDTO r = baseRule();
        r.id = uuid(id);
        r.isEnabled = enabled;
        if (parent) r.parentRuleID = uuid(*parent);
        return r;
    };
    const char* P = "00000000-0000-0000-0000-00000000000A";
    const char* Q = "00000000-0000-0000-0000-00000000000B";
    const char* childOfP = "00000000-0000-0000-0000-000000000001";
    const AppRuleDTO enabledChildBeforeParent = rule("00000000-0000-0000-0000-000000000005", true, P);
    // Only enabled rules with no parent, or with an enabled parent that has none itself, are kept.
    // Rule 4 is dropped although its parent childOfP stays, because that parent is itself a child.
    // Rule 6 names a parent that isn't in the list.
    const std::vector<AppRuleDTO> fixture = {
        enabledChildBeforeParent,
        rule(P, true, std::nullopt),
        rule(childOfP, true, P),
        rule("00000000-0000-0000-0000-000000000002", false, P),
        rule("00000000-0000-0000-0000-000000000003", true, Q),
        rule(Q, false, std::nullopt),
        rule("00000000-0000-0000-0000-000000000004", true, childOfP),
        rule("00000000-0000-0000-0000-000000000006", true, "00000000-0000-0000-0000-0000000000FF"),
    };
    // Input order is kept, and a child listed ahead of its parent still counts. The outer
    // parentheses stop the macro from splitting its arguments at the commas.
    EXPECT_EQ(filterRulesByParentChain(fixture), (std::vector{fixture[0], fixture[1], fixture[2]}));
    EXPECT_TRUE(filterRulesByParentChain({}).empty());
}

} // namespace
} // namespace muvelo
