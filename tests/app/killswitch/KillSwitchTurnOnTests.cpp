// Turning the kill switch on: the extension's readiness, the installed version test, the failure
// copy, the guarded run and the queued install.
#include "app/killswitch/KillSwitchTurnOn.h"
#include "shared/ipc/IPCError.h"
#include "tests/app/killswitch/KillSwitchStoreFixture.h"
#include "tests/app/killswitch/FakeFilterSystem.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;
using R = KillSwitchExtensionReadiness;

TEST(KillSwitchReadiness, Table) {
    struct Row {
        const char* name;
        ExtensionState state;
        bool known, loading, upgrade;
        std::optional<std::string> installed;
        R readiness;
    };
    // An unknown or loading state comes first and hides the rest. An error makes the extension
    // unavailable only when no version is installed; with "1.0" installed it is judged like a
    // running one, by whether an upgrade is due. Disabled and needed user action are unavailable
    // even with a version, and a due upgrade does not change that. Stopping still counts as
    // available.
    const Row rows[] = {
        {"state not known", ExtensionState::running, false, false, false, "1.0", R::unknown},
        {"loading", ExtensionState::running, true, true, false, "1.0", R::unknown},
        {"error without a version", ExtensionState::error("x"), true, false, true, std::nullopt, R::unavailable},
        {"error with a version, upgrade due", ExtensionState::error("x"), true, false, true, "1.0", R::needsUpgrade},
        {"error with a version", ExtensionState::error("x"), true, false, false, "1.0", R::available},
        {"needs user action", ExtensionState::needsUserAction("y"), true, false, false, "1.0", R::unavailable},
        {"disabled, whatever needsUpgrade says", ExtensionState::disabled, true, false, true, "1.0", R::unavailable},
        {"not installed", ExtensionState::notInstalled, true, false, false, std::nullopt, R::unavailable},
        {"pending approval", ExtensionState::pendingApproval, true, false, false, std::nullopt, R::unavailable},
        {"stopping", ExtensionState::stopping, true, false, false, "1.0", R::available},
        {"running, upgrade due", ExtensionState::running, true, false, true, "1.0", R::needsUpgrade},
        {"installed", ExtensionState::installed, true, false, false, "1.0", R::available},
    };
    for (const Row& row : rows)
        EXPECT_EQ(killSwitchExtensionReadiness(row.state, row.known, row.loading, row.upgrade, row.installed), row.readiness) << row.name;
}

TEST(KillSwitchExtensionAvailability, Table) {
    // The first two texts are the version and the build. When they are equal the record is matched
    // as "1.4"; when they differ the build is added, as in "1.4 (212)". The two flags after them
    // say whether the extension is enabled and whether it awaits approval.
    const ExtensionSystemRecord same{"1.4", "1.4", true, false, false, std::nullopt};
    const ExtensionSystemRecord build{"1.4", "212", true, false, false, std::nullopt};
    const ExtensionSystemRecord awaiting{"1.4", "1.4", false, true, false, std::nullopt};
    const ExtensionSystemRecord off{"1.4", "1.4", false, false, false, std::nullopt};
    using Records = std::optional<std::vector<ExtensionSystemRecord>>;
    struct Row {
        const char* name;
        Records records;
        std::optional<std::string> carried;
        bool available;
    };
    // No report and an empty report both mean unavailable. The version carried by the app must
    // match the record in full, so build 212 does not pass for "1.4". One record awaiting approval
    // is enough to refuse, even beside an enabled match. With no carried version there is nothing
    // to compare, and an enabled record suffices.
    const Row rows[] = {
        {"no report", std::nullopt, "1.4", false},
        {"no records", Records{std::vector<ExtensionSystemRecord>{}}, "1.4", false},
        {"1.4 = 1.4", Records{std::vector<ExtensionSystemRecord>{same}}, "1.4", true},
        {"1.4 (212) is not 1.4", Records{std::vector<ExtensionSystemRecord>{build}}, "1.4", false},
        {"1.4 (212)", Records{std::vector<ExtensionSystemRecord>{build}}, "1.4 (212)", true},
        {"any awaiting approval", Records{std::vector<ExtensionSystemRecord>{same, awaiting}}, "1.4", false},
        {"current not enabled", Records{std::vector<ExtensionSystemRecord>{off}}, "1.4", false},
        {"no carried version", Records{std::vector<ExtensionSystemRecord>{same}}, std::nullopt, true},
    };
    for (const Row& row : rows) EXPECT_EQ(killSwitchExtensionIsAvailable(row.records, row.carried), row.available) << row.name;
}

