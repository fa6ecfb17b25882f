/*
 * Checks how a load-balancing group picks one member for a flow under each strategy, and how the
 * fastest member is chosen from measured latencies. The clock and the random draw are passed in as
 * arguments, so each result is fixed and can be written in a table. The balancer remembers turns
 * and sticky choices by group id from one pick to the next. The table tests therefore make a new
 * balancer for each case, and where a case has several flows they run in order on the same one.
 */
#include "shared/groups/ProxyGroupBalancer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using Ref = OutboundReference;
using Instant = ProxyGroupBalancer::Instant;

// Takes two-digit numbers: ten zeros and two digits fill the twelve places of the last UUID group.
// Any other length would not parse, and the result is dereferenced without a check.
Ref balancedMember(int n) {
    return Ref::entry(*UUID::fromString("6B1F4D2E-0000-4000-8000-0000000000" + std::to_string(n)));
}

ProxyGroupDTO balancedGroup(ProxyGroupBalanceStrategy strategy) {
    ProxyGroupDTO group;
    // The id is the same on each call, so a group built afresh for every pick still finds the
    // turns and sticky choices of the one before.
    group.id = *UUID::fromString("6B1F4D2E-0000-4000-8000-000000000001");
    group.name = "Spread";
    group.kind = ProxyGroupKind::loadBalance;
    group.balanceStrategy = strategy;
    return group;
}

