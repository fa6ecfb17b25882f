/*
 * Checks how a flow's mode and rule target become a route, and what a finished decision then says
 * about load balancing and interception. The decisions are put together by hand, field by field,
 * with no rule matching behind them. Rules are known only by small made-up ids, which the
 * interception test's two callbacks turn into a target kind and a filtered flag. The last test
 * covers the keys for pending decisions, the search for XPC components in a path, and the verdicts
 * made from a mode.
 */
#include "extension/decision/FlowDecision.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace muvelo {
namespace {

// Puts n in the first byte and leaves the rest zero, so equal numbers give equal ids and a test
// can name the same rule twice.
UUID flowID(std::uint8_t n) {
    UUID::Bytes16 b{};
    b[0] = n;
    return UUID(b);
}

TEST(FlowRoute, FromModeAndTarget) {
    SharedProxyProfile proxy(ProxyProfileDTO{});
    DirectEntryDTO entry;
    entry.name = "Wired";
    entry.outboundInterface.name = "enp3s0";
    // Direct and block modes settle the route whatever the target is: a proxy target still goes
    // direct here, and a direct target is blocked on the next line.
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::direct, RouteTarget::proxy(proxy)), FlowRoute::direct());
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::block, RouteTarget::direct()), FlowRoute::block());
    // In proxy mode a missing target blocks the flow, just as a reject target does; it does not
    // fall back to direct.
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::proxy, std::nullopt), FlowRoute::block());
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::proxy, RouteTarget::reject()), FlowRoute::block());
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::proxy, RouteTarget::direct()), FlowRoute::direct());
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::proxy, RouteTarget::proxy(proxy)), FlowRoute::proxy(proxy));
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::proxy, RouteTarget::directEntry(entry)).logLabel(),
              "direct-entry(Wired via enp3s0)");
    ProxyProfileDTO renamed;
    renamed.name = "other";
    // Routes compare the profiles they carry, so two proxy routes are not equal merely because
    // both use a proxy.
    EXPECT_NE(FlowRoute::proxy(proxy), FlowRoute::proxy(SharedProxyProfile(renamed)));
}

TEST(FlowDecision, BalancingGroupIsTheLastLoadBalanceGroupWithoutValidSelection) {
    ProxyGroupDTO balance;
    balance.kind = ProxyGroupKind::loadBalance;
    balance.members = {OutboundReference::direct(), OutboundReference::block()};
    FlowDecision d;
    EXPECT_EQ(d.balancingGroup(), nullptr);
    // With no selection made, the group is still left to balance.
    d.groups = {balance};
    EXPECT_NE(d.balancingGroup(), nullptr);
    // Block is one of the group's members, so this selection is valid and nothing is left to
    // balance.
    d.groups[0].selection = OutboundReference::block();
    EXPECT_EQ(d.balancingGroup(), nullptr);
    // Entry 1 is not a member, so the selection counts as none and the group balances again.
    d.groups[0].selection = OutboundReference::entry(flowID(1));
    EXPECT_NE(d.balancingGroup(), nullptr);
    // The selection is still the invalid one, so the kind alone now rules the group out.
    d.groups[0].kind = ProxyGroupKind::select;
    EXPECT_EQ(d.balancingGroup(), nullptr);
}

// decision shape -> requiresInterception, with rule 1 filtered and targeting direct, rule 2 unfiltered.
struct InterceptCase {
    FlowRoute route;
    std::optional<MatchLevel> level;
    std::optional<UUID> matched;
    // The rule the flow fell from when its filter missed; set only in rows at the
    // filterMissFallback level.
    std::optional<UUID> fellFrom;
    bool viaGroup;
    bool fallbackIsDirect;
    bool expected;
};

