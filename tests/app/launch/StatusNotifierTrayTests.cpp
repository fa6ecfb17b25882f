// The tray on a panel that hosts status notifier items: a fake watcher and host on a bus of the test's own.
#include "app/activity/ActivityLogger.h"
#include "app/extension/CoreResponsiveness.h"
#include "app/extension/ExtensionManager.h"
#include "app/launch/AppScenes.h"
#include "app/launch/AppGraph.h"
#include "app/launch/HeartbeatWiring.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/StatusNotifierTray.h"
#include "app/onboarding/OnboardingView.h"
#include "app/shell/AppIcon.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/store/PersistenceStack.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/FakeStatusNotifierHost.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/PlatformAnswers.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>

namespace muvelo {
namespace {

using testsupport::FakeMenuEntry;
using testsupport::FakeStatusNotifierHost;

struct PanelTray : ::testing::Test {
    void SetUp() override {
        testsupport::isolateUserFolders();
        if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
        // The panel's bus of the test's own, only while the test runs.
        bus.becomeSessionBus();
        // The platform's answers come through a main queue Qt's events carry, whatever ran before.
        MainActorExecutor::install(&testsupport::qtApplication());
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
        PersistenceStack::pendingRecovery().reset();
        // The test's manager: its first state check runs out on this test's virtual time.
        configuration.make(MainActor::current());
        app = std::make_unique<MuveloApp>(services, *configuration);
    }
    void TearDown() override {
        if (!previous) return;
        manager().setState(ExtensionState::notInstalled);
        testsupport::settlePlatformAnswers(vt);
        MainActor::install(*previous);
    }
    ExtensionManager& manager() { return configuration->extensionManager(); }
    // The app on a panel's tray, no window open, with MuveloCore running and the app's own heartbeat told
    // so by the test (it is not started: nothing is probed).
    struct OnPanel {
        FakeStatusNotifierHost host;
        std::unique_ptr<AppScenes> scenes;
        std::unique_ptr<StatusNotifierTray> tray;
        std::string service;
        explicit OnPanel(PanelTray& test) : host(test.bus.address(), [&test] { test.idle(); }) {}
    };
    void runningOnPanel(std::unique_ptr<OnPanel>& made) {
        auto panel = std::make_unique<OnPanel>(*this);
        ASSERT_TRUE(panel->host.startWatcher());
        panel->scenes = std::make_unique<AppScenes>(*app, false);
        panel->tray = std::make_unique<StatusNotifierTray>(*panel->scenes, io.get_executor());
        ASSERT_TRUE(panel->host.serveUntil([&] { return panel->tray->isRegistered(); }));
        panel->service = panel->host.registeredItems().at(0);
        vt.advance(platform::runtime::Seconds(60));
        ASSERT_TRUE(panel->host.serveUntil([&] { return !manager().isFirstStateCheckPending(); }));
        manager().setState(ExtensionState::running);
        configuration->dataPlaneHeartbeat().process(HeartbeatEvent::extensionStateChanged(ExtensionState::running));
        made = std::move(panel);
    }
    // Three broken ticks confirm an outage on the app's heartbeat, with the system asleep so that the
    // recovery it asks for is deferred at once instead of acting on the app under test.
    void confirmOutage(DataPlaneHeartbeat& heartbeat) {
        heartbeat.systemWillSleep();
        vt.runUntilIdle();
        ASSERT_TRUE(heartbeat.isSystemAsleep());
        for (int i = 0; i < 3; ++i) heartbeat.process(HeartbeatEvent::tickCompleted(TickOutcome::broken, ProbeReason::manual));
        vt.runUntilIdle();
        ASSERT_TRUE(heartbeat.healthState().is(HealthState::Case::confirmedBroken));
    }
    // What the app's main thread does between the panel's rounds.
    void idle() {
        QCoreApplication::processEvents();
        io.restart();
        io.poll();
    }
    static const FakeMenuEntry* entryLabelled(const FakeMenuEntry& menu, const std::string& label) {
        for (const auto& entry : menu.children) {
            if (entry.property("label") == label) return &entry;
        }
        return nullptr;
    }

