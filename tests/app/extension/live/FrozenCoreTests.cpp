// A frozen MuveloCore (SIGSTOP), as the app meets it: the real extension manager, IPC heartbeat and
// data-plane heartbeat against the real MuveloCore. Its control socket and its local proxy still
// accept connections (the kernel does that) but nothing answers; the heartbeat finds it silent on both
// planes, the window stops saying "Proxy Active", and the app ends the frozen process and brings a new
// one up.
#include "app/activity/ActivityLogger.h"
#include "app/dashboard/DashboardStatus.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/UnwatchedStart.h"
#include "app/health/HeartbeatService.h"
#include "app/launch/ExtensionWiring.h"
#include "app/launch/HeartbeatWiring.h"
#include "app/shell/MainActor.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "tests/support/ActivityLogSupport.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace muvelo {
namespace {

using platform::runtime::Task;

// A listening socket on 127.0.0.1 nobody accepts from: the kernel completes connections to it.
class FrozenCoreBurstTarget {
public:
    FrozenCoreBurstTarget() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
        ::listen(fd_, 64);
        socklen_t length = sizeof where;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
        port = ntohs(where.sin_port);
    }
    ~FrozenCoreBurstTarget() { ::close(fd_); }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
};

struct NeverAsleep final : DataPlaneHeartbeat::Environment {
    void watch(DataPlaneHeartbeat&) override {}
    bool mainDisplayAsleep() override { return false; }
    std::optional<bool> pathSatisfied() override { return true; }
};

// The process the case stopped is let go on every path: continued, and ended if it is still the
// MuveloCore it stopped.
class StoppedCore {
public:
    explicit StoppedCore(pid_t pid) : pid_(pid), exe_(exeOf(pid)) { stopped_ = ::kill(pid_, SIGSTOP) == 0; }
    ~StoppedCore() {
        if (!stopped_) return;
        ::kill(pid_, SIGCONT);
        if (!exe_.empty() && exeOf(pid_) == exe_) ::kill(pid_, SIGKILL);
    }
    StoppedCore(const StoppedCore&) = delete;
    StoppedCore& operator=(const StoppedCore&) = delete;
    bool stopped() const { return stopped_; }
    bool gone() const { return exeOf(pid_) != exe_; }

private:
    static std::string exeOf(pid_t pid) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        return error ? std::string() : target.string();
    }
    pid_t pid_;
    std::string exe_;
    bool stopped_ = false;
};

