/*
 * Tests a throttle that lets a key through and then refuses it until 30 seconds have passed on the
 * clock it is given. The clock is moved by hand, so each test sets the exact age of a key before
 * asking again. The number of stored keys is checked as well, since expired ones are cleared only
 * when there are many.
 */
#include "platform/runtime/testing/ManualClock.h"
#include "shared/runtime/LogThrottle.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::testing::ManualClock;

TEST(LogThrottle, LetsAKeyThroughOncePerWindowMeasuredFromTheLastPass) {
    ManualClock clock;
    LogThrottle throttle(clock);
    // Calls every 5 seconds for one key: through at 0, 30, 60, refused in between.
    std::vector<int> passedAt;
    for (int t = 0; t <= 70; t += 5) {
        // Refused calls do not extend the window: those at 5 to 25 leave the pass at 30 in place,
        // and the next window counts from there.
        if (throttle.shouldLog("identity-resolve-all-failed")) {
            passedAt.push_back(t);
        }
        clock.advance(Seconds(5));
    }
    EXPECT_EQ(passedAt, (std::vector<int>{0, 30, 60}));
    // Keys are independent.
    EXPECT_TRUE(throttle.shouldLog("(unknown path)"));
    EXPECT_FALSE(throttle.shouldLog("(unknown path)"));
}

TEST(LogThrottle, JustBeforeAndAtTheEndOfTheWindow) {
    ManualClock clock;
    LogThrottle throttle(clock);
    EXPECT_TRUE(throttle.shouldLog("k"));
    clock.advance(Seconds(10));
    EXPECT_FALSE(throttle.shouldLog("k"));
    // This brings the total to 29.999 seconds, still refused; the last millisecond reaches 30,
    // where the key passes again.
    clock.advance(Seconds(19.999));
    EXPECT_FALSE(throttle.shouldLog("k"));
    clock.advance(Seconds(0.001));
    EXPECT_TRUE(throttle.shouldLog("k"));
}

TEST(LogThrottle, PastTwoHundredKeysDropsOnlyThoseWhoseWindowRanOut) {
    ManualClock clock;
    LogThrottle throttle(clock);
    for (int i = 0; i < 150; ++i) {
        ASSERT_TRUE(throttle.shouldLog("old-" + std::to_string(i)));
    }
    // Exactly one full window, so the old keys have run out by the time the young ones arrive.
    clock.advance(Seconds(30));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(throttle.shouldLog("young-" + std::to_string(i)));
    }
    // Expired keys are still counted here: reaching 200 does not clear them, only going past it
    // does.
    EXPECT_EQ(throttle.keyCount(), 200u);
    // The 201st key prunes the 150 keys let through 30 seconds ago, in the same call.
    EXPECT_TRUE(throttle.shouldLog("young-50"));
    EXPECT_EQ(throttle.keyCount(), 51u);
    // A young key is still remembered after the pruning, or it would pass a second time.
    EXPECT_FALSE(throttle.shouldLog("young-0"));
}

TEST(LogThrottle, ABurstOfDistinctKeysInsideOneWindowIsAllLetThroughAndKept) {
    ManualClock clock;
    LogThrottle throttle(clock);
    for (int i = 0; i < 250; ++i) {
        ASSERT_TRUE(throttle.shouldLog("shared-binary-" + std::to_string(i)));
        // 250 steps of 0.04 make 10 seconds, so no key has run out and none may be dropped, even
        // past 200.
        clock.advance(Seconds(0.04));
    }
    EXPECT_EQ(throttle.keyCount(), 250u);
}

// Continuous time moves on normally while the wall clock is stepped back by an hour.
class SteppedWallClock final : public platform::runtime::Clock {
public:
    platform::runtime::UptimeInstant uptimeNow() const override { return platform::runtime::UptimeInstant(elapsed); }
    platform::runtime::ContinuousInstant continuousNow() const override {
        return platform::runtime::ContinuousInstant(elapsed);
    }
    Date wallNow() const override { return wall; }
    std::shared_ptr<platform::runtime::ScheduledWake> schedule(platform::runtime::ClockKind,
                                                               std::optional<std::chrono::nanoseconds>,
                                                               asio::any_io_executor executor,
                                                               std::function<void()> action) override {
        // The deadline is ignored and this clock never fires the wake; the method exists because
        // the interface needs it.
        return std::make_shared<platform::runtime::ScheduledWake>(std::move(executor), std::move(action));
    }

    // Uptime and continuous time both read this value, while the wall date is set apart from it.
    std::chrono::nanoseconds elapsed{0};
    Date wall{800000000};
};

TEST(LogThrottle, AWallClockSteppedBackDoesNotSilenceAKey) {
    SteppedWallClock clock;
    LogThrottle throttle(clock);
    EXPECT_TRUE(throttle.shouldLog("inconclusive-443"));
    clock.wall = clock.wall.addingTimeInterval(-3600);
    // 31 seconds really pass while the wall clock shows nearly an hour less. An age taken from
    // wall time would be negative and keep the key silent.
    clock.elapsed += std::chrono::seconds(31);
    EXPECT_TRUE(throttle.shouldLog("inconclusive-443"));
    // The opposite case: the wall jumps two hours ahead, but only one second has passed, so the
    // key stays refused.
    clock.wall = clock.wall.addingTimeInterval(+7200);
    clock.elapsed += std::chrono::seconds(1);
    EXPECT_FALSE(throttle.shouldLog("inconclusive-443"));
}

} // namespace
} // namespace muvelo
