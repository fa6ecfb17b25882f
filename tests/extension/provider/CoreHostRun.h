#pragma once

// MuveloCore in a process of its own, started with a startup configuration through its control
// socket as the app starts it, for the tests that meet it as its users do.

#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/ipc/StartupConfiguration.h"
#include "shared/json/Coding.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace muvelo::corehost {

namespace pp = platform::provider;
namespace fs = std::filesystem;

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// How the process is started.
struct Launch {
    std::string corePath = MUVELO_CORE_PATH;
    std::string source = "local";
    // Put before the program, e.g. {"ip", "netns", "exec", name}.
    std::vector<std::string> prefix;
    // Where its standard output and error go; empty: the test's own.
    std::string output;
};

// MuveloCore with its tunnel connected under a startup configuration; its local SOCKS5 proxy (with
// the local source) listens on 127.0.0.1:localPort.
struct Run {
    fs::path root;
    pid_t core = -1;
    std::shared_ptr<pp::TransparentProxyManager> manager;
    std::uint16_t localPort = 0;
};

// Private directories under a fresh root, the host's settings and the process, with no tunnel
// running yet; returns once the control socket answers, which the host serves only after its flow
// source is up (a start at once must find it).
inline void launch(Run& run, const std::string& name, const Launch& launch = {}) {
    static platform::runtime::SerialQueue* main = new platform::runtime::SerialQueue("test.core.main");
    platform::runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });

    run.root = fs::temp_directory_path() / ("muvelo-core-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(run.root);
    fs::create_directories(run.root / "run");
    fs::permissions(run.root / "run", fs::perms::owner_all);
    for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        const std::string leaf = std::string(variable) == "XDG_RUNTIME_DIR" ? "run" : variable;
        ::setenv(variable, (run.root / leaf).c_str(), 1);
    }
    // Not the default port: another program (or test) may hold it.
    run.localPort = freePort();
    fs::create_directories(run.root / "XDG_CONFIG_HOME" / "muvelo");
    std::ofstream(run.root / "XDG_CONFIG_HOME" / "muvelo" / "core.conf")
        << "local_addresses = 127.0.0.1\nlocal_port = " << run.localPort << "\n";

    const auto paths = pp::HostPaths::forMode(pp::HostMode::user);
    pp::detail::HostClient::setSocketPath(paths.controlSocket);
    std::vector<std::string> argv = launch.prefix;
    argv.push_back(launch.corePath);
    argv.push_back("--source=" + launch.source);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!launch.output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, launch.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    const int spawned = ::posix_spawnp(&run.core, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(paths.controlSocket); }));
    // Answered only once the host serves, which is after its flow source is up.
    ASSERT_NO_THROW(pp::detail::HostClient::shared().requestSync({{"op", "config.load"}}, testsupport::eventuallyLimit));
}

// Saves (or replaces) the tunnel configuration with these startup bytes.
inline void save(Run& run, const std::string& startupText) {
    if (!run.manager) run.manager = pp::TransparentProxyManager::create();
    pp::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = "com.ravik.Muvelo.MuveloCore";
    protocol.serverAddress = "Muvelo";
    protocol.providerConfiguration["startupConfig"] = pp::PlistValue(Bytes(startupText.begin(), startupText.end()));
    run.manager->protocolConfiguration = protocol;
    run.manager->localizedDescription = "Muvelo Transparent Proxy";
    run.manager->isEnabled = true;
    auto saved = std::make_shared<std::promise<std::optional<pp::ProviderError>>>();
    run.manager->saveToPreferences([saved](std::optional<pp::ProviderError> error) { saved->set_value(std::move(error)); });
    auto savedFuture = saved->get_future();
    ASSERT_EQ(savedFuture.wait_for(testsupport::eventuallyLimit), std::future_status::ready);
    ASSERT_FALSE(savedFuture.get());
}

// Launches the process, saves the configuration and starts the tunnel, waiting until it is connected.
inline void start(Run& run, const StartupConfiguration& startup, const std::string& name, const Launch& how = {}) {
    launch(run, name, how);
    if (::testing::Test::HasFatalFailure()) return;
    save(run, json::encodeJSON(startup));
    if (::testing::Test::HasFatalFailure()) return;
    run.manager->connection().startTunnel();
    ASSERT_TRUE(testsupport::eventually([&] { return run.manager->connection().status() == pp::VPNStatus::connected; }));
}

// Stops the tunnel, then the process (which must end cleanly), and removes the root.
inline void stop(Run& run) {
    if (run.manager) {
        run.manager->connection().stopTunnel();
        EXPECT_TRUE(testsupport::eventually([&] { return run.manager->connection().status() == pp::VPNStatus::disconnected; }));
    }
    if (run.core > 0) {
        ::kill(run.core, SIGTERM);
        int status = 0;
        ::waitpid(run.core, &status, 0);
        run.core = -1;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    fs::remove_all(run.root);
}

} // namespace muvelo::corehost
