// The main window, the tray or window menu and the activation policy, on Qt's offscreen platform.
#include "app/extension/ExtensionManager.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/ExtensionWiring.h"
#include "app/launch/AppDelegate.h"
#include "app/launch/AppScenes.h"
#include "app/launch/LaunchAlerts.h"
#include "app/launch/QuitFlow.h"
#include "app/launch/MuveloApp.h"
#include "app/onboarding/OnboardingView.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/LaunchStepLog.h"
#include "app/shell/MainActor.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/WindowLookup.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/window/DesktopNotificationCenter.h"
#include "app/window/MainNavigationView.h"
#include "app/window/RootView.h"
#include "app/window/WhatsNew.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/system/AppInstance.h"
#include "tests/support/Eventually.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"
#include "tests/support/PlatformAnswers.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"

#include <QAction>
#include <QApplication>
#include <QPushButton>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <memory>

namespace muvelo {
namespace {

// Runs the app's scenes over quiet launch services and a test configuration, checking the window,
// menus, activation policy, notices and quit answers. A test usually builds AppScenes on the
// fixture's app, triggers something, then waits. Two things must be moved for that: work on the
// main actor advances through vt, and Qt's events through eventuallyProcessingEvents. Process-wide
// state, such as the termination permission, the pending recovery, the step log and the language,
// is reset so that one test does not colour the next. The Alerts tests need no fixture and check
// alert contents, the relaunch command with real processes, and the order of steps when the store
// is gone.
struct Scenes : ::testing::Test {
    // The order matters: user folders are isolated before defaults are written, and the virtual
    // actor is installed before the configuration is made from the current one.
    void SetUp() override {
        testsupport::isolateUserFolders();
        // The platform's answers come through a main queue Qt's events carry, whatever ran before.
        MainActorExecutor::install(&testsupport::qtApplication());
        // Taken before the virtual actor replaces it. TearDown puts it back without checking, so
        // it has to be set here.
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        // A set-up user: the main window shows its pages, not the first-run wizard.
        platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
        // These three outlive a test. A step logged earlier would satisfy called(), and a leftover
        // permission would let a termination through.
        LaunchStepLog::clear();
        PersistenceStack::pendingRecovery().reset();
        allowTermination() = false;
        // Made before the app, which is constructed over it, and given the recording notifier so
        // that posted notices can be read back.
        configuration.make(MainActor::current(), notices.notifier.get());
        app = std::make_unique<MuveloApp>(services, *configuration);
    }
    // Undoes what a test may have left: a held recovery, a pending one, another language.
    // Outstanding platform answers are settled while the virtual actor is still current, and the
    // earlier actor is restored last.
    void TearDown() override {
        configuration.recoveryHold().release("dismissed");
        PersistenceStack::pendingRecovery().reset();
        AppLanguage::setStoredChoice("system");
        AppLanguage::applyToApplication();
        testsupport::settlePlatformAnswers(vt);
        MainActor::install(*previous);
    }
    // Compares whole entries, so "TunnelSyncCoordinator.reevaluate window hidden" must match
    // including its reason. The log goes back to SetUp, not to the latest action.
    static bool called(const std::string& call) {
        auto all = LaunchStepLog::all();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
    // First among the members because the notices are built from it, and so destroyed last.
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::optional<MainActor> previous;
    testsupport::RecordedNotices notices{vt};
    testsupport::QuietLaunchServices services;
    testsupport::TestConfiguration configuration;
    DesktopNotificationCenter notificationCenter;
    std::unique_ptr<MuveloApp> app;
};

// Finds an action by object name, since its text changes with the language. Looks at the menu's
// own actions, not into submenus, and returns null when none matches.
QAction* actionNamed(QMenu& menu, const char* name) {
    for (QAction* action : menu.actions()) {
        if (action->objectName() == name) return action;
    }
    return nullptr;
}

TEST_F(Scenes, TheMainWindowShowsAsMainAndClosingItKeepsTheAppInTheTray) {
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "with a tray" : "without a tray");
        // A new set of scenes for each round, destroyed at its end, so the round without a tray
        // inherits no window from the one before.
        AppScenes scenes(*app, tray);
        // The policy follows the window: accessory before it is shown, regular while it is up,
        // accessory again once it has closed.
        EXPECT_EQ(scenes.activationPolicy(), ActivationPolicy::accessory);
        scenes.showMainWindow();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible(); }));
        EXPECT_EQ(mainWindow(), &scenes.mainWindow());
        EXPECT_EQ(scenes.mainWindow().windowTitle(), "Dashboard") << "the page shown titles the window";
        EXPECT_EQ(scenes.mainWindow().size(), QSize(980, 646));
        EXPECT_EQ(scenes.activationPolicy(), ActivationPolicy::regular);
        EXPECT_FALSE(called("DataPlaneHeartbeat.start")) << "the heartbeat is the launch's, for the whole run, not the window's";
        EXPECT_TRUE(configuration->groupStatuses().isStarted()) << "groups' statuses and switch notices start with the window, "
                                                                    "whatever page it opens on";
        EXPECT_EQ(scenes.trayIcon() != nullptr, tray);
        // The two places exclude each other: with a tray the window's menu bar stays empty,
        // without one it is the way to reach these actions.
        bool inWindowMenu = !scenes.mainWindow().menuBar()->actions().isEmpty();
        EXPECT_EQ(inWindowMenu, !tray) << "the menu-bar menu's actions are in the window's menu only without a tray";
        ASSERT_NE(actionNamed(scenes.menuBarMenu(), "quit"), nullptr);
        EXPECT_EQ(actionNamed(scenes.menuBarMenu(), "quit")->text(), "Quit");
        ASSERT_NE(scenes.mainWindow().rootView(), nullptr) << "the window's content is its root view";

        scenes.mainWindow().close();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !scenes.mainWindow().isVisible(); }));
        EXPECT_EQ(scenes.activationPolicy(), ActivationPolicy::accessory);
        EXPECT_TRUE(called("TunnelSyncCoordinator.reevaluate window hidden"));
        EXPECT_EQ(scenes.mainWindow().rootView(), nullptr) << "a closed window lets its root view go";

        // The argument says that no window is visible. The answer comes at once, the window itself
        // with later events.
        EXPECT_TRUE(scenes.answerReopen(false));
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible(); }))
            << "a reopen with no visible window brings the main window back";
    }
}

