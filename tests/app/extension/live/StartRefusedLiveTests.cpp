// The whole app, offscreen, against the real MuveloCore whose local proxy port is held by another
// program: the start MuveloCore refuses is told in its own words (the port in use and what to set) on
// the dashboard's card, in the tray's tool tip, in the menu and in Activity, never as a missing extension.
#include "app/activity/ActivityLogger.h"
#include "app/dashboard/DashboardView.h"
#include "app/diagnostics/CoreLogFile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/extension/ProxyStartNotice.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppScenes.h"
#include "app/launch/MuveloApp.h"
#include "app/onboarding/OnboardingView.h"
#include "app/shell/AppLanguage.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace muvelo {
namespace {

// Holds a loopback TCP port as another program would, for as long as it lives.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd_, 1) == 0;
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool held = false;

private:
    int fd_ = -1;
};

// As the app starts MuveloCore: with its log file, where a refused start's words are read back.
void configureHostAsTheApp() {
    platform::provider::SystemExtensionConfiguration host;
    host.coreExecutable = MUVELO_CORE_PATH;
    host.coreArguments = {"--source=local"};
    host.coreLogFile = CoreLogFile::ofUserHost();
    host.bundledVersion = MUVELO_TEST_VERSION;
    host.bundledShortVersion = MUVELO_TEST_VERSION;
    LiveExtensionPlatform().configureHost(host);
}

// Whether a text tells the port, that it is in use, and the setting to change.
bool saysWhy(const std::string& text, std::uint16_t port) {
    return text.find(std::to_string(port)) != std::string::npos && text.find("in use") != std::string::npos &&
           text.find("local_port") != std::string::npos;
}

// What each place shows once MuveloCore refused: the card, the tray's tool tip, the menu and Activity.
void expectTheRefusalShownEverywhere(AppScenes& scenes, DashboardView& dashboard, AppGraph& graph, std::uint16_t port) {
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return saysWhy(dashboard.statusMessage().toStdString(), port); }))
        << dashboard.statusTitle().toStdString() << ": " << dashboard.statusMessage().toStdString();
    EXPECT_NE(dashboard.statusTitle(), "Setup Required");
    EXPECT_EQ(dashboard.statusActionButton()->text(), "Try Again");
    if (QSystemTrayIcon* tray = scenes.trayIcon()) {
        EXPECT_TRUE(saysWhy(tray->toolTip().toStdString(), port)) << tray->toolTip().toStdString();
    }
    bool menuNamesIt = false;
    for (QAction* action : scenes.menuBarMenu().actions()) menuNamesIt = menuNamesIt || action->text() == "MuveloCore Failed\u2026";
    EXPECT_TRUE(menuNamesIt) << "the menu names the failure";
    bool activityTellsIt = false;
    for (const ActivityLogExportEntry& entry : graph.activity().entries())
        activityTellsIt = activityTellsIt || saysWhy(entry.title + ": " + entry.details.value_or(""), port);
    EXPECT_TRUE(activityTellsIt) << "Activity holds the reason";
}

TEST(StartRefusedLive, ALocalPortInUseIsToldWithWhatToDoOnTheCardTheTrayTheMenuAndInActivity) {
    const testsupport::LiveCoreStart liveCore("muvelo-start-refused-live");
    const HeldPort other(liveCore.localPort);
    ASSERT_TRUE(other.held) << "port " << liveCore.localPort;
    configureHostAsTheApp();

    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, RoutingConfiguration{});
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    platform::defaults::UserDefaults::standard().set(proxyStartNoticeSuppressedKey, true);
    AppLanguage::setStoredChoice("en");
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    AppScenes scenes(app, true);
    scenes.showMainWindow();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().findChild<DashboardView*>() != nullptr; },
                                                        std::chrono::seconds(30)));
    DashboardView* dashboard = scenes.mainWindow().findChild<DashboardView*>();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents(
        [&] { return dashboard->statusTitle() == "Setup Required" && dashboard->statusActionButton()->isEnabled(); },
        std::chrono::seconds(90)))
        << dashboard->statusTitle().toStdString();
    dashboard->statusActionButton()->click();

    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state().is(ExtensionState::Case::error); },
                                                        std::chrono::seconds(90)))
        << manager.state().description();
    EXPECT_TRUE(saysWhy(manager.state().message(), liveCore.localPort)) << manager.state().message();
    expectTheRefusalShownEverywhere(scenes, *dashboard, *appConfiguration, liveCore.localPort);
    EXPECT_FALSE(testsupport::coreHostPid(liveCore.socket)) << "nothing serves";
    std::filesystem::remove_all(liveCore.root);
}

// MuveloCore came up, was killed, and another program took its port meanwhile: Start brings it back up,
// and its refusal reaches every place, not as a lost connection. A suite of its own, so a process of
// its own: an app kept from an earlier case would take this case's MuveloCore for its own one coming
// back, and start its proxy on it.
TEST(StartRefusedAfterKillLive, APortTakenWhileMuveloCoreWasGoneIsToldAtTheNextStart) {
    const testsupport::LiveCoreStart liveCore("muvelo-start-refused-again-live");
    configureHostAsTheApp();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, RoutingConfiguration{});
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    platform::defaults::UserDefaults::standard().set(proxyStartNoticeSuppressedKey, true);
    AppLanguage::setStoredChoice("en");
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    AppScenes scenes(app, true);
    scenes.showMainWindow();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().findChild<DashboardView*>() != nullptr; },
                                                        std::chrono::seconds(30)));
    DashboardView* dashboard = scenes.mainWindow().findChild<DashboardView*>();
    auto shows = [&](const char* title) {
        return testsupport::eventuallyProcessingEvents(
            [&] { return dashboard->statusTitle() == title && dashboard->statusActionButton()->isEnabled(); },
            std::chrono::seconds(90));
    };
    ASSERT_TRUE(shows("Setup Required")) << dashboard->statusTitle().toStdString();
    dashboard->statusActionButton()->click();
    ASSERT_TRUE(shows("Ready to Start")) << manager.state().description();
    const std::optional<pid_t> core = testsupport::coreHostPid(liveCore.socket);
    ASSERT_TRUE(core);
    ASSERT_EQ(::kill(*core, SIGKILL), 0);
    // The app brings a MuveloCore that died back up for its next request, which its main thread makes
    // as soon as it hears of the loss: the other program takes the port before the app's events run again.
    ASSERT_TRUE(testsupport::eventually([&] { return !testsupport::coreHostPid(liveCore.socket); }));
    const HeldPort other(liveCore.localPort);
    ASSERT_TRUE(other.held) << "port " << liveCore.localPort;

    ASSERT_EQ(dashboard->statusActionButton()->text(), "Start") << dashboard->statusTitle().toStdString();
    dashboard->statusActionButton()->click();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state().is(ExtensionState::Case::error); },
                                                        std::chrono::seconds(90)))
        << manager.state().description();
    EXPECT_TRUE(saysWhy(manager.state().message(), liveCore.localPort)) << manager.state().message();
    expectTheRefusalShownEverywhere(scenes, *dashboard, *appConfiguration, liveCore.localPort);
    std::filesystem::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
