#pragma once

// MuveloCore as a process of its own, for the tests and benchmarks that meet the whole program: its
// directories under a fresh root, its local SOCKS5/HTTP proxy on 127.0.0.1, its tunnel saved under a
// startup configuration and started through its control socket, as the app starts it. Free of the
// test framework (benchmarks use it); tests/extension/provider/CoreHostRun.h asserts on its answers.

#include "platform/provider/HostPaths.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/ipc/StartupConfiguration.h"
#include "shared/json/Coding.h"
#include "tests/support/LocalProbeListener.h"
#include "tests/support/PortReservation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// A port that was free a moment ago on 127.0.0.1. Taken below the kernel's ephemeral range, so that
// the outgoing connections of tests running beside this one cannot take it before the process binds
// it; bind(0) only when no such port is free.
inline std::uint16_t freeLoopbackPort() {
    auto tryBind = [](std::uint16_t port) -> std::uint16_t {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        std::uint16_t bound = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            socklen_t length = sizeof address;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) bound = ntohs(address.sin_port);
        }
        ::close(fd);
        return bound;
    };
    static std::atomic<unsigned> sequence{0};
    const unsigned seed = static_cast<unsigned>(::getpid()) * 7919u + sequence.fetch_add(1) * 104729u;
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
        const auto port = static_cast<std::uint16_t>(20000 + (seed + attempt * 2654435761u) % 12000);
        if (tryBind(port) == port && reserveTestPort(port)) return port;
    }
    return tryBind(0);
}

// Whether something accepts a TCP connection on 127.0.0.1:port.
inline bool acceptsOnLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

// A name of this machine other than "localhost" that resolves to IPv4 loopback addresses only (the
// provider leaves loopback addresses and the localhost names to the system, so the flow must name a
// host); none when the machine has no such name.
inline std::optional<std::pair<std::string, in_addr>> loopbackHostName() {
    char text[256] = {};
    if (::gethostname(text, sizeof text - 1) != 0) return std::nullopt;
    const std::string name(text);
    if (name.empty() || name == "localhost" || name.ends_with(".localhost")) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0 || !results) return std::nullopt;
    std::optional<in_addr> first;
    bool loopbackOnly = true;
    for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) {
            loopbackOnly = false;
            continue;
        }
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) != 127) loopbackOnly = false;
        if (!first) first = address;
    }
    ::freeaddrinfo(results);
    if (!loopbackOnly || !first) return std::nullopt;
    return std::make_pair(name, *first);
}

// Whether `pid` has ended: no such process, or one that has ended and waits to be reaped.
inline bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

// `argv` forked and executed here, its death signal set between the two: none when it could not be
// started.
inline std::optional<pid_t> forkEndingWithThisThread(std::vector<std::string> argv, const std::string& output) {
    if (argv.empty()) return std::nullopt;
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
        std::optional<std::string> found;
        while (!found && !folders.empty()) {
            const auto colon = folders.find(':');
            const std::string candidate = std::string(folders.substr(0, colon)) + "/" + program;
            folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
            if (::access(candidate.c_str(), X_OK) == 0) found = candidate;
        }
        if (!found) return std::nullopt;
        program = *found;
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int out = output.empty() ? -1 : ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (!output.empty() && out < 0) return std::nullopt;
    // The child tells why its exec failed here; an exec that works closes it unwritten.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        if (out >= 0) ::close(out);
        return std::nullopt;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe between fork and exec. A parent gone before the signal was set
        // would never send it: the child gives up instead.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (out >= 0 && (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)) ::_exit(127);
        ::execve(program.c_str(), args.data(), environ);
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    if (out >= 0) ::close(out);
    if (pid < 0) {
        ::close(report[0]);
        return std::nullopt;
    }
    int error = 0;
    ssize_t got = -1;
    pollfd ready{report[0], POLLIN, 0};
    if (::poll(&ready, 1, 60000) == 1) {
        do got = ::read(report[0], &error, sizeof error);
        while (got < 0 && errno == EINTR);
    }
    ::close(report[0]);
    if (got != 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return pid;
}

// A child that ends with this program however the program ends (killed at its time limit, crashed),
// so that no MuveloCore of a test outlives it to answer the next run. The death signal follows the
// thread that forked, not the program: every child is forked on one thread that lives as long as the
// program. Its standard output and error go to the end of `output` unless that is empty.
inline std::optional<pid_t> spawnEndingWithThisProgram(std::vector<std::string> argv, const std::string& output = {}) {
    struct Forker {
        std::mutex mutex;
        std::condition_variable queued;
        std::deque<std::function<void()>> jobs;
    };
    // Never destroyed: its thread serves until the program ends.
    static Forker* const forker = [] {
        auto* made = new Forker();
        std::thread([made] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(made->mutex);
                    made->queued.wait(lock, [made] { return !made->jobs.empty(); });
                    job = std::move(made->jobs.front());
                    made->jobs.pop_front();
                }
                job();
            }
        }).detach();
        return made;
    }();
    auto result = std::make_shared<std::promise<std::optional<pid_t>>>();
    auto answer = result->get_future();
    {
        std::lock_guard lock(forker->mutex);
        forker->jobs.push_back([argv = std::move(argv), output, result]() mutable {
            result->set_value(forkEndingWithThisThread(std::move(argv), output));
        });
    }
    forker->queued.notify_one();
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

