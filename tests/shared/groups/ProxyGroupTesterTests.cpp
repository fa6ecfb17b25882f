#include "shared/groups/ProxyGroupTester.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

UUID groupsID(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::fromString(text);
}

OutboundReference memberOf(int n) { return OutboundReference::entry(groupsID(n)); }

TEST(ProxyGroupRetestCounter, TheThirdSoftFailureWithinAMinuteOrAnyHardOneAsksForATest) {
    const UUID proxy = groupsID(1);
    const Date start = Date::now();
    struct Step {
        double at;
        ProxyFailureWeight weight;
        bool retest;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    using W = ProxyFailureWeight;
    const Case cases[] = {
        {"third soft within the minute, then a fresh count", {{0, W::soft, false}, {30, W::soft, false}, {59.9, W::soft, true}, {60, W::soft, false}}},
        {"a date a whole minute old is let go", {{0, W::soft, false}, {30, W::soft, false}, {60, W::soft, false}, {61, W::soft, true}}},
        {"hard at once", {{0, W::soft, false}, {1, W::hard, true}, {2, W::soft, false}}},
        {"ignored never", {{0, W::ignored, false}, {1, W::ignored, false}, {2, W::ignored, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyGroupRetestCounter counter;
        for (const Step& step : c.steps) EXPECT_EQ(counter.noteFailure(proxy, step.weight, start.addingTimeInterval(step.at)), step.retest) << step.at;
    }
}

// A fallback group whose member failed on live traffic falls back to the next member; the rule
// store hears of it through the sink of the snapshot update.
class FallbackAfterLiveFailure : public ::testing::Test {
protected:
    // Proxies 1 to 3; groups 10: fallback [1, 2, REJECT], 11: fallback [REJECT, 1],
    // 12: select [1] pinned on 1, 13: fallback [12, 3].
    void SetUp() override {
        ProxyGroupTester::Snapshot snapshot;
        for (int n : {1, 2, 3}) {
            ProxyProfileDTO proxy;
            proxy.id = groupsID(n);
            proxy.name = "P" + std::to_string(n);
            snapshot.proxies.push_back(proxy);
        }
        auto group = [](int n, ProxyGroupKind kind, std::vector<OutboundReference> members) {
            ProxyGroupDTO made;
            made.id = groupsID(n);
            made.name = "G" + std::to_string(n);
            made.kind = kind;
            made.members = std::move(members);
            return made;
        };
        snapshot.groups.push_back(group(10, ProxyGroupKind::fallback, {memberOf(1), memberOf(2), OutboundReference::block()}));
        snapshot.groups.push_back(group(11, ProxyGroupKind::fallback, {OutboundReference::block(), memberOf(1)}));
        auto pinned = group(12, ProxyGroupKind::select, {memberOf(1)});
        pinned.selection = memberOf(1);
        snapshot.groups.push_back(pinned);
        snapshot.groups.push_back(group(13, ProxyGroupKind::fallback, {memberOf(12), memberOf(3)}));
        tester.setServing(true);
        tester.updateSnapshot(snapshot, [this](ProxyGroupTester::Choices choices, ProxyGroupTester::Candidates) {
            handed.push_back(std::move(choices));
        });
    }

    std::optional<OutboundReference> choiceOf(int group) const {
        const auto choices = tester.choices();
        auto found = choices.find(groupsID(group));
        if (found == choices.end()) return std::nullopt;
        return found->second;
    }

    ProxyGroupTester tester;
    std::vector<ProxyGroupTester::Choices> handed;
};

TEST_F(FallbackAfterLiveFailure, AFailedMemberIsSkipped) {
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_TRUE(handed[0].empty()) << "every group is on its first member";

    tester.noteLiveConnectFailure(groupsID(1), 0);
    EXPECT_EQ(choiceOf(10), memberOf(2));
    EXPECT_EQ(choiceOf(11), std::nullopt) << "REJECT placed first always blocks";
    EXPECT_EQ(choiceOf(13), memberOf(3)) << "a nested group fails with the member it uses";
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1], tester.choices());

    tester.noteLiveConnectFailure(groupsID(2), 0);
    EXPECT_EQ(choiceOf(10), OutboundReference::block()) << "every member before REJECT failed";
    EXPECT_EQ(handed.size(), 3u);

    // The network changed: what was learnt holds no more.
    tester.dropResultsForNetworkChange();
    EXPECT_TRUE(tester.choices().empty());
}

TEST_F(FallbackAfterLiveFailure, OnlyCountedFailuresOfAServingTesterMoveAGroup) {
    struct Case {
        const char* name;
        bool serving;
        std::vector<int> classes;
        std::optional<OutboundReference> choice;
    };
    const Case cases[] = {
        {"not serving", false, {0}, std::nullopt},
        {"the destination refused: says nothing of the proxy", true, {2, 2, 2}, std::nullopt},
        {"two time-outs", true, {1, 1}, std::nullopt},
        {"three time-outs", true, {1, 1, 1}, memberOf(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tester.dropResultsForNetworkChange();
        tester.setServing(c.serving);
        for (int failureClass : c.classes) tester.noteLiveConnectFailure(groupsID(1), failureClass);
        EXPECT_EQ(choiceOf(10), c.choice);
        EXPECT_EQ(tester.lastLiveConnectFailure(groupsID(1)), c.classes.back());
    }
}

} // namespace
} // namespace muvelo
