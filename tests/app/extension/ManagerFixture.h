/*
 * A test built on ManagerTest drives an ExtensionManager against a fake host while the main actor
 * runs on the fixture's virtual clock, so work moves on when the test advances vt. The manager has
 * to exist first: make() or made() comes before start(), stop() and statesOver(), which
 * dereference it. Calls the manager makes to its services land in one recording object that turns
 * them into counters and strings on the fixture. A start goes round in a loop: out through the
 * recorded data plane, through the single flight, and back into the manager's own startStop().
 */
#pragma once

// An extension manager over the fake host, on the main actor in virtual time, with its services
// recorded: the startup service's start, the heartbeat, the notices.

#include "tests/support/FakeExtensionHost.h"

#include "app/activity/ActivityLogger.h"
#include "tests/support/ActivityLogSupport.h"
#include "app/extension/ExtensionManager.h"
#include "app/shell/MainActor.h"
#include "app/shell/SingleFlight.h"
#include "app/store/LaunchRecoveryHold.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/ipc/StartupConfiguration.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace muvelo::extensiontest {

namespace pp = platform::provider;
using platform::runtime::Seconds;
using platform::runtime::Task;
using testsupport::enabledRecord;
using testsupport::FakeHost;
using platform::runtime::testing::VirtualTimeExecutor;

// The end of an awaited operation: whether it ended, and its error's text.
struct Ended {
    // Set last, after success or a caught exception; until then an empty error says nothing about
    // the outcome.
    bool done = false;
    std::string error;
};

// Member order matters: host is built on vt, and the manager borrows objects declared before it.
// The flight and the recorders are declared after it and would be destroyed first, so TearDown
// retires the manager while they still exist.
struct ManagerTest : ::testing::Test {
    VirtualTimeExecutor vt;
    testsupport::TempDir dir;
    std::unique_ptr<platform::defaults::UserDefaults> defaults;
    FakeHost host{vt};
    platform::log::testing::LogCapture capture{"debug"};
    // The actor found at SetUp, put back in TearDown so that later tests do not run on this
    // fixture's dead clock.
    std::optional<MainActor> previous;
    ActivityLogger logger;
    LaunchRecoveryHold recoveryHold;
    std::unique_ptr<ExtensionManager> manager;

    // What the startup service starts; its start joins one in flight, as the service's does.
    StartupConfiguration startup;
    SingleFlight<void> flight;
    // Counts bodies that ran, not calls: two overlapping startProxy() calls joined by the flight
    // add one.
    int serviceStarts = 0;
    // Replaces the real start when set; left empty, startProxy() starts the manager with startup.
    std::function<asio::awaitable<void>()> serviceStart;
    int heartbeatStarts = 0;
    int heartbeatStops = 0;
    int filterRestores = 0;
    int routingRefreshes = 0;
    std::vector<std::string> notices;
    // Unset counts as a refusal.
    std::optional<bool> downgradeAnswer;
    std::vector<std::string> downgradeQuestions;

    void SetUp() override {
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        testsupport::freshActivityLog(logger);
        defaults = std::make_unique<platform::defaults::UserDefaults>(dir.file("defaults.json"));
        startup.defaultMode = ProxyMode::direct;
    }
    void TearDown() override {
        // Before the actor is restored, since the work being drained still needs the virtual one.
        retire();
        MainActor::install(*previous);
    }
    // MuveloCore says it goes and its tunnel drops, as a stop from outside the app does.
    void coreGoesAway() {
        host.announceExtension("inactive", {extensionBundleIdentifier, "1.0", "1.0"});
        // Emptied before time moves, so whoever reads the records after the announcement finds
        // none.
        host.records = std::vector<ExtensionSystemRecord>{};
        host.run(host.only().id, {{0.1, VPNStatus::disconnected}});
        // Long enough for the drop at 0.1 s and for record reads 0.5 s and 2.5 s after the
        // announcement.
        vt.advance(Seconds(5));
    }
    // The manager lives as long as the app: its work is let run out before it goes.
    void retire() {
        if (!manager) return;
        // A pending start body reads the fixture's manager pointer when it resumes, and would find
        // it null if the reset came first.
        vt.advance(Seconds(60));
        manager.reset();
    }