// How the process is started.
struct CoreLaunch {
    std::string corePath;
    std::string source = "local";
    // Put before the program, e.g. {"ip", "netns", "exec", name}.
    std::vector<std::string> prefix;
    // Where its standard output and error go; empty: the caller's own.
    std::string output;
    // The main queue becomes a serial queue of the test's; false keeps the one installed (a Qt main
    // thread's, as in the app).
    bool ownMainQueue = true;
    // More lines for the host's core.conf.
    std::string coreSettings;
    // local_port in core.conf: 0 takes one that is free a moment before; -1 leaves it out (the default).
    int localPort = 0;
    // Arguments after the source's ("--log-file=...").
    std::vector<std::string> arguments;
};

struct CoreProcess {
    std::filesystem::path root;
    pid_t pid = -1;
    std::shared_ptr<platform::provider::TransparentProxyManager> manager;
    std::uint16_t localPort = 0;

    // Private directories under a fresh root, the host's settings and the process, with no tunnel
    // running yet; returns once the control socket answers, which the host serves only after its flow
    // source is up (a start at once finds it). Empty when it runs, else what failed. `name` tells
    // apart the roots of one run.
    std::string launch(const CoreLaunch& how, const std::string& name) {
        namespace fs = std::filesystem;
        namespace pp = platform::provider;
        static platform::runtime::SerialQueue* main = new platform::runtime::SerialQueue("test.core.main");
        if (how.ownMainQueue) platform::runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });

        root = fs::temp_directory_path() / ("muvelo-core-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const std::string leaf = std::string(variable) == "XDG_RUNTIME_DIR" ? "run" : variable;
            ::setenv(variable, (root / leaf).c_str(), 1);
        }
        // Not the default port: another program (or test) may hold it.
        localPort = how.localPort < 0 ? 0 : how.localPort > 0 ? static_cast<std::uint16_t>(how.localPort) : freeLoopbackPort();
        fs::create_directories(root / "XDG_CONFIG_HOME" / "muvelo");
        std::ofstream(root / "XDG_CONFIG_HOME" / "muvelo" / "core.conf")
            << "local_addresses = 127.0.0.1\n"
            << (localPort ? "local_port = " + std::to_string(localPort) + "\n" : std::string()) << localProbeTargetsLine()
            << how.coreSettings;

        const auto paths = pp::HostPaths::forMode(pp::HostMode::user);
        pp::detail::HostClient::setSocketPath(paths.controlSocket);
        std::vector<std::string> argv = how.prefix;
        argv.push_back(how.corePath);
        argv.push_back("--source=" + how.source);
        argv.insert(argv.end(), how.arguments.begin(), how.arguments.end());
        const auto spawned = spawnEndingWithThisProgram(std::move(argv), how.output);
        if (!spawned) {
            pid = -1;
            return "MuveloCore could not be started: " + how.corePath;
        }
        pid = *spawned;
        // A process that ended (a refused start) is not waited for; it stays to be reaped by the caller.
        auto ended = [&] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        };
        if (!coreEventually([&] { return fs::exists(paths.controlSocket) || ended(); })) return "no control socket appeared";
        if (ended()) return "MuveloCore ended before it served its control socket";
        try {
            pp::detail::HostClient::shared().requestSync({{"op", "config.load"}}, std::chrono::seconds(60));
        } catch (const std::exception& e) {
            return std::string("the control socket did not answer: ") + e.what();
        }
        return {};
    }

    // Saves (or replaces) the tunnel configuration with these startup bytes; empty when saved.
    std::string save(const std::string& startupText) {
        namespace pp = platform::provider;
        if (!manager) manager = pp::TransparentProxyManager::create();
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
        return {};
    }

    // Starts the saved tunnel and waits until it is connected; empty when it is.
    std::string startTunnel() {
        manager->connection().startTunnel();
        if (!coreEventually([&] { return manager->connection().status() == platform::provider::VPNStatus::connected; }))
            return "the tunnel did not connect";
        return {};
    }

    // Launches `how`, saves `startup` and starts the tunnel; empty when it runs, else what failed.
    std::string start(const CoreLaunch& how, const StartupConfiguration& startup, const std::string& name) {
        if (auto failed = launch(how, name); !failed.empty()) return failed;
        if (auto failed = save(json::encodeJSON(startup)); !failed.empty()) return failed;
        return startTunnel();
    }
    std::string start(const char* program, const StartupConfiguration& startup, const std::string& name) {
        CoreLaunch how;
        how.corePath = program;
        return start(how, startup, name);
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
