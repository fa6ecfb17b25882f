// What the benchmarks that race Debian's programs share: loopback sockets, a program started for the
// run with its output in a file and ended with SIGTERM, and a self-signed certificate the servers serve
// and our profiles pin.
#pragma once

#include "platform/foundation/Bytes.h"
#include "shared/transport/TLSPeerVerification.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace muvelo::bench {

inline int loopbackSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    return fd;
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The address the servers listen on, and the one this benchmark's own sinks listen on for them:
// 127.0.0.1 both, or, under scripts/bench-steered, the two ends of a link to the servers' namespace
// (MUVELO_BENCH_SERVER_ADDRESS, MUVELO_BENCH_SINK_ADDRESS).
inline std::string addressFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    return text && *text ? text : "127.0.0.1";
}
inline const std::string& serverAddress() {
    static const std::string address = addressFromEnvironment("MUVELO_BENCH_SERVER_ADDRESS");
    return address;
}
inline const std::string& sinkAddress() {
    static const std::string address = addressFromEnvironment("MUVELO_BENCH_SINK_ADDRESS");
    return address;
}
// The network namespace the servers run in (MUVELO_BENCH_SERVER_NETNS), or empty: this one.
inline std::string serverNamespace() {
    const char* text = std::getenv("MUVELO_BENCH_SERVER_NETNS");
    return text ? text : "";
}

inline sockaddr_in addressed(const std::string& host, uint16_t port) {
    sockaddr_in address = loopback(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) throw std::runtime_error("not an address: " + host);
    return address;
}

inline uint16_t freePort() {
    const int fd = loopbackSocket();
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

inline int connectTo(uint16_t port, const std::string& host = "127.0.0.1") {
    const int fd = loopbackSocket();
    const sockaddr_in address = addressed(host, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool readExactly(int fd, uint8_t* into, std::size_t count) {
    for (std::size_t got = 0; got < count;) {
        const ssize_t n = ::read(fd, into + got, count - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool writeAll(int fd, const uint8_t* bytes, std::size_t count) {
    for (std::size_t sent = 0; sent < count;) {
        const ssize_t n = ::send(fd, bytes + sent, count - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

inline std::string executable(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// A reference program, its output in the run's folder; ended with SIGTERM, and with the benchmark
// however that ends (a crash or a kill included), so no run leaves a peer behind. The thread that
// starts it must outlive it: the kernel ties the program to that thread. Ready once `host`:`listening`
// accepts; a server (Server::inItsNamespace) runs in the servers' namespace when there is one.
class Program {
public:
    enum class Server { inItsNamespace };
    Program(std::vector<std::string> argv, const std::string& log, uint16_t listening, Server)
        : Program(inServerNamespace(std::move(argv)), log, listening, serverAddress()) {}
    Program(std::vector<std::string> argv, const std::string& log, uint16_t listening,
            const std::string& host = "127.0.0.1") {
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) throw std::runtime_error("cannot write " + log);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until the program runs: the benchmark has threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(raw[0], raw.data(), environ);
            ::_exit(127);
        }
        ::close(out);
        if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < giveUp) {
            if (const int fd = connectTo(listening, host); fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        end();
        throw std::runtime_error(argv[0] + " did not listen on " + std::to_string(listening));
    }
    ~Program() { end(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    pid_t pid() const { return pid_; }

    // `argv` run in the servers' namespace (ip netns exec execs it, so the program is this process's
    // child as it would be without).
    static std::vector<std::string> inServerNamespace(std::vector<std::string> argv) {
        const std::string name = serverNamespace();
        if (name.empty()) return argv;
        argv.insert(argv.begin(), {"/usr/bin/ip", "netns", "exec", name});
        if (::access(argv[0].c_str(), X_OK) != 0) argv[0] = "/sbin/ip";
        return argv;
    }

private:
    void end() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid_ = -1;
};

// A self-signed certificate for proxy.test, made with the openssl tool; its DER pins it in our profiles.
struct BenchCertificate {
    explicit BenchCertificate(const std::filesystem::path& folder)
        : certificate((folder / "server.crt").string()), key((folder / "server.key").string()) {
        const std::string der = (folder / "server.der").string();
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key + " -out " +
            certificate + " -days 2 -subj /CN=proxy.test -addext subjectAltName=DNS:proxy.test >/dev/null 2>&1 && " +
            "openssl x509 -in " + certificate + " -outform DER -out " + der;
        ok = std::system(command.c_str()) == 0;
        std::ifstream in(der, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fingerprint = TLSPeerVerification::certificateFingerprint(Bytes(bytes.begin(), bytes.end()));
        ok = ok && !bytes.empty();
    }
    std::string certificate, key;
    std::string fingerprint;
    bool ok = false;
};

} // namespace muvelo::bench
