// The data-plane heartbeat under transparent capture, as the app meets a dead path: the real extension
// manager, IPC heartbeat and data-plane heartbeat against the real MuveloCore, captured in a network
// namespace of the case's own and joined to a second one whose TLS server answers on the captured-path
// probe's address. The path dies once before MuveloCore's listeners and once beyond them (MuveloCore's
// own connections to the far end lost), its control socket working all along: each time the heartbeat
// leaves healthy, confirms the outage on its own count of observations, starts the recovery, and the
// dashboard tells of it; once the path works again the heartbeat says healthy and the dashboard is clear.
//
// The app must run inside the client namespace, as the installed app beside the MuveloCore there: the
// case runs itself again under `ip netns exec`, as a file "Muvelo" (this program, linked) beside a link
// of MuveloCore.
#include "app/activity/ActivityLogger.h"
#include "app/dashboard/DashboardStatus.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/extension/UnwatchedStart.h"
#include "app/health/HeartbeatService.h"
#include "app/launch/HeartbeatWiring.h"
#include "app/launch/StatusNotifierTray.h"
#include "app/shell/MainActor.h"
#include "platform/capture/TransparentRules.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "tests/support/ActivityLogSupport.h"
#include "tests/support/CaptureNamespaces.h"
#include "tests/support/Commands.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::runtime::Task;

// Set in the run inside the client namespace: the folder of the links, the remote namespace's name.
constexpr const char* capturedHeartbeatFolderVariable = "MUVELO_CAPTURED_HEARTBEAT_FOLDER";
constexpr const char* capturedHeartbeatRemoteVariable = "MUVELO_CAPTURED_HEARTBEAT_REMOTE";
// The table each lost path is made of, in the namespace it loses connections in.
constexpr const char* capturedHeartbeatDropTable = "mvhbdrop";

// The probe target the heartbeat is given and the address that stands in for it on the captured path.
const char* const capturedHeartbeatTarget = "1.1.1.1";
constexpr std::uint16_t capturedHeartbeatTargetPort = 443;

std::string capturedHeartbeatProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Why this machine cannot run the case; none when it can. The probes add nothing outside namespaces
// of their own (nft -c, or a throw-away namespace).
std::optional<std::string> capturedHeartbeatUnsupported() {
    if (::geteuid() != 0) return "transparent capture needs root (network namespaces, nftables)";
    for (const char* tool : {"ip", "nft", "python3", "unshare", "timeout"}) {
        if (!testsupport::haveTool(tool)) return std::string(tool) + " is not installed";
    }
    const auto& kernel = platform::capture::TransparentRules::kernelFeatures();
    if (!kernel.unusable.empty()) return "nftables cannot be used: " + kernel.unusable;
    if (!kernel.tproxy) return "this kernel has no nftables tproxy";
    if (!kernel.nativeQueue && !testsupport::haveTool("iptables-nft")) {
        return "this kernel has no nftables queue and iptables-nft is not installed";
    }
    // The lost path is a filter rule on the connection's mark.
    const std::string mark = std::to_string(platform::capture::TransparentCaptureConfig{}.takenMark);
    if (testsupport::runShell("unshare -n sh -c 'nft add table inet t && nft \"add chain inet t o { type filter hook output "
                              "priority 0; }\" && nft add rule inet t o meta l4proto tcp ct mark " +
                              mark + " drop' >/dev/null 2>&1") != 0) {
        return "this kernel cannot filter on a connection's mark (nftables ct mark)";
    }
    return std::nullopt;
}

struct NeverAsleepUnderCapture final : DataPlaneHeartbeat::Environment {
    void watch(DataPlaneHeartbeat&) override {}
    bool mainDisplayAsleep() override { return false; }
    std::optional<bool> pathSatisfied() override { return true; }
};

// Where the path dies: before MuveloCore's listeners (the connections it takes, dropped on their way
// out of the client namespace), or beyond them (every connection from the client namespace to the far
// end's TLS port, MuveloCore's own included, dropped where it arrives).
enum class LostPath { beforeTheListeners, beyondTheListeners };

struct LostPathRow {
    LostPath where;
    bool deadThroughRecovery;
    const char* name;
};

