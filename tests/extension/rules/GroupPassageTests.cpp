/*
 * Checks the record of which proxy groups a flow passed through on its way to its outbound.
 * groupPassage turns a FlowDecision into legs, each holding the groups passed in order and the
 * member they finally led to, with the flow's own route first and the chain of front proxies after
 * it. firstSwitchedGroup then holds those legs against a map of new group choices and names the
 * first group that no longer leads where the flow went. The helpers build decisions by hand, so no
 * rule store is involved.
 */
#include "tests/support/RuleStoreSupport.h"

namespace muvelo {
namespace {

using namespace testing_support;
using Ref = OutboundReference;
using Leg = ProxyGroupPassage::Leg;

// The member list is empty because a leg is made from the groups passed and the route reached, not
// from what a group contains.
ProxyGroupDTO passed(std::uint8_t n) { return group(n, "G" + std::to_string(n), ProxyGroupKind::select, {}); }

FlowDecision through(std::vector<ProxyGroupDTO> groups, FlowRoute route) {
    FlowDecision decision;
    decision.groups = std::move(groups);
    decision.route = std::move(route);
    return decision;
}

// Proxy 1, reached through its front proxy 2 (chosen by group 60), whose own front is direct (chosen
// by group 61).
FlowRoute chainedProxy() {
    // Built from the inside out: the front proxy gets its own front before it is placed into the
    // chained proxy.
    auto nearest = proxy(2, "Front");
    nearest.front = ProxyFront::direct({passed(61)});
    auto chained = proxy(1, "Chained");
    chained.front = ProxyFront::proxy(nearest, {passed(60)});
    return FlowRoute::proxy(SharedProxyProfile(chained));
}

TEST(GroupPassage, ADecisionGivesItsGroupLegsOwnRouteFirstThenTheFrontChain) {
    struct Case {
        const char* name;
        FlowDecision decision;
        // Empty means that no passage is recorded at all, which the test keeps apart from a
        // passage with no legs.
        std::optional<std::vector<Leg>> legs;
    };
    // Groups passed one after another share a leg: 50 and 51 give one leg ending at entry 1. With
    // a chained proxy, 50 leads to entry 1, 60 to its front 2, and 61 to direct, three legs in
    // that order. Without a group of its own the route adds no leg, and the list starts at 60.
    const std::vector<Case> cases = {
        {"no group, no front", through({}, FlowRoute::proxy(SharedProxyProfile(proxy(1, "P")))), std::nullopt},
        {"direct without a group", through({}, FlowRoute::direct()), std::nullopt},
        {"groups to a proxy", through({passed(50), passed(51)}, FlowRoute::proxy(SharedProxyProfile(proxy(1, "P")))),
         std::vector<Leg>{{{id(50), id(51)}, Ref::entry(id(1))}}},
        {"a group to a direct entry", through({passed(50)}, FlowRoute::directEntry(directEntry(9, "Wired"))),
         std::vector<Leg>{{{id(50)}, Ref::entry(id(9))}}},
        {"a group to block", through({passed(50)}, FlowRoute::block()), std::vector<Leg>{{{id(50)}, Ref::block()}}},
        {"a group to direct", through({passed(50)}, FlowRoute::direct()), std::vector<Leg>{{{id(50)}, Ref::direct()}}},
        {"no group of its own, a front through groups", through({}, chainedProxy()),
         std::vector<Leg>{{{id(60)}, Ref::entry(id(2))}, {{id(61)}, Ref::direct()}}},
        {"groups and a front", through({passed(50)}, chainedProxy()),
         std::vector<Leg>{{{id(50)}, Ref::entry(id(1))}, {{id(60)}, Ref::entry(id(2))}, {{id(61)}, Ref::direct()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto passage = groupPassage(c.decision, 42);
        // Must stop the test on a mismatch, because the lines below read both values.
        ASSERT_EQ(passage.has_value(), c.legs.has_value());
        if (!passage) continue;
        EXPECT_EQ(passage->legs, *c.legs);
        EXPECT_EQ(passage->decidedAt, 42u);
    }
    // An unusable front adds no leg.
    auto broken = proxy(1, "Broken");
    broken.front = ProxyFront::unresolvable(ProxyChainResolution::Failure::tooDeep());
    EXPECT_EQ(groupPassage(through({}, FlowRoute::proxy(SharedProxyProfile(broken))), 1), std::nullopt);
}

// Within a leg each group is expected to lead to the next one and the last to the leg's end: 50 to
// entry 51, 51 to entry 1, 52 to direct. A switch to that same member is no change for the flow;
// any other member is.
TEST(GroupPassage, TheFirstSwitchedGroupIsTheOutermostOfTheFirstLegThatLeftItsMember) {
    // A → B → proxy 1; then the front leg C → direct.
    const ProxyGroupPassage passage{{{{id(50), id(51)}, Ref::entry(id(1))}, {{id(52)}, Ref::direct()}}, 3};
    struct Case {
        const char* name;
        // Group id to the member it now selects. The map has no order, so with several switches
        // the answer must follow the order of the passage.
        std::unordered_map<UUID, Ref> switched;
        std::optional<UUID> expected;
    };
    const std::vector<Case> cases = {
        {"A to B, the member it led to", {{id(50), Ref::entry(id(51))}}, std::nullopt},
        {"A elsewhere", {{id(50), Ref::entry(id(1))}}, id(50)},
        {"B to the proxy taken", {{id(51), Ref::entry(id(1))}}, std::nullopt},
        {"B to direct", {{id(51), Ref::direct()}}, id(51)},
        {"both switched: the outer one", {{id(51), Ref::direct()}, {id(50), Ref::block()}}, id(50)},
        {"front leg's group", {{id(52), Ref::entry(id(7))}}, id(52)},
        {"the own leg comes before the front's", {{id(52), Ref::block()}, {id(51), Ref::block()}}, id(51)},
        {"groups not passed", {{id(53), Ref::direct()}}, std::nullopt},
        {"nothing switched", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passage.firstSwitchedGroup(c.switched), c.expected);
    }
    // Block is compared like any other member: staying on it is not a switch, moving from it to
    // direct is.
    const ProxyGroupPassage blocked{{{{id(50)}, Ref::block()}}, 1};
    EXPECT_EQ(blocked.firstSwitchedGroup({{id(50), Ref::block()}}), std::nullopt);
    EXPECT_EQ(blocked.firstSwitchedGroup({{id(50), Ref::direct()}}), id(50));
}

} // namespace
} // namespace muvelo