// The answer depends on three things: whether the window is up, whether termination was allowed,
// and the reason given. A refusal also closes the window, which is why repeating the same request
// then succeeds.
TEST_F(Scenes, ATerminationIsCancelledOnlyWhileTheWindowIsUpAndNothingForcesIt) {
    struct Case {
        const char* name;
        bool windowShown;
        bool allowed;
        // Empty when the request carries no reason code.
        std::optional<std::uint32_t> reason;
        TerminateReply expected;
    };
    // With the window up and no permission, "rlgo" and "shut" still end the app, while "quit" and
    // a missing reason are refused. A closed window or a given permission is enough without a
    // reason.
    const Case cases[] = {
        {"window shown", true, false, std::nullopt, TerminateReply::terminateCancel},
        {"window closed", false, false, std::nullopt, TerminateReply::terminateNow},
        {"orderly quit", true, true, std::nullopt, TerminateReply::terminateNow},
        {"log out", true, false, quitReasonCode("rlgo"), TerminateReply::terminateNow},
        {"shut down", true, false, quitReasonCode("shut"), TerminateReply::terminateNow},
        {"a quit that is no system's", true, false, quitReasonCode("quit"), TerminateReply::terminateCancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppScenes scenes(*app, true);
        allowTermination() = c.allowed;
        if (c.windowShown) scenes.showMainWindow();
        // Waits for the state the case needs. With no window to show the condition holds from the
        // start.
        testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible() == c.windowShown; });
        EXPECT_EQ(scenes.answerTermination(c.reason), c.expected);
        if (c.expected == TerminateReply::terminateCancel) {
            EXPECT_EQ(scenes.activationPolicy(), ActivationPolicy::accessory);
            EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !scenes.mainWindow().isVisible(); }));
            EXPECT_EQ(scenes.answerTermination(c.reason), TerminateReply::terminateNow)
                << "the same request after the window has closed ends the app";
        }
        // Cleared inside the loop because SetUp runs once per test, not once per case.
        allowTermination() = false;
    }
}