// Runs in the client namespace. `root` is the case's folder, for the caller to remove once its
// MuveloCore has been ended (however the case left).
void capturedHeartbeatInNamespace(const std::string& folder, const std::string& remote, fs::path& root) {
    const testsupport::LiveCoreStart liveCore("muvelo-captured-heartbeat-live");
    root = liveCore.root;
    platform::provider::SystemExtensionConfiguration host;
    host.coreExecutable = folder + "/MuveloCore";
    host.coreArguments = {"--source=transparent"};
    host.bundledVersion = MUVELO_TEST_VERSION;
    host.bundledShortVersion = MUVELO_TEST_VERSION;
    LiveExtensionPlatform().configureHost(host);

    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    testsupport::freshActivityLog(appConfiguration.activity());
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    platform::log::testing::ScopedLogLevels levels("debug");
    RoutingConfiguration routing;
    routing.defaultTarget = OutboundReference::direct();
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, routing);
    auto until = [&](auto done) { return testsupport::eventuallyProcessingEvents(done, std::chrono::seconds(90)); };
    ASSERT_TRUE(until([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); }));
    manager.requests().requestInstall();
    ASSERT_TRUE(until([&] { return manager.state() == ExtensionState::installed; })) << manager.state().description();
    auto started = std::make_shared<std::optional<std::optional<std::string>>>();
    Task<void>::spawn(MainActor::current().executor(), [started, &manager]() -> asio::awaitable<void> {
        UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(manager, MainActor::current().clock())};
        *started = co_await start.run();
    });
    ASSERT_TRUE(until([&] { return started->has_value(); }));
    ASSERT_EQ(manager.state(), ExtensionState::running) << started->value().value_or("");

    LiveDataPlaneHeartbeat::Targets targets;
    targets.burst = {{capturedHeartbeatTarget, capturedHeartbeatTargetPort, "captured"}};
    targets.pings = {};
    HeartbeatService& ipc = appConfiguration->heartbeat();
    LiveDataPlaneHeartbeat live(manager, appConfiguration->extensionPlatform(), appConfiguration->startup(), ipc,
                                appConfiguration.activity(), appConfiguration->notifier(), MainActor::current(), targets,
                                std::make_unique<NeverAsleepUnderCapture>());
    DataPlaneHeartbeat& heartbeat = live.heartbeat();
    HeartbeatDashboardHealth dashboardHealth(heartbeat);
    heartbeat.start();

    // What the dashboard's card and the tray show at every change of the manager's state.
    std::vector<std::string> cards;
    std::vector<AppIconState> trays;
    QObject watch;
    QObject::connect(&manager, &ExtensionManager::stateChanged, &watch, [&] {
        DashboardStatusCard card;
        card.presentation = DashboardStatusPresentation::make(manager.state(), false, std::nullopt);
        cards.push_back(card.title());
        trays.push_back(appIconState(manager.state(), manager.coreStoppedOutside()));
    });

    // One tick of the heartbeat's own, driven here instead of a minute apart.
    auto tick = [&] {
        auto done = std::make_shared<bool>(false);
        Task<void>::spawn(MainActor::current().executor(), [&heartbeat, done]() -> asio::awaitable<void> {
            co_await heartbeat.runTick(ProbeReason::manual);
            *done = true;
        });
        EXPECT_TRUE(until([&] { return *done; }));
    };
    auto tickLines = [&](std::string_view outcome) {
        const std::vector<std::string> logged = sink->texts();
        return std::count_if(logged.begin(), logged.end(), [&](const std::string& line) {
            return line.starts_with("[DataPlane] tick reason=") && line.ends_with(std::string(" outcome=") + std::string(outcome));
        });
    };
    auto titles = [&] {
        std::vector<std::string> all;
        for (const auto& entry : appConfiguration.activity().entries()) all.push_back(entry.title);
        return all;
    };
    auto countOf = [&](const std::string& title) {
        const std::vector<std::string> all = titles();
        return std::count(all.begin(), all.end(), title);
    };
    const std::string mark = std::to_string(platform::capture::TransparentCaptureConfig{}.takenMark);
    auto lose = [&](LostPath where, bool on) {
        const std::string nft = where == LostPath::beforeTheListeners ? "nft " : "ip netns exec " + remote + " nft ";
        const std::string table = std::string(" inet ") + capturedHeartbeatDropTable;
        if (!on) return testsupport::runShell(nft + "delete table" + table) == 0;
        const std::string rule = where == LostPath::beforeTheListeners
                                     ? "'add chain" + table + " o { type filter hook output priority 0; }' && " + nft +
                                           "add rule" + table + " o meta l4proto tcp ct mark " + mark + " drop"
                                     : "'add chain" + table + " i { type filter hook input priority 0; }' && " + nft +
                                           "add rule" + table + " i ip saddr 198.51.100.1 tcp dport " +
                                           std::to_string(capturedHeartbeatTargetPort) + " drop";
        return testsupport::runShell(nft + "add table" + table + " && " + nft + rule) == 0;
    };

    tick();
    ASSERT_EQ(tickLines("healthy"), 1) << "the captured path works at first: " << ::testing::PrintToString(sink->texts());
    ASSERT_EQ(heartbeat.healthState(), HealthState::healthy);

    // The first path stays dead through the recovery, so that it backs off; the second works again
    // while MuveloCore is being restarted, so that the recovery succeeds.
    const LostPathRow rows[] = {
        {LostPath::beforeTheListeners, true, "lost before MuveloCore's listeners, through the recovery"},
        {LostPath::beyondTheListeners, false, "lost beyond MuveloCore's listeners, until the recovery"},
    };
    for (const LostPathRow& row : rows) {
        SCOPED_TRACE(row.name);
        sink->clear();
        const auto confirmedBefore = countOf("Data plane outage confirmed");
        cards.clear();
        trays.clear();
        ASSERT_TRUE(lose(row.where, true));

        // Observations until the outage is confirmed: a tick that finds another one under way observes
        // nothing, and the periodic tick may be one of them on a slow machine.
        EXPECT_TRUE(until([&] {
            if (countOf("Data plane outage confirmed") > confirmedBefore) return true;
            if (heartbeat.healthState().allowsProbe(Date::now())) tick();
            return false;
        })) << heartbeat.healthState().description() << " " << ::testing::PrintToString(sink->texts());
        EXPECT_EQ(tickLines("healthy"), 0) << "no tick says healthy while the path is dead";
        EXPECT_EQ(tickLines("broken"), HeartbeatStateMachine::confirmationThreshold) << ::testing::PrintToString(sink->texts());
        EXPECT_TRUE(until([&] {
            const std::vector<std::string> logged = sink->texts();
            return std::find(logged.begin(), logged.end(), "[DataPlane] Starting auto-recovery") != logged.end();
        })) << "the recovery begins at the confirmation";
        // MuveloCore is restarted: the card leaves "Proxy Active", the tray leaves running.
        EXPECT_TRUE(until([&] {
            return std::find_if(cards.begin(), cards.end(), [](const std::string& title) { return title != "Proxy Active"; }) !=
                   cards.end();
        })) << ::testing::PrintToString(cards);
        EXPECT_NE(std::find_if(trays.begin(), trays.end(), [](AppIconState icon) { return icon != AppIconState::running; }),
                  trays.end());

        if (row.deadThroughRecovery) {
            // The restarted MuveloCore is no better: the recovery backs off, and the dashboard says traffic stalls.
            EXPECT_TRUE(until([&] { return heartbeat.healthState().is(HealthState::Case::backoff); }))
                << heartbeat.healthState().description() << " " << ::testing::PrintToString(sink->texts());
            EXPECT_EQ(dashboardHealth.healthState().kind, DashboardHealthReading::Kind::backoff);
            // The path works again: the next tick finds it, the notice goes.
            ASSERT_TRUE(lose(row.where, false));
            EXPECT_TRUE(until([&] {
                if (heartbeat.healthState() == HealthState::healthy) return true;
                if (heartbeat.healthState().allowsProbe(Date::now())) tick();
                return false;
            })) << heartbeat.healthState().description() << " " << ::testing::PrintToString(sink->texts());
            EXPECT_GE(countOf("Data plane recovered during backoff"), 1) << ::testing::PrintToString(titles());
        } else {
            // Before the restarted MuveloCore is verified (it is not running yet), the path works again.
            ASSERT_TRUE(lose(row.where, false));
            EXPECT_TRUE(until([&] { return heartbeat.healthState().is(HealthState::Case::cooldown); }))
                << heartbeat.healthState().description() << " " << ::testing::PrintToString(sink->texts());
            EXPECT_GE(countOf("Data plane auto-recovery succeeded"), 1) << ::testing::PrintToString(titles());
        }
        EXPECT_EQ(dashboardHealth.healthState().kind, DashboardHealthReading::Kind::other);
        EXPECT_TRUE(until([&] { return manager.state() == ExtensionState::running; })) << manager.state().description();
        EXPECT_EQ(appIconState(manager.state(), manager.coreStoppedOutside()), AppIconState::running);
        DashboardStatusCard card;
        card.presentation = DashboardStatusPresentation::make(manager.state(), false, std::nullopt);
        EXPECT_EQ(card.title(), "Proxy Active");
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(CapturedPathHeartbeatLive, ADeadCapturedPathLeavesHealthyIsShownAndRecoveryBeginsWhereverItDies) {
    const char* inNamespaceFolder = std::getenv(capturedHeartbeatFolderVariable);
    const char* inNamespaceRemote = std::getenv(capturedHeartbeatRemoteVariable);
    if (inNamespaceFolder && inNamespaceRemote) {
        fs::path root;
        capturedHeartbeatInNamespace(inNamespaceFolder, inNamespaceRemote, root);
        if (!root.empty()) fs::remove_all(root);
        return;
    }
    if (const auto reason = capturedHeartbeatUnsupported()) GTEST_SKIP() << *reason;
    const auto standIn = OwnMeasurementDestinations::capturedPathProbeFor(capturedHeartbeatTarget, capturedHeartbeatTargetPort);
    ASSERT_TRUE(standIn) << "the probe target has an address standing in for it on the captured path";

    // The links beside MuveloCore's build, on its file system; only this case's namespaces route to
    // the stand-in's address, and only to the remote namespace.
    const std::string id = std::to_string(::getpid());
    const std::string folder = (fs::path(MUVELO_CORE_PATH).parent_path() / ("mvhb" + id)).string();
    testsupport::CaptureNamespaces namespaces;
    namespaces.client = "mvhbc" + id;
    namespaces.remote = "mvhbr" + id;
    namespaces.veth = "mvhb" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
    namespaces.remoteAddresses = {standIn->host + "/32"};
    namespaces.clientCommands = {"route add " + standIn->host + "/32 via 198.51.100.2"};
    struct Made {
        testsupport::CaptureNamespaces& namespaces;
        std::string folder;
        ~Made() {
            namespaces.remove();
            fs::remove_all(folder);
        }
    } made{namespaces, folder};
    fs::remove_all(folder);
    ASSERT_TRUE(fs::create_directory(folder));
    ::chmod(folder.c_str(), 0700);
    std::error_code linked;
    fs::create_hard_link(MUVELO_CORE_PATH, folder + "/MuveloCore", linked);
    ASSERT_FALSE(linked) << linked.message();
    fs::create_hard_link(capturedHeartbeatProgram(), folder + "/Muvelo", linked);
    ASSERT_FALSE(linked) << linked.message();
    ASSERT_TRUE(namespaces.make()) << "the namespaces could not be made";

    // The far end: a TLS server's first answer to any hello (an alert record).
    std::ofstream(folder + "/answer.py")
        << "import socket, sys, threading\n"
           "s = socket.socket()\n"
           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind((sys.argv[1], int(sys.argv[2])))\n"
           "s.listen(64)\n"
           "def serve(c):\n"
           "    try:\n"
           "        c.settimeout(60)\n"
           "        if c.recv(4096):\n"
           "            c.sendall(bytes([0x15, 3, 3, 0, 2, 2, 40]))\n"
           "        while c.recv(4096):\n"
           "            pass\n"
           "    except OSError:\n"
           "        pass\n"
           "    finally:\n"
           "        c.close()\n"
           "while True:\n"
           "    c, _ = s.accept()\n"
           "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n";
    const std::string inRemote = "ip netns exec " + namespaces.remote + " ";
    const std::string port = std::to_string(standIn->port);
    ASSERT_EQ(testsupport::runShell(inRemote + "python3 " + folder + "/answer.py " + standIn->host + " " + port +
                                    " >/dev/null 2>&1 &"),
              0);
    ASSERT_TRUE(testsupport::eventually([&] {
        return testsupport::runShell(inRemote + "sh -c 'ss -ltn | grep -q " + standIn->host + ":" + port +
                                     "'") == 0;
    })) << "the far end did not listen";

    // The app, as the installed one, in the client namespace; ended within the case's own deadline, so
    // that a hang fails the case and the namespaces still go.
    const std::string command = std::string(capturedHeartbeatFolderVariable) + "='" + folder + "' " +
                                capturedHeartbeatRemoteVariable + "=" + namespaces.remote + " timeout -k 10 200 ip netns exec " +
                                namespaces.client + " '" + folder + "/Muvelo' --gtest_filter=CapturedPathHeartbeatLive.* >'" +
                                folder + "/run.log' 2>&1";
    const int exitCode = testsupport::runShell(command);
    const std::string output = testsupport::readWholeFile(folder + "/run.log");
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << "the case ran in the namespace: " << output;
}

} // namespace
} // namespace muvelo
