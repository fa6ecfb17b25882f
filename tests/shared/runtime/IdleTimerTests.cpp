/*
 * Drives an idle timer on a virtual clock, so deadlines are crossed by advancing time and nothing
 * sleeps. Handlers made by the fixture append their name to a shared list, and the tests read that
 * list or the number of pending wakes. Time moves only through advance, so what fired must be
 * checked after it.
 */
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/runtime/IdleTimer.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::testing::VirtualTimeExecutor;

class IdleTimerTest : public ::testing::Test {
protected:
    VirtualTimeExecutor vt;
    // Optional so that a test can destroy the timer early; declared after the executor, so it is
    // destroyed first.
    std::optional<IdleTimer> timer{std::in_place, vt.makeQueue("idle")};
    std::vector<const char*> fired;

    std::function<void()> record(const char* name) {
        return [this, name] {
            EXPECT_TRUE(timer->queue().isCurrent());
            fired.push_back(name);
        };
    }
};

TEST_F(IdleTimerTest, OnlyTheNewestTimerStartedFires) {
    timer->start(Seconds(10), record("first"));
    timer->start(Seconds(20), record("second"));
    vt.advance(Seconds(30));
    EXPECT_EQ(fired, (std::vector<const char*>{"second"}));
}

TEST_F(IdleTimerTest, RestartPushesTheDeadlineBackByTheTimeout) {
    timer->start(Seconds(10), record("idle"));
    vt.advance(Seconds(8));
    // Restarting at 8 s moves the deadline from 10 to 18, so 17.9 is still quiet and 18 fires.
    timer->restart();
    vt.advance(Seconds(9.9));
    EXPECT_TRUE(fired.empty());
    vt.advance(Seconds(0.1));
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(IdleTimerTest, RestartAfterExpiryRunsTheHandlerAgainAfterAFullTimeout) {
    timer->start(Seconds(10), record("idle"));
    vt.advance(Seconds(10));
    ASSERT_EQ(fired.size(), 1u);
    timer->restart();
    vt.advance(Seconds(9));
    EXPECT_EQ(fired.size(), 1u);
    vt.advance(Seconds(1));
    EXPECT_EQ(fired.size(), 2u);
}

TEST_F(IdleTimerTest, NothingFiresWithoutATimerOrAfterCancelOrDestruction) {
    timer->restart();
    EXPECT_EQ(vt.clock().pendingWakes(), 0u);

    timer->start(Seconds(10), record("cancelled"));
    timer->cancel();
    // A cancelled timer has nothing to restart, so no wake may appear.
    timer->restart();
    EXPECT_EQ(vt.clock().pendingWakes(), 0u);

    timer->start(Seconds(10), record("destroyed"));
    timer.reset();
    vt.advance(Seconds(60));
    EXPECT_TRUE(fired.empty());
}

} // namespace
} // namespace muvelo