    testsupport::TempDir dir;
    testsupport::PrivateSessionBus bus{dir};
    asio::io_context io;
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::optional<MainActor> previous;
    testsupport::QuietLaunchServices services;
    testsupport::TestConfiguration configuration;
    std::unique_ptr<MuveloApp> app;
};

TEST_F(PanelTray, RegistersAndAClickOnTheIconOrOpenPanelOpensTheMainWindow) {
    FakeStatusNotifierHost host(bus.address(), [this] { idle(); });
    ASSERT_TRUE(host.startWatcher());
    // A desktop whose system tray Qt sees too: that icon steps aside while the panel holds ours.
    AppScenes scenes(*app, true);
    StatusNotifierTray tray(scenes, io.get_executor());
    ASSERT_TRUE(host.serveUntil([&] { return host.registeredItems().size() == 1 && tray.isRegistered(); }));
    ASSERT_NE(scenes.trayIcon(), nullptr);
    EXPECT_FALSE(scenes.trayIcon()->isVisible());
    const std::string service = host.registeredItems().front();
    EXPECT_EQ(host.stringProperty(service, "Title"), "Muvelo");
    EXPECT_FALSE(scenes.mainWindow().isVisible());

    ASSERT_TRUE(host.activate(service));
    ASSERT_TRUE(host.serveUntil([&] { return scenes.mainWindow().isVisible(); }));

    // The menu carries the menu-bar menu's actions, and its Open Panel opens the window again.
    scenes.mainWindow().close();
    ASSERT_TRUE(host.serveUntil([&] { return !scenes.mainWindow().isVisible(); }));
    const FakeMenuEntry menu = host.menu(service);
    for (const char* label : {"Open Panel", "Quit"}) EXPECT_NE(entryLabelled(menu, label), nullptr) << label;
    EXPECT_EQ(menu.children.size(), static_cast<std::size_t>(scenes.menuBarMenu().actions().size()));
    const FakeMenuEntry* open = entryLabelled(menu, "Open Panel");
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(host.clickMenuEntry(service, open->id));
    EXPECT_TRUE(host.serveUntil([&] { return scenes.mainWindow().isVisible(); }));
    scenes.mainWindow().close();
}

TEST_F(PanelTray, TheMenuAndIconFollowMuveloCoreAndAPanelStartedLaterGetsThem) {
    FakeStatusNotifierHost host(bus.address(), [this] { idle(); });
    AppScenes scenes(*app, false);
    StatusNotifierTray tray(scenes, io.get_executor());
    for (int round = 0; round < 20; ++round) host.serveOnce();
    EXPECT_FALSE(tray.isRegistered());
    // Without a tray the window's own menu has the actions.
    EXPECT_FALSE(scenes.mainWindow().menuBar()->actions().isEmpty());

    // The panel starts after the app.
    ASSERT_TRUE(host.startWatcher());
    ASSERT_TRUE(host.serveUntil([&] { return tray.isRegistered(); }));
    const std::string service = host.registeredItems().at(0);
    ASSERT_TRUE(manager().isFirstStateCheckPending());
    EXPECT_EQ(host.toolTip(service), "Muvelo\nMuveloCore: Checking\u2026") << "not a state found before anything was checked";

    struct Case {
        ExtensionState state;
        const char* entry;
        AppIconState icon;
        const char* status;
    };
    const Case cases[] = {
        {ExtensionState::running, "Stop Proxy", AppIconState::running, "Active"},
        {ExtensionState::installed, "Start Proxy", AppIconState::stopped, "Active"},
        {ExtensionState::error("The host ended."), nullptr, AppIconState::failed, "NeedsAttention"},
    };
    // The first state check ends (no MuveloCore answers here): the menu then shows the start or stop.
    vt.advance(platform::runtime::Seconds(60));
    ASSERT_TRUE(host.serveUntil([&] { return !manager().isFirstStateCheckPending(); }));
    std::vector<std::vector<std::uint8_t>> icons;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.description());
        manager().setState(c.state);
        EXPECT_EQ(appIconState(manager().state(), manager().coreStoppedOutside()), c.icon);
        const std::string tip = "Muvelo\n" + scenes.extensionStateText().toStdString();
        ASSERT_TRUE(host.serveUntil([&] {
            return host.toolTip(service) == tip && (c.entry == nullptr || entryLabelled(host.menu(service), c.entry) != nullptr);
        }));
        EXPECT_EQ(host.stringProperty(service, "Status"), c.status);
        const auto pixmaps = host.pixmaps(service);
        ASSERT_FALSE(pixmaps.empty());
        icons.push_back(pixmaps.front().second);
    }
    // Running, stopped and failed each look apart.
    EXPECT_NE(icons[0], icons[1]);
    EXPECT_NE(icons[1], icons[2]);
    EXPECT_NE(icons[0], icons[2]);
}

