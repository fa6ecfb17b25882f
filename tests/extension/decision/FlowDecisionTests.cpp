#include "extension/decision/FlowDecision.h"
#include "extension/decision/RuleOrder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace muvelo {
namespace {

UUID id(std::uint8_t n) {
    UUID::Bytes16 b{};
    b[0] = n;
    return UUID(b);
}

AppRuleDTO rule(std::uint8_t n, std::optional<UUID> parent = std::nullopt) {
    AppRuleDTO r;
    r.id = id(n);
    r.parentRuleID = parent;
    return r;
}

TEST(RuleOrder, FirstPositionCountsAndTopLevelComesFirst) {
    std::vector<AppRuleDTO> list{rule(5, id(9)), rule(3), rule(5), rule(1)};
    RuleOrder order = indexByID(list);
    EXPECT_EQ(order.at(id(5)), 0);
    EXPECT_EQ(order.at(id(3)), 1);
    // A child listed first still sorts after every top-level rule; unpositioned rules go last by id.
    std::vector<AppRuleDTO> rules{rule(7, id(3)), rule(1), rule(3), rule(2), rule(0)};
    RuleOrder positions{{id(7), 0}, {id(3), 1}, {id(1), 2}};
    std::stable_sort(rules.begin(), rules.end(),
                     [&](const AppRuleDTO& a, const AppRuleDTO& b) { return precedesInIndex(a, b, positions); });
    std::vector<UUID> sorted;
    for (const auto& r : rules) sorted.push_back(r.id);
    EXPECT_EQ(sorted, (std::vector<UUID>{id(3), id(1), id(0), id(2), id(7)}));
    EXPECT_FALSE(precedesInIndex(rule(1), rule(1), positions));
    EXPECT_TRUE(precedesInIndex(rule(1), rule(2), {}));
}

TEST(FlowRoute, FromModeAndTarget) {
    SharedProxyProfile proxy(ProxyProfileDTO{});
    DirectEntryDTO entry;
    entry.name = "Wired";
    entry.outboundInterface.name = "enp3s0";
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::direct, RouteTarget::proxy(proxy)), FlowRoute::direct());
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::block, RouteTarget::direct()), FlowRoute::block());
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::proxy, std::nullopt), FlowRoute::block());
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::proxy, RouteTarget::reject()), FlowRoute::block());
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::proxy, RouteTarget::direct()), FlowRoute::direct());
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::proxy, RouteTarget::proxy(proxy)), FlowRoute::proxy(proxy));
    EXPECT_EQ(FlowRoute::fromMode(ProxyMode::proxy, RouteTarget::directEntry(entry)).logLabel(),
              "direct-entry(Wired via enp3s0)");
    ProxyProfileDTO renamed;
    renamed.name = "other";
    EXPECT_NE(FlowRoute::proxy(proxy), FlowRoute::proxy(SharedProxyProfile(renamed)));
}

TEST(FlowDecision, BalancingGroupIsTheLastLoadBalanceGroupWithoutValidSelection) {
    ProxyGroupDTO balance;
    balance.kind = ProxyGroupKind::loadBalance;
    balance.members = {OutboundReference::direct(), OutboundReference::block()};
    FlowDecision d;
    EXPECT_EQ(d.balancingGroup(), nullptr);
    d.groups = {balance};
    EXPECT_NE(d.balancingGroup(), nullptr);
    d.groups[0].selection = OutboundReference::block();
    EXPECT_EQ(d.balancingGroup(), nullptr);
    d.groups[0].selection = OutboundReference::entry(id(1));
    EXPECT_NE(d.balancingGroup(), nullptr);
    d.groups[0].kind = ProxyGroupKind::select;
    EXPECT_EQ(d.balancingGroup(), nullptr);
}

// decision shape -> requiresInterception, with rule 1 filtered and targeting direct, rule 2 unfiltered.
struct InterceptCase {
    FlowRoute route;
    std::optional<MatchLevel> level;
    std::optional<UUID> matched;
    std::optional<UUID> fellFrom;
    bool viaGroup;
    bool fallbackIsDirect;
    bool expected;
};

TEST(FlowDecision, RequiresInterception) {
    auto kind = [](const UUID& u) { return u == id(1) ? RuleTargetKind::direct : u == id(2) ? RuleTargetKind::entry : RuleTargetKind::noSuchRule; };
    auto filtered = [](const UUID& u) { return u == id(1); };
    const std::vector<InterceptCase> cases{
        {FlowRoute::block(), MatchLevel::defaultRule, std::nullopt, std::nullopt, false, true, true},
        {FlowRoute::direct(), MatchLevel::topLevelBundleID, id(1), std::nullopt, false, false, true},
        {FlowRoute::direct(), MatchLevel::topLevelBundleID, id(1), std::nullopt, false, true, false},
        {FlowRoute::direct(), MatchLevel::topLevelBundleID, id(2), std::nullopt, false, false, false},
        {FlowRoute::direct(), MatchLevel::topLevelBundleID, id(2), std::nullopt, true, true, true},
        {FlowRoute::direct(), MatchLevel::bundlePrefix, id(2), std::nullopt, true, true, false},
        {FlowRoute::direct(), MatchLevel::filterMissFallback, std::nullopt, std::nullopt, false, true, true},
        {FlowRoute::direct(), MatchLevel::filterMissFallback, std::nullopt, id(1), false, true, false},
        {FlowRoute::direct(), MatchLevel::filterMissFallback, std::nullopt, id(1), false, false, true},
        {FlowRoute::direct(), MatchLevel::filterMissFallback, std::nullopt, id(9), false, true, true},
    };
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
    EXPECT_EQ(pendingDecisionKey("a", HostIdentity{}), "a");
    EXPECT_EQ(pendingDecisionKey("a", HostIdentity{"h", "/h", {HostIdentity{"g", "/g", {}}}}), "a\0@h>g"s);
    EXPECT_TRUE(pathHasXPCComponent("/Apps/A.app/Contents/XPCServices/Helper.xpc/Contents/MacOS/Helper"));
    EXPECT_FALSE(pathHasXPCComponent("/Apps/A.app/Helper.XPC/x"));
    EXPECT_FALSE(pathHasXPCComponent(""));
    EXPECT_EQ(InterceptVerdict::forRoute(ProxyMode::direct, true, false), (InterceptVerdict{true, true, false}));
    EXPECT_EQ(InterceptVerdict::forRoute(ProxyMode::block, false, true), (InterceptVerdict{true, true, true}));
}

} // namespace
} // namespace muvelo