TEST(KillSwitchInstallFailureCopy, Table) {
    using F = KillSwitchInstallFailure;
    using P = KillSwitchInstallPurpose;
    // The error is packed as an exception pointer, the form in which a caught error of unknown
    // type arrives, so `of` has to find out the type by itself.
    auto copy = [](auto error, P purpose) { return KillSwitchInstallFailureCopy::of(std::make_exception_ptr(error), purpose); };
    // The purpose chooses the words of the explanation, "installed" or "enabled". This case is the
    // only one here with the first flag set: the filter is in place and what remains is a switch
    // in the desktop's settings.
    EXPECT_EQ(copy(F(F::Case::notEnabled, KillSwitchFilterState::enabled), P::install),
              (KillSwitchInstallFailureCopy{"The content filter was installed, but it is turned off in the desktop's settings.", true,
                                            std::nullopt}));
    EXPECT_EQ(copy(F(F::Case::refused), P::reenable),
              (KillSwitchInstallFailureCopy{"Enabling the content filter was not allowed.", false, std::nullopt}));
    // Under the local proxy the note offers the system host's install beside what to do.
    EXPECT_EQ(copy(F(KillSwitchRefusal{std::string("local proxy"), true}), P::install),
              (KillSwitchInstallFailureCopy{killSwitchTransparentCaptureStep, false, std::string("local proxy"), true}));
    EXPECT_EQ(copy(F(F::Case::extensionUnavailable), P::install),
              (KillSwitchInstallFailureCopy{"Enable the network extension before enabling Kill Switch.", false, std::nullopt}));
    // The reader gets a general sentence, and the actual reason goes into the separate technical
    // text. The refusals above need no such text, since their explanation already says what
    // happened.
    EXPECT_EQ(copy(F(F::Case::noActiveConfiguration), P::reenable),
              (KillSwitchInstallFailureCopy{"The content filter could not be enabled.", false,
                                            "No active configuration could be read from the configuration store"}));
    // An error that is not one of the install's own falls back to the general sentence for the
    // purpose, with its own message kept as the technical text.
    const auto timeout = copy(IPCError(IPCError::Case::timeout), P::install);
    EXPECT_EQ(timeout.explanation, "The content filter could not be installed.");
    EXPECT_EQ(timeout.technical, std::string(IPCError(IPCError::Case::timeout).what()));
    // Only a filter known to be turned off is enabled again. One that has not been read, or is
    // already on, counts as an install.
    EXPECT_EQ(installPurposeOf(KillSwitchFilterState::disabled), P::reenable);
    EXPECT_EQ(installPurposeOf(std::nullopt), P::install);
    EXPECT_EQ(installPurposeOf(KillSwitchFilterState::enabled), P::install);
}

// The guard and the list of calls live in the fixture, so several runs started in one test meet
// the same guard and write into the same list in the order in which things happen.
struct KillSwitchEnabling : killswitchtest::StoreFixture {
    KillSwitchEnablement enablement;
    std::vector<std::string> calls;

    std::function<asio::awaitable<void>()> slowOperation(double seconds, bool fails = false) {
        return [this, seconds, fails]() -> asio::awaitable<void> {
            calls.push_back("operation");
            // The sleep uses the virtual clock, so the operation stays under way until the test
            // advances the time. That gives the test a moment to start a second run or to change
            // its mind.
            co_await platform::runtime::sleepFor(Seconds(seconds), platform::runtime::ClockKind::continuous, vt.clock());
            if (fails) throw std::runtime_error("failed");
        };
    }
    // Wraps the two functions as work for the guard and runs it in a task of its own. The list
    // then shows which of the steps took place: "operation", "success" or "threw" with the error's
    // text.
    Task<void> start(std::function<bool()> shouldContinue, std::function<asio::awaitable<void>()> operation) {
        KillSwitchEnablement* guard = &enablement;
        std::vector<std::string>* log = &calls;
        struct Work final : KillSwitchEnablingWork {
            std::vector<std::string>* log;
            std::function<bool()> keepGoing;
            std::function<asio::awaitable<void>()> operation;
            Work(std::vector<std::string>* log, std::function<bool()> keepGoing, std::function<asio::awaitable<void>()> operation)
                : log(log), keepGoing(std::move(keepGoing)), operation(std::move(operation)) {}
            bool shouldContinue() override { return keepGoing(); }
            asio::awaitable<void> perform() override { co_await operation(); }
            void succeeded() override { log->push_back("success"); }
        };
        return Task<void>::spawn(vt.executor(), [guard, log, shouldContinue, operation]() -> asio::awaitable<void> {
            try {
                // The work is made inside the coroutine, so it exists for as long as the guard is
                // suspended in `run` and may still call it.
                Work work(log, shouldContinue, operation);
                co_await guard->run(work);
            } catch (const std::exception& error) {
                // An error that leaves the guard is written down here instead of ending the task
                // with it, so a test can tell a failed run from one that was silently dropped.
                log->push_back(std::string("threw ") + error.what());
            }
        });
    }
};

