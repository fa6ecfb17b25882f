#include "shared/traffic/ProxyUDPHealthTracker.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

TEST(ProxyUDPHealthTracker, AMarkIsNewOnlyWhenNoneLastsAndAResetTakesThemAll) {
    ProxyUDPHealthTracker tracker;
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    const Date t0{1000};
    struct Step {
        const UUID* proxy;
        UDPFailureKind kind;
        double at;       // seconds after t0
        bool answered;   // a new mark
        double cooldown; // of the stored mark
    };
    const Step steps[] = {
        {&a, UDPFailureKind::silentRelay, 0, true, 60},
        {&a, UDPFailureKind::closedRelay, 59, false, 60},        // still marked: renewed, not new
        {&a, UDPFailureKind::refusedRelay, 59 + 60, true, 60},   // the renewed mark ran out exactly
        {&b, UDPFailureKind::associateRejected, 10, true, 1800},
        {&b, UDPFailureKind::associateTransient, 1000, false, 60},
    };
    for (const auto& s : steps) {
        auto mark = tracker.markUnhealthy(*s.proxy, "proxy", s.kind, t0.addingTimeInterval(s.at));
        EXPECT_EQ(mark.has_value(), s.answered) << s.at;
        if (mark) {
            EXPECT_EQ(mark->kind, s.kind);
            EXPECT_EQ(mark->cooldown, s.cooldown);
        }
    }
    auto cleared = tracker.reset();
    ASSERT_EQ(cleared.size(), 2u);
    for (const auto& record : cleared) {
        // The last mark of each proxy is the one kept.
        EXPECT_EQ(record.cooldown, 60);
        EXPECT_EQ(record.kind, record.proxyID == a ? UDPFailureKind::refusedRelay : UDPFailureKind::associateTransient);
    }
    EXPECT_TRUE(tracker.reset().empty());
    // After a reset the next failure is a new mark again.
    EXPECT_TRUE(tracker.markUnhealthy(b, "proxy", UDPFailureKind::silentRelay, t0.addingTimeInterval(1001)).has_value());
}

} // namespace
} // namespace muvelo
