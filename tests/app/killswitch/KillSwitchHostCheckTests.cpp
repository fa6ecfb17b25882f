// The check that MuveloCore still answers for the filter, in virtual time over a filter system in memory:
// the reads come only while the coordinator would claim a hold, a silent or gone MuveloCore shows as a
// shortfall within one interval and one budget, the reads slow down while it stays silent and come back
// to their pace once it answers, and a proxy that drops is read after at once.
#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/killswitch/KillSwitchHostCheck.h"
#include "tests/app/killswitch/FakeFilterSystem.h"
#include "tests/app/killswitch/KillSwitchRoutingFixtures.h"
#include "tests/app/killswitch/KillSwitchStoreFixture.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::runtime::Seconds;

// Runs a real KillSwitchCoordinator and KillSwitchHostCheck against a fake filter system and
// counts the loads and reads they make as virtual time moves. The fixture saves one rule, reads
// the filter once through the coordinator, then starts the check, because the check decides from
// what the coordinator last learned. Tests then change the fake's enabled flag, failure flag or
// load time and advance the clock. What the check finds comes back through the coordinator's
// hostAnswers(), shortfall() and heldAppCount(). The two small classes first are fixed answers
// that keep passwords, secrets and consent out of the result.
class HostCheckDependencies final : public KillSwitchCoordinator::Dependencies {
public:
    asio::awaitable<bool> extensionIsAvailable() override { co_return true; }
    bool extensionUpgradePending() override { return false; }
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO>) override {
        co_return std::vector<std::string>{};
    }
    void recordActivity(std::string, std::optional<std::string>) override {}
    std::optional<std::string> readPassword(const ProxyServerProfile&) override { return std::nullopt; }
    std::optional<SubscriptionSecrets> subscriptionSecrets(const UUID&) override { return std::nullopt; }
};

// Consent counts as given from the start, and recording it changes nothing, so no test depends on
// an answer from the user.
class HostCheckConsent final : public KillSwitchConsentMemory {
public:
    bool isRecorded() override { return true; }
    void record() override {}
};

struct HostCheck : killswitchtest::StoreFixture {
    platform::log::testing::ScopedLogLevels levels{"info"};
    testsupport::FakeFilterSystem system{vt.clock()};
    HostCheckDependencies dependencies;
    HostCheckConsent consent;
    // Declared after the dependencies and consent it is built with, and before the check that
    // refers to it, so that members destroyed in reverse order never leave a reference to a dead
    // object.
    std::unique_ptr<KillSwitchCoordinator> coordinator;
    std::unique_ptr<KillSwitchHostCheck> check;

    void SetUp() override {
        StoreFixture::SetUp();
        coordinator = std::make_unique<KillSwitchCoordinator>(KillSwitchConfigurationService(system, 10), dependencies, consent);
        coordinator->setContainer(container);
        // One rule for one app in the active configuration: this is what makes heldAppCount() 1
        // while the filter is on.
        const UUID active = killswitchtest::storedID(1), server = killswitchtest::storedID(2);
        configuration("Home", active);
        proxy("Office", server);
        (void)rule(active, "org.example.held", server, true);
        context.save();
    }
    void TearDown() override {
        check.reset();
        // Lets reads still under way run out before the coordinator goes. The silent case starts
        // loads of 1000 seconds, so the advance has to be longer than that.
        vt.advance(Seconds(1200));
        coordinator.reset();
        StoreFixture::TearDown();
    }
    // The filter read once, as the start-up does, and the check started.
    void startWith(bool enabled) {
        system.hold(testsupport::routingWith("pw", 1), 1, enabled);
        // The coordinator is passed as an argument, not captured: a coroutine keeps its parameters
        // in its own frame, while captures live in the lambda object.
        run([](KillSwitchCoordinator* c) -> asio::awaitable<void> {
            auto reading = c->refreshFilterRouting();
            co_await reading.value();
        }(coordinator.get()));
        check = std::make_unique<KillSwitchHostCheck>(*coordinator, KillSwitchHostCheck::Timing{}, MainActor::current());
        check->start();
    }
    // The virtual seconds from now until `done` holds, looked at every tenth of a second; none past `limit`.
    template <class F>
    std::optional<double> secondsUntil(F done, double limit) {
        // The condition is looked at before the clock moves, so one that holds already gives 0.
        // Counting whole tenths avoids summing rounding errors: true after 50 steps gives 5.0.
        for (int tenths = 0; tenths <= int(limit * 10); ++tenths) {
            if (done()) return tenths / 10.0;
            vt.advance(Seconds(0.1));
        }
        return std::nullopt;
    }
};

