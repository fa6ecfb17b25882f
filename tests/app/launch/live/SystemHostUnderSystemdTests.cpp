// What the app says of the system host installed for its user while systemd runs it: frozen and let
// go, killed serving and brought back by systemd, stopped and started again by root, killed while its
// proxy is stopped; then its kill switch turned on, whose filter the reboot after it must bring up.
// scripts/system-host-live boots this machine's systemd in namespaces of its own,
// installs the build's host with this program as its Muvelo (the host takes requests only from the
// Muvelo installed beside it), and runs this program there again as the host's user: that run is the
// app, launched as Muvelo's main launches it, offscreen, with root's steps asked of the script on its
// standard output and their end read from its standard input. Each step prints what the dashboard, the
// tray and the menu said and when, and asserts only what must come to be true, never how soon; a step
// whose truth came later than 5 s after the change is marked so in the table.
#include "app/activity/ActivityLogger.h"
#include "app/dashboard/DashboardView.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/ProxyStartNotice.h"
#include "app/extension/UnwatchedStart.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppLaunch.h"
#include "app/launch/AppScenes.h"
#include "app/launch/ExtensionWiring.h"
#include "app/launch/StatusNotifierTray.h"
#include "app/onboarding/OnboardingView.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/provider/HostPaths.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "tests/support/Commands.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/OwnNetworkNamespace.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

// A namespace of its own: the live cases are compiled together.
namespace muvelo::systemdtable {
namespace {

using platform::runtime::Task;
using Clock = std::chrono::steady_clock;

constexpr const char* appSideVariable = "MUVELO_SYSTEMD_APP";
// Generous for a busy machine, and short enough that a table whose states never come true ends well
// inside its case's time.
constexpr auto stepLimit = std::chrono::seconds(45);
// What the issue promises of every state shown: true within this long of the change.
constexpr double promised = 5.0;

const std::string active = "Proxy Active";
const std::string notResponding = "MuveloCore Not Responding";
const std::string setupRequired = "Setup Required";
const std::string trayRunning = "Muvelo \u2014 MuveloCore: Running";

std::string iconName(AppIconState state) {
    switch (state) {
    case AppIconState::plain: return "plain";
    case AppIconState::running: return "running";
    case AppIconState::stopped: return "stopped";
    case AppIconState::failed: return "failed";
    case AppIconState::stoppedOutside: return "stopped outside";
    default: return "other";
    }
}

// The launched app as its user reads it.
class Readout {
public:
    explicit Readout(AppLaunch& launch) : launch_(launch) {}

    ExtensionManager& manager() { return launch_.extensionManager(); }
    DashboardView* dashboard() {
        auto& window = launch_.scenes().mainWindow();
        return window.isVisible() ? window.findChild<DashboardView*>() : nullptr;
    }
    std::string status() {
        DashboardView* view = dashboard();
        return view ? view->statusTitle().toStdString() : std::string("(window closed)");
    }
    std::string message() {
        DashboardView* view = dashboard();
        return view ? view->statusMessage().toStdString() : std::string();
    }
    std::string tray() {
        QSystemTrayIcon* icon = launch_.scenes().trayIcon();
        return icon ? icon->toolTip().toStdString() : std::string("(no tray)");
    }
    std::string icon() {
        return iconName(appIconState(manager().state(), manager().coreStoppedOutside(), launch_.configuration().coreCondition().condition()));
    }
    std::vector<std::string> menu() {
        std::vector<std::string> entries;
        for (QAction* action : launch_.scenes().menuBarMenu().actions())
            if (!action->isSeparator() && action->isVisible()) entries.push_back(action->text().toStdString());
        return entries;
    }
    bool menuHas(const std::string& entry) {
        const auto all = menu();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }
    std::vector<std::string> activity() {
        std::vector<std::string> titles;
        for (const auto& entry : launch_.configuration().activity().entries()) titles.push_back(entry.title);
        return titles;
    }
    std::string shown() {
        std::string menuText;
        for (const auto& entry : menu()) menuText += (menuText.empty() ? "" : ", ") + entry;
        return "dashboard \"" + status() + "\" (" + message().substr(0, 90) + "), tray \"" + tray() + "\" icon " + icon() +
               ", menu [" + menuText + "], state " + manager().state().description();
    }

    bool allServing() {
        return status() == active && tray() == trayRunning && menuHas("Stop Proxy") && icon() == "running";
    }

private:
    AppLaunch& launch_;
};

// One step of the table: what each place showed from the change until `truth` held, and how long
// that took.
struct Step {
    Step(Readout& app, std::string name) : app(app), name(std::move(name)) {}

    Readout& app;
    std::string name;
    Clock::time_point began = Clock::now();
    std::vector<std::string> seen;

    // Notes what is shown when it changed.
    void look() {
        const std::string now = app.shown();
        if (!seen.empty() && seen.back() == now) return;
        seen.push_back(now);
        std::printf("    %6.2f s  %s\n", seconds(), now.c_str());
        std::fflush(stdout);
    }

