// The start at launch, against the real MuveloCore: an app launched with "start the proxy at launch" and
// nothing running MuveloCore yet brings MuveloCore up and starts the proxy with no click; where another
// program holds MuveloCore's port, the launch tells MuveloCore's own words in Activity instead.
#include "app/activity/ActivityLogger.h"
#include "app/diagnostics/CoreLogFile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/launch/AppGraph.h"
#include "app/launch/MuveloApp.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace muvelo {
namespace {

// Hands the host settings to a temporary LiveExtensionPlatform. The executable path and the
// version come from build macros, and the one version string serves as both the bundled and the
// short version. Both tests call it before they construct MuveloApp, because the launch starts
// MuveloCore from these settings.
void configureHostForLaunch() {
    platform::provider::SystemExtensionConfiguration host;
    host.coreExecutable = MUVELO_CORE_PATH;
    host.coreArguments = {"--source=local"};
    host.coreLogFile = CoreLogFile::ofUserHost();
    host.bundledVersion = MUVELO_TEST_VERSION;
    host.bundledShortVersion = MUVELO_TEST_VERSION;
    LiveExtensionPlatform().configureHost(host);
}

// True when one entry has exactly this title and details that contain part. Missing details count
// as empty text, and an empty part is found in any text, so leaving part out matches on the title
// alone.
bool activityHas(AppGraph& graph, const std::string& title, const std::string& part = {}) {
    for (const ActivityLogExportEntry& entry : graph.activity().entries())
        if (entry.title == title && entry.details.value_or("").find(part) != std::string::npos) return true;
    return false;
}

TEST(StartAtLaunchLive, AtLaunchMuveloCoreIsBroughtUpAndTheProxyStartsWithNoClick) {
    const testsupport::LiveCoreStart liveCore("muvelo-autostart-live");
    configureHostForLaunch();
    // Set before MuveloApp is constructed, because the launch is what has to find it; no later
    // step of this test asks for a start.
    platform::defaults::UserDefaults::standard().set("autoStartExtension", true);
    // A MuveloCore already answering on this socket could bring the state to running by itself,
    // and the test would then say nothing about the launch.
    ASSERT_FALSE(testsupport::coreHostPid(liveCore.socket)) << "nothing runs MuveloCore before the launch";
    {
        // The inner scope ends the app and its services before the default is removed and the root
        // folder is deleted below.
        testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
        ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, RoutingConfiguration{});
        testsupport::QuietLaunchServices services;
        MuveloApp app(services, *appConfiguration);
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::running; },
                                                            std::chrono::seconds(120)))
            << manager.state().description();
        EXPECT_TRUE(testsupport::coreHostPid(liveCore.socket)) << "MuveloCore answers on its control socket";
        // Polled as well, since the entry need not be in the log at the moment the state turns to
        // running.
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return activityHas(*appConfiguration, "Auto-start Succeeded"); }));
        EXPECT_FALSE(activityHas(*appConfiguration, "Auto-start Blocked"));
        // Left as a user would: the proxy stopped and MuveloCore with it, so no later case finds it activated.
        manager.startStop().stop(false);
        // The stop has to end in installed before the uninstall is requested, which in turn ends
        // in notInstalled.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::installed; },
                                                            std::chrono::seconds(90)))
            << manager.state().description();
        manager.requests().requestUninstall(ExtensionManager::PendingAction::uninstall);
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::notInstalled; },
                                                            std::chrono::seconds(90)))
            << manager.state().description();
    }
    // The standard defaults outlast this case, so a flag left behind would make a later case's app
    // start the proxy at its launch too.
    platform::defaults::UserDefaults::standard().removeObject("autoStartExtension");
    std::filesystem::remove_all(liveCore.root);
}

TEST(StartAtLaunchLive, AtLaunchAMuveloCoreThatRefusesToComeUpIsToldInItsWords) {
    const testsupport::LiveCoreStart liveCore("muvelo-autostart-refused-live");
    configureHostForLaunch();
    // Takes the port before the app exists, so the first start already meets it. SOCK_CLOEXEC
    // keeps a program executed from this process from inheriting the socket, which leaves the test
    // as the one holder.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(liveCore.localPort);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    platform::defaults::UserDefaults::standard().set("autoStartExtension", true);
    {
        testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
        ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, RoutingConfiguration{});
        testsupport::QuietLaunchServices services;
        MuveloApp app(services, *appConfiguration);
        // The details have to carry the port number, so a general failure text under the same
        // title does not pass.
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents(
            [&] { return activityHas(*appConfiguration, "Auto-start Failed", std::to_string(liveCore.localPort)); },
            std::chrono::seconds(120)))
            << manager.state().description();
        EXPECT_TRUE(activityHas(*appConfiguration, "Auto-start Failed", "local_port"));
        // Compared by case, because an error state carries a message as well and its wording is
        // checked through Activity.
        EXPECT_TRUE(manager.state().is(ExtensionState::Case::error)) << manager.state().description();
    }
    ::close(holder);
    platform::defaults::UserDefaults::standard().removeObject("autoStartExtension");
    std::filesystem::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