TEST(FlowDecision, RequiresInterception) {
    // Ids other than 1 and 2 stand for no rule, which is what the last row's 9 relies on.
    auto kind = [](const UUID& u) {
        return u == flowID(1) ? RuleTargetKind::direct : u == flowID(2) ? RuleTargetKind::entry : RuleTargetKind::noSuchRule;
    };
    auto filtered = [](const UUID& u) { return u == flowID(1); };
    // Block needs interception even with a direct fallback. A direct match on filtered rule 1
    // needs it only when the fallback is not direct, as a filter miss would then change the route;
    // unfiltered rule 2 does not. Through a group, rule 2 needs it at topLevelBundleID but not at
    // bundlePrefix. After a filter miss, the flow is left alone only if the rule it fell from is
    // known and direct and the fallback is direct too: 1 passes, while 9 or no id at all does not.
    const std::vector<InterceptCase> cases{
        {FlowRoute::block(), MatchLevel::defaultRule, std::nullopt, std::nullopt, false, true, true},
        {FlowRoute::direct(), MatchLevel::topLevelBundleID, flowID(1), std::nullopt, false, false, true},
        {FlowRoute::direct(), MatchLevel::topLevelBundleID, flowID(1), std::nullopt, false, true, false},
        {FlowRoute::direct(), MatchLevel::topLevelBundleID, flowID(2), std::nullopt, false, false, false},
        {FlowRoute::direct(), MatchLevel::topLevelBundleID, flowID(2), std::nullopt, true, true, true},
        {FlowRoute::direct(), MatchLevel::bundlePrefix, flowID(2), std::nullopt, true, true, false},
        {FlowRoute::direct(), MatchLevel::filterMissFallback, std::nullopt, std::nullopt, false, true, true},
        {FlowRoute::direct(), MatchLevel::filterMissFallback, std::nullopt, flowID(1), false, true, false},
        {FlowRoute::direct(), MatchLevel::filterMissFallback, std::nullopt, flowID(1), false, false, true},
        {FlowRoute::direct(), MatchLevel::filterMissFallback, std::nullopt, flowID(9), false, true, true},
    };
    // A default group is enough, since the rows vary only whether the decision went through one.
    ProxyGroupDTO group;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        FlowDecision d;
        d.route = c.route;
        d.matchLevel = c.level;
        d.matchedRuleID = c.matched;
        d.fellFromRuleID = c.fellFrom;
        if (c.viaGroup) d.groups = {group};
        EXPECT_EQ(d.requiresInterception(kind, filtered, c.fallbackIsDirect), c.expected) << "case " << i;
    }
}

TEST(FlowDecision, KeysAndPaths) {
    using namespace std::string_literals;
    EXPECT_EQ(pendingDecisionKey("a", std::nullopt), "a");
    // A host with no name adds nothing, so it shares its key with a flow that has no host.
    EXPECT_EQ(pendingDecisionKey("a", HostIdentity{}), "a");
    // Hosts are joined by name from the nearest outwards, and their paths stay out of the key. The
    // s suffix keeps the zero byte; as a plain literal the expected text would end after "a".
    EXPECT_EQ(pendingDecisionKey("a", HostIdentity{"h", "/h", {HostIdentity{"g", "/g", {}}}}), "a\0@h>g"s);
    EXPECT_TRUE(pathHasXPCComponent("/Apps/A.app/Contents/XPCServices/Helper.xpc/Contents/MacOS/Helper"));
    // The match is case-sensitive, so .XPC does not count.
    EXPECT_FALSE(pathHasXPCComponent("/Apps/A.app/Helper.XPC/x"));
    EXPECT_FALSE(pathHasXPCComponent(""));
    EXPECT_EQ(InterceptVerdict::forRoute(ProxyMode::direct, true, false), (InterceptVerdict{true, true, false}));
    // Block sets the second field although false was passed for it, while the third argument comes
    // back unchanged in both verdicts.
    EXPECT_EQ(InterceptVerdict::forRoute(ProxyMode::block, false, true), (InterceptVerdict{true, true, true}));
}

} // namespace
} // namespace muvelo
