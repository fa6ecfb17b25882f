// What a status reply reads of the store without entering its actor: the published group members
// must be the actor's own view after every change, and the match counts must add up exactly while
// other threads count, take and return them.

#include "tests/support/RuleStoreSupport.h"

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

using namespace testing_support;
using Ref = OutboundReference;
using Members = RuleStoreStatus::Members;

struct StatusFixture : StoreFixture {
    void SetUp() override {
        config.proxies.wrappedValue = {proxy(1, "One"), proxy(2, "Two"), proxy(3, "Three")};
        config.rules = {appRule(10, "com.app", Ref::entry(id(50)))};
    }
    void setGroups(std::vector<ProxyGroupDTO> groups) {
        config.proxyGroups.wrappedValue = std::move(groups);
        apply();
    }
    Members published() { return *store.status().groupMembers(); }
    Members actorView() {
        return on([](RuleStore& s) { return s.currentGroupMembers(); });
    }
};

TEST_F(StatusFixture, PublishedGroupMembersFollowEveryChange) {
    auto tested = group(50, "Auto", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::entry(id(2)), Ref::entry(id(3))});
    auto picked = group(51, "Pick", ProxyGroupKind::select, {Ref::entry(id(1)), Ref::direct()});
    auto off = group(52, "Off", ProxyGroupKind::fallback, {Ref::entry(id(3))});
    off.isEnabled = false;
    struct Step {
        const char* name;
        std::function<void()> change;
        Members expected;
    };
    const std::vector<Step> steps = {
        {"groups arrive", [&] { setGroups({tested, picked, off}); },
         {{id(50), Ref::entry(id(1))}, {id(51), Ref::entry(id(1))}}},
        {"a test result chooses",
         [&] { on([](RuleStore& s) { s.applyGroupTestResults({{id(50), Ref::entry(id(3))}, {id(51), Ref::direct()}}, {}); }); },
         {{id(50), Ref::entry(id(3))}, {id(51), Ref::entry(id(1))}}},
        {"the user selects",
         [&] {
             picked.selection = Ref::direct();
             setGroups({tested, picked, off});
         },
         {{id(50), Ref::entry(id(3))}, {id(51), Ref::direct()}}},
        {"a proxy changes", [&] { on([](RuleStore& s) { s.updateProxy(proxy(2, "Two again")); }); },
         {{id(50), Ref::entry(id(3))}, {id(51), Ref::direct()}}},
        {"the tested group's members change",
         [&] {
             tested.members = {Ref::entry(id(2)), Ref::entry(id(3))};
             setGroups({tested, picked, off});
         },
         {{id(50), Ref::entry(id(2))}, {id(51), Ref::direct()}}},
        {"chosen again", [&] { on([](RuleStore& s) { s.applyGroupTestResults({{id(50), Ref::entry(id(3))}}, {}); }); },
         {{id(50), Ref::entry(id(3))}, {id(51), Ref::direct()}}},
        {"the test state is reset", [&] { on([](RuleStore& s) { s.resetGroupState(); }); },
         {{id(50), Ref::entry(id(2))}, {id(51), Ref::direct()}}},
        {"a group is switched on",
         [&] {
             off.isEnabled = true;
             setGroups({tested, picked, off});
         },
         {{id(50), Ref::entry(id(2))}, {id(51), Ref::direct()}, {id(52), Ref::entry(id(3))}}},
        {"the groups go", [&] { setGroups({}); }, {}},
    };
    EXPECT_TRUE(published().empty());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(published(), step.expected);
        EXPECT_EQ(published(), actorView());
    }
}

// Counters on several threads, one reader taking (and now and then handing a take back, as a reply
// that failed does), and the actor republishing the members: every count is reported exactly once,
// none as zero or less, and each members read is one whole publication.
TEST_F(StatusFixture, CountsAddUpAndMembersStayWholeUnderConcurrency) {
    auto first = group(50, "A", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::entry(id(2))});
    auto second = group(51, "B", ProxyGroupKind::urlTest, {Ref::entry(id(1)), Ref::entry(id(2))});
    setGroups({first, second});
    constexpr int counters = 4;
    constexpr int perCounter = 3000;
    std::atomic<int> running{counters};
    std::vector<std::thread> threads;
    for (int t = 0; t < counters; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < perCounter; ++i) store.countMatch(id(static_cast<std::uint8_t>(10 + (i + t) % 3)));
            --running;
        });
    std::atomic<bool> publishing{true};
    std::atomic<int> publications{0};
    threads.emplace_back([&] {
        for (int round = 0; publishing; ++round) {
            const Ref member = Ref::entry(id(round % 2 ? 2 : 1));
            on([&](RuleStore& s) { s.applyGroupTestResults({{id(50), member}, {id(51), member}}, {}); });
            ++publications;
        }
    });
    std::unordered_map<UUID, std::int64_t> reported;
    bool positive = true;
    bool whole = true;
    auto take = [&](int round) {
        auto counts = store.status().takeMatchCounts();
        if (round % 7 == 0) {
            store.status().returnMatchCounts(counts);
            return;
        }
        for (const auto& [rule, count] : counts) {
            positive = positive && count > 0;
            reported[rule] += count;
        }
    };
    // Read until the counting is over and the members have changed under the reader a few times.
    for (int round = 0; running > 0 || publications < 20; ++round) {
        take(round);
        const Members members = *store.status().groupMembers();
        whole = whole && members.size() == 2 && members.at(id(50)) == members.at(id(51));
    }
    take(1);
    publishing = false;
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(positive);
    EXPECT_TRUE(whole);
    EXPECT_EQ(reported, (std::unordered_map<UUID, std::int64_t>{
                            {id(10), counters * perCounter / 3}, {id(11), counters * perCounter / 3}, {id(12), counters * perCounter / 3}}));
    EXPECT_EQ(published(), actorView());
}

// Counts saturate at the largest value instead of wrapping, counting and handing back alike.
TEST(RuleStoreStatus, CountsStopAtTheLargestValue) {
    RuleStoreStatus status;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    status.countMatch(id(1), largest - 1);
    status.countMatch(id(1));
    status.countMatch(id(1));
    status.returnMatchCounts({{id(2), largest}, {id(3), 0}, {id(4), -1}});
    status.returnMatchCounts({{id(2), 5}});
    EXPECT_EQ(status.takeMatchCounts(), (RuleStoreStatus::Counts{{id(1), largest}, {id(2), largest}}));
    EXPECT_TRUE(status.takeMatchCounts().empty());
}

} // namespace
} // namespace muvelo