// A stop signal ends the event loop even while the main window is up, where a user's quit only closes
// the window: the termination steps after the loop then run. A deadline ends the loop otherwise, with a
// code of its own.
TEST_F(Scenes, AStopSignalEndsTheEventLoopWhileTheMainWindowIsUp) {
    // Differs from 0, the code expected after a signal, so the result of exec() tells which of the
    // two ended the loop.
    constexpr int refused = 7;
    // As the app runs: a closed window leaves the app running in the tray.
    const bool quitOnLastWindowClosed = QApplication::quitOnLastWindowClosed();
    // Otherwise Qt itself could end the loop with 0 when the window closes, and the test would
    // pass with no signal handled. The old value is restored at the end because it belongs to the
    // whole process.
    QApplication::setQuitOnLastWindowClosed(false);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        allowTermination() = false;
        AppScenes scenes(*app, true);
        scenes.showMainWindow();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible(); }));
        ASSERT_EQ(scenes.answerTermination(std::nullopt), TerminateReply::terminateCancel) << "a user's quit is held up";
        // The refused quit has just closed the window, so it is shown again: the signal has to
        // arrive while it is up.
        scenes.showMainWindow();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible(); }));
        // Must come before the signal is raised, whose default action would end the test process.
        scenes.endOnStopSignals();
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(refused); });
        deadline.start(120'000);
        // A zero timer fires once exec() is running, so the signal arrives inside the loop and not
        // before it. The deadline of 120,000 ms, two minutes, keeps a missed signal from hanging
        // the test.
        QTimer::singleShot(0, [number] { ::raise(number); });
        EXPECT_EQ(QCoreApplication::exec(), 0) << "the loop was ended by its deadline, not by the signal";
        deadline.stop();
        // With a null new action sigaction changes nothing and just reports the current
        // disposition, here expected to be back at the default after one signal.
        struct sigaction now {};
        ::sigaction(number, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "a second signal ends the app at once";
    }
    allowTermination() = false;
    QApplication::setQuitOnLastWindowClosed(quitOnLastWindowClosed);
}

// Switches to Chinese and back to English. The way back catches a text that is replaced once and
// then stays.
TEST_F(Scenes, TheWindowMenuAndNoticeButtonsFollowTheLanguageBothWays) {
    AppScenes scenes(*app, true);
    scenes.showMainWindow();
    // Looks the action up on each call and keeps no pointer, so it also works if the menu is
    // filled anew.
    auto opens = [&](const char* text) {
        QAction* open = actionNamed(scenes.menuBarMenu(), "openPanel");
        return open != nullptr && open->text() == QString(text);
    };
    // Searches the labels under the window for the exact text, wherever the label sits.
    auto shows = [&](const char* text) {
        auto labels = scenes.mainWindow().findChildren<QLabel*>();
        return std::any_of(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == QString(text); });
    };
    // Storing the choice and applying it are separate steps. The visible texts follow through
    // events, hence the waits.
    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return opens("打开面板"); }));
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return shows("仪表盘"); })) << "the sidebar's first row";
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().windowTitle() == "仪表盘"; }));
    ASSERT_FALSE(notices.categories.empty()) << "a change of language registers the notices' buttons again";
    EXPECT_EQ(notices.categories.front().actionTitle, "重启代理");
    AppLanguage::setStoredChoice("en");
    AppLanguage::applyToApplication();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return opens("Open Panel"); }));
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return shows("Dashboard"); }));
    EXPECT_EQ(notices.categories.front().actionTitle, "Restart Proxy");
}