    template <class Truth>
    bool until(const std::string& what, Truth truth) {
        const bool held = testsupport::eventuallyProcessingEvents(
            [&] {
                look();
                return truth();
            },
            stepLimit);
        const double took = seconds();
        std::printf("  %-58s %s\n", (name + ": " + what).c_str(),
                    held ? (std::to_string(took).substr(0, 5) + " s" + (took > promised ? "  LATER THAN 5 s" : "")).c_str()
                         : "never");
        std::fflush(stdout);
        if (!held) ADD_FAILURE() << name << ": " << what << " never became true: " << app.shown();
        return held;
    }
    double seconds() const { return std::chrono::duration<double>(Clock::now() - began).count(); }
    bool everShowed(const std::string& text) const {
        return std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
    }
};

// Root's side of a step, done by the script that started this run: asked on standard output, its end
// read from standard input while the app's events go on and what it shows meanwhile is noted in `step`.
// A kill ends once systemd's new host answers, a start once it answers.
bool rootDoes(const std::string& action, Step& step) {
    std::cout << "@@do " << action << std::endl;
    std::string line;
    bool ended = false;
    const bool answered = testsupport::eventuallyProcessingEvents(
        [&] {
            step.look();
            pollfd in{STDIN_FILENO, POLLIN, 0};
            while (!ended && ::poll(&in, 1, 0) == 1) {
                char c = 0;
                if (::read(STDIN_FILENO, &c, 1) != 1) return true;
                if (c == '\n') {
                    ended = true;
                } else {
                    line += c;
                }
            }
            return ended;
        },
        stepLimit);
    return answered && line == "@@done";
}


bool startProxy(ExtensionManager& manager) {
    auto run = std::make_shared<std::optional<std::optional<std::string>>>();
    ExtensionManager* driven = &manager;
    Task<void>::spawn(MainActor::current().executor(), [run, driven]() -> asio::awaitable<void> {
        UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(*driven, MainActor::current().clock())};
        *run = co_await start.run();
    });
    return testsupport::eventuallyProcessingEvents([&] { return run->has_value(); }, stepLimit);
}

// The app's side: this program installed as the host's Muvelo, run by the host's user.
void runAppSide() {
    platform::defaults::UserDefaults::installStandard({});
    QApplication& application = testsupport::qtApplication();
    QApplication::setApplicationName("Muvelo");
    QApplication::setApplicationVersion(MUVELO_TEST_VERSION);
    QApplication::setQuitOnLastWindowClosed(false);
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    // The notice before a start is the start notice's own test; here it is suppressed.
    platform::defaults::UserDefaults::standard().set(proxyStartNoticeSuppressedKey, true);
    AppLanguage::setStoredChoice("en");
    const MainActor actor = MainActorExecutor::install(&application);
    const std::string self = testsupport::thisTestProgram();
    {
        AppLaunch launch(application, self.substr(0, self.find_last_of('/') + 1) + "MuveloCore",
                         platform::provider::HostPaths::forMode(platform::provider::HostMode::system).controlSocket, true,
                         DataPlaneHeartbeatTargets{}, actor);
        RoutingConfiguration routing;
        routing.defaultTarget = OutboundReference::direct();
        // One program held by the kill switch, whose filter the table's last step turns on, so that the
        // reboot after it has MuveloFilter's unit to bring up.
        AppRuleDTO held;
        held.id = *UUID::fromString("00000000-0000-4000-8000-000000000031");
        held.bundleID = "curl";
        held.appName = "curl";
        held.appType = AppType::cli;
        held.appPath = "/usr/bin/curl";
        held.target = OutboundReference::direct();
        held.killSwitch = true;
        routing.rules = {held};
        testsupport::managerStartingWith(launch.configuration(), routing);
        launch.openForUse();
        Readout app(launch);
        ExtensionManager& manager = app.manager();

        std::cout << "The app launched over the serving system host:\n";
        {
            Step step{app, "launched"};
            ASSERT_TRUE(step.until("the installed host is known, not Setup Required", [&] {
                return manager.stateKnown() && manager.state() == ExtensionState::installed && app.status() != setupRequired;
            }));
            ASSERT_TRUE(startProxy(manager)) << app.shown();
            ASSERT_TRUE(step.until("Start: Proxy Active, the tray and the menu", [&] { return app.allServing(); }));
        }

        // Frozen and let go: once on a host that has served a while, once on the one systemd started again.
        auto freezeAndLetGo = [&](const std::string& which) {
            std::cout << "SIGSTOP of the serving host (" << which << "), then SIGCONT:\n";
            {
                Step step{app, "frozen"};
                EXPECT_TRUE(rootDoes("freeze", step));
                EXPECT_TRUE(step.until("dashboard, tray and menu say not responding", [&] {
                    return app.status() == notResponding && app.tray().find("Not Responding") != std::string::npos &&
                           (app.menuHas(notResponding) || app.menuHas(notResponding + "\u2026"));
                }));
            }
            {
                Step step{app, "let go"};
                EXPECT_TRUE(rootDoes("thaw", step));
                EXPECT_TRUE(step.until("serving again, shown so", [&] { return app.allServing(); }));
                EXPECT_FALSE(step.everShowed(setupRequired)) << "a frozen host let go was shown as needing setup";
            }
        };
        freezeAndLetGo("settled");

        std::cout << "kill -9 of the serving host (systemd starts it again):\n";
        {
            Step step{app, "killed serving"};
            ASSERT_TRUE(rootDoes("kill-core", step));
            EXPECT_TRUE(step.until("serving again, shown so", [&] { return app.allServing(); }));
            EXPECT_FALSE(step.everShowed(setupRequired)) << "a host systemd brings back was shown as needing setup";
            EXPECT_FALSE(step.everShowed("Press Start to bring it back")) << "a host systemd brings back by itself was shown waiting for Start";
        }

        freezeAndLetGo("just started again by systemd");

        std::cout << "systemctl stop by root, then systemctl start:\n";
        {
            Step step{app, "stopped by root"};
            ASSERT_TRUE(rootDoes("stop-unit", step));
            EXPECT_TRUE(step.until("shown stopped, neither serving nor needing setup", [&] {
                return app.status() != active && app.status() != setupRequired && app.tray() != trayRunning &&
                       !app.menuHas("Stop Proxy");
            }));
        }
        {
            Step step{app, "started by root"};
            ASSERT_TRUE(rootDoes("start-unit", step));
            EXPECT_TRUE(step.until("serving again, shown so, with no click", [&] { return app.allServing(); }));
            EXPECT_FALSE(step.everShowed(setupRequired)) << "a host root starts again was shown as needing setup";
        }

        std::cout << "The proxy stopped in the app, then kill -9 of the host:\n";
        std::string stoppedStatus;
        {
            Step step{app, "proxy stopped"};
            manager.startStop().stop(false);
            EXPECT_TRUE(step.until("shown stopped", [&] {
                return manager.state() == ExtensionState::installed && app.status() != active && app.tray() != trayRunning;
            }));
            stoppedStatus = app.status();
        }
        {
            Step step{app, "killed stopped"};
            ASSERT_TRUE(rootDoes("kill-core", step));
            EXPECT_TRUE(step.until("systemd's new host, shown as before", [&] {
                return manager.state() == ExtensionState::installed && app.status() == stoppedStatus && app.tray() != trayRunning;
            }));
            EXPECT_FALSE(step.everShowed(setupRequired)) << "a host killed while stopped was shown as needing setup";
        }

        std::cout << "The kill switch turned on:\n";
        {
            Step step{app, "kill switch on"};
            auto failure = std::make_shared<std::optional<std::optional<QString>>>();
            launch.configuration().killSwitch().enableQuietly([failure](std::optional<QString> why) { *failure = std::move(why); });
            EXPECT_TRUE(step.until("its filter installed", [&] { return failure->has_value(); }));
            if (failure->has_value() && failure->value()) ADD_FAILURE() << failure->value()->toStdString();
        }

        const auto titles = app.activity();
        std::cout << "Activity:";
        for (const auto& title : titles) std::cout << " \"" << title << "\"";
        std::cout << "\n";
        EXPECT_EQ(std::find(titles.begin(), titles.end(), "Extension Removed"), titles.end())
            << "a host that died was said removed in Activity";
        launch.terminate();
    }
    platform::runtime::stopSharedExecutors();
}

TEST(SystemHostUnderSystemd, WhatTheAppSaysOfItsInstalledHostIsTrueThroughAFreezeAKillAStopAndAStartByRoot) {
    if (std::getenv(appSideVariable) != nullptr) {
        runAppSide();
        return;
    }
    if (::geteuid() != 0) GTEST_SKIP() << "booting systemd in namespaces of the test's own needs root";
    if (!testsupport::haveTool("unshare") || !testsupport::haveTool("nsenter") || !testsupport::haveTool("setpriv"))
        GTEST_SKIP() << "unshare, nsenter or setpriv is not installed";
    const std::string core = MUVELO_CORE_PATH;
    const std::string build = core.substr(0, core.find_last_of('/'));
    const auto run = testsupport::runCommand({"python3", std::string(MUVELO_SOURCE_DIR) + "/scripts/system-host-live", "--build", build,
                                              "--app", testsupport::thisTestProgram()},
                                             true);
    std::cout << run.output;
    if (run.exitCode == 77) GTEST_SKIP() << "systemd cannot boot here: " << run.output.substr(0, 400);
    EXPECT_EQ(run.exitCode, 0) << "a row of the table did not hold";
}

} // namespace
} // namespace muvelo::systemdtable
