// The whole app, offscreen, against the real MuveloCore: the dashboard's one action starts MuveloCore
// and then the proxy, and when MuveloCore is ended from outside the dashboard shows it stopped. At every
// change of the manager's state the card already shows what that state means.
#include "app/dashboard/DashboardStatus.h"
#include "app/dashboard/DashboardView.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/ProxyStartNotice.h"
#include "app/launch/AppScenes.h"
#include "app/launch/MuveloApp.h"
#include "app/onboarding/OnboardingView.h"
#include "app/shell/AppLanguage.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"

#include <gtest/gtest.h>

#include <QPushButton>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace muvelo {
namespace {

TEST(DashboardLive, TheActionStartsMuveloCoreAndTheProxyAndAnOutsideStopShows) {
    const testsupport::LiveCoreStart liveCore("muvelo-dashboard-live");
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    RoutingConfiguration routing;
    routing.defaultTarget = OutboundReference::direct();
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, routing);
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    // The notice before a start is the start notice's own test; here it is suppressed.
    platform::defaults::UserDefaults::standard().set(proxyStartNoticeSuppressedKey, true);
    AppLanguage::setStoredChoice("en");
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    AppScenes scenes(app, true);
    scenes.showMainWindow();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().findChild<DashboardView*>() != nullptr; },
                                                        std::chrono::seconds(30)));
    DashboardView* dashboard = scenes.mainWindow().findChild<DashboardView*>();

    // Whenever the manager publishes a state, the card shows that state's title by then.
    std::vector<std::string> mismatches;
    std::vector<std::string> titles;
    QObject::connect(&manager, &ExtensionManager::stateChanged, dashboard, [&] {
        const DashboardStatusCard card{DashboardStatusPresentation::make(manager.state(), manager.isFirstStateCheckPending(), {}),
                                       false, false, std::nullopt, false, manager.coreStoppedOutside(),
                                       manager.coreEndedWithoutWord(), CoreCondition{}};
        const std::string shown = dashboard->statusTitle().toStdString();
        if (!manager.isFirstStateCheckPending() && shown != card.title()) {
            mismatches.push_back(manager.state().description() + " shown as " + shown);
        }
        if (titles.empty() || titles.back() != shown) titles.push_back(shown);
    });
    auto shows = [&](const char* title, const char* button) {
        return testsupport::eventuallyProcessingEvents(
            [&] {
                return dashboard->statusTitle() == title && dashboard->statusActionButton()->text() == button &&
                       dashboard->statusActionButton()->isEnabled();
            },
            std::chrono::seconds(90));
    };

    ASSERT_TRUE(shows("Setup Required", "Install")) << dashboard->statusTitle().toStdString();
    dashboard->statusActionButton()->click();
    ASSERT_TRUE(shows("Ready to Start", "Start")) << manager.state().description();
    const std::optional<pid_t> core = testsupport::coreHostPid(liveCore.socket);
    ASSERT_TRUE(core) << "MuveloCore answers on its control socket";
    dashboard->statusActionButton()->click();
    ASSERT_TRUE(shows("Proxy Active", "Stop")) << manager.state().description() << " "
                                               << dashboard->statusMessage().toStdString();

    // MuveloCore is ended from outside the app: it says it goes, and the card says so and offers Start,
    // not Install, since its files are still there.
    ASSERT_EQ(::kill(*core, SIGTERM), 0);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents(
        [&] { return !manager.state().is(ExtensionState::running) && dashboard->statusTitle() != "Proxy Active"; },
        std::chrono::seconds(90)))
        << manager.state().description();
    EXPECT_TRUE(shows("MuveloCore Stopped", "Start"))
        << "shown: " << dashboard->statusTitle().toStdString() << " for " << manager.state().description();
    EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches);
    // The card went through each of these, in this order (others may come between).
    const std::vector<std::string> expected{"Ready to Start", "Proxy Active", "MuveloCore Stopped"};
    std::size_t at = 0;
    for (const std::string& title : titles) {
        if (at < expected.size() && title == expected[at]) ++at;
    }
    EXPECT_EQ(at, expected.size()) << ::testing::PrintToString(titles);
    std::filesystem::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
