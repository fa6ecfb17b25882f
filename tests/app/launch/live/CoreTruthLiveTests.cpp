// What the window, the tray and the menu say of the real MuveloCore while it is frozen, killed, cut
// from its control socket or left without a network, once with an app that started MuveloCore and once
// with one that found it running: the whole app offscreen (its heartbeats running as at a launch, the
// window open for some of each step and closed to the tray for the rest), the real MuveloCore as the
// user's own process, private folders and, where one can be made, a network namespace of the test's
// own with a link the test takes down. Each step asserts what is shown once it is true and prints how
// many seconds that took; no step is timed against a limit of its own.
#include "app/activity/ActivityLogger.h"
#include "app/dashboard/DashboardView.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/ProxyStartNotice.h"
#include "app/extension/UnwatchedStart.h"
#include "app/health/DataPlaneHeartbeat.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppScenes.h"
#include "app/launch/ExtensionWiring.h"
#include "app/launch/MuveloApp.h"
#include "app/onboarding/OnboardingView.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"
#include "tests/support/Commands.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/OwnNetworkNamespace.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TestDeadline.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::runtime::Task;

constexpr const char* namespaceChild = "MUVELO_CORE_TRUTH_NAMESPACE";
// Generous: a busy machine may take long for each step. Only the state is asserted. Well within the
// table's deadline, so that a step that never comes true is reported with what was shown.
constexpr auto stepLimit = std::chrono::seconds(90);


// The link the app's network rides on inside the test's namespace: a veth pair with an address and the
// default route over it. Only in the namespace's child.
struct TestLink {
    static bool make() {
        return testsupport::runShell("ip link set lo up && ip link add mv0 type veth peer name mv1 && "
                                     "ip addr add 10.77.0.1/24 dev mv0 && ip link set mv0 up && ip link set mv1 up && "
                                     "ip route add default via 10.77.0.2 dev mv0") == 0;
    }
    static void down() { testsupport::runShell("ip link set mv0 down"); }
    static void up() {
        testsupport::runShell("ip link set mv0 up && ip link set mv1 up && ip route replace default via 10.77.0.2 dev mv0");
    }
};

// The app under test, as its user sees it.
class AppUnderTest {
public:
    AppUnderTest(testsupport::TestConfiguration& configuration, AppScenes& scenes) : configuration_(configuration), scenes_(scenes) {}

    ExtensionManager& manager() { return configuration_.extensionManager(); }
    void openWindow() { scenes_.showMainWindow(); }
    void closeWindow() { scenes_.mainWindow().close(); }
    bool windowOpen() const { return scenes_.mainWindow().isVisible(); }
    DashboardView* dashboard() const { return windowOpen() ? scenes_.mainWindow().findChild<DashboardView*>() : nullptr; }

    // What each place says now; the dashboard's only while the window is open.
    std::string status() const {
        DashboardView* view = dashboard();
        return view ? view->statusTitle().toStdString() : std::string("(window closed)");
    }
    std::string address() const {
        DashboardView* view = dashboard();
        return view ? view->localProxyAddressView().addressText().toStdString() : std::string("(window closed)");
    }
    bool copyEnabled() const {
        DashboardView* view = dashboard();
        return view && view->localProxyAddressView().copyButton()->isEnabled();
    }
    std::string tray() const { return scenes_.trayIcon() ? scenes_.trayIcon()->toolTip().toStdString() : std::string(); }
    std::vector<std::string> menu() const {
        std::vector<std::string> entries;
        for (QAction* action : scenes_.menuBarMenu().actions())
            if (!action->isSeparator()) entries.push_back(action->text().toStdString());
        return entries;
    }
    bool menuHas(const std::string& entry) const {
        const auto all = menu();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }
    std::string shown() const {
        return "status \"" + status() + "\", local proxy \"" + address() + "\", tray \"" + tray() + "\", menu " +
               ::testing::PrintToString(menu()) + ", state " + configuration_.extensionManager().state().description();
    }

    // The seconds until `condition` holds, the events processed meanwhile; none past the limit.
    template <class Condition>
    std::optional<double> secondsUntil(Condition condition) {
        const auto began = std::chrono::steady_clock::now();
        if (!testsupport::eventuallyProcessingEvents(condition, stepLimit)) return std::nullopt;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    // Waits for `condition`, prints how long it took under `what`, and fails the case if it never held.
    template <class Condition>
    bool expectWithin(const std::string& what, Condition condition) {
        const std::optional<double> took = secondsUntil(condition);
        if (!took) {
            ADD_FAILURE() << what << " never became true: " << shown();
            return false;
        }
        std::cout << "  " << what << ": " << *took << " s\n";
        return true;
    }

    bool start() {
        auto run = std::make_shared<std::optional<std::optional<std::string>>>();
        ExtensionManager* manager = &configuration_.extensionManager();
        Task<void>::spawn(MainActor::current().executor(), [run, manager]() -> asio::awaitable<void> {
            UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(*manager, MainActor::current().clock())};
            *run = co_await start.run();
        });
        return testsupport::eventuallyProcessingEvents([&] { return run->has_value(); }, stepLimit) &&
               configuration_.extensionManager().state() == ExtensionState::running;
    }

private:
    testsupport::TestConfiguration& configuration_;
    AppScenes& scenes_;
};

