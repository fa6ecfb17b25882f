#pragma once

// A live app test's MuveloCore: the app's folders under a fresh root of the test's own, MuveloCore's
// local proxy on a free loopback port, the host set to start the built MuveloCore as the user's own
// process, the main actor on the test's Qt application, and the MuveloCore the test started ended
// with it whatever happens in between.

#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/ExtensionWiring.h"
#include "app/shell/MainActor.h"
#include "platform/provider/Frames.h"
#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "tests/support/LocalProbeListener.h"
#include "tests/support/ProcessSweep.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/QtApplication.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace muvelo::testsupport {

// The pid MuveloCore's host reports on its control socket; none when nothing answers.
inline std::optional<pid_t> coreHostPid(const std::string& socket) {
    namespace pp = platform::provider;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    std::optional<pid_t> pid;
    std::string frame;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        pp::wire::writeFrame(fd, R"({"id":1,"op":"hello"})") &&
        pp::wire::readFrame(fd, frame) == pp::wire::FrameRead::frame) {
        const auto reply = nlohmann::json::parse(frame, nullptr, false);
        if (reply.is_object() && reply.contains("pid")) pid = reply["pid"].get<int>();
    }
    ::close(fd);
    return pid;
}

class LiveCoreStart {
public:
    // `rootName` names the root under the temporary folder; the process id follows it.
    explicit LiveCoreStart(const std::string& rootName)
        : LiveCoreStart(std::filesystem::temp_directory_path() / (rootName + "-" + std::to_string(::getpid())), 0, true) {}
    // At `exactRoot` with the local proxy on `port` (a free one when 0): another process of the test can
    // open the app again over the same folders, finding what an earlier one left. A fresh root is
    // emptied first.
    LiveCoreStart(std::filesystem::path exactRoot, std::uint16_t port, bool fresh) : root(std::move(exactRoot)) {
        namespace fs = std::filesystem;
        namespace pp = platform::provider;
        if (fresh) fs::remove_all(root);
        // A host an app of this program brings back after its case is ended with the program, and so
        // are the fresh roots: a case that removes its own still has the app write its defaults there
        // as its objects go.
        static struct Sweep {
            std::vector<std::string> roots;
            std::vector<std::string> fresh;
            ~Sweep() {
                for (const std::string& made : roots) killProcessesWithEnvironment("XDG_STATE_HOME=" + made + "/XDG_STATE_HOME");
                std::error_code ignored;
                for (const std::string& made : fresh) std::filesystem::remove_all(made, ignored);
            }
        } sweep;
        sweep.roots.push_back(root.string());
        if (fresh) sweep.fresh.push_back(root.string());
        for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            fs::create_directories(root / variable);
            fs::permissions(root / variable, fs::perms::owner_all);
            ::setenv(variable, (root / variable).c_str(), 1);
        }
        localPort = port != 0 ? port : freeLoopbackPort();
        fs::create_directories(root / "XDG_CONFIG_HOME" / "muvelo");
        std::ofstream(root / "XDG_CONFIG_HOME" / "muvelo" / "core.conf")
            << "local_addresses = 127.0.0.1\nlocal_port = " << localPort << "\n" << localProbeTargetsLine();
        pp::connectToHost(pp::HostMode::user);
        socket = pp::HostPaths::forMode(pp::HostMode::user).controlSocket;

        qtApplication();
        MainActorExecutor::install(&qtApplication());
        pp::SystemExtensionConfiguration host;
        host.coreExecutable = MUVELO_CORE_PATH;
        host.coreArguments = {"--source=local"};
        host.bundledVersion = MUVELO_TEST_VERSION;
        host.bundledShortVersion = MUVELO_TEST_VERSION;
        LiveExtensionPlatform().configureHost(host);
    }
    // The host is waited for until it has gone: one still ending would answer the next case of this
    // program over the client's connection, or hold what the next case's host needs.
    ~LiveCoreStart() {
        const auto pid = coreHostPid(socket);
        if (!pid) return;
        ::kill(*pid, SIGTERM);
        if (!coreEventually([&] { return processGone(*pid); })) ::kill(*pid, SIGKILL);
    }
    LiveCoreStart(const LiveCoreStart&) = delete;
    LiveCoreStart& operator=(const LiveCoreStart&) = delete;

    std::filesystem::path root;
    std::uint16_t localPort = 0;
    std::string socket;
};

// The configuration's manager wired as the app wires it, its starts reading `routing`; an unissued start
// is the manager's, as the app's sources tell it. A case makes its configuration once its LiveCoreStart
// has set the host and the actor.
inline ExtensionManager& managerStartingWith(AppGraph& configuration, RoutingConfiguration routing) {
    ExtensionManager& manager = configuration.extensionManager();
    struct FixedRouting final : ProxyStartupService::Sources {
        RoutingConfiguration fixed;
        ExtensionManager& manager;
        FixedRouting(RoutingConfiguration fixed, ExtensionManager& manager) : fixed(std::move(fixed)), manager(manager) {}
        std::optional<RoutingConfiguration> routing() override { return fixed; }
        asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO>) override {
            co_return fixed.proxyServerPaths;
        }
        void recordUnissuedStart(ExtensionStartFailure failure) override { manager.startStop().recordStartFailure(std::move(failure)); }
        asio::awaitable<void> startTunnel(StartupConfiguration configuration) override {
            return manager.startStop().start(std::move(configuration));
        }
        void scheduleCoexistenceRecheck() override {}
    };
    configuration.startup().setSources(std::make_shared<FixedRouting>(std::move(routing), manager));
    return manager;
}

} // namespace muvelo::testsupport
