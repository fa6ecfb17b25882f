// A group member's latency reading: the group's own result first, then the app's tester by id, and the
// reason a failed group test shows.
#include "app/testing/LatencyReading.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Reason = LatencyFailure::Reason;

// A result can carry a front proxy failure, a failure of the test itself, both or neither. The
// front proxy's is looked at first, and the other decides the reason only when the first is empty.
TEST(LatencyReading, AFailedGroupTestShowsItsReasonAFrontProxyFailureFirst) {
    struct Row {
        std::optional<FrontProxyTestFailure> front;
        std::optional<ProxyGroupTestFailure> failure;
        Reason reason;
    };
    // The first row sets both fields, so timedOut must lose to frontProxyFailed. The last row sets
    // neither and must still give a reason, which is other.
    for (const Row& row : std::vector<Row>{
             {FrontProxyTestFailure::failed, ProxyGroupTestFailure::timedOut, Reason::frontProxyFailed},
             {FrontProxyTestFailure::unusable, std::nullopt, Reason::frontProxyUnusable},
             {std::nullopt, ProxyGroupTestFailure::timedOut, Reason::timedOut},
             {std::nullopt, ProxyGroupTestFailure::unreachable, Reason::unreachable},
             {std::nullopt, ProxyGroupTestFailure::credentials, Reason::authenticationRejected},
             {std::nullopt, ProxyGroupTestFailure::badReply, Reason::malformedResponse},
             {std::nullopt, ProxyGroupTestFailure::interfaceUnavailable, Reason::interfaceUnavailable},
             {std::nullopt, ProxyGroupTestFailure::other, Reason::other},
             {std::nullopt, std::nullopt, Reason::other},
         }) {
        ProxyGroupTestResult result;
        result.frontProxyFailure = row.front;
        result.failure = row.failure;
        EXPECT_EQ(LatencyReading::reasonOfGroupTest(result), row.reason);
    }
}

// The lookup goes through two maps with different keys: the group's by the reference's text, the
// tester's by UUID. A member found in neither gives no reading at all, rather than an empty one.
TEST(LatencyReading, AMembersReadingIsTheGroupsResultElseTheTestersStaleInAnotherNetwork) {
    const UUID tested = UUID::random(), inGroup = UUID::random();
    const auto member = [](const UUID& id) { return OutboundReference::entry(id); };
    ProxyGroupTestResult failed;
    failed.failure = ProxyGroupTestFailure::badReply;
    // The direct entry is filled by position, so its values depend on the field order of
    // ProxyGroupTestResult. Its 7 and 12 come back as the first two values of the reading.
    std::map<std::string, ProxyGroupTestResult> group{{member(inGroup).text(), failed},
                                                      {OutboundReference::direct().text(), {std::int64_t{7}, std::int64_t{12}, {}, {}, {}, Date{}}}};
    std::map<UUID, ProxyLatencyTester::LatencyResult> tester;
    tester[tested].latency = 30;
    tester[tested].networkGeneration = 3;
    // This member has a failed group result as well as a good tester latency. If the order of
    // lookup were swapped, the reading would show 99 instead of malformedResponse.
    tester[inGroup].latency = 99;

    EXPECT_EQ(LatencyReading::forGroupMember(member(inGroup), group, tester, 3),
              (LatencyReading{std::nullopt, std::nullopt, LatencyFailure{Reason::malformedResponse}, false}))
        << "the group's own result wins over the tester's";
    EXPECT_EQ(LatencyReading::forGroupMember(OutboundReference::direct(), group, tester, 3),
              (LatencyReading{std::int64_t{7}, std::int64_t{12}, std::nullopt, false}));
    // The tester's result was stored with generation 3. Read at generation 3 it is current; read
    // at 4 in the next check it keeps its latency of 30 but is marked stale.
    EXPECT_EQ(LatencyReading::forGroupMember(member(tested), group, tester, 3), (LatencyReading{std::int64_t{30}, std::nullopt, std::nullopt, false}));
    EXPECT_EQ(LatencyReading::forGroupMember(member(tested), group, tester, 4), (LatencyReading{std::int64_t{30}, std::nullopt, std::nullopt, true}));
    // Block has no entry in the group map and the tester map holds nothing for it, so there is no
    // reading; the next check shows the same for an id that was never tested.
    EXPECT_EQ(LatencyReading::forGroupMember(OutboundReference::block(), group, tester, 3), std::nullopt);
    EXPECT_EQ(LatencyReading::forGroupMember(member(UUID::random()), group, tester, 3), std::nullopt);
}

} // namespace
} // namespace muvelo