TEST_F(HostCheck, ReadsOnlyWhileTheFilterWouldBeSaidToHold) {
    startWith(false);
    // The start-up read has already been counted in loads, so the tests compare differences. The
    // check's own reads() starts at 0.
    const int before = system.loads;
    vt.advance(Seconds(60));
    EXPECT_EQ(system.loads, before) << "a disabled filter claims nothing";
    EXPECT_EQ(check->reads(), 0);

    // Setting the flag changes the fake alone; the coordinator learns of it through the reload
    // below. The count is taken after that reload, so its load is not mistaken for one of the
    // check's.
    system.enabled = true;
    run([](KillSwitchCoordinator* c) -> asio::awaitable<void> {
        auto reading = c->reloadFilter();
        co_await reading.value();
    }(coordinator.get()));
    const int enabledAt = system.loads;
    vt.advance(Seconds(20));
    // Reads fall at 5, 10, 15 and 20 seconds, the last one right at the end of the advance.
    EXPECT_EQ(system.loads - enabledAt, 4) << "every 5 seconds";
    EXPECT_EQ(check->reads(), 4);
    EXPECT_TRUE(coordinator->hostAnswers());
}

TEST_F(HostCheck, ASilentOrGoneMuveloCoreIsAShortfallWithinOneIntervalAndOneBudget) {
    struct Case {
        const char* what;
        bool gone;
        double loadSeconds;
        double within;
    };
    const Case cases[] = {
        {"gone", true, 0, 5},
        {"silent", false, 1000, 5 + 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check.reset();
        vt.advance(Seconds(1200));
        startWith(true);
        // Without a held app to begin with, the count of 0 expected after the failure would prove
        // nothing.
        ASSERT_EQ(coordinator->heldAppCount(), 1);
        system.failLoad = c.gone;
        system.loadSeconds = c.loadSeconds;
        const std::optional<double> after = secondsUntil([&] { return coordinator->shortfall().has_value(); }, 60);
        ASSERT_TRUE(after);
        // The tenth allows for the step of secondsUntil. A gone MuveloCore must show between 4 and
        // 5.1 seconds, a silent one between 14 and 15.1.
        EXPECT_LE(*after, c.within + 0.1);
        EXPECT_GT(*after, c.within - 1) << "not before the read's own end";
        EXPECT_EQ(coordinator->shortfall()->cause, KillSwitchShortfall::Cause::unanswered);
        EXPECT_EQ(coordinator->heldAppCount(), 0);
        // The fake answers promptly again, so the next case's start-up read succeeds.
        system.failLoad = false;
        system.loadSeconds = 0;
    }
}

TEST_F(HostCheck, ReadsSlowDownWhileMuveloCoreIsGoneAndKeepTheirPaceOnceItAnswers) {
    startWith(true);
    system.failLoad = true;
    std::vector<double> pauses;
    int seen = check->reads();
    double since = 0;
    while (pauses.size() < 6) {
        vt.advance(Seconds(0.5));
        since += 0.5;
        if (check->reads() != seen) {
            seen = check->reads();
            pauses.push_back(since);
            since = 0;
        }
    }
    // The pause doubles from 5 and is capped at 60: after 40 comes 60, not 80, and it stays there.
    EXPECT_EQ(pauses, (std::vector<double>{5, 10, 20, 40, 60, 60}));
    system.failLoad = false;
    // As long as the longest pause, so at least one read falls inside it and finds the answer
    // wherever the last pause began.
    vt.advance(Seconds(60));
    EXPECT_TRUE(coordinator->hostAnswers());
    const int answered = check->reads();
    vt.advance(Seconds(10));
    EXPECT_EQ(check->reads() - answered, 2) << "every 5 seconds again";
}

TEST_F(HostCheck, AProxyThatDropsIsReadAtOnceAndAStopIsNot) {
    startWith(true);
    // The clock does not move in here, so a read counts only if the state change itself started
    // it.
    const auto readsAfter = [&](std::initializer_list<ExtensionState> states) {
        const int before = check->reads();
        for (const ExtensionState& state : states) check->extensionStateChanged(state);
        return check->reads() - before;
    };
    // The check remembers the last state between these calls. Going through stopping marks a
    // wanted stop; the next two lines leave running directly and are drops.
    EXPECT_EQ(readsAfter({ExtensionState::running, ExtensionState::stopping, ExtensionState::installed}), 0);
    EXPECT_EQ(readsAfter({ExtensionState::running, ExtensionState::installed}), 1);
    EXPECT_EQ(readsAfter({ExtensionState::running, ExtensionState::error("the provider died")}), 1);
    EXPECT_EQ(readsAfter({ExtensionState::running, ExtensionState::running}), 0) << "a repeat is no change";
    // Finishes the reads started above while the fake still answers. The last state is now
    // running, so the single installed below is a drop again.
    vt.runUntilIdle();
    EXPECT_TRUE(coordinator->hostAnswers());
    system.failLoad = true;
    EXPECT_EQ(readsAfter({ExtensionState::installed}), 1);
    vt.runUntilIdle();
    EXPECT_FALSE(coordinator->hostAnswers()) << "the read it made found MuveloCore gone";
}

} // namespace
} // namespace muvelo
