#pragma once

// MuveloCore as a process of its own, for the tests and benchmarks that meet the whole program: its
// directories under a fresh root, its local SOCKS5/HTTP proxy on 127.0.0.1, its tunnel saved under a
// startup configuration and connected.

#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/ipc/StartupConfiguration.h"
#include "shared/json/Coding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

extern char** environ;

namespace muvelo::testsupport {

// Polls a condition that another process makes true; the deadline is generous, not a measure.
template <class F>
bool coreEventually(F condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct CoreProcess {
    std::filesystem::path root;
    pid_t pid = -1;
    std::shared_ptr<platform::provider::TransparentProxyManager> manager;
    std::uint16_t localPort = 0;

    // Starts `program` (the MuveloCore executable) with the local source and connects its tunnel under
    // `startup`; empty when it is running, else what failed. `name` tells apart the roots of one run.
    std::string start(const char* program, const StartupConfiguration& startup, const std::string& name) {
        namespace fs = std::filesystem;
        namespace pp = platform::provider;
        static platform::runtime::SerialQueue* main = new platform::runtime::SerialQueue("test.core.main");
        platform::runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });

        root = fs::temp_directory_path() / ("muvelo-core-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const std::string leaf = std::string(variable) == "XDG_RUNTIME_DIR" ? "run" : variable;
            ::setenv(variable, (root / leaf).c_str(), 1);
        }
        // Not the default port: another program (or test) may hold it.
        localPort = freeLoopbackPort();
        fs::create_directories(root / "XDG_CONFIG_HOME" / "muvelo");
        std::ofstream(root / "XDG_CONFIG_HOME" / "muvelo" / "core.conf")
            << "local_addresses = 127.0.0.1\nlocal_port = " << localPort << "\n";

        const auto paths = pp::HostPaths::forMode(pp::HostMode::user);
        pp::detail::HostClient::setSocketPath(paths.controlSocket);
        char source[] = "--source=local";
        char* argv[] = {const_cast<char*>(program), source, nullptr};
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            pid = -1;
            return std::string("MuveloCore could not be started: ") + program;
        }
        if (!coreEventually([&] { return fs::exists(paths.controlSocket); })) return "no control socket appeared";

        const std::string startupText = json::encodeJSON(startup);
        manager = pp::TransparentProxyManager::create();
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
        if (savedFuture.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "the save was not answered";
        if (const auto error = savedFuture.get()) return "the save failed: " + error->description();
        manager->connection().startTunnel();
        if (!coreEventually([&] { return manager->connection().status() == pp::VPNStatus::connected; }))
            return "the tunnel did not connect";
        return {};
    }

    // Stops the tunnel (false when it did not report disconnected), then the process; its exit status as
    // waitpid gives it (-1 when there was none to stop). The root goes too.
    std::pair<bool, int> stop() {
        bool disconnected = true;
        if (manager) {
            manager->connection().stopTunnel();
            disconnected = coreEventually(
                [&] { return manager->connection().status() == platform::provider::VPNStatus::disconnected; });
            manager.reset();
        }
        int status = -1;
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        if (!root.empty()) std::filesystem::remove_all(root);
        return {disconnected, status};
    }
};

} // namespace muvelo::testsupport
