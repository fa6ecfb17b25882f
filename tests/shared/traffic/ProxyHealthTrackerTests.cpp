// Proxy health: delivery samples over their two-minute window, and IPv6 marks from the third failure
// in a row until a success, the cooldown or a reset.

#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using Outcome = ProxyDeliveryHealthTracker::Sample::Outcome;

// Samples and marks are placed by offsets from this fixed instant, so no test waits for real time.
// At 500 hours, the earliest offset used, 300 seconds back, still lies after the clock's zero.
const HealthInstant healthTrackerNow{std::chrono::hours(500)};

TEST(ProxyDeliveryHealthTracker, CountsWithinTheWindow) {
    struct Case {
        std::string name;
        std::vector<std::pair<double, Outcome>> samples;  // seconds before now
        // Empty when no sample is left in the window, which differs from a health of three zeros.
        std::optional<ProxyDeliveryHealth> health;
    };
    // The three numbers are samples that connected, those among them without data, and failed
    // connects. In "mixed" two carriedData and one zeroData give 3, the zeroData alone gives 1,
    // and the connectFailed gives the last 1.
    const std::vector<Case> cases{
        {"mixed", {{100, Outcome::carriedData}, {50, Outcome::zeroData}, {10, Outcome::connectFailed}, {1, Outcome::carriedData}},
         ProxyDeliveryHealth{3, 1, 1}},
        {"failures only", {{5, Outcome::connectFailed}, {4, Outcome::connectFailed}}, ProxyDeliveryHealth{0, 0, 2}},
        {"the boundary is gone", {{120, Outcome::zeroData}, {119.5, Outcome::carriedData}}, ProxyDeliveryHealth{1, 0, 0}},
        {"all too old", {{300, Outcome::carriedData}, {121, Outcome::zeroData}}, std::nullopt},
    };
    for (const auto& c : cases) {
        ProxyDeliveryHealthTracker tracker;
        const UUID proxy = UUID::random();
        for (const auto& [ago, outcome] : c.samples) tracker.record({healthInstantAfter(healthTrackerNow, -ago), outcome}, proxy);
        EXPECT_EQ(tracker.health(proxy, healthTrackerNow), c.health) << c.name;
        const auto snapshot = tracker.snapshot(healthTrackerNow);
        // A proxy whose samples have all aged out is absent from the snapshot instead of being
        // listed with zeros.
        EXPECT_EQ(snapshot.size(), c.health ? 1u : 0u) << c.name;
    }
}

TEST(ProxyDeliveryHealthTracker, KeepsTheNewest512AndObeysTheSwitch) {
    ProxyDeliveryHealthTracker tracker;
    const UUID proxy = UUID::random();
    // The 600 samples lie 10 ms apart, from 60 to about 54 seconds ago, so none leaves by age and
    // only the cap of 512 can drop any. The first 600 - 512 = 88 are zeroData, so a wrongly kept
    // old sample would show in the second number.
    for (int i = 0; i < 600; ++i) {
        tracker.record({healthInstantAfter(healthTrackerNow, -60 + i * 0.01), i < 88 ? Outcome::zeroData : Outcome::carriedData},
                       proxy);
    }
    EXPECT_EQ(tracker.health(proxy, healthTrackerNow), (ProxyDeliveryHealth{512, 0, 0})) << "the 88 oldest dropped";
    tracker.removeAll();
    EXPECT_TRUE(tracker.snapshot(healthTrackerNow).empty());

    bool enabled = false;
    // The switch is a callback that reads the local flag by reference, so flipping the flag later
    // reaches the tracker without rebuilding it.
    ProxyDeliveryHealthTracker off([&enabled] { return enabled; });
    off.record({healthTrackerNow, Outcome::carriedData}, proxy);
    // Turned on before asking, so the empty answer shows that the sample was discarded when
    // recorded, not merely hidden while off.
    enabled = true;
    EXPECT_EQ(off.health(proxy, healthTrackerNow), std::nullopt) << "recorded while off";
}

