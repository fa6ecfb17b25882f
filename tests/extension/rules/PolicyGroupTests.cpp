#include "tests/support/RuleStoreSupport.h"

namespace muvelo {
namespace {

using namespace testing_support;
using Ref = OutboundReference;

// ---- Pure walks over groups and chains ----

struct Walks : ::testing::Test {
    ProxyGroupMap groups;
    std::map<UUID, SharedProxyProfile> proxies;
    std::map<UUID, DirectEntryDTO> entries;

    void addGroup(std::uint8_t n, std::vector<Ref> members) {
        groups.insert_or_assign(id(n), group(n, "G" + std::to_string(n), ProxyGroupKind::select, std::move(members)));
    }
    ProxyProfileDTO& addProxy(std::uint8_t n, std::optional<UUID> front = std::nullopt) {
        auto p = proxy(n, "P" + std::to_string(n));
        p.frontProxyID = front;
        proxies.insert_or_assign(id(n), SharedProxyProfile(p));
        return const_cast<ProxyProfileDTO&>(*proxies.at(id(n)));
    }
    GroupMemberChoice first() const {
        return [](const ProxyGroupDTO& g) -> std::optional<Ref> {
            if (g.members.empty()) return std::nullopt;
            return g.members.front();
        };
    }
    RouteTargetLookup lookup() const {
        return [this](const UUID& u) -> std::optional<RouteTarget> {
            if (auto p = proxies.find(u); p != proxies.end()) return RouteTarget::proxy(p->second);
            if (auto e = entries.find(u); e != entries.end()) return RouteTarget::directEntry(e->second);
            return std::nullopt;
        };
    }
    ProxyGroupResolution::Result resolveGroup(std::uint8_t n) { return ProxyGroupResolution::resolve(id(n), groups, first(), lookup()); }
    ProxyChainResolution::Result resolveChain(std::uint8_t n) {
        return ProxyChainResolution::resolve(*proxies.at(id(n)), [](const ProxyProfileDTO& p) { return p.frontProxyID; },
                                             groups, first(), lookup());
    }
    static ProxyGroupResolution::Failure groupFailure(const ProxyGroupResolution::Result& r) {
        return std::get<ProxyGroupResolution::Failure>(r);
    }
};

TEST_F(Walks, GroupResolution) {
    using F = ProxyGroupResolution::Failure;
    addProxy(1);
    addGroup(1, {Ref::block()});  // same id as the proxy: the proxy wins
    auto direct = std::get<ProxyGroupResolution::Resolved>(resolveGroup(1));
    EXPECT_TRUE(direct.groups.empty());
    // Eight nested groups resolve, a ninth is too deep.
    for (std::uint8_t n = 20; n < 28; ++n) addGroup(n, {Ref::entry(id(n + 1))});
    addGroup(28, {Ref::entry(id(1))});
    auto nine = resolveGroup(20);
    EXPECT_EQ(groupFailure(nine), (F{F::TooDeep{}}));
    auto eight = std::get<ProxyGroupResolution::Resolved>(resolveGroup(21));
    ASSERT_EQ(eight.groups.size(), 8u);
    EXPECT_EQ(eight.groups.front().id, id(21));
    addGroup(40, {Ref::entry(id(40))});
    EXPECT_EQ(groupFailure(resolveGroup(40)), (F{F::Cycle{id(40)}}));
    addGroup(41, {Ref::entry(id(42))});
    addGroup(42, {Ref::entry(id(41))});
    EXPECT_EQ(groupFailure(resolveGroup(41)), (F{F::Cycle{id(41)}}));
    addGroup(43, {Ref::entry(id(99))});
    EXPECT_EQ(groupFailure(resolveGroup(43)), (F{F::Unknown{id(99)}}));
    addGroup(44, {Ref::entry(id(45))});
    addGroup(45, {});
    EXPECT_EQ(groupFailure(resolveGroup(44)), (F{F::Empty{id(45)}}));
    // A built-in member ends the walk with the groups passed, outermost first.
    addGroup(46, {Ref::block()});
    addGroup(47, {Ref::direct()});
    addGroup(48, {Ref::entry(id(47))});
    auto rejected = std::get<ProxyGroupResolution::Resolved>(resolveGroup(46));
    EXPECT_EQ(rejected.target, RouteTarget::reject());
    ASSERT_EQ(rejected.groups.size(), 1u);
    EXPECT_EQ(rejected.groups[0].id, id(46));
    auto direct2 = std::get<ProxyGroupResolution::Resolved>(resolveGroup(48));
    EXPECT_EQ(direct2.target, RouteTarget::direct());
    ASSERT_EQ(direct2.groups.size(), 2u);
    EXPECT_EQ(direct2.groups[0].id, id(48));
    EXPECT_EQ(direct2.groups[1].id, id(47));
}

TEST_F(Walks, ChainResolution) {
    using F = ProxyChainResolution::Failure;
    using ProxyChainResolution::Resolved;
    addProxy(1);
    EXPECT_EQ(std::get<Resolved>(resolveChain(1)), (Resolved{{}, ProxyChainResolution::Origin::direct(), {}}));
    addProxy(2, id(1));
    auto one = std::get<Resolved>(resolveChain(2));
    ASSERT_EQ(one.hops.size(), 1u);
    EXPECT_EQ(one.hops[0].proxy.id, id(1));

    addGroup(50, {Ref::direct()});
    addProxy(3, id(50));
    auto viaGroup = std::get<Resolved>(resolveChain(3));
    EXPECT_TRUE(viaGroup.hops.empty());
    ASSERT_EQ(viaGroup.originGroups.size(), 1u);
    entries.emplace(id(60), directEntry(60, "Wired"));
    addGroup(51, {Ref::entry(id(60))});
    addProxy(4, id(51));
    EXPECT_EQ(std::get<Resolved>(resolveChain(4)).origin, ProxyChainResolution::Origin::directEntry(entries.at(id(60))));
    addProxy(5, id(60));
    EXPECT_EQ(std::get<F>(resolveChain(5)), F::unknown(id(60)));

    addProxy(6, id(6));
    EXPECT_EQ(std::get<F>(resolveChain(6)), F::cycle(id(6)));
    addProxy(7, id(8));
    addProxy(8, id(7));
    EXPECT_EQ(std::get<F>(resolveChain(7)), F::cycle(id(7)));
    EXPECT_EQ(std::get<F>(resolveChain(8)), F::cycle(id(8)));
    addGroup(52, {Ref::entry(id(10))});
    addProxy(9, id(52));
    addProxy(10, id(52));
    EXPECT_EQ(std::get<F>(resolveChain(9)), F::cycle(id(52)));
    addGroup(53, {Ref::block()});
    addProxy(11, id(53));
    EXPECT_EQ(std::get<F>(resolveChain(11)), F::rejected(id(53)));
    addGroup(54, {});
    addProxy(15, id(54));
    EXPECT_EQ(std::get<F>(resolveChain(15)), F::empty(id(54)));

    // Eight fronts in a row resolve; a ninth is too deep.
    addProxy(100);
    for (std::uint8_t n = 101; n <= 109; ++n) addProxy(n, id(n - 1));
    EXPECT_EQ(std::get<Resolved>(resolveChain(108)).hops.size(), 8u);
    EXPECT_EQ(std::get<Resolved>(resolveChain(108)).hops.front().proxy.id, id(100));
    EXPECT_EQ(std::get<F>(resolveChain(109)), F::tooDeep());

    // A front reached through 7 nested groups is 8 steps and resolves; a front behind it is one too many.
    for (std::uint8_t n = 70; n < 76; ++n) addGroup(n, {Ref::entry(id(n + 1))});
    addGroup(76, {Ref::entry(id(110))});
    addProxy(110);
    addProxy(111, id(70));
    auto seven = std::get<Resolved>(resolveChain(111));
    ASSERT_EQ(seven.hops.size(), 1u);
    EXPECT_EQ(seven.hops[0].groups.size(), 7u);
    addProxy(110, id(1));
    EXPECT_EQ(std::get<F>(resolveChain(111)), F::tooDeep());

    // A proxy that dials its own QUIC cannot go through a front; as a front hop it is fine.
    addProxy(12, id(1)).type = ProxyType::hysteria2;
    EXPECT_EQ(std::get<F>(resolveChain(12)), F::cannotTakeFrontProxy(id(12)));
    addProxy(16, id(99)).type = ProxyType::tuic;  // refused before its (unknown) front is looked at
    EXPECT_EQ(std::get<F>(resolveChain(16)), F::cannotTakeFrontProxy(id(16)));
    addProxy(13).type = ProxyType::tuic;
    addProxy(14, id(13));
    EXPECT_EQ(std::get<Resolved>(resolveChain(14)).hops.size(), 1u);
}

TEST(Balancer, ConsistentPickAndStickyBound) {
    std::vector<Ref> pool{Ref::entry(id(1)), Ref::entry(id(2)), Ref::direct()};
    auto pick = ProxyGroupBalancer::consistentPick(pool, "example.org");
    EXPECT_EQ(pick, ProxyGroupBalancer::consistentPick(pool, "example.org"));
    // Removing another member does not move the host.
    std::vector<Ref> fewer;
    for (const auto& m : pool)
        if (m == *pick || fewer.empty()) fewer.push_back(m);
    if (std::find(fewer.begin(), fewer.end(), *pick) == fewer.end()) fewer.push_back(*pick);
    EXPECT_EQ(ProxyGroupBalancer::consistentPick(fewer, "example.org"), pick);
    EXPECT_EQ(ProxyGroupBalancer::consistentPick({Ref::block(), Ref::block()}, "a"), Ref::block());
    EXPECT_EQ(ProxyGroupBalancer::consistentPick({}, "a"), std::nullopt);

    ProxyGroupBalancer balancer;
    for (std::size_t i = 0; i < ProxyGroupBalancer::stickyLimit; ++i)
        balancer.remember(Ref::direct(), {id(1), "app", std::string("h").append(std::to_string(i))},
                          ProxyGroupBalancer::Instant{} + std::chrono::seconds(i));
    balancer.remember(Ref::block(), {id(1), "app", "new"}, ProxyGroupBalancer::Instant{} + std::chrono::seconds(10));
    EXPECT_EQ(balancer.sticky.size(), ProxyGroupBalancer::stickyLimit);
    EXPECT_FALSE(balancer.sticky.contains({id(1), "app", "h0"}));
    EXPECT_TRUE(balancer.sticky.contains({id(1), "app", "h1"}));
    balancer.forget(id(1));
    EXPECT_TRUE(balancer.sticky.empty());
}

TEST(GroupUseThrottle, LetsAGroupThroughOncePerIntervalFromItsLastReport) {
    using Instant = ProxyGroupUseThrottle::Instant;
    const auto at = [](double seconds) {
        return Instant{} + std::chrono::hours(1) +
               std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds));
    };
    struct Use {
        double at;
        std::vector<std::uint8_t> groups;
        std::vector<std::uint8_t> reported;
    };
    struct Case {
        const char* name;
        std::vector<Use> uses;
    };
    const Case cases[] = {
        {"first at once, 4.9 s later not, 5 s later again", {{0, {1}, {1}}, {4.9, {1}, {}}, {5, {1}, {1}}}},
        {"an unreported use does not move the time", {{0, {1}, {1}}, {3, {1}, {}}, {6, {1}, {1}}}},
        {"twice in one call is once, in the order given", {{0, {2, 1, 2}, {2, 1}}, {1, {1, 3}, {3}}}},
        {"nothing given, nothing reported", {{0, {}, {}}}},
        {"a clock set back waits for the interval from the last report", {{10, {1}, {1}}, {2, {1}, {}}, {14.9, {1}, {}}, {15, {1}, {1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyGroupUseThrottle throttle;
        for (const Use& use : c.uses) {
            std::vector<UUID> given, expected;
            for (auto n : use.groups) given.push_back(id(n));
            for (auto n : use.reported) expected.push_back(id(n));
            EXPECT_EQ(throttle.due(given, at(use.at)), expected) << use.at;
        }
    }
}

// ---- Groups held by the store ----

struct StoreGroups : StoreFixture {
    void SetUp() override {
        config.proxies.wrappedValue = {proxy(1, "One"), proxy(2, "Two"), proxy(3, "Three"), proxy(4, "Off", false)};
        config.rules = {appRule(10, "com.app", Ref::entry(id(50)))};
    }
    void setGroups(std::vector<ProxyGroupDTO> groups) {
        config.proxyGroups.wrappedValue = std::move(groups);
        apply();
    }
    FlowDecision decide(std::string label = "com.app") {
        return on([&](RuleStore& s) { return s.matchRule(label, std::nullopt, std::nullopt, std::nullopt); });
    }
    FlowDecision balance(const FlowDecision& d, std::optional<std::string> host, std::string app = "com.app") {
        return on([&](RuleStore& s) {
            std::optional<std::string_view> h;
            if (host) h = *host;
            return s.resolveRoute(d, h, app);
        });
    }
};

TEST_F(StoreGroups, SelectionChoiceAndFirstMember) {
    auto select = group(50, "Pick", ProxyGroupKind::select, {Ref::entry(id(1)), Ref::entry(id(2))});
    setGroups({select});
    FlowDecision d = decide();
    EXPECT_EQ(d.route.logLabel(), "proxy(One)");
    ASSERT_EQ(d.groups.size(), 1u);
    EXPECT_EQ(d.groups[0].id, id(50));
    EXPECT_TRUE(env->groupTests.empty());  // select groups are never tested

    env->switchCounts = {{id(50), 2}};
    select.selection = Ref::entry(id(2));
    setGroups({select});
    ASSERT_EQ(env->appliedSwitches.size(), 1u);
    EXPECT_EQ(env->appliedSwitches[0].at(id(50)), Ref::entry(id(2)));
    EXPECT_TRUE(logged("Policy group \"Pick\" switched to Two: 2 connection(s) through its previous member interrupted"));
    EXPECT_EQ(decide().route.logLabel(), "proxy(Two)");

    // Through a select group into a url-test group: only the url-test group's use is reported.
    env->groupTests.clear();
    setGroups({group(50, "Pick", ProxyGroupKind::select, {Ref::entry(id(51))}),
               group(51, "Auto", ProxyGroupKind::urlTest, {Ref::entry(id(1))})});
    EXPECT_EQ(decide().route.logLabel(), "proxy(One)");
    EXPECT_EQ(env->groupTests, (std::vector<std::vector<UUID>>{{id(51)}}));
}

TEST_F(StoreGroups, TestResultsChooseUnlessTheUserPinned) {
    auto auto_ = group(50, "Auto", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::entry(id(2)), Ref::entry(id(3))});
    setGroups({auto_});
    EXPECT_EQ(decide().route.logLabel(), "proxy(One)");
    EXPECT_EQ(env->groupTests.size(), 1u);
    decide();  // within 5 seconds: not handed on again
    EXPECT_EQ(env->groupTests.size(), 1u);
    env->clock = env->clock.addingTimeInterval(5);
    decide();
    EXPECT_EQ(env->groupTests.size(), 2u);

    auto results = [&](std::unordered_map<UUID, Ref> choices) {
        on([&](RuleStore& s) { s.applyGroupTestResults(choices, {{id(50), {Ref::entry(id(3))}}, {id(99), {}}}); });
    };
    results({{id(50), Ref::entry(id(3))}, {id(99), Ref::direct()}});
    EXPECT_EQ(decide().route.logLabel(), "proxy(Three)");
    EXPECT_TRUE(logged("Policy group \"Auto\": first member \u2192 Three"));
    // Results for a group the store does not hold are dropped: a group of that id added later
    // starts from its first member.
    auto later = group(99, "Later", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::direct()});
    config.rules.push_back(appRule(11, "com.later", Ref::entry(id(99))));
    setGroups({auto_, later});
    EXPECT_EQ(decide("com.later").route.logLabel(), "proxy(One)");
    EXPECT_EQ(decide().route.logLabel(), "proxy(Three)");
    logs.sink().clear();
    results({{id(50), Ref::entry(id(3))}});  // identical: no line, no republish
    EXPECT_TRUE(lines().empty());

    auto_.selection = Ref::entry(id(2));
    setGroups({auto_});
    EXPECT_EQ(decide().route.logLabel(), "proxy(Two)");
    // A change of kind drops the test-derived state of the group and counts as a change.
    auto_.selection.reset();
    auto_.kind = ProxyGroupKind::fallback;
    env->appliedSwitches.clear();
    setGroups({auto_});
    EXPECT_EQ(decide().route.logLabel(), "proxy(One)");
    // Nothing is switched: the group has no choice left to move its connections to.
    EXPECT_TRUE(env->appliedSwitches.empty());
}

TEST_F(StoreGroups, FailuresBlockAndAreReportedOnce) {
    std::vector<ProxyGroupDTO> nested;
    for (std::uint8_t n = 50; n < 59; ++n)
        nested.push_back(
            group(n, std::string("N").append(std::to_string(n)), ProxyGroupKind::select, {Ref::entry(id(n + 1))}));
    nested.back().members = {Ref::entry(id(1))};
    setGroups(nested);
    logs.sink().clear();
    EXPECT_EQ(decide().route, FlowRoute::block());
    decide();
    EXPECT_EQ(timesLogged("Policy groups nested deeper than 8 levels \u2014 blocking"), 2);

    setGroups({group(50, "Loop", ProxyGroupKind::select, {Ref::entry(id(51))}),
               group(51, "Back", ProxyGroupKind::select, {Ref::entry(id(50))})});
    const std::string cycle = "Policy group \"Loop\" names itself through its members \u2014 the rules naming it block";
    decide();
    decide();
    EXPECT_EQ(timesLogged(cycle), 1);
    apply();
    decide();
    EXPECT_EQ(timesLogged(cycle), 2);
}

TEST_F(StoreGroups, RoundRobinTurnsOnlyForPublicHosts) {
    auto lb = group(50, "Spread", ProxyGroupKind::loadBalance, {Ref::entry(id(1)), Ref::entry(id(2)), Ref::entry(id(3))});
    lb.balanceStrategy = ProxyGroupBalanceStrategy::roundRobin;
    setGroups({lb});
    FlowDecision d = decide();
    // Local and private addresses, however written, and flows without a host keep the group's
    // member and leave its turn where it is.
    for (const char* local : {"192.168.1.5", "127.0.0.1", "::1", "[::1]", "[fd00::7]", "[FE80::1%eth0]",
                              "fe80::1%eth0", "[::ffff:10.0.0.1]"})
        EXPECT_EQ(balance(d, local).route.logLabel(), "proxy(One)") << local;
    EXPECT_EQ(balance(d, std::nullopt).route.logLabel(), "proxy(One)");
    std::vector<std::string> picks;
    for (int i = 0; i < 4; ++i) picks.push_back(balance(d, "example.org").route.logLabel());
    EXPECT_EQ(picks, (std::vector<std::string>{"proxy(One)", "proxy(Two)", "proxy(Three)", "proxy(One)"}));
    // A public address in brackets takes its turn like a name.
    EXPECT_EQ(balance(d, "[2001:db8::1]").route.logLabel(), "proxy(Two)");
    // A pick that cannot be used leaves the group's current member.
    on([](RuleStore& s) { s.applyGroupTestResults({}, {{id(50), {Ref::entry(id(4)), Ref::direct()}}}); });
    EXPECT_EQ(balance(d, "example.org").route.logLabel(), "proxy(One)");
    // New members drop the held candidates and the turn: picks come from the members from the start.
    lb.members = {Ref::entry(id(3)), Ref::entry(id(2))};
    setGroups({lb});
    d = decide();
    EXPECT_EQ(balance(d, "example.org").route.logLabel(), "proxy(Three)");
    EXPECT_EQ(balance(d, "example.org").route.logLabel(), "proxy(Two)");
}

TEST_F(StoreGroups, StickySessionsHoldForTenMinutes) {
    auto lb = group(50, "Sticky", ProxyGroupKind::loadBalance, {Ref::entry(id(1)), Ref::entry(id(2)), Ref::entry(id(3))});
    lb.balanceStrategy = ProxyGroupBalanceStrategy::stickySessions;
    setGroups({lb});
    FlowDecision d = decide();
    env->randomPicks = {1, 2, 0};
    EXPECT_EQ(balance(d, "Example.org").route.logLabel(), "proxy(Two)");
    env->clock = env->clock.addingTimeInterval(599);
    EXPECT_EQ(balance(d, "EXAMPLE.ORG").route.logLabel(), "proxy(Two)");
    EXPECT_EQ(balance(d, "example.org", "other.app").route.logLabel(), "proxy(Three)");
    env->clock = env->clock.addingTimeInterval(1);
    EXPECT_EQ(balance(d, "example.org").route.logLabel(), "proxy(One)");
}

// Sticky choices and group-use reports count elapsed time on the boot clock: the wall clock set
// back or forward neither keeps nor drops them.
TEST_F(StoreGroups, ElapsedIntervalsIgnoreTheWallClock) {
    auto lb = group(50, "Sticky", ProxyGroupKind::loadBalance, {Ref::entry(id(1)), Ref::entry(id(2)), Ref::entry(id(3))});
    lb.balanceStrategy = ProxyGroupBalanceStrategy::stickySessions;
    setGroups({lb});
    FlowDecision d = decide();
    const auto testsAsked = env->groupTests.size();
    env->randomPicks = {1, 2};
    auto wallOnly = [&](double seconds) {
        env->clock = env->clock.addingTimeInterval(seconds);
        env->wallShift += seconds;
    };
    EXPECT_EQ(balance(d, "example.org").route.logLabel(), "proxy(Two)");
    wallOnly(3600);
    EXPECT_EQ(balance(d, "example.org").route.logLabel(), "proxy(Two)");
    decide();  // a wall clock an hour on is no reason to report the group's use again
    EXPECT_EQ(env->groupTests.size(), testsAsked);
    wallOnly(-7200);
    env->clock = env->clock.addingTimeInterval(600);  // the boot clock moves on
    EXPECT_EQ(balance(d, "example.org").route.logLabel(), "proxy(Three)");
}

// A group that contains itself by any of its members, directly or through others, is refused when
// the configuration is applied, with one line each; the groups naming it and its rules block.
TEST_F(StoreGroups, SelfNestedGroupsAreRefusedWhenApplied) {
    config.rules = {appRule(10, "com.app", Ref::entry(id(50))), appRule(11, "com.self", Ref::entry(id(53))),
                    appRule(12, "com.fine", Ref::entry(id(54)))};
    logs.sink().clear();
    // Loop's member in use is a proxy, but its second member leads back to it through Back.
    setGroups({group(50, "Loop", ProxyGroupKind::select, {Ref::entry(id(1)), Ref::entry(id(51))}),
               group(51, "Back", ProxyGroupKind::urlTest, {Ref::entry(id(52))}),
               group(52, "Deep", ProxyGroupKind::select, {Ref::entry(id(50))}),
               group(53, "Self", ProxyGroupKind::select, {Ref::entry(id(53))}),
               group(54, "Fine", ProxyGroupKind::select, {Ref::entry(id(55)), Ref::entry(id(2))}),
               group(55, "Inner", ProxyGroupKind::select, {Ref::entry(id(1))})});
    for (const char* name : {"Back", "Deep", "Loop", "Self"})
        EXPECT_EQ(timesLogged(std::string("Policy group \"") + name +
                              "\" names itself through its members \u2014 the rules naming it block"), 1) << name;
    EXPECT_EQ(decide().route, FlowRoute::block());
    EXPECT_EQ(decide("com.self").route, FlowRoute::block());
    EXPECT_EQ(decide("com.fine").route.logLabel(), "proxy(One)");
    EXPECT_TRUE(env->groupTests.empty());  // a refused url-test group is not tested
}

TEST_F(StoreGroups, ChainFailuresAreLoggedOncePerProxyUntilItChanges) {
    auto front = proxy(5, "Front");
    front.frontProxyID = id(6);
    auto back = proxy(6, "Back");
    back.frontProxyID = id(5);
    config.proxies.wrappedValue.push_back(front);
    config.proxies.wrappedValue.push_back(back);
    config.rules = {appRule(10, "com.app", Ref::entry(id(5)))};
    apply();
    FlowDecision d = decide();
    decide();
    ASSERT_TRUE(d.route.proxyProfile());
    ASSERT_TRUE(d.route.proxyProfile()->front);
    EXPECT_EQ(d.route.proxyProfile()->front->value(),
              ProxyFront::Value(ProxyFront::Unresolvable{ProxyChainResolution::Failure::cycle(id(5))}));
    const std::string line =
        "Proxy \"Front\": its front proxy cannot be used \u2014 the front proxies lead back to the proxy; its connections block";
    EXPECT_EQ(timesLogged(line), 1);
    on([](RuleStore& s) { s.updateProxy(proxy(1, "One")); });
    decide();
    EXPECT_EQ(timesLogged(line), 2);
}

TEST_F(StoreGroups, AFrontChainThroughATestedGroupAsksForItsTestAndFollowsItsChoice) {
    auto chained = proxy(5, "Chained");
    chained.frontProxyID = id(60);
    config.proxies.wrappedValue.push_back(chained);
    config.rules = {appRule(10, "com.app", Ref::entry(id(5)))};
    setGroups({group(60, "Front auto", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::entry(id(2))})});
    FlowDecision d = decide();
    EXPECT_EQ(env->groupTests, (std::vector<std::vector<UUID>>{{id(60)}}));
    ASSERT_TRUE(d.route.proxyProfile() && d.route.proxyProfile()->front);
    EXPECT_EQ(d.route.proxyProfile()->front->frontProxies().at(0).name, "One");

    on([](RuleStore& s) { s.applyGroupTestResults({{id(60), Ref::entry(id(2))}}, {}); });
    d = decide();
    ASSERT_TRUE(d.route.proxyProfile() && d.route.proxyProfile()->front);
    EXPECT_EQ(d.route.proxyProfile()->front->frontProxies().at(0).name, "Two");
}

TEST_F(StoreGroups, ResetClearsTestStateAndRepublishesOnlyWithChoices) {
    auto auto_ = group(50, "Auto", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::entry(id(2))});
    setGroups({auto_});
    on([](RuleStore& s) { s.applyGroupTestResults({{id(50), Ref::entry(id(2))}}, {}); });
    EXPECT_EQ(decide().route.logLabel(), "proxy(Two)");
    std::int64_t generation = env->generation;
    on([](RuleStore& s) { s.resetGroupState(); });
    EXPECT_EQ(decide().route.logLabel(), "proxy(One)");
    EXPECT_EQ(env->generation, generation + 1);
    on([](RuleStore& s) { s.resetGroupState(); });
    EXPECT_EQ(env->generation, generation + 1);
}

} // namespace
} // namespace muvelo