const std::string active = "Proxy Active";
const std::string notResponding = "MuveloCore Not Responding";
const std::string waitingForNetwork = "Waiting for the Network";
const std::string trayRunning = "Muvelo \u2014 MuveloCore: Running";

// The table's rows come in two parts, each with an app and a MuveloCore of its own, so that neither
// part alone outlasts a case's deadline on a busy machine.
enum class TablePart { freezeAndCrash, stoppedLinkAndSocket };

// One part of the table, over an app that started MuveloCore (`found` false) or one that found it running.
void runTable(bool found, bool withLink, TablePart part) {
    SCOPED_TRACE(found ? "an app that found MuveloCore running" : "an app that started MuveloCore");
    std::cout << (found ? "An app that found MuveloCore running:\n" : "An app that started MuveloCore:\n");
    const testsupport::LiveCoreStart liveCore(found ? "muvelo-truth-found" : "muvelo-truth-started");
    const std::uint16_t port = liveCore.localPort;
    // Found: MuveloCore runs before the app does, started as another run of the app would have left it.
    std::optional<pid_t> before;
    if (found) {
        before = testsupport::spawnEndingWithThisProgram({MUVELO_CORE_PATH, "--source=local"});
        ASSERT_TRUE(before);
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return testsupport::coreHostPid(liveCore.socket).has_value(); },
                                                            stepLimit));
    }
    testsupport::TestConfiguration configuration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    RoutingConfiguration routing;
    routing.defaultTarget = OutboundReference::direct();
    ExtensionManager& manager = testsupport::managerStartingWith(*configuration, routing);
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    // The notice before a start is the start notice's own test; here it is suppressed.
    platform::defaults::UserDefaults::standard().set(proxyStartNoticeSuppressedKey, true);
    AppLanguage::setStoredChoice("en");
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *configuration);
    AppScenes scenes(app, true);
    // As at a launch: the data-plane heartbeat runs for the whole run, window or not.
    configuration->dataPlaneHeartbeat().start();
    AppUnderTest user(configuration, scenes);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); },
                                                        stepLimit));
    if (found) {
        EXPECT_EQ(manager.state(), ExtensionState::installed) << "the MuveloCore found running is installed";
    } else {
        manager.requests().requestInstall();
        ASSERT_TRUE(user.secondsUntil([&] { return manager.state() == ExtensionState::installed; })) << user.shown();
    }
    user.openWindow();
    ASSERT_TRUE(user.start()) << user.shown();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto allTrue = [&] {
        return user.status() == active && user.address() == address && user.copyEnabled() && user.tray() == trayRunning &&
               user.menuHas("Stop Proxy");
    };
    ASSERT_TRUE(user.expectWithin("running: Proxy Active, the address, the tray and the menu", allTrue));
    auto core = [&] { return testsupport::coreHostPid(liveCore.socket); };
    ASSERT_TRUE(core());

    // ---- Frozen while running, then let go ----
    if (part == TablePart::freezeAndCrash) {
        std::cout << " SIGSTOP while running, then SIGCONT:\n";
        const pid_t frozen = *core();
        ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
        EXPECT_TRUE(user.expectWithin("status card says not responding", [&] { return user.status() == notResponding; }));
        EXPECT_TRUE(user.expectWithin("the tray and the menu say so too", [&] {
            return user.tray().find("Not Responding") != std::string::npos && user.menuHas(notResponding);
        }));
        EXPECT_TRUE(user.expectWithin("the local proxy card says it does not answer",
                                      [&] { return user.address() == "MuveloCore does not answer" && !user.copyEnabled(); }));
        EXPECT_NE(user.status(), active);
        user.closeWindow();
        ASSERT_EQ(::kill(frozen, SIGCONT), 0);
        EXPECT_TRUE(user.expectWithin("window closed: the tray and the menu say running again",
                                      [&] { return user.tray() == trayRunning && user.menuHas("Stop Proxy") && !user.menuHas(notResponding); }));
        user.openWindow();
        EXPECT_TRUE(user.expectWithin("reopened: Proxy Active and the address", allTrue));
        EXPECT_EQ(core(), frozen) << "let go in time, the same MuveloCore runs on";
    }

    // ---- Killed while running: never shown running while it is gone; brought back ----
    if (part == TablePart::freezeAndCrash) {
        std::cout << " SIGKILL while running:\n";
        const pid_t killed = *core();
        std::vector<std::string> titles;
        QObject watch;
        QObject::connect(&manager, &ExtensionManager::stateChanged, &watch, [&] { titles.push_back(user.status()); });
        ASSERT_EQ(::kill(killed, SIGKILL), 0);
        EXPECT_TRUE(user.expectWithin("the status card leaves Proxy Active", [&] { return user.status() != active; }));
        user.closeWindow();
        EXPECT_TRUE(user.expectWithin("window closed: brought back, the tray says running",
                                      [&] { return core() && *core() != killed && user.tray() == trayRunning && user.menuHas("Stop Proxy"); }));
        user.openWindow();
        EXPECT_TRUE(user.expectWithin("reopened: Proxy Active and the address", allTrue));
        const std::vector<std::string> entries = [&] {
            std::vector<std::string> all;
            for (const auto& entry : configuration.activity().entries()) all.push_back(entry.title);
            return all;
        }();
        EXPECT_EQ(std::find(entries.begin(), entries.end(), "Extension Removed"), entries.end())
            << "a dead MuveloCore is never said removed: " << ::testing::PrintToString(entries);
    }

    // ---- Killed while stopped: not listening at once; no page brings it up; Start does ----
    if (part == TablePart::stoppedLinkAndSocket) {
        std::cout << " SIGKILL while stopped:\n";
        // Killed once the stop has ended, its last reading of the configuration too: a host gone before
        // that reading is brought up again for it.
        auto stopEnded = std::make_shared<bool>(false);
        Task<void> stopping = manager.startStop().stop(false);
        Task<void>::spawn(MainActor::current().executor(), [stopping, stopEnded]() -> asio::awaitable<void> {
            co_await stopping.value();
            *stopEnded = true;
        });
        ASSERT_TRUE(user.secondsUntil([&] { return *stopEnded && manager.state() == ExtensionState::installed; })) << user.shown();
        const pid_t killed = *core();
        ASSERT_EQ(::kill(killed, SIGKILL), 0);
        EXPECT_TRUE(user.expectWithin("the local proxy card says not listening, Copy off",
                                      [&] { return user.address() == "Not listening" && !user.copyEnabled(); }));
        EXPECT_EQ(user.status(), "Ready to Start") << "Start brings it back";
        // The pages shown again and the window opened again start nothing.
        user.closeWindow();
        user.openWindow();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return user.dashboard() != nullptr; }));
        EXPECT_TRUE(testsupport::queuedEventsHaveRun());
        EXPECT_TRUE(user.expectWithin("reopened: still not listening", [&] { return user.address() == "Not listening"; }));
        EXPECT_FALSE(core()) << "showing the window brought MuveloCore up unasked";
        user.dashboard()->statusActionButton()->click();
        EXPECT_TRUE(user.expectWithin("Start brings it back and the proxy runs", allTrue)) << user.shown();
        std::vector<std::string> entries;
        for (const auto& entry : configuration.activity().entries()) entries.push_back(entry.title);
        EXPECT_NE(std::find(entries.begin(), entries.end(), "MuveloCore Started Again"), entries.end())
            << "the start says in Activity that it brought MuveloCore up: " << ::testing::PrintToString(entries);
    }

    // ---- The link down for 15 s ----
    if (part == TablePart::stoppedLinkAndSocket && withLink) {
        std::cout << " the link down for 15 s:\n";
        TestLink::down();
        const auto wentDown = std::chrono::steady_clock::now();
        EXPECT_TRUE(user.expectWithin("the status card waits for the network", [&] { return user.status() == waitingForNetwork; }));
        EXPECT_TRUE(user.expectWithin("the tray and the menu say so too", [&] {
            return user.tray() == "Muvelo \u2014 MuveloCore: Waiting for the Network" && user.menuHas(waitingForNetwork);
        }));
        user.closeWindow();
        // The link stays down 15 s in all, however long telling it took.
        testsupport::eventuallyProcessingEvents([&] { return std::chrono::steady_clock::now() - wentDown >= std::chrono::seconds(15); },
                                                std::chrono::seconds(30));
        TestLink::up();
        EXPECT_TRUE(user.expectWithin("back: the tray says running", [&] { return user.tray() == trayRunning && !user.menuHas(waitingForNetwork); }));
        user.openWindow();
        EXPECT_TRUE(user.expectWithin("reopened: Proxy Active", allTrue));
    } else if (part == TablePart::stoppedLinkAndSocket) {
        std::cout << " the link down for 15 s: skipped, no network namespace of the test's own here\n";
    }

    // ---- The control socket removed: MuveloCore serves on; what is shown stays true ----
    if (part == TablePart::stoppedLinkAndSocket) {
        std::cout << " the control socket removed:\n";
        ASSERT_TRUE(fs::remove(liveCore.socket));
        EXPECT_TRUE(testsupport::queuedEventsHaveRun());
        EXPECT_TRUE(user.expectWithin("still Proxy Active with the address, and it listens", [&] {
            return allTrue() && testsupport::acceptsOnLoopback(port);
        }));
        user.closeWindow();
        user.openWindow();
        EXPECT_TRUE(user.expectWithin("reopened: what is shown is still true", [&] { return allTrue() && testsupport::acceptsOnLoopback(port); }));
    }

    // The case's MuveloCore ends with the case (the found one too).
    if (const auto pid = core()) ::kill(*pid, SIGKILL);
    const std::string stateHome = "XDG_STATE_HOME=" + (liveCore.root / "XDG_STATE_HOME").string();
    testsupport::killProcessesWithEnvironment(stateHome);
    fs::remove_all(liveCore.root);
}

