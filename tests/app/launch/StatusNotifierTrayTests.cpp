// The tray on a panel that hosts status notifier items: a fake watcher and host on a bus of the test's own.
#include "app/activity/ActivityLogger.h"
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
#include "tests/app/launch/HeartbeatFakes.h"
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
    FakeStatusNotifierHost host(bus.address(), [this] { idle(); });
    ASSERT_TRUE(host.startWatcher());
    AppScenes scenes(*app, false);
    StatusNotifierTray tray(scenes, io.get_executor());
    ASSERT_TRUE(host.serveUntil([&] { return tray.isRegistered(); }));
    const std::string service = host.registeredItems().at(0);
    vt.advance(platform::runtime::Seconds(60));
    ASSERT_TRUE(host.serveUntil([&] { return !manager().isFirstStateCheckPending(); }));
    manager().setState(ExtensionState::running);

    // A heartbeat of the test's own, driven by its events: MuveloCore runs, nothing is probed on its own.
    testsupport::StillCore core(ExtensionState::running);
    testsupport::NoHeartbeatNotices notices;
    testsupport::AwakeDesktop desktop;
    ActivityLogger activity;
    DataPlaneHeartbeat heartbeat({core, notices, desktop, activity}, ProbeBurst{std::make_shared<testsupport::PassingProbe>(), {}},
                                 OutsideTunnelProbe::none(ICMPEchoProbe::PingSystem::live()), MainActor::current());
    configuration->dataPlaneStall().follow(heartbeat);
    heartbeat.process(HeartbeatEvent::extensionStateChanged(ExtensionState::running));

    const std::string running = "Muvelo\n" + scenes.extensionStateText().toStdString();
    ASSERT_TRUE(host.serveUntil([&] { return host.toolTip(service) == running; }));
    EXPECT_EQ(host.stringProperty(service, "Status"), "Active");
    const std::vector<std::uint8_t> runningPicture = host.pixmaps(service).at(0).second;

    for (int i = 0; i < 3; ++i) heartbeat.process(HeartbeatEvent::tickCompleted(TickOutcome::broken, ProbeReason::manual));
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

// A MuveloCore stopped outside the app reads as not installed, but its files are there and Start brings
// it back: its picture is its own, and it draws the eye as a failure does, since the proxy went down
// without the user's doing.
TEST(TrayPicture, EachStateOfMuveloCoreHasItsPictureAndOnlyTheOnesAskingTheUserDrawTheEye) {
    struct Row {
        ExtensionState state;
        bool stoppedOutside;
        AppIconState icon;
        bool attention;
        bool dataPathStalled = false;
    };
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
        {ExtensionState::running, false, AppIconState::failed, true, true},
        {ExtensionState::installed, false, AppIconState::stopped, false, true},
        {ExtensionState::stopping, false, AppIconState::stopped, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state.description() + (r.stoppedOutside ? " stopped outside" : "") + (r.dataPathStalled ? " stalled" : ""));
        const AppIconState icon = appIconState(r.state, r.stoppedOutside, r.dataPathStalled);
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
