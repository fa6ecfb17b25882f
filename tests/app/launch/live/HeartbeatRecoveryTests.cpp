// The data-plane heartbeat as the app wires it, against the real MuveloCore: its burst goes through
// MuveloCore's local SOCKS5 listener to a server on 127.0.0.1, and when MuveloCore is killed with
// SIGKILL the app notices within the heartbeat's cadence and brings it back.
#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/UnwatchedStart.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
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

#include <csignal>
#include <filesystem>

namespace muvelo {
namespace {

using platform::runtime::Task;

// A listening socket on 127.0.0.1 nobody accepts from: the kernel completes connections to it.
class BurstTarget {
public:
    BurstTarget() {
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
    ~BurstTarget() { ::close(fd_); }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
};

// A desktop that never sleeps and always has a network, so that nothing here depends on this machine's.
struct AwakeDesktop final : DataPlaneHeartbeat::Environment {
    void watch(DataPlaneHeartbeat&) override {}
    bool mainDisplayAsleep() override { return false; }
    std::optional<bool> pathSatisfied() override { return true; }
};

TEST(HeartbeatLive, TheBurstPassesThroughMuveloCoreAndAKilledOneIsBroughtBack) {
    const testsupport::LiveCoreStart liveCore("muvelo-heartbeat-live");
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    testsupport::freshActivityLog(appConfiguration.activity());
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    platform::log::testing::ScopedLogLevels levels("debug");
    RoutingConfiguration routing;
    routing.defaultTarget = OutboundReference::direct();
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, routing);
    auto until = [&](ExtensionState state) {
        return testsupport::eventuallyProcessingEvents([&] { return manager.state() == state; }, std::chrono::seconds(90));
    };
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); },
                                                        std::chrono::seconds(90)));
    manager.requests().requestInstall();
    ASSERT_TRUE(until(ExtensionState::installed)) << manager.state().description();
    auto started = std::make_shared<std::optional<std::optional<std::string>>>();
    Task<void>::spawn(MainActor::current().executor(), [started, &manager]() -> asio::awaitable<void> {
        UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(manager, MainActor::current().clock())};
        *started = co_await start.run();
    });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return started->has_value(); }, std::chrono::seconds(90)));
    ASSERT_EQ(manager.state(), ExtensionState::running) << started->value().value_or("");

    BurstTarget target;
    LiveDataPlaneHeartbeat::Targets targets;
    targets.burst = {{"127.0.0.1", target.port, "local"}};
    targets.pings = {};
    LiveDataPlaneHeartbeat live(manager, appConfiguration->extensionPlatform(), appConfiguration->startup(),
                                appConfiguration->heartbeat(),
                                appConfiguration.activity(),
                                appConfiguration->notifier(), MainActor::current(), targets,
                                std::make_unique<AwakeDesktop>());
    DataPlaneHeartbeat& heartbeat = live.heartbeat();
    heartbeat.start();
    EXPECT_EQ(heartbeat.healthState(), HealthState::healthy) << "the running extension arrives at once";

    auto ticked = std::make_shared<bool>(false);
    Task<void>::spawn(MainActor::current().executor(), [&heartbeat, ticked]() -> asio::awaitable<void> {
        co_await heartbeat.runTick(ProbeReason::manual);
        *ticked = true;
    });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return *ticked; }, std::chrono::seconds(60)));
    const std::vector<std::string> texts = sink->texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[DataPlane] tick reason=manual burst=true ipc=true outcome=healthy"),
              texts.end())
        << "the burst's CONNECT went through MuveloCore's local listener: " << ::testing::PrintToString(texts);

    // An outage confirmed as three broken ticks confirm it: the recovery restarts MuveloCore's tunnel,
    // verifies with a burst through it and records the success.
    const int startsBefore = manager.startGeneration();
    for (int i = 0; i < 3; ++i) {
        heartbeat.process(HeartbeatEvent::tickCompleted(TickOutcome::broken, ProbeReason::manual));
    }
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return heartbeat.healthState().is(HealthState::Case::cooldown); },
                                                        std::chrono::seconds(120)))
        << heartbeat.healthState().description();
    EXPECT_EQ(manager.state(), ExtensionState::running);
    EXPECT_GT(manager.startGeneration(), startsBefore) << "the tunnel was stopped and started again";
    EXPECT_FALSE(manager.recoveryInFlight());
    std::vector<std::string> titles;
    for (const auto& entry : appConfiguration.activity().entries()) titles.push_back(entry.title);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Data plane auto-recovery succeeded"), titles.end())
        << ::testing::PrintToString(titles);
    const std::vector<std::string> logged = sink->texts();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "[DataPlane] Auto-recovery succeeded (probes verified)"), logged.end())
        << "verified by a burst through the restarted MuveloCore";

    // MuveloCore killed: the app notices at once (its control socket closes), well within the
    // heartbeat's cadence. A MuveloCore the app installed and that died is still installed: it reads
    // as stopped, not as gone, so the tunnel is started again, and the start brings MuveloCore back up.
    const std::optional<pid_t> core = testsupport::coreHostPid(liveCore.socket);
    ASSERT_TRUE(core);
    ASSERT_EQ(::kill(*core, SIGKILL), 0);
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents(
        [&] {
            const std::optional<pid_t> now = testsupport::coreHostPid(liveCore.socket);
            return now && *now != *core && manager.state() == ExtensionState::running;
        },
        std::chrono::seconds(120)))
        << manager.state().description();
    EXPECT_FALSE(manager.state().is(ExtensionState::Case::notInstalled));
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return heartbeat.healthState() == HealthState::healthy; },
                                                        std::chrono::seconds(90)))
        << heartbeat.healthState().description();
    EXPECT_FALSE(heartbeat.pendingRecoveryRetry());

    // Ended on purpose (it says so as it goes): gone, not brought back; the heartbeat stops probing
    // and retries nothing.
    const std::optional<pid_t> relaunched = testsupport::coreHostPid(liveCore.socket);
    ASSERT_TRUE(relaunched);
    ASSERT_EQ(::kill(*relaunched, SIGTERM), 0);
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::notInstalled; },
                                                        std::chrono::seconds(90)))
        << manager.state().description();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return heartbeat.healthState() == HealthState::idle; },
                                                        std::chrono::seconds(90)))
        << heartbeat.healthState().description();
    EXPECT_FALSE(heartbeat.pendingRecoveryRetry());
    EXPECT_FALSE(testsupport::coreHostPid(liveCore.socket));
    std::filesystem::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
