// The whole app, offscreen, against the real MuveloCore it starts as the user's own process: the
// dashboard shows where MuveloCore's local proxy listens, "Keep Proxy Running" leaves the tunnel and
// MuveloCore running, and "Stop Proxy & Quit" stops the tunnel and then MuveloCore, with the stop's
// activity entry written before the app ends.
#include "app/activity/ActivityLogger.h"
#include "app/dashboard/DashboardView.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/extension/UnwatchedStart.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/AppScenes.h"
#include "app/launch/ExtensionWiring.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/QuitFlow.h"
#include "tests/app/launch/live/AnsweringQuit.h"
#include "app/onboarding/OnboardingView.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/provider/Frames.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/runtime/Task.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"
#include "tests/support/QuietLaunchServices.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::provider;
using platform::runtime::Task;

using testsupport::acceptsOnLoopback;

// The live quit with the confirmation answered by the test, and the app's end observed, not done.
struct AnsweredQuit final : AnsweringQuit {
    std::string socket;
    bool quitCalled = false;
    std::vector<std::string> activityAtQuit;
    bool coreAnsweredAtQuit = false;
    ExtensionState stateAtQuit = ExtensionState::notInstalled;
    ExtensionManager& manager;

    AnsweredQuit(ExtensionManager& manager, LiveExtensionPlatform& platform, int answer, std::string socket)
        : AnsweringQuit(manager, platform, answer), socket(std::move(socket)), manager(manager) {}
    void quit() override {
        quitCalled = true;
        for (const auto& entry : manager.activity().entries()) activityAtQuit.push_back(entry.title);
        coreAnsweredAtQuit = testsupport::coreHostPid(socket).has_value();
        stateAtQuit = manager.state();
    }
};

TEST(AppQuit, TheDashboardShowsTheListenerAndEachQuitAnswerLeavesOrEndsTunnelAndMuveloCore) {
    // The app's folders under a fresh root, MuveloCore's local proxy on a port of its own; whatever
    // happens below, the MuveloCore this test started does not outlive it.
    const testsupport::LiveCoreStart liveCore("muvelo-app-quit");
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    const fs::path& root = liveCore.root;
    const std::uint16_t localPort = liveCore.localPort;
    const std::string& socket = liveCore.socket;

    RoutingConfiguration routing;
    routing.defaultTarget = OutboundReference::direct();
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, routing);
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    AppScenes scenes(app, true);
    auto until = [&](ExtensionState state) {
        return testsupport::eventuallyProcessingEvents([&] { return manager.state() == state; }, std::chrono::seconds(90));
    };
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); },
                                                        std::chrono::seconds(90)));

    // The dashboard, before MuveloCore runs: nothing listens.
    scenes.showMainWindow();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().findChild<DashboardView*>() != nullptr; },
                                                        std::chrono::seconds(30)));
    DashboardView* dashboard = scenes.mainWindow().findChild<DashboardView*>();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents(
        [&] { return dashboard->localProxyAddressView().addressText() == "Not listening"; }, std::chrono::seconds(30)));

    // The app starts MuveloCore as the user's own process, then the proxy.
    manager.requests().requestInstall();
    ASSERT_TRUE(until(ExtensionState::installed)) << manager.state().description();
    const std::optional<pid_t> core = testsupport::coreHostPid(socket);
    ASSERT_TRUE(core);
    auto run = std::make_shared<std::optional<std::optional<std::string>>>();
    auto startProxy = [&] {
        run->reset();
        Task<void>::spawn(MainActor::current().executor(), [run, &manager]() -> asio::awaitable<void> {
            UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(manager, MainActor::current().clock())};
            *run = co_await start.run();
        });
        return testsupport::eventuallyProcessingEvents([&] { return run->has_value(); }, std::chrono::seconds(90));
    };
    ASSERT_TRUE(startProxy());
    ASSERT_EQ(manager.state(), ExtensionState::running) << run->value().value_or("");

    // The address shown is the listener's.
    const QString expected = QString("127.0.0.1:%1").arg(localPort);
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents(
        [&] { return dashboard->localProxyAddressView().addressText() == expected; }, std::chrono::seconds(30)))
        << dashboard->localProxyAddressView().addressText().toStdString();
    EXPECT_EQ(dashboard->localProxyAddress().copyText(), expected);
    EXPECT_TRUE(acceptsOnLoopback(localPort));

    // "Keep Proxy Running": the app ends at once; the tunnel and MuveloCore go on.
    auto keep = std::make_shared<AnsweredQuit>(manager, appConfiguration->extensionPlatform(), 0, socket);
    confirmQuit(keep);
    EXPECT_TRUE(keep->quitCalled);
    EXPECT_EQ(keep->stateAtQuit, ExtensionState::running);
    EXPECT_EQ(testsupport::coreHostPid(socket), core);
    // Nothing stops after the answer either: once what the answer queued has run, MuveloCore's
    // tunnel still answers.
    ASSERT_TRUE(testsupport::queuedEventsHaveRun());
    EXPECT_TRUE(testsupport::liveCoreStats(manager.ipc()).has_value()) << "the tunnel no longer answers";
    EXPECT_EQ(manager.state(), ExtensionState::running);

    // "Stop Proxy & Quit": the tunnel stops, its entry is written, MuveloCore ends, and only then the app.
    auto stop = std::make_shared<AnsweredQuit>(manager, appConfiguration->extensionPlatform(), 1, socket);
    confirmQuit(stop);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return stop->quitCalled; }, std::chrono::seconds(60)));
    EXPECT_NE(std::find(stop->activityAtQuit.begin(), stop->activityAtQuit.end(), "Extension Stopped"),
              stop->activityAtQuit.end())
        << ::testing::PrintToString(stop->activityAtQuit);
    EXPECT_FALSE(stop->coreAnsweredAtQuit) << "MuveloCore, which the app started, has ended";
    EXPECT_NE(stop->stateAtQuit, ExtensionState::running);
    EXPECT_FALSE(acceptsOnLoopback(localPort)) << "nothing listens there any more";
    fs::remove_all(root);
}

} // namespace
} // namespace muvelo