TEST_F(KillSwitchEnabling, GuardedRuns) {
    bool keepGoing = true;
    auto first = start([&] { return keepGoing; }, slowOperation(2));
    // The first run has now passed its check and sleeps for two seconds inside the operation,
    // which is the state the second one has to meet.
    vt.runUntilIdle();
    EXPECT_TRUE(enablement.isEnabling());
    auto second = start([&] { return true; }, slowOperation(1));
    vt.runUntilIdle();
    EXPECT_EQ(calls, std::vector<std::string>{"operation"}) << "a second run while one runs is dropped";
    // shouldContinue turns false while the operation runs: no success, no error.
    keepGoing = false;
    // Three seconds cover the first operation's two and would cover the second's one, had it been
    // started. The list stays at a single operation, and the guard is free again.
    vt.advance(Seconds(3));
    EXPECT_EQ(calls, std::vector<std::string>{"operation"});
    EXPECT_FALSE(enablement.isEnabling());

    calls.clear();
    // A failure is passed on to the caller, and the guard still clears its state; otherwise no
    // later attempt could start.
    auto failing = start([] { return true; }, slowOperation(1, true));
    vt.runUntilIdle();
    vt.advance(Seconds(2));
    EXPECT_EQ(calls, (std::vector<std::string>{"operation", "threw failed"}));
    EXPECT_FALSE(enablement.isEnabling());

    calls.clear();
    // The normal run comes after a suppressed and a failed one, so it also shows that neither of
    // them blocks the guard.
    auto fine = start([] { return true; }, slowOperation(1));
    vt.runUntilIdle();
    vt.advance(Seconds(2));
    EXPECT_EQ(calls, (std::vector<std::string>{"operation", "success"}));

    calls.clear();
    // No run is under way at this point, so the cancel applies to later ones: the next start does
    // not even reach its operation, and it reports no error.
    enablement.cancel();
    auto cancelled = start([] { return true; }, slowOperation(1));
    vt.runUntilIdle();
    vt.advance(Seconds(2));
    EXPECT_TRUE(calls.empty()) << "nothing runs once cancelled";
}

// Lets an install get past the question of whether the extension is ready, so that what stops it
// in the test is the missing configuration. Detection, activity entries and secrets are answered
// with nothing.
class AlwaysAvailable final : public KillSwitchCoordinator::Dependencies {
public:
    asio::awaitable<bool> extensionIsAvailable() override { co_return true; }
    bool extensionUpgradePending() override { return false; }
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO>) override { co_return std::vector<std::string>{}; }
    void recordActivity(std::string, std::optional<std::string>) override {}
    std::optional<std::string> readPassword(const ProxyServerProfile&) override { return std::nullopt; }
    std::optional<SubscriptionSecrets> subscriptionSecrets(const UUID&) override { return std::nullopt; }
};

// Remembers nothing, so the test neither depends on the user defaults nor leaves a consent in
// them.
class UnrecordedConsent final : public KillSwitchConsentMemory {
public:
    bool isRecorded() override { return false; }
    void record() override {}
};

TEST_F(KillSwitchEnabling, AStartedInstallReadsItsPurposeAtTheCallAndReportsItsCopy) {
    testsupport::FakeFilterSystem system(vt.clock());
    // An installed filter that is turned off makes this a matter of enabling it again, which is
    // what the expected explanation below has to show.
    system.hold(RoutingConfiguration{}, 1, false);
    AlwaysAvailable dependencies;
    UnrecordedConsent consent;
    KillSwitchCoordinator coordinator(KillSwitchConfigurationService(system, 10), dependencies, consent);
    coordinator.setContainer(container);
    // The purpose comes from the filter state the coordinator has read. Without this reload the
    // state would still be unread, the purpose would be an install, and the explanation would say
    // "installed" instead of "enabled".
    auto reading = coordinator.reloadFilter();
    vt.runUntilIdle();
    ASSERT_EQ(coordinator.filter(), KillSwitchFilterState::disabled);
    std::optional<KillSwitchInstallFailureCopy> copy;
    // The first function is for success and the second for the failure's copy. Both write to
    // locals or the fixture, so the install has to end within the test.
    startKillSwitchFilterInstall(coordinator, [&] { calls.push_back("installed"); }, [&](KillSwitchInstallFailureCopy c) { copy = c; });
    vt.runUntilIdle();
    // The container is set but no configuration was ever inserted, so the install fails when it
    // looks for the active one. The assertion also guards the access to `copy` that follows.
    ASSERT_TRUE(copy) << "no active configuration in the store";
    EXPECT_EQ(copy->explanation, "The content filter could not be enabled.");
    // The two outcomes exclude each other: after a reported failure the success function must not
    // have been called.
    EXPECT_TRUE(calls.empty());
}

} // namespace
} // namespace muvelo