// The dashboard's stall notice shows while the heartbeat backs off; the tray's tool tip, picture and
// attention, and the menu's line, say the same at the same time, and go back to running once the
// probes pass again.
TEST_F(PanelTray, AStalledDataPathShowsInTheToolTipPictureAndMenuUntilTheProbesPassAgain) {
    std::unique_ptr<OnPanel> panel;
    runningOnPanel(panel);
    if (!panel) return;
    FakeStatusNotifierHost& host = panel->host;
    AppScenes& scenes = *panel->scenes;
    const std::string& service = panel->service;
    DataPlaneHeartbeat& heartbeat = configuration->dataPlaneHeartbeat();

    const std::string running = "Muvelo\n" + scenes.extensionStateText().toStdString();
    ASSERT_TRUE(host.serveUntil([&] { return host.toolTip(service) == running; }));
    EXPECT_EQ(host.stringProperty(service, "Status"), "Active");
    const std::vector<std::uint8_t> runningPicture = host.pixmaps(service).at(0).second;

    confirmOutage(heartbeat);
    heartbeat.process(HeartbeatEvent::recoveryStarted());
    heartbeat.process(HeartbeatEvent::recoveryFinished({RecoveryOutcome::Case::probesStillFailing, {}}));
    ASSERT_TRUE(heartbeat.healthState().is(HealthState::Case::backoff));
    const std::string stalled = "Muvelo\nMuveloCore: Traffic Processing Stalled";
    EXPECT_EQ("Muvelo\n" + scenes.extensionStateText().toStdString(), stalled);
    ASSERT_TRUE(host.serveUntil([&] {
        return host.toolTip(service) == stalled && entryLabelled(host.menu(service), "Traffic Processing Stalled") != nullptr &&
               host.stringProperty(service, "Status") == "NeedsAttention";
    }));
    EXPECT_NE(entryLabelled(host.menu(service), "Stop Proxy"), nullptr) << "MuveloCore runs: it can still be stopped";
    EXPECT_NE(host.pixmaps(service).at(0).second, runningPicture);
    // The same in the other interface language.
    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    const bool chinese = host.serveUntil([&] {
        return host.toolTip(service) == "Muvelo\nMuveloCore: \u6d41\u91cf\u5904\u7406\u5df2\u505c\u6ede" &&
               entryLabelled(host.menu(service), "\u6d41\u91cf\u5904\u7406\u5df2\u505c\u6ede") != nullptr;
    });
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
    EXPECT_TRUE(chinese);
    ASSERT_TRUE(host.serveUntil([&] { return host.toolTip(service) == stalled; }));

    heartbeat.process(HeartbeatEvent::tickCompleted(TickOutcome::healthy, ProbeReason::manual));
    ASSERT_TRUE(host.serveUntil([&] {
        return host.toolTip(service) == running && entryLabelled(host.menu(service), "Traffic Processing Stalled") == nullptr &&
               host.stringProperty(service, "Status") == "Active";
    }));
    EXPECT_EQ(host.pixmaps(service).at(0).second, runningPicture);
}