TEST_F(Scenes, NotificationAnswersOpenTheWindowOnTheirPageStartTheProxyOrDoNothing) {
    AppScenes scenes(*app, true);
    // Its actor is made from the same virtual executor and clock as the fixture's, so advancing vt
    // moves the delegate's delayed work too.
    AppDelegate delegate(scenes, notificationCenter, MainActor(vt.executor(), vt.clock()));
    // The notices' starts meet a manager whose state is known (not installed) and the app's services.
    configuration.extensionManager().setStateKnown(true);
    delegate.applicationDidFinishLaunching();
    vt.runUntilIdle();
    EXPECT_FALSE(scenes.mainWindow().isVisible()) << "no recovery is held, so nothing opens the window";
    EXPECT_FALSE(called("WiFiMonitorService.startMonitoring"));
    // The monitor must not have started at time zero, and must have once exactly the delay has
    // passed.
    vt.advance(platform::runtime::Seconds(AppDelegate::wifiMonitorDelaySeconds));
    EXPECT_TRUE(called("WiFiMonitorService.startMonitoring")) << "the Wi-Fi monitor starts a second after launch";

    struct Case {
        const char* request;
        const char* action;
        bool opensWindow;
        // Empty when no page is to be selected, which is different from the dashboard being asked
        // for by name.
        std::optional<NavigationItem> page;
        // Null when the row makes no claim about notices.
        const char* notice;
    };
    // Identifiers come with and without a "#" suffix, and both forms find their page. A kind with
    // no page of its own still opens the window, a start or restart leaves it closed and posts the
    // reason it failed, and "SNOOZE" does nothing.
    const Case cases[] = {
        {"muvelo.proxy-group-changed#1", "OPEN_APP", true, NavigationItem::policyGroups, nullptr},
        {"muvelo.proxy-delivery#2", "default", true, NavigationItem::proxies, nullptr},
        {"muvelo.kill-switch-holding", "default", true, NavigationItem::dashboard, nullptr},
        {"someKindNobodyKnows#2", "default", true, std::nullopt, nullptr},
        {"muvelo.update-available", "default", true, std::nullopt, nullptr},
        {"muvelo.proxy-down#4", "RESTART_PROXY", false, std::nullopt, "Muvelo system extension removed"},
        {"muvelo.start-failed#5", "START_PROXY", false, std::nullopt, "Muvelo system extension removed"},
        {"muvelo.proxy-down#6", "SNOOZE", false, std::nullopt, nullptr},
    };
    // Declared before the observers, which write into it by reference, so that it is destroyed
    // after them.
    std::vector<std::string> requested;
    std::vector<platform::runtime::NotificationCenter::Observation> watches;
    for (const char* name : {"selectDashboard", "selectProxies", "selectPolicyGroups"}) {
        // Observers run on the virtual executor, so a posted selection appears in the list after
        // vt has run.
        watches.push_back(platform::runtime::NotificationCenter::defaultCenter().addObserver(
            name, vt.executor(), [&requested, name](const platform::runtime::Notification&) { requested.push_back(name); }));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Hidden first, so that a visible window afterwards is the work of this answer.
        scenes.mainWindow().hide();
        requested.clear();
        notices.added.clear();
        // Past the notices' 5-second window for a repeat of the same kind.
        vt.advance(platform::runtime::Seconds(6));
        scenes.answerNotification(c.request, c.action);
        vt.runUntilIdle();
        // The condition is true from the start, so this waits for no particular change. It gives
        // Qt's queue a turn before the window is checked, also where it should stay closed.
        testsupport::eventuallyProcessingEvents([&] { return true; }, std::chrono::milliseconds(50));
        EXPECT_EQ(scenes.mainWindow().isVisible(), c.opensWindow);
        // Any page other than policy groups and proxies maps to the dashboard here, so a new page
        // in the table needs its own branch.
        const char* expected = !c.page ? nullptr
                               : *c.page == NavigationItem::policyGroups ? "selectPolicyGroups"
                               : *c.page == NavigationItem::proxies      ? "selectProxies"
                                                                          : "selectDashboard";
        EXPECT_EQ(requested, expected ? std::vector<std::string>{expected} : std::vector<std::string>{});
        if (c.notice) {
            ASSERT_EQ(notices.titles().size(), 1u);
            EXPECT_EQ(notices.titles()[0], c.notice) << "a start the extension's state refuses says why";
        }
    }
    // Work queued by the termination is run while the delegate and the scenes still exist.
    delegate.applicationWillTerminate();
    vt.runUntilIdle();
}

