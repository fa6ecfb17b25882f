// MuveloCore as the app meets it: a process of its own with its control socket.

#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/ipc/IPCPayload.h"
#include "shared/ipc/StartupConfiguration.h"
#include "shared/json/Coding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace muvelo {
namespace {

namespace pp = platform::provider;
namespace fs = std::filesystem;

// Polls a condition that another process makes true; the deadline is generous, not a measure.
template <class F>
bool coreHostEventually(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::optional<IPCMessage> coreHostAsk(pp::TunnelProviderSession& session, IPCMessageType type) {
    auto promise = std::make_shared<std::promise<std::optional<Bytes>>>();
    auto future = promise->get_future();
    session.sendProviderMessage(IPCMessage::make(type).encoded(),
                                [promise](std::optional<Bytes> reply) { promise->set_value(std::move(reply)); },
                                std::chrono::seconds(30));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    auto reply = future.get();
    if (!reply) return std::nullopt;
    return IPCMessage::decode(*reply);
}

TEST(MuveloCoreHost, StartsWithAStartupConfigurationAnswersStatsAndStops) {
    static platform::runtime::SerialQueue* main = new platform::runtime::SerialQueue("test.core.main");
    platform::runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });

    const fs::path root = fs::temp_directory_path() / ("muvelo-core-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        const std::string leaf = std::string(name) == "XDG_RUNTIME_DIR" ? "run" : name;
        ::setenv(name, (root / leaf).c_str(), 1);
    }
    const auto paths = pp::HostPaths::forMode(pp::HostMode::user);
    pp::detail::HostClient::setSocketPath(paths.controlSocket);

    pid_t core = -1;
    char* argv[] = {const_cast<char*>(MUVELO_CORE_PATH), nullptr};
    ASSERT_EQ(::posix_spawn(&core, MUVELO_CORE_PATH, nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(coreHostEventually([&] { return fs::exists(paths.controlSocket); }));

    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::direct;
    const std::string startupText = json::encodeJSON(startup);
    auto manager = pp::TransparentProxyManager::create();
    pp::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = "com.ravik.Muvelo.MuveloCore";
    protocol.serverAddress = "Muvelo";
    protocol.providerConfiguration["startupConfig"] = pp::PlistValue(Bytes(startupText.begin(), startupText.end()));
    manager->protocolConfiguration = protocol;
    manager->localizedDescription = "Muvelo Transparent Proxy";
    manager->isEnabled = true;
    auto saved = std::make_shared<std::promise<std::optional<pp::ProviderError>>>();
    manager->saveToPreferences([saved](std::optional<pp::ProviderError> error) { saved->set_value(std::move(error)); });
    auto savedFuture = saved->get_future();
    ASSERT_EQ(savedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_FALSE(savedFuture.get());

    manager->connection().startTunnel();
    ASSERT_TRUE(coreHostEventually([&] { return manager->connection().status() == pp::VPNStatus::connected; }));

    auto stats = coreHostAsk(manager->connection(), IPCMessageType::getStats);
    ASSERT_TRUE(stats);
    ASSERT_EQ(stats->type, IPCMessageType::statsResponse);
    const auto payload = std::get<StatsPayload>(readPayload(*stats));
    EXPECT_EQ(payload.activeConnections, 0);
    EXPECT_GE(payload.uptime, 0);

    auto logs = coreHostAsk(manager->connection(), IPCMessageType::getLogs);
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->type, IPCMessageType::error);
    EXPECT_NE(std::get<ErrorPayload>(readPayload(*logs)).message.find("not supported yet"), std::string::npos);

    manager->connection().stopTunnel();
    EXPECT_TRUE(coreHostEventually([&] { return manager->connection().status() == pp::VPNStatus::disconnected; }));

    ::kill(core, SIGTERM);
    int status = 0;
    ::waitpid(core, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fs::remove_all(root);
}

} // namespace
} // namespace muvelo