constexpr const char* variantVariable = "MUVELO_CORE_TRUTH_VARIANT";

// A table in a process of its own (this program again), in a network namespace of its own where one can
// be made: the app a table makes lives until its process ends, as the app's own does, and must not meet
// another table's MuveloCore. `filter` names the case that runs it.
void runTableApart(const char* variant, TablePart part, const std::string& filter) {
    if (const char* asked = std::getenv(variantVariable)) {
        if (std::string(asked) != variant) GTEST_SKIP() << "another table's process";
        const bool inNamespace = std::getenv(namespaceChild) != nullptr;
        if (inNamespace) {
            ASSERT_TRUE(TestLink::make()) << "the test's link could not be made in its namespace";
        }
        runTable(std::string(variant) == "found", inNamespace, part);
        return;
    }
    const bool haveTools = testsupport::haveTool("unshare") && testsupport::haveTool("ip");
    const bool asRoot = haveTools && testsupport::runShell("unshare --net true >/dev/null 2>&1") == 0;
    const bool asUser =
        haveTools && !asRoot && testsupport::runShell("unshare --user --map-root-user --net true >/dev/null 2>&1") == 0;
    if (!asRoot && !asUser) std::cout << "No network namespace can be made here: the table runs without the link step.\n";
    const std::string enter = asRoot ? std::string(namespaceChild) + "=1 unshare --net "
                              : asUser ? std::string(namespaceChild) + "=1 unshare --user --map-root-user --net "
                                       : std::string();
    // The table's own deadline ends before this test's, so that a step that never comes true is told by
    // the table's output (which step, what was shown) rather than by this process's abort.
    const long long deadline = testsupport::testDeadline().count();
    const std::string tableDeadline = deadline > 0 ? std::to_string(std::max(30LL, deadline - 20)) : std::string("0");
    const std::string command = std::string(variantVariable) + "=" + variant + " MUVELO_TEST_DEADLINE_SECONDS=" + tableDeadline +
                                " " + enter + testsupport::thisTestProgram() + " --gtest_filter=" + filter;
    const auto child = testsupport::runCommand({"/bin/sh", "-c", command}, true);
    std::cout << child.output;
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos);
}

TEST(CoreTruthStarted, WhatTheWindowTheTrayAndTheMenuSayIsTrueThroughAFreezeAndACrash) {
    runTableApart("started", TablePart::freezeAndCrash, "CoreTruthStarted.*AFreezeAndACrash");
}

TEST(CoreTruthStarted, WhatTheWindowTheTrayAndTheMenuSayIsTrueThroughACrashWhileStoppedTheLinkAndTheSocket) {
    runTableApart("started", TablePart::stoppedLinkAndSocket, "CoreTruthStarted.*TheLinkAndTheSocket");
}

TEST(CoreTruthFound, WhatTheWindowTheTrayAndTheMenuSayIsTrueThroughAFreezeAndACrash) {
    runTableApart("found", TablePart::freezeAndCrash, "CoreTruthFound.*AFreezeAndACrash");
}

TEST(CoreTruthFound, WhatTheWindowTheTrayAndTheMenuSayIsTrueThroughACrashWhileStoppedTheLinkAndTheSocket) {
    runTableApart("found", TablePart::stoppedLinkAndSocket, "CoreTruthFound.*TheLinkAndTheSocket");
}

} // namespace
} // namespace muvelo