TEST_F(Scenes, AHeldRecoveryOpensTheMainWindowAtLaunchAndPostsItsNotice) {
    // Held before the launch begins, since the launch is what looks for it. The callback has
    // nothing to do, and TearDown releases the hold.
    configuration.recoveryHold().hold([] {});
    AppScenes scenes(*app, true);
    AppDelegate delegate(scenes, notificationCenter, MainActor(vt.executor(), vt.clock()));
    delegate.applicationDidFinishLaunching();
    EXPECT_FALSE(scenes.mainWindow().isVisible()) << "the request is queued, not handled inside the launch body";
    // Runs the queued request and posts the notice. The window's appearance still needs Qt's
    // events, which the next line processes.
    vt.runUntilIdle();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible(); }));
    EXPECT_EQ(notices.titles(), std::vector<std::string>{"Muvelo configuration could not be loaded"});
    // The full number of registered categories: adding or removing one changes it.
    EXPECT_EQ(notices.categories.size(), 9u) << "the categories are registered at launch";
    delegate.applicationWillTerminate();
    vt.runUntilIdle();
}

// Both rounds start as if the news had never been seen. With a recovery pending the sheet must
// stay away and the news must stay unseen, so that it can still be presented later.
TEST_F(Scenes, TheMainWindowPresentsWhatsNewUnlessARecoveryIsPending) {
    auto& defaults = platform::defaults::UserDefaults::standard();
    for (bool recovery : {true, false}) {
        SCOPED_TRACE(recovery ? "a recovery pending" : "no recovery");
        // Removed in each round, because a stored value would keep the sheet away for another
        // reason than the one tested.
        defaults.removeObject(WhatsNewPresentation::seenKey);
        if (recovery) PersistenceStack::pendingRecovery() = PersistenceStack::PendingRecovery{PersistenceStack::Outcome::memory("x"), {}, {}};
        AppScenes scenes(*app, true);
        // The sheet the window's pages present.
        auto sheet = [&]() -> WhatsNewView* {
            // Walks from the window to the sheet afresh on each call and gives null if the root
            // view or its pages are absent.
            RootView* root = scenes.mainWindow().rootView();
            return root != nullptr && root->pages() != nullptr ? root->pages()->whatsNewSheet() : nullptr;
        };
        scenes.showMainWindow();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible(); }));
        // The pages present it shortly after their display, on the app's (virtual) clock.
        vt.advance(platform::runtime::Seconds(MainNavigationView::whatsNewDelaySeconds));
        // Absence cannot be waited for, so the recovery round looks for 100 ms and moves on. The
        // other may take up to a minute but ends as soon as the sheet is there.
        testsupport::eventuallyProcessingEvents([&] { return sheet() != nullptr; },
                                                std::chrono::milliseconds(recovery ? 100 : 60000));
        EXPECT_EQ(sheet() != nullptr, !recovery);
        // The key is written together with the presentation, not by merely opening the window.
        EXPECT_EQ(defaults.stringArray(WhatsNewPresentation::seenKey).has_value(), !recovery);
        if (sheet()) sheet()->close();
        PersistenceStack::pendingRecovery().reset();
    }
}

// Nothing to keep while the proxy does not run: no question, and the app quits once the MuveloCore it
// started (none here) has ended.
TEST_F(Scenes, QuittingWhileTheProxyIsNotRunningQuitsWithoutAQuestionClosingOnlyTheMainWindow) {
    // Starts before the quit, as it has to be recording when the line about the closing windows is
    // logged.
    platform::log::testing::LogCapture capture("info");
    AppScenes scenes(*app, true);
    // A second top-level window with a name of its own, which the quit must list but leave open.
    QWidget settings;
    settings.setObjectName("settings");
    settings.show();
    scenes.showMainWindow();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible(); }));
    // Three states in which the proxy is not running. The first quit closes the main window, and
    // the later rounds check that the permission is given again without it.
    for (ExtensionState state : {ExtensionState::starting, ExtensionState::stopping, ExtensionState::notInstalled}) {
        allowTermination() = false;
        configuration.extensionManager().setState(state);
        confirmQuit(liveQuitServices(configuration.extensionManager(), configuration->extensionPlatform()));
        // The quit moves partly on the virtual actor and partly through Qt, so the condition runs
        // vt on every pass before it looks.
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] {
            vt.runUntilIdle();
            return allowTermination();
        })) << "no question while the proxy does not run";
    }
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !scenes.mainWindow().isVisible(); }));
    EXPECT_TRUE(settings.isVisible()) << "a window without a sheet is left to the application's own end";
    auto texts = capture.texts();
    // rfind with position 0 means "starts with". The list of windows to close must be exactly
    // "main", while "settings" has to appear somewhere in the line.
    bool logged = std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.rfind("Quit: closing [\"main\"] of windows [", 0) == 0 && t.find("\"settings\"") != std::string::npos;
    });
    EXPECT_TRUE(logged);
    // Process-wide, so the permission must not reach the tests that follow.
    allowTermination() = false;
    configuration.extensionManager().setState(ExtensionState::notInstalled);
}