    // The services, recorded on the fixture.
    struct RecordedServices final : ProxyDataPlane, KillSwitchFilter, ExtensionNotices, DowngradeQuestion {
        ManagerTest& test;
        explicit RecordedServices(ManagerTest& test) : test(test) {}
        asio::awaitable<void> startProxy() override {
            // The body holds the fixture's pointer rather than this, so it does not depend on the
            // services object staying alive.
            ManagerTest* t = &test;
            auto body = [t]() -> asio::awaitable<void> {
                ++t->serviceStarts;
                if (t->serviceStart) {
                    co_await t->serviceStart();
                } else {
                    co_await t->manager->startStop().start(t->startup);
                }
            };
            co_await t->flight.run(std::move(body));
        }
        void startHeartbeat() override { ++test.heartbeatStarts; }
        void stopHeartbeat() override { ++test.heartbeatStops; }
        asio::awaitable<void> collectTrafficBeforeStop() override {
            // Kept among the notices, so its place relative to the posts can be checked.
            test.notices.push_back("collect traffic");
            co_return;
        }
        asio::awaitable<void> restoreFilter(FilterRestoreOccasion) override {
            ++test.filterRestores;
            co_return;
        }
        asio::awaitable<void> refreshFilterRouting() override {
            ++test.routingRefreshes;
            co_return;
        }
        asio::awaitable<void> removeFilterConfiguration() override { co_return; }
        bool filterHeldBackPendingUpgrade() override { return false; }
        void postProxyRecovered() override { test.notices.push_back("recovered"); }
        void postProxyDown(bool automatic) override { test.notices.push_back(automatic ? "down automatic" : "down"); }
        void postExtensionTurnedOff() override { test.notices.push_back("turned off"); }
        void postExtensionRemoved() override { test.notices.push_back("removed"); }
        void postExtensionNeedsApproval() override { test.notices.push_back("needs approval"); }
        void postUpgradeRequired() override { test.notices.push_back("upgrade required"); }
        void postStartFailure(const StartFailureNotice& n) override {
            // Indexed by the notice's kind, so the order must match the enumerators: kind 0 gives
            // "start failure unavailable".
            static const char* const kinds[] = {"unavailable", "clickedStartFailed", "upgradeRequired", "autoStartFailed"};
            test.notices.push_back(std::string("start failure ") + kinds[n.kind]);
        }
        void withdrawUpgradeRequired() override { test.notices.push_back("withdraw upgrade required"); }
        bool confirmDowngrade(const std::string& installed, const std::string& replacement) override {
            test.downgradeQuestions.push_back(installed + " -> " + replacement);
            return test.downgradeAnswer.value_or(false);
        }
    };
    ExtensionManager::Services services() {
        const auto recorded = std::make_shared<RecordedServices>(*this);
        // One object fills the four slots and lives until the last of them lets go.
        return {recorded, recorded, recorded, recorded};
    }

    // The manager, made now (its state check begins), with the recorded services.
    ExtensionManager& make() {
        // A second make() in a test therefore moves the clock on by 60 s.
        retire();
        manager = std::make_unique<ExtensionManager>(host, *defaults, logger, recoveryHold);
        manager->setServices(services());
        return *manager;
    }
    // Made, and its first state check settled.
    ExtensionManager& made() {
        make();
        vt.advance(Seconds(1));
        return *manager;
    }

    // The result is shared with the spawned task, so the caller may drop it early. An exception
    // outside std::exception passes the handler and leaves done false.
    template <class F>
    std::shared_ptr<Ended> launch(F operation) {
        auto ended = std::make_shared<Ended>();
        Task<void>::spawn(vt.executor(), [ended, operation]() -> asio::awaitable<void> {
            try {
                co_await operation();
            } catch (const std::exception& e) {
                ended->error = e.what();
            }
            ended->done = true;
        });
        return ended;
    }
    std::shared_ptr<Ended> start() {
        return launch([this] { return manager->services().dataPlane->startProxy(); });
    }
    std::shared_ptr<Ended> stop(bool force = false) {
        // The stop is requested here, at the call; what gets launched is just the wait for its
        // end.
        Task<void> task = manager->startStop().stop(force);
        return launch([task] { return task.value(); });
    }

    // Advances in small steps, noting each published state that differs from the one before.
    std::vector<std::string> statesOver(double seconds, double step = 0.05) {
        // Seeded with the current state, so a steady manager gives one element.
        std::vector<std::string> seen{manager->state().description()};
        // statesOver(0.2, 0.1) advances twice. A state entered and left within one step goes
        // unseen.
        for (double t = 0; t < seconds; t += step) {
            vt.advance(Seconds(step));
            const std::string now = manager->state().description();
            if (now != seen.back()) seen.push_back(now);
        }
        return seen;
    }

    std::vector<std::string> activity() const {
        std::vector<std::string> titles;
        for (const auto& e : logger.entries()) {
            // Unfolds repeats: an entry with a repeatCount of 3 gives its title three times.
            for (std::int64_t i = 0; i < e.repeatCount; ++i) titles.push_back(e.title);
        }
        return titles;
    }
    std::vector<std::string> activityWithDetails() const {
        std::vector<std::string> all;
        for (const auto& e : logger.entries()) {
            // An entry without details still gets the separator, as in "title: ".
            for (std::int64_t i = 0; i < e.repeatCount; ++i) all.push_back(e.title + ": " + e.details.value_or(""));
        }
        return all;
    }
    bool logged(const std::string& text) const {
        const auto texts = capture.texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    bool loggedStarting(const std::string& prefix) const {
        const auto texts = capture.texts();
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test.
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    }
    std::size_t loggedCount(const std::string& text) const {
        const auto texts = capture.texts();
        return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
    }
};

} // namespace muvelo::extensiontest