// Seconds after the clock's zero point. The cast is needed because a duration in floating point
// does not convert to whole nanoseconds by itself.
Instant at(double seconds) {
    return Instant{} + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// Scores worked out apart from this code: FNV-1a 64 over host, 0xFF, member text.
TEST(ProxyGroupBalancer, ConsistentHashingPicksTheHighestScoreAndMovesOnlyTheLeavingMembersHosts) {
    const std::vector<Ref> all{Ref::direct(), Ref::block(), balancedMember(10), balancedMember(11), balancedMember(12)};
    struct Case {
        const char* host;
        std::vector<Ref> candidates;
        Ref expected;
    };
    // For example.org the block member wins among all five. Taking DIRECT away leaves that choice
    // alone, and just the removal of the winner itself moves the host, to member 10. An empty host
    // and a list with the same member twice must work too.
    const std::vector<Case> cases = {
        {"example.org", all, Ref::block()},
        {"example.org", {Ref::block(), balancedMember(10), balancedMember(11)}, Ref::block()},  // DIRECT left: stays
        {"example.org", {Ref::direct(), balancedMember(10), balancedMember(11), balancedMember(12)}, balancedMember(10)},
        {"video.example.net", all, Ref::direct()},
        {"", all, balancedMember(10)},
        {"a", {balancedMember(11), balancedMember(11)}, balancedMember(11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ProxyGroupBalancer balancer;
        // Hashing must not ask for a random draw, so the callback records a failure if it is
        // called. It returns 0 merely to have a value.
        EXPECT_EQ(balancer.pick(balancedGroup(ProxyGroupBalanceStrategy::consistentHashing), c.candidates, "app", c.host,
                                at(0), [](std::size_t) -> std::size_t { ADD_FAILURE() << "no draw"; return 0; }),
                  c.expected);
    }
}

// Many candidates, named ones among them, hashed several at a time: the pick is the one a plain
// FNV-1a over each member's text (written here, one candidate after another) scores highest.
TEST(ProxyGroupBalancer, ConsistentHashingOverManyCandidatesAgreesWithOneByOneScoring) {
    std::vector<Ref> candidates;
    for (int i = 10; i < 60; ++i) candidates.push_back(balancedMember(i));
    // The two inserts put DIRECT at index 9 and the block member at index 17 of 52 candidates.
    // Their six-character texts thus stand between UUID texts of 36, so members of unequal length
    // are scored side by side.
    candidates.insert(candidates.begin() + 9, Ref::direct());
    candidates.insert(candidates.begin() + 17, Ref::block());
    const auto score = [](const std::string& host, const Ref& member) {
        std::string text = member.isDirect() ? "DIRECT"
                           : member.isBlock() ? "REJECT"
                                              : std::get<Ref::Entry>(member.value)._0.uuidString();
        std::uint64_t h = 0xcbf29ce484222325ULL;
        // The bytes must be unsigned: a signed 0xFF would widen to all ones and spoil the XOR. The
        // 0xFF between the texts cannot occur in UTF-8, so "ab" with "c" and "a" with "bc" hash
        // differently. The product wraps modulo 2^64, which is defined for unsigned types.
        for (unsigned char c : host + "\xFF" + text) h = (h ^ c) * 0x100000001b3ULL;
        return h;
    };
    ProxyGroupBalancer balancer;
    // The shortened list has 1 + n % 52 candidates, so the 64 rounds meet every length from 1 to
    // 52 and then 1 to 12 again with other hosts.
    for (int n = 0; n < 64; ++n) {
        const std::string host = "host" + std::to_string(n) + ".example.org";
        SCOPED_TRACE(host);
        // Starts at the first candidate and moves on a strictly higher score, so a tie would go to
        // the earlier one.
        const Ref* best = &candidates.front();
        for (const Ref& member : candidates)
            if (score(host, member) > score(host, *best)) best = &member;
        // Every cut of the list, so that each chunk boundary and a short last chunk are met.
        const std::vector<Ref> shorter(candidates.begin(), candidates.begin() + 1 + n % static_cast<int>(candidates.size()));
        const Ref* bestOfShorter = &shorter.front();
        for (const Ref& member : shorter)
            if (score(host, member) > score(host, *bestOfShorter)) bestOfShorter = &member;
        const auto never = [](std::size_t) -> std::size_t { ADD_FAILURE() << "no draw"; return 0; };
        const auto group = balancedGroup(ProxyGroupBalanceStrategy::consistentHashing);
        EXPECT_EQ(balancer.pick(group, candidates, "app", host, at(0), never), *best);
        EXPECT_EQ(balancer.pick(group, shorter, "app", host, at(0), never), *bestOfShorter);
    }
}

TEST(ProxyGroupBalancer, StrategiesOnTheirTurnsDrawsAndStickyChoices) {
    const Ref a = balancedMember(10), b = balancedMember(11), c = balancedMember(12);
    using S = ProxyGroupBalanceStrategy;
    // One flow each: candidates, app, host, seconds on the boot clock; what the draw gives; the pick.
    struct Flow {
        std::vector<Ref> candidates;
        const char* app;
        const char* host;
        double at;
        // The index that the draw callback returns. Flows that must not depend on a draw carry a
        // value that would give another member if it were used.
        std::size_t draw;
        std::optional<Ref> expected;
    };
    struct Case {
        const char* name;
        S strategy;
        std::vector<Flow> flows;
    };
    // The sticky case shows that the 600 s count from the draw and not from the last use: b is
    // drawn at 0 and still held at 599.9, yet at 600 a new draw gives c, which holds at 1199
    // because just 599 s have passed. In the first case four picks are made before the list
    // shrinks to two, and 4 % 2 = 0 gives a; a kept index of 1 would give c.
    const std::vector<Case> cases = {
        {"round robin keeps its turn across candidate changes", S::roundRobin,
         {{{a, b, c}, "app", "h", 0, 0, a}, {{a, b, c}, "app", "h", 0, 0, b}, {{a, b, c}, "app", "h", 0, 0, c},
          {{a, b, c}, "app", "h", 0, 0, a}, {{a, c}, "app", "h", 0, 0, a}}},
        {"no candidate: no pick and the turn stays", S::roundRobin,
         {{{}, "app", "h", 0, 0, std::nullopt}, {{a, b}, "app", "h", 0, 0, a}}},
        {"random takes the drawn index", S::random, {{{a, b, c}, "app", "h", 0, 2, c}, {{}, "app", "h", 0, 1, std::nullopt}}},
        {"sticky holds an app and host for less than 600 s", S::stickySessions,
         {{{a, b, c}, "app", "h", 0, 1, b}, {{a, b, c}, "app", "h", 599.9, 0, b},
          {{a, b, c}, "other", "h", 1, 2, c}, {{a, b, c}, "app", "h2", 1, 0, a}, {{a, b, c}, "app", "h", 600, 2, c},
          {{a, b, c}, "app", "h", 1199, 0, c}}},
        {"sticky member no longer a candidate is drawn again", S::stickySessions,
         {{{a, b}, "app", "h", 0, 1, b}, {{a, c}, "app", "h", 1, 1, c}, {{a, b, c}, "app", "h", 2, 0, c}}},
    };
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.name);
        ProxyGroupBalancer balancer;
        for (std::size_t i = 0; i < c_.flows.size(); ++i) {
            SCOPED_TRACE(i);
            const Flow& flow = c_.flows[i];
            std::size_t draws = 0;
            auto pick = balancer.pick(balancedGroup(c_.strategy), flow.candidates, flow.app, flow.host, at(flow.at),
                                      [&](std::size_t count) {
                                          ++draws;
                                          // The draw has to be asked for an index into the
                                          // candidates of this flow, not into an earlier list.
                                          EXPECT_EQ(count, flow.candidates.size());
                                          return flow.draw;
                                      });
            EXPECT_EQ(pick, flow.expected);
            // Round robin and a sticky hit need no draw, so the check is an upper bound and not an
            // exact count.
            EXPECT_LE(draws, 1u);
        }
    }
}

TEST(ProxyGroupBalancer, TheStickyTableIsBoundedAndEvictsTheChoiceThatExpiresFirst) {
    ProxyGroupBalancer balancer;
    const UUID group = balancedGroup(ProxyGroupBalanceStrategy::stickySessions).id;
    // Each choice is stored a hundredth of a second after the one before, which makes h0 the
    // single first to expire. Dividing as double matters: whole-number division would give a
    // hundred entries the same time.
    for (std::size_t i = 0; i < ProxyGroupBalancer::stickyLimit; ++i)
        balancer.remember(Ref::direct(), {group, "app", "h" + std::to_string(i)}, at(double(i) / 100));
    // All alive: exactly the one stored first goes.
    balancer.remember(Ref::block(), {group, "app", "new"}, at(50));
    EXPECT_EQ(balancer.sticky.size(), ProxyGroupBalancer::stickyLimit);
    EXPECT_FALSE(balancer.sticky.contains({group, "app", "h0"}));
    EXPECT_TRUE(balancer.sticky.contains({group, "app", "h1"}));
    // Once expired, they are pruned together.
    balancer.remember(Ref::block(), {group, "app", "later"}, at(700));
    // The entry stored at 50 lasted until 650, so at 700 it has gone with the older ones and just
    // "later" is left.
    EXPECT_EQ(balancer.sticky.size(), 1u);
    // Set by hand, because sticky picks leave no turn. forget() then has something to clear in
    // both tables.
    balancer.turns[group] = 3;
    balancer.forget(group);
    EXPECT_TRUE(balancer.sticky.empty());
    EXPECT_TRUE(balancer.turns.empty());
}

TEST(ProxyGroupBalancer, FastestMemberLeavesTheCurrentOneOnlyForOneFasterByMoreThanTheTolerance) {
    const Ref a = balancedMember(10), b = balancedMember(11);
    constexpr auto maxMs = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::vector<Ref> members;
        std::optional<Ref> current;
        std::int64_t tolerance;
        // A member without an entry here counts as not measured, which is different from being
        // slow.
        std::map<std::string, std::int64_t> latencies;  // by member text
        std::optional<Ref> expected;
    };
    // The first three rows share a lead of 120 - 30 = 90. A tolerance of 100 keeps the current
    // member, 80 lets it go, and 90 keeps it, because the lead must be greater and not equal. With
    // the largest tolerance, adding it to 30 would overflow a signed 64-bit value, so the sum has
    // to saturate. Tolerance protects a measured current member alone: an unmeasured one loses
    // even to a latency of 300.
    const std::vector<Case> cases = {
        {"within the tolerance", {a, b}, a, 100, {{a.text(), 120}, {b.text(), 30}}, a},
        {"beyond the tolerance", {a, b}, a, 80, {{a.text(), 120}, {b.text(), 30}}, b},
        {"equal to the tolerance", {a, b}, a, 90, {{a.text(), 120}, {b.text(), 30}}, a},
        {"an absurd tolerance saturates and never wraps", {a, b}, a, maxMs, {{a.text(), maxMs}, {b.text(), 30}}, a},
        {"no tolerance: any faster member", {a, b}, a, 0, {{a.text(), 120}, {b.text(), 119}}, b},
        {"current not measured", {a, b}, a, 100, {{b.text(), 300}}, b},
        {"current not a member", {a, b}, balancedMember(12), 100, {{a.text(), 50}, {b.text(), 40}}, b},
        {"ties keep the earlier", {b, a}, std::nullopt, 0, {{a.text(), 40}, {b.text(), 40}}, b},
        {"nothing measured keeps the current", {a, b}, b, 100, {}, b},
        {"nothing measured, no current: the first member", {Ref::block(), a}, std::nullopt, 100, {}, Ref::block()},
        {"block is never chosen from measurements", {Ref::block(), a}, std::nullopt, 0,
         {{Ref::block().text(), 1}, {a.text(), 500}}, a},
        {"direct takes part", {a, Ref::direct()}, a, 10, {{a.text(), 500}, {Ref::direct().text(), 5}}, Ref::direct()},
        {"no members", {}, std::nullopt, 100, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto latency = [&](const Ref& member) -> std::optional<std::int64_t> {
            auto found = c.latencies.find(member.text());
            if (found == c.latencies.end()) return std::nullopt;
            return found->second;
        };
        // Called without a balancer object: the choice depends on these four arguments and not on
        // stored turns or sticky entries.
        EXPECT_EQ(ProxyGroupBalancer::fastestMember(c.members, c.current, c.tolerance, latency), c.expected);
    }
}

} // namespace
} // namespace muvelo