TEST_F(Scenes, CtrlQQuitsFromTheWindowWithOrWithoutATray) {
    // Installed but not running, so the quit needs no confirmation.
    configuration.extensionManager().setState(ExtensionState::installed);
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "with a tray" : "without a tray");
        allowTermination() = false;
        AppScenes scenes(*app, tray);
        scenes.showMainWindow();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible(); }));
        // A shortcut is matched against the active window, so the window is activated before the
        // keys are sent.
        scenes.mainWindow().activateWindow();
        QTest::keyClick(&scenes.mainWindow(), Qt::Key_Q, Qt::ControlModifier);
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] {
            vt.runUntilIdle();
            return allowTermination();
        })) << "the proxy does not run: Ctrl-Q quits with no question";
    }
    allowTermination() = false;
    configuration.extensionManager().setState(ExtensionState::notInstalled);
}

// The language is passed in as an argument, so these contents do not depend on the stored choice.
TEST(Alerts, BlockedLaunchAlertsInBothLanguagesAndTheRelaunchCommand) {
    testsupport::qtApplication();
    AlertContent english = launchBlockedAlertContent(LaunchBlock::notInstalled(), AppLanguage::english);
    EXPECT_EQ(english.message, "Run Muvelo from Its Install Location");
    EXPECT_EQ(english.informativeText, "To ensure the network extension works correctly, Muvelo must run from its "
                                       "install location.\n\nPlease install Muvelo and start it from there.");
    ASSERT_EQ(english.buttons.size(), 2u);
    EXPECT_EQ(english.buttons[1], "Show in File Manager");
    // A store saved by a newer version leaves a single button, to quit, unlike the two offered for
    // a wrong location.
    AlertContent chinese = launchBlockedAlertContent(LaunchBlock::newerVersion({12, 0, 0}), AppLanguage::simplifiedChinese);
    EXPECT_EQ(chinese.message, "配置由较新版本保存");
    ASSERT_EQ(chinese.buttons.size(), 1u);
    EXPECT_EQ(chinese.buttons[0], "退出 Muvelo");
    std::vector<QAbstractButton*> buttons;
    // The buttons come back in the order of the content, so an index names the same choice in
    // both. The first is also the default, the one Return takes.
    auto box = makeAlertBox(QMessageBox::Warning, quitConfirmationContent(AppLanguage::english), &buttons);
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[1]->text(), "Stop Proxy && Quit") << "the \"&\" is shown, not taken as a mnemonic";
    EXPECT_EQ(box->defaultButton(), buttons[0]);

    // After the script, sh takes "muvelo-reopen" as $0, 4242 as $1 and the path as $2. kill -0
    // sends no signal and just tests whether the process exists, every 0.2 seconds. The path is a
    // quoted argument and not part of the script, so its space does no harm, and exec keeps the
    // waiter's process id for the new program.
    EXPECT_EQ(relaunchCommand(4242, "/home/a b/.local/bin/Muvelo"),
              (std::vector<std::string>{"/bin/sh", "-c",
                                        "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; exec \"$2\"",
                                        "muvelo-reopen", "4242", "/home/a b/.local/bin/Muvelo"}));
}

