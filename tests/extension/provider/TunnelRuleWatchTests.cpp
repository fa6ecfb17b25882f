/*
 * Runs a TunnelRuleWatch on virtual time, so that its one-second delay can be tested to the
 * hundredth of a second without waiting. The harness plays both sides of the watch: it supplies
 * the observed inputs and the change notification, and it records the applications the watch asks
 * for. An application stays in flight until the test answers it through finish, which lets a test
 * place changes before, during or after it. Observed inputs must be set before the notification
 * that is to find them.
 */
#include "extension/provider/TunnelRuleWatch.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::testing::VirtualTimeExecutor;

// A configuration the test changes by hand, and the applications the watch asks for.
struct TunnelWatchHarness {
    VirtualTimeExecutor vt;
    TunnelRuleSet observed;
    std::function<void()> notify;
    bool stopped = false;
    bool canWatch = true;
    std::vector<TunnelRuleSet> applications;
    std::vector<std::function<void(bool)>> pending;
    std::shared_ptr<TunnelRuleWatch> watch;

    // The argument is the set the watch takes as already in force; the check at start compares the
    // observed inputs with it.
    void make(TunnelRuleSet applied = {}) {
        TunnelRuleSources sources;
        sources.observe = [this] { return observed; };
        // Returning before notify is stored leaves it empty, which is how the last test sees that
        // no subscription exists.
        sources.subscribe = [this](std::function<void()> changed) -> std::optional<TunnelRuleSources::Stop> {
            if (!canWatch) return std::nullopt;
            notify = std::move(changed);
            return TunnelRuleSources::Stop([this] { stopped = true; });
        };
        watch = TunnelRuleWatch::make(
            std::move(applied),
            [this](TunnelRuleSet set, std::function<void(bool)> done) {
                // The completion is kept, not called, so the application remains in flight; both
                // vectors grow together.
                applications.push_back(std::move(set));
                pending.push_back(std::move(done));
            },
            sources, vt.makeQueue("tunnel-rules-test"));
        watch->start();
        vt.runUntilIdle();
    }

    void finish(bool applied) {
        // The completion is moved out and erased before it runs, since it can lead to a further
        // application that appends to pending. Needs at least one unanswered application.
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(applied);
        vt.runUntilIdle();
    }

    TunnelRuleLedger ledger() {
        TunnelRuleLedger copy;
        // The ledger is read on the watch's own queue. Capturing the local by reference works
        // because the queue is run to idle before the function returns.
        watch->queue().async([&] { copy = watch->ledger(); });
        vt.runUntilIdle();
        return copy;
    }
};

const TunnelRuleSet dnsOne{{{"fe80::1", 128}}, {}};
const TunnelRuleSet dnsTwo{{{"fe80::1", 128}, {"fe80::2", 128}}, {}};

TEST(TunnelRuleWatch, ABurstGivesOneCheckOneSecondAfterTheLastChange) {
    TunnelWatchHarness h;
    h.make();
    EXPECT_TRUE(h.applications.empty());  // the check at start found nothing new
    h.observed = dnsOne;
    for (int i = 0; i < 5; ++i) {
        h.notify();
        h.vt.advance(Seconds(0.2));
    }
    // The last change came 0.2 s ago: nothing until a full second has passed since it.
    h.vt.advance(Seconds(0.79));
    EXPECT_TRUE(h.applications.empty());
    // 0.2 + 0.79 = 0.99 s have passed since the last notification; 0.02 more make 1.01.
    h.vt.advance(Seconds(0.02));
    ASSERT_EQ(h.applications.size(), 1u);
    EXPECT_EQ(h.applications[0], dnsOne);
    h.vt.advance(Seconds(5));
    EXPECT_EQ(h.applications.size(), 1u);
    h.finish(true);
    EXPECT_EQ(h.ledger().applied, dnsOne);
}

TEST(TunnelRuleWatch, UnchangedInputsApplyNothing) {
    TunnelWatchHarness h;
    h.observed = dnsOne;
    h.make(dnsOne);
    h.notify();
    h.vt.advance(Seconds(2));
    EXPECT_TRUE(h.applications.empty());
}

TEST(TunnelRuleWatch, AChangeDuringAnApplicationGivesExactlyOneMoreCheck) {
    TunnelWatchHarness h;
    h.make();
    h.observed = dnsOne;
    h.notify();
    h.vt.advance(Seconds(1));
    ASSERT_EQ(h.applications.size(), 1u);
    h.observed = dnsTwo;
    h.notify();
    h.vt.advance(Seconds(1));
    EXPECT_EQ(h.applications.size(), 1u);  // still in flight
    EXPECT_TRUE(h.ledger().changedMeanwhile);
    // The change noted in flight is enough: no further notification is sent, yet answering the
    // first application brings the second.
    h.finish(true);
    ASSERT_EQ(h.applications.size(), 2u);
    EXPECT_EQ(h.applications[1], dnsTwo);
    h.finish(true);
    EXPECT_EQ(h.ledger(), (TunnelRuleLedger{dnsTwo, std::nullopt, false}));
}

TEST(TunnelRuleWatch, ARefusalKeepsTheAppliedInputsAndRetriesOnlyOnTheNextChange) {
    TunnelWatchHarness h;
    h.make();
    h.observed = dnsOne;
    h.notify();
    h.vt.advance(Seconds(1));
    h.finish(false);
    EXPECT_EQ(h.ledger().applied, TunnelRuleSet{});
    h.vt.advance(Seconds(10));
    EXPECT_EQ(h.applications.size(), 1u);
    // The observed inputs are the same as before the refusal. They still differ from the applied
    // set, so a bare notification leads to a new attempt.
    h.notify();
    h.vt.advance(Seconds(1));
    EXPECT_EQ(h.applications.size(), 2u);
}

TEST(TunnelRuleWatch, StopDetachesAndDropsThePendingCheck) {
    TunnelWatchHarness h;
    h.make();
    h.observed = dnsOne;
    h.notify();
    // Half of the one-second delay, so the check is still pending when the stop comes.
    h.vt.advance(Seconds(0.5));
    // The provider's stop waits for the watch's queue; on virtual time it runs there directly.
    bool stopRan = false;
    h.watch->queue().async([&] {
        h.watch->stop();
        stopRan = true;
    });
    h.vt.runUntilIdle();
    EXPECT_TRUE(stopRan);
    EXPECT_TRUE(h.stopped);
    h.notify();  // a notification queued before the detach finds no store
    h.vt.advance(Seconds(3));
    EXPECT_TRUE(h.applications.empty());
}

TEST(TunnelRuleWatch, WithoutAWatchNothingIsEverChecked) {
    TunnelWatchHarness h;
    h.canWatch = false;
    h.observed = dnsOne;
    h.make();
    h.vt.advance(Seconds(3));
    EXPECT_TRUE(h.applications.empty());
    EXPECT_FALSE(h.notify);
}

} // namespace
} // namespace muvelo
