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

// Unanswered relay writes: a run of more than nine over at least three seconds marks the proxy silent;
// a gap of a minute starts a new run; port 443 does not count; a write finds an expired mark and clears it.
TEST(ProxyUDPHealthTracker, ASilentRunOfRelayWritesMarksTheProxy) {
    ProxyUDPHealthTracker tracker;
    const UUID proxy = UUID::random();
    const Date t0{5000};
    struct Write {
        double at;
        std::uint16_t port;
        std::optional<UDPRelaySilenceRun::Verdict> verdict;
    };
    const Write writes[] = {
        {0, 4000, {}}, {0.1, 443, {}}, {60.5, 4000, {}},  // after a minute's gap the run starts again
        {60.7, 4000, {}}, {60.9, 4000, {}}, {61.1, 4000, {}}, {61.3, 4000, {}}, {61.5, 4000, {}},
        {61.7, 4000, {}}, {61.9, 4000, {}}, {62.1, 4000, {}},
        {62.3, 4000, {}},  // ten, but not yet three seconds
        {63.6, 4000, UDPRelaySilenceRun::Verdict{11, 63.6 - 60.5}},
    };
    for (const Write& w : writes) {
        auto update = tracker.recordRelayWrite(proxy, "Edge", w.port, t0.addingTimeInterval(w.at));
        EXPECT_EQ(update.verdict.has_value(), w.verdict.has_value()) << w.at;
        if (update.verdict && w.verdict) {
            EXPECT_EQ(update.verdict->datagrams, w.verdict->datagrams);
            EXPECT_NEAR(update.verdict->elapsed, w.verdict->elapsed, 1e-6);
        }
        EXPECT_FALSE(update.recovered);
    }
    EXPECT_TRUE(tracker.isUnhealthy(proxy, t0.addingTimeInterval(64)));
    // While the mark lasts writes are not counted; the first after it ran out clears it.
    EXPECT_FALSE(tracker.recordRelayWrite(proxy, "Edge", 4000, t0.addingTimeInterval(100)).recovered);
    auto later = tracker.recordRelayWrite(proxy, "Edge", 4000, t0.addingTimeInterval(63.6 + 60));
    ASSERT_TRUE(later.recovered);
    EXPECT_EQ(later.recovered->kind, UDPFailureKind::silentRelay);
    EXPECT_FALSE(tracker.isUnhealthy(proxy, t0.addingTimeInterval(63.6 + 60)));
    // A relay's answer clears a mark at once.
    tracker.markUnhealthy(proxy, "Edge", UDPFailureKind::closedRelay, t0.addingTimeInterval(200));
    EXPECT_EQ(tracker.clearMark(proxy)->kind, UDPFailureKind::closedRelay);
    EXPECT_FALSE(tracker.clearMark(proxy));
}

} // namespace
} // namespace muvelo