// Reopen after a package update: the running program (a stand-in in a prefix of the test's own) was
// replaced; the waiter the reopen starts runs the new program once the old process is gone.
TEST(Alerts, ReopenAfterTheProgramWasReplacedStartsTheNewProgram) {
    testsupport::TempDir prefix;
    std::filesystem::create_directories(prefix.file("bin"));
    const std::string program = prefix.file("bin/Muvelo");
    // A small program that can be told to keep running, copied so that it can be replaced without
    // touching the system's own.
    std::filesystem::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);
    // The pointers lead into the strings of command, which live through the call, and the list
    // must end with null. Gives -1 when the process could not be started.
    const auto spawn = [](const std::vector<std::string>& command) {
        std::vector<char*> argv;
        for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
    };
    // Ends and reaps a child on every way out, including a failed assertion. A pid of -1 marks it
    // as already reaped, so that a number since reused is not signalled.
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    };
    // Ten minutes, far longer than the test needs, so it does not end on its own before it is told
    // to.
    Reaped old{spawn({program, "600"})};
    ASSERT_GT(old.pid, 0);
    const std::string link = "/proc/" + std::to_string(old.pid) + "/exe";
    // Waits until the process link names the copied program, so that the replacement happens under
    // a process that really runs it.
    ASSERT_TRUE(testsupport::eventually([&] { return platform::system::executablePathOf(link) == program; }));

    const std::string started = prefix.file("started");
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is renamed. When run, it writes the path it was started under into the marker file.
    std::ofstream(prefix.file("bin/.Muvelo.new")) << "#!/bin/sh\necho \"$0\" > '" << started << "'\n";
    ::chmod(prefix.file("bin/.Muvelo.new").c_str(), 0755);
    // A rename swaps the name in one step while the running process keeps its old file. Writing
    // into a program that is being executed would be refused.
    ASSERT_EQ(std::rename(prefix.file("bin/.Muvelo.new").c_str(), program.c_str()), 0);

    // What the reopen runs, with the path it reads of the replaced process.
    const std::string path = platform::system::executablePathOf(link);
    // For a replaced program Linux adds " (deleted)" to the link's target, and the path has to
    // come back without it to be usable for the restart.
    ASSERT_EQ(path, program);
    Reaped waiter{spawn(relaunchCommand(old.pid, path))};
    ASSERT_GT(waiter.pid, 0);
    // Checked before the old process is ended. That process must then also be reaped: an unreaped
    // child still answers kill -0, and the waiter would go on waiting.
    EXPECT_FALSE(std::filesystem::exists(started)) << "not while the old process runs";
    ::kill(old.pid, SIGTERM);
    ::waitpid(old.pid, nullptr, 0);
    // Already reaped, so the guard must leave it alone.
    old.pid = -1;
    ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(started); }));
    int status = 0;
    // Since the shell replaced itself through exec, the waiter's exit status is that of the new
    // program.
    ASSERT_EQ(::waitpid(waiter.pid, &status, 0), waiter.pid);
    waiter.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream written(started);
    std::string named;
    std::getline(written, named);
    // A script started through its "#!" line gets its own path as $0, so the marker proves which
    // file ran.
    EXPECT_EQ(named, program) << "the new program itself";
}

TEST(Alerts, StoreGoneShowsThenRelaunchesOrQuitsWhenTheRelaunchFails) {
    // Records the calls in order and lets the test choose whether the relaunch succeeds.
    struct RecordedSteps final : StoreGoneSteps {
        bool relaunchStarts = true;
        std::vector<std::string> steps;
        void showAlert() override { steps.push_back("alert"); }
        bool relaunch() override {
            steps.push_back("relaunch");
            return relaunchStarts;
        }
        void quit() override { steps.push_back("quit"); }
    };
    for (bool relaunchStarts : {true, false}) {
        RecordedSteps recorded;
        recorded.relaunchStarts = relaunchStarts;
        // The steps are complete when this returns. A relaunch that starts gives alert, relaunch.
        // One that fails adds quit, so the app does not stay open on a store that is gone.
        StoreGoneAlert::present(recorded);
        std::vector<std::string> expected{"alert", "relaunch"};
        if (!relaunchStarts) expected.push_back("quit");
        EXPECT_EQ(recorded.steps, expected);
    }
}

} // namespace
} // namespace muvelo