TEST(ProxyIPv6HealthTracker, MarksFromTheThirdFailureInARow) {
    // Each step: failure (true) or success (false), and the expected answer of a failure.
    struct Step {
        bool failure;
        bool marks = false;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // A failure answers true only when it creates the mark, hence the false for a fourth one in a
    // row. A success clears both the mark and the count, so three more failures are needed
    // afterwards.
    const std::vector<Case> cases{
        {"three failures mark once", {{true}, {true}, {true, true}, {true, false}}},
        {"a success resets the count", {{true}, {true}, {false}, {true}, {true}, {true, true}}},
        {"marked, cleared by success, marked again", {{true}, {true}, {true, true}, {false}, {true}, {true}, {true, true}}},
    };
    for (const auto& c : cases) {
        ProxyIPv6HealthTracker tracker;
        const UUID proxy = UUID::random();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i].failure) {
                // Every failure has the same instant, so the cooldown plays no part and only the
                // count decides.
                EXPECT_EQ(tracker.recordFailure(proxy, "P", healthTrackerNow), c.steps[i].marks) << c.name << " step " << i;
            } else {
                tracker.recordSuccess(proxy, "P");
            }
        }
    }
}

TEST(ProxyIPv6HealthTracker, SuccessCooldownAndReset) {
    ProxyIPv6HealthTracker tracker;
    const UUID proxy = UUID::random();
    EXPECT_EQ(tracker.recordSuccess(proxy, "Never seen"), std::nullopt);
    // Only the first failure carries a name; the empty names after it must not overwrite "Tokyo".
    for (int i = 0; i < 3; ++i) tracker.recordFailure(proxy, i == 0 ? "Tokyo" : "", healthTrackerNow);
    // A fourth failure renews the mark from its own time.
    const HealthInstant renewed = healthInstantAfter(healthTrackerNow, 100);
    EXPECT_FALSE(tracker.recordFailure(proxy, "", renewed));
    // 1799 seconds after the renewal is 1899 after the first mark, past the original 1800, so a
    // mark that still lasts proves the renewal.
    EXPECT_EQ(tracker.observe(proxy, healthInstantAfter(renewed, 1799)), (ProxyIPv6HealthObservation{true, std::nullopt}));
    const ProxyIPv6HealthVerdict verdict{proxy, "Tokyo", renewed, 1800};
    // The cooldown's last second is exclusive: at exactly 1800 the mark has ended, and the
    // observation that finds this hands out the verdict.
    EXPECT_EQ(tracker.observe(proxy, healthInstantAfter(renewed, 1800)), (ProxyIPv6HealthObservation{false, verdict}));
    // The count was kept: the next failure marks again at once.
    EXPECT_TRUE(tracker.recordFailure(proxy, "", healthInstantAfter(renewed, 1801)));
    const auto cleared = tracker.recordSuccess(proxy, "Tokyo 2");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->proxyName, "Tokyo") << "the stored name wins over the one passed";
    EXPECT_EQ(cleared->markedAt, healthInstantAfter(renewed, 1801));
    EXPECT_EQ(tracker.observe(proxy, renewed), ProxyIPv6HealthObservation{});

    // The name passed with the success stands in for an empty stored one.
    const UUID nameless = UUID::random();
    for (int i = 0; i < 3; ++i) tracker.recordFailure(nameless, "", healthTrackerNow);
    EXPECT_EQ(tracker.recordSuccess(nameless, "Given")->proxyName, "Given");

    std::vector<UUID> marked{UUID::random(), UUID::random(), UUID::random()};
    for (const auto& id : marked) {
        for (int i = 0; i < 3; ++i) tracker.recordFailure(id, "X", healthTrackerNow);
    }
    // The two proxies used above were cleared by their successes, so the reset answers for these
    // three alone, sorted by UUID string whatever order they were marked in.
    const auto verdicts = tracker.reset();
    ASSERT_EQ(verdicts.size(), 3u);
    for (std::size_t i = 1; i < verdicts.size(); ++i) {
        EXPECT_LT(verdicts[i - 1].proxyID.uuidString(), verdicts[i].proxyID.uuidString());
    }
    EXPECT_FALSE(tracker.recordFailure(marked[0], "X", healthTrackerNow)) << "counting starts again from one";
}

} // namespace
} // namespace muvelo