TEST(FrozenCoreLive, AStoppedMuveloCoreIsFoundShownAndReplacedByANewOne) {
    const testsupport::LiveCoreStart liveCore("muvelo-frozen-core-live");
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    testsupport::freshActivityLog(appConfiguration.activity());
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    platform::log::testing::ScopedLogLevels levels("debug");
    RoutingConfiguration routing;
    routing.defaultTarget = OutboundReference::direct();
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, routing);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); },
                                                        std::chrono::seconds(90)));
    manager.requests().requestInstall();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::installed; },
                                                        std::chrono::seconds(90)))
        << manager.state().description();
    auto started = std::make_shared<std::optional<std::optional<std::string>>>();
    Task<void>::spawn(MainActor::current().executor(), [started, &manager]() -> asio::awaitable<void> {
        UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(manager, MainActor::current().clock())};
        *started = co_await start.run();
    });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return started->has_value(); }, std::chrono::seconds(90)));
    ASSERT_EQ(manager.state(), ExtensionState::running) << started->value().value_or("");

    FrozenCoreBurstTarget target;
    LiveDataPlaneHeartbeat::Targets targets;
    targets.burst = {{"127.0.0.1", target.port, "local"}};
    targets.pings = {};
    HeartbeatService& ipc = appConfiguration->heartbeat();
    LiveDataPlaneHeartbeat live(manager, appConfiguration->extensionPlatform(), appConfiguration->startup(), ipc,
                                appConfiguration.activity(), appConfiguration->notifier(), MainActor::current(), targets,
                                std::make_unique<NeverAsleep>());
    DataPlaneHeartbeat& heartbeat = live.heartbeat();
    heartbeat.start();
    ASSERT_EQ(heartbeat.healthState(), HealthState::healthy);

    // What the dashboard's status card says, at every change of the manager's state.
    std::vector<std::string> shown;
    QObject watch;
    QObject::connect(&manager, &ExtensionManager::stateChanged, &watch, [&] {
        DashboardStatusCard card;
        card.presentation = DashboardStatusPresentation::make(manager.state(), false, std::nullopt);
        shown.push_back(card.title());
    });

    const std::optional<pid_t> core = testsupport::coreHostPid(liveCore.socket);
    ASSERT_TRUE(core);
    StoppedCore frozen(*core);
    ASSERT_TRUE(frozen.stopped());

    // The IPC heartbeat's pings go unanswered: driven here instead of every 15 s.
    auto pinging = std::make_shared<bool>(true);
    Task<void>::spawn(MainActor::current().executor(), [&ipc, pinging]() -> asio::awaitable<void> {
        for (int i = 0; i < 8 && ipc.isHealthy(); ++i) co_await ipc.pingOnce();
        *pinging = false;
    });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !*pinging; }, std::chrono::seconds(60)));
    // What the heartbeat and the tunnel's status said meanwhile, should a ping have been answered or skipped.
    const auto heartbeatLines = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : sink->texts())
            if (line.find("[Heartbeat]") != std::string::npos || line.find("Connection status") != std::string::npos)
                lines.push_back(line);
        return ::testing::PrintToString(lines);
    };
    EXPECT_FALSE(ipc.isHealthy()) << "a frozen MuveloCore answers no ping; " << manager.state().description() << " "
                                  << heartbeatLines();
    EXPECT_EQ(manager.state(), ExtensionState::running) << "nothing else tells the app of a freeze";

    // Ticks one after another (instead of a minute apart): silent on both planes, three confirm it.
    auto ticking = std::make_shared<bool>(true);
    Task<void>::spawn(MainActor::current().executor(), [&heartbeat, ticking]() -> asio::awaitable<void> {
        for (int i = 0; i < 3 && heartbeat.healthState().allowsProbe(Date::now()); ++i) {
            co_await heartbeat.runTick(ProbeReason::manual);
        }
        *ticking = false;
    });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !*ticking; }, std::chrono::seconds(60)));
    const std::vector<std::string> logged = sink->texts();
    // Three, whichever ticks they were (the periodic one may come in between on a slow machine).
    ASSERT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) {
                                return line.starts_with("[DataPlane] tick reason=") &&
                                       line.ends_with(" burst=false ipc=false outcome=broken");
                            }),
              3)
        << ::testing::PrintToString(logged);

    // The frozen process is ended, the window leaves "Proxy Active", and a new MuveloCore runs.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents(
        [&] {
            // Asked only once the frozen one is gone: it would never answer.
            if (!frozen.gone()) return false;
            const std::optional<pid_t> now = testsupport::coreHostPid(liveCore.socket);
            return now && *now != *core && manager.state() == ExtensionState::running &&
                   heartbeat.healthState().is(HealthState::Case::cooldown);
        },
        std::chrono::seconds(90)))
        << manager.state().description() << " " << heartbeat.healthState().description() << " "
        << ::testing::PrintToString(sink->texts());
    EXPECT_NE(std::find_if(shown.begin(), shown.end(), [](const std::string& title) { return title != "Proxy Active"; }),
              shown.end())
        << ::testing::PrintToString(shown);
    EXPECT_EQ(shown.empty() ? "" : shown.back(), "Proxy Active");
    std::vector<std::string> titles;
    for (const auto& entry : appConfiguration.activity().entries()) titles.push_back(entry.title);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Data plane outage confirmed"), titles.end())
        << ::testing::PrintToString(titles);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Data plane auto-recovery succeeded"), titles.end())
        << ::testing::PrintToString(titles);
    std::filesystem::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
