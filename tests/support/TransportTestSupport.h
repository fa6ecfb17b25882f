#pragma once

// Peers for the transport tests: Debian's proxy servers started on 127.0.0.1 by the test, plain-socket
// echo servers, and a temporary directory for their files.

#include "tests/support/NetTestSupport.h"
#include "tests/support/PortReservation.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace muvelo::transporttest {

using platform::runtime::testsupport::blockOn;
using platform::net::test::TcpPeer;

inline std::string executablePath(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
            std::string path = std::string(dir) + name;
            if (::access(path.c_str(), X_OK) == 0) return path;
        }
    }
    return {};
}

using testsupport::TempDir;

// A loopback port for a server process to listen on. It is taken below the kernel's range of
// ephemeral ports: a port handed out by bind(0) and closed again would be the next one given to a
// connecting socket or a listener of another test running beside this one, before the server binds.
// Ports are tried from a random start, so that tests starting together pick different ones.
inline uint16_t freeTCPPort() {
    int ephemeralStart = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralStart;
    const int first = 10000;
    const int count = std::max(ephemeralStart - first, 1000);
    static std::atomic<unsigned> sequence{static_cast<unsigned>(::getpid()) * 2654435761u ^
                                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    const int start = static_cast<int>(sequence.fetch_add(7919) % static_cast<unsigned>(count));
    for (int i = 0; i < count; ++i) {
        const auto port = static_cast<uint16_t>(first + (start + i) % count);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free && testsupport::reserveTestPort(port)) return port;
    }
    ADD_FAILURE() << "no free loopback port below the ephemeral range";
    return 0;
}

inline bool acceptsTCP(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A server process in its own process group, ended (with its children) when this goes.
class ServerProcess {
public:
    // Spawned, not forked: a child forked from a test with many threads that then opens its log can hang
    // on a lock another thread held at the fork (the sanitizers' own among them), and never run.
    ServerProcess(const std::vector<std::string>& argv, const std::string& logFile) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = -1;
        if (::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ) == 0) pid_ = pid;
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 200; ++i) {
                if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Also the process group's id.
    pid_t pid() const noexcept { return pid_; }

    // Polls until the port accepts; false when it never does within the test's hang guard.
    bool waitUntilListening(uint16_t port) const {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (pid_ <= 0) return false;
        while (std::chrono::steady_clock::now() < giveUp) {
            if (acceptsTCP(port)) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline int runShell(const std::string& command) { return std::system(command.c_str()); }

// Echoes every byte of each accepted connection until the peer ends its stream.
inline void echoStream(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (::write(fd, buffer, static_cast<size_t>(n)) != n) return;
    }
}

// A UDP echo server on 127.0.0.1 that answers each datagram until it goes; `taken`, where given, runs
// on its thread as each datagram comes, before the answer.
class UDPEcho {
public:
    explicit UDPEcho(std::function<void()> taken = {}) : taken_(std::move(taken)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            std::vector<char> buffer(65536);
            while (!stop_) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (n <= 0) continue;
                if (taken_) taken_();
                ::sendto(fd_, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        });
    }
    ~UDPEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    std::function<void()> taken_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace muvelo::transporttest