// With the main window never opened, the tray tells what the dashboard would: a MuveloCore that does
// not answer (from the control channel's first unanswered question, and "restarting" once the heartbeat
// confirmed it), and a network that is away (from the path monitor's word); each goes back to running
// once MuveloCore answers again or the network is back.
TEST_F(PanelTray, ASilentMuveloCoreAndANetworkAwayShowInTheTrayWithNoWindowOpen) {
    std::unique_ptr<OnPanel> panel;
    runningOnPanel(panel);
    if (!panel) return;
    FakeStatusNotifierHost& host = panel->host;
    AppScenes& scenes = *panel->scenes;
    const std::string& service = panel->service;
    DataPlaneHeartbeat& heartbeat = configuration->dataPlaneHeartbeat();
    const std::string running = "Muvelo\nMuveloCore: Running";
    ASSERT_TRUE(host.serveUntil([&] { return host.toolTip(service) == running; }));
    const std::vector<std::uint8_t> runningPicture = host.pixmaps(service).at(0).second;

    struct Step {
        const char* name;
        std::function<void()> act;
        std::string toolTip;
        const char* menuLine; // none: no condition line
        const char* status;
    };
    CoreResponsiveness& answers = manager().responsiveness();
    NetworkPathSignature path;
    const Step steps[] = {
        {"a ping goes unanswered", [&] { answers.noteUnanswered(IPCMessageType::ping, vt.clock().wallNow()); },
         "Muvelo\nMuveloCore: Not Responding \u2014 Muvelo restarts it if it stays silent", "MuveloCore Not Responding",
         "NeedsAttention"},
        {"the heartbeat confirms it", [&] { confirmOutage(heartbeat); },
         "Muvelo\nMuveloCore: Not Responding \u2014 Muvelo is restarting it", "MuveloCore Not Responding \u2014 Restarting It",
         "NeedsAttention"},
        {"it answers again",
         [&] {
             answers.noteAnswered();
             heartbeat.process(HeartbeatEvent::recoveryStarted());
             heartbeat.process(HeartbeatEvent::recoveryFinished({RecoveryOutcome::Case::succeeded, {}}));
         },
         running, nullptr, "Active"},
        {"the network goes", [&] { heartbeat.pathUpdated(path, false); }, "Muvelo\nMuveloCore: Waiting for the Network",
         "Waiting for the Network", "Active"},
        {"the network is back", [&] { heartbeat.pathUpdated(path, true); }, running, nullptr, "Active"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ("Muvelo\n" + scenes.extensionStateText().toStdString(), step.toolTip);
        ASSERT_TRUE(host.serveUntil([&] {
            const bool line = step.menuLine == nullptr
                                  ? entryLabelled(host.menu(service), "MuveloCore Not Responding") == nullptr &&
                                        entryLabelled(host.menu(service), "Waiting for the Network") == nullptr
                                  : entryLabelled(host.menu(service), step.menuLine) != nullptr;
            return host.toolTip(service) == step.toolTip && line && host.stringProperty(service, "Status") == step.status;
        })) << host.toolTip(service);
        EXPECT_EQ(host.pixmaps(service).at(0).second == runningPicture, step.menuLine == nullptr);
    }
    EXPECT_FALSE(scenes.mainWindow().isVisible()) << "all of it with no window open";
}

// A MuveloCore stopped outside the app reads as not installed, but its files are there and Start brings
// it back: its picture is its own, and it draws the eye as a failure does, since the proxy went down
// without the user's doing.
TEST(TrayPicture, EachStateOfMuveloCoreHasItsPictureAndOnlyTheOnesAskingTheUserDrawTheEye) {
    struct Row {
        ExtensionState state;
        bool stoppedOutside;
        AppIconState icon;
        bool attention;
        CoreCondition condition = {};
    };
    constexpr CoreCondition stalled{false, false, false, true};
    constexpr CoreCondition silent{true, false, false, false};
    constexpr CoreCondition networkAway{false, false, true, false};
    const Row rows[] = {
        {ExtensionState::running, false, AppIconState::running, false},
        {ExtensionState::stopping, false, AppIconState::stopped, false},
        {ExtensionState::starting, false, AppIconState::stopped, false},
        {ExtensionState::installed, false, AppIconState::stopped, false},
        {ExtensionState::notInstalled, false, AppIconState::stopped, false},
        {ExtensionState::pendingApproval, false, AppIconState::stopped, false},
        {ExtensionState::disabled, false, AppIconState::stopped, false},
        {ExtensionState::awaitingApproval(), false, AppIconState::stopped, false},
        {ExtensionState::error("The host ended."), false, AppIconState::failed, true},
        {ExtensionState::notInstalled, true, AppIconState::stoppedOutside, true},
        // Only the not-installed reading is the away state; a core back as installed or running is itself.
        {ExtensionState::installed, true, AppIconState::stopped, false},
        {ExtensionState::running, true, AppIconState::running, false},
        {ExtensionState::error("The host ended."), true, AppIconState::failed, true},
        // A running MuveloCore whose traffic goes nowhere fails its users; a stall outlasting the run is not shown.
        {ExtensionState::running, false, AppIconState::failed, true, stalled},
        {ExtensionState::installed, false, AppIconState::stopped, false, stalled},
        {ExtensionState::stopping, false, AppIconState::stopped, false, stalled},
        // A running MuveloCore that does not answer fails its users too; with the network away nothing
        // goes through it, and nothing is the user's to do about that.
        {ExtensionState::running, false, AppIconState::failed, true, silent},
        {ExtensionState::installed, false, AppIconState::stopped, false, silent},
        {ExtensionState::running, false, AppIconState::stopped, false, networkAway},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state.description() + (r.stoppedOutside ? " stopped outside" : "") +
                     (r.condition.stalled ? " stalled" : "") + (r.condition.notResponding ? " silent" : "") +
                     (r.condition.networkAway ? " network away" : ""));
        const AppIconState icon = appIconState(r.state, r.stoppedOutside, r.condition);
        EXPECT_EQ(icon, r.icon);
        EXPECT_EQ(trayNeedsAttention(icon), r.attention);
    }
}

TEST(AppIcon, TheFourTrayStatesAndThePlainIconAreDrawnApartAtEverySize) {
    for (const int side : appIconSizes) {
        SCOPED_TRACE(side);
        std::vector<QImage> drawn;
        for (AppIconState state : {AppIconState::plain, AppIconState::running, AppIconState::stopped, AppIconState::failed,
                                   AppIconState::stoppedOutside}) {
            drawn.push_back(appIconImage(side, state));
            EXPECT_EQ(drawn.back().size(), QSize(side, side));
            EXPECT_EQ(qAlpha(drawn.back().pixel(0, 0)), 0) << "the corners stay clear";
        }
        for (std::size_t a = 0; a < drawn.size(); ++a) {
            for (std::size_t b = a + 1; b < drawn.size(); ++b) EXPECT_NE(drawn[a], drawn[b]) << a << " " << b;
        }
    }
}

} // namespace
} // namespace muvelo
