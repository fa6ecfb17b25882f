// The start a notice's Start or Restart asks for, in virtual time: nothing here sleeps for real.
#include "app/activity/ActivityLogger.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/launch/AppGraph.h"
#include "app/extension/ExtensionManager.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/AppDelegate.h"
#include "app/launch/AppScenes.h"
#include "app/launch/ExtensionWiring.h"
#include "app/launch/MuveloApp.h"
#include "app/shell/LaunchStepLog.h"
#include "app/window/DesktopNotificationCenter.h"
#include "app/window/MenuBarManager.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/ActivityLogSupport.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;


struct NotificationStart : ::testing::Test {
    // The app's services, with a start that only says it began.
    struct CountedStarts final : LiveExtensionServices {
        NotificationStart& test;
        explicit CountedStarts(NotificationStart& test)
            : LiveExtensionServices(test.configuration->startup(), test.configuration->heartbeat(),
                                    test.configuration->traffic(), test.configuration->notifier(),
                                    test.configuration->killSwitch().coordinator()),
              test(test) {}
        asio::awaitable<void> startProxy() override {
            NotificationStart* t = &test;
            auto body = [t]() -> asio::awaitable<void> {
                ++t->starts;
                t->manager().setState(ExtensionState::starting);
                co_return;
            };
            co_await t->flight.run(std::move(body));
        }
    };

    void SetUp() override {
        testsupport::isolateUserFolders();
        testsupport::qtApplication();
        // The configuration's services that follow the store's saves run on the process's own actor,
        // not this test's virtual time.
        configuration.make(MainActor::current(), notices.notifier.get());
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        app = std::make_unique<MuveloApp>(services, *configuration);
        scenes = std::make_unique<AppScenes>(*app, true);
        delegate = std::make_unique<AppDelegate>(*scenes, notificationCenter, MainActor(vt.executor(), vt.clock()));
        // The app's services, with a start that only says it began (joined while one runs, as the
        // startup service's is).
        const auto counted = std::make_shared<CountedStarts>(*this);
        manager().setServices({counted, counted, counted, counted});
        // The system's records are not asked here: the state is what each test sets.
        manager().setStateKnown(true);
        // A fresh activity log for each test.
        testsupport::freshActivityLog(configuration.activity());
        LaunchStepLog::clear();
        manager().setLastStartFailure(std::nullopt);
    }
    void TearDown() override {
        // The manager's own work on this actor (its state check and retries) runs out first.
        vt.advance(Seconds(60));
        manager().setState(ExtensionState::notInstalled);
        manager().setLastStartFailure(std::nullopt);
        delegate.reset();
        scenes.reset();
        MainActor::install(*previous);
    }
    ExtensionManager& manager() { return configuration.extensionManager(); }
    Task<void> answer(bool restart) {
        return Task<void>::spawn(vt.executor(), [this, restart] { return delegate->startProxyFromNotification(restart); });
    }
    std::vector<std::string> entries() {
        std::vector<std::string> all;
        // An entry stands for as many identical events as its repeat count.
        for (const auto& e : configuration.activity().entries()) {
            for (std::int64_t i = 0; i < e.repeatCount; ++i) all.push_back(e.title + ": " + e.details.value_or(""));
        }
        return all;
    }

    platform::runtime::testing::VirtualTimeExecutor vt;
    testsupport::RecordedNotices notices{vt};
    std::optional<MainActor> previous;
    testsupport::QuietLaunchServices services;
    testsupport::TestConfiguration configuration;
    DesktopNotificationCenter notificationCenter;
    std::unique_ptr<MuveloApp> app;
    std::unique_ptr<AppScenes> scenes;
    std::unique_ptr<AppDelegate> delegate;
    SingleFlight<void> flight{MainActor(vt.executor(), vt.clock())};
    int starts = 0;
};

TEST_F(NotificationStart, AProxyAlreadyRunningOnlyRecordsTheRequest) {
    manager().setState(ExtensionState::running);
    answer(false);
    vt.runUntilIdle();
    EXPECT_EQ(entries(), std::vector<std::string>{"Proxy Start Requested: User tapped Start Proxy from notification"});
    EXPECT_EQ(starts, 0);
}

TEST_F(NotificationStart, TwoQuickRestartsAskForOneStartAndBothReport) {
    manager().setState(ExtensionState::installed);
    answer(true);
    answer(true);
    vt.runUntilIdle();
    vt.advance(Seconds(3));
    EXPECT_TRUE(entries().empty()) << "the start has not settled yet";
    manager().setState(ExtensionState::running);
    vt.advance(Seconds(0.1));
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"Proxy Restart Requested: User tapped Restart Proxy from notification",
                                                   "Proxy Restart Requested: User tapped Restart Proxy from notification"}));
}

TEST_F(NotificationStart, AStartThatNeverSettlesGivesUpAfterItsLooks) {
    manager().setState(ExtensionState::installed);
    answer(false);
    vt.runUntilIdle();
    vt.advance(Seconds(24.9));
    EXPECT_TRUE(entries().empty()) << "250 looks of 0.1 s take 25 s";
    vt.advance(Seconds(0.2));
    EXPECT_EQ(entries(), std::vector<std::string>{"Proxy Start Failed: The start did not settle in time (state: starting)"});
    ASSERT_EQ(notices.added.size(), 1u);
    EXPECT_EQ(notices.added[0].content.title, "Muvelo proxy did not start");
    EXPECT_EQ(notices.added[0].content.body, "The proxy could not start.");
}

TEST_F(NotificationStart, AFailedOrImpossibleStartPostsItsNotice) {
    manager().setState(ExtensionState::disabled);
    answer(false);
    vt.runUntilIdle();
    EXPECT_EQ(entries(), std::vector<std::string>{
                             "Proxy Start Failed: The system extension is switched off in the desktop's settings"});
    EXPECT_EQ(notices.titles(), std::vector<std::string>{"Muvelo system extension turned off"});

    testsupport::freshActivityLog(configuration.activity());
    manager().setState(ExtensionState::installed);
    answer(true);
    vt.runUntilIdle();
    ExtensionStartFailure refused;
    refused.kind = ExtensionStartFailure::Rejected{};
    refused.disconnectError = DisconnectError{"NEVPNConnectionErrorDomain", 12, "The proxy server refused."};
    manager().setLastStartFailure(refused);
    manager().setState(ExtensionState::error("refused"));
    vt.advance(Seconds(0.1));
    EXPECT_EQ(entries(), std::vector<std::string>{"Proxy Restart Failed: " + refused.diagnosticSummary()});
    ASSERT_EQ(notices.added.size(), 2u);
    EXPECT_EQ(notices.added[1].content.title, "Muvelo proxy did not start");
    EXPECT_EQ(notices.added[1].content.body, "The proxy could not start: The proxy server refused.");
}

} // namespace
} // namespace muvelo
