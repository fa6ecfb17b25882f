// What the whole-tunnel throughput benchmarks share beside the reference programs: a sink that
// takes a fixed number of bytes and acknowledges them with one byte, and the two ways of pushing those
// bytes (through a reference client's SOCKS5 inbound, or through our connector), timed alike from the
// first byte sent to the acknowledgement. Rounds alternate ours and the reference, so a machine whose load
// changes weighs on both alike.
#pragma once

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include "bench/BenchSupport.h"
#include "bench/ReferencePeers.h"
#include "bench/SharedExecutorBlockOn.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/net/ConnectionAwait.h"
#include "shared/model/ProxyProfileDTO.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace muvelo::bench::proxy {

inline std::size_t fromEnvironment(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

// The bytes of one sample: MUVELO_BENCH_BYTES, else 1 GiB.
inline std::size_t totalBytes() {
    static const std::size_t bytes = fromEnvironment("MUVELO_BENCH_BYTES", std::size_t(1) << 30);
    return bytes;
}

// What the TCP relay hands a proxy connection at most per write; both sides are fed alike.
constexpr std::size_t sendChunk = 64 * 1024;

inline const std::vector<uint8_t>& payload() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out(sendChunk);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
        return out;
    }();
    return bytes;
}

// Starts `argv` with its output in `log` and its standard input from /dev/null.
inline pid_t spawnProgram(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Accepts at the sinks' address (127.0.0.1 unless across a link, ReferencePeers.h) and serves each
// connection on a thread of its own, which closes it when done.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
        listener_ = loopbackSocket();
        sockaddr_in address = addressed(sinkAddress(), 0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback server: cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0 || stopping_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                std::thread([serve = serve_, fd] {
                    serve(fd);
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~LoopbackServer() {
        stopping_ = true;
        if (const int fd = connectTo(port_, sinkAddress()); fd >= 0) ::close(fd);
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    std::function<void(int)> serve_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// Takes `totalBytes()` on each connection, then answers one byte.
class DiscardingSink {
public:
    uint16_t port() const { return server_.port(); }

private:
    LoopbackServer server_{[](int fd) {
        std::vector<uint8_t> buffer(1 << 20);
        std::size_t got = 0;
        while (got < totalBytes()) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        const uint8_t done = 'k';
        if (got >= totalBytes()) (void)writeAll(fd, &done, 1);
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
    }};
};

// A connection through a reference client's SOCKS5 inbound to the sinks' address at `targetPort`, ready
// to carry bytes.
inline int openThroughSOCKS5(uint16_t socksPort, uint16_t targetPort) {
    const int fd = connectTo(socksPort);
    if (fd < 0) throw std::runtime_error("reference client: no connection");
    const uint8_t greeting[] = {0x05, 0x01, 0x00};
    uint8_t request[] = {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, static_cast<uint8_t>(targetPort >> 8),
                         static_cast<uint8_t>(targetPort)};
    const in_addr target = addressed(sinkAddress(), 0).sin_addr;
    std::memcpy(request + 4, &target, sizeof target);
    uint8_t reply[10];
    if (!writeAll(fd, greeting, sizeof greeting) || !readExactly(fd, reply, 2) || reply[1] != 0 ||
        !writeAll(fd, request, sizeof request) || !readExactly(fd, reply, 10) || reply[1] != 0) {
        ::close(fd);
        throw std::runtime_error("reference client: SOCKS5 refused");
    }
    return fd;
}

// Through a SOCKS5 inbound of a reference client: the seconds from the first byte to the acknowledgement.
inline double throughSOCKS5(uint16_t socksPort, uint16_t sinkPort) {
    const int fd = openThroughSOCKS5(socksPort, sinkPort);
    const auto begun = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < totalBytes(); sent += sendChunk) {
        if (!writeAll(fd, payload().data(), std::min(sendChunk, totalBytes() - sent))) {
            ::close(fd);
            throw std::runtime_error("reference client: send failed");
        }
    }
    uint8_t done = 0;
    const bool acknowledged = readExactly(fd, &done, 1);
    const double seconds = secondsSince(begun);
    ::close(fd);
    if (!acknowledged) throw std::runtime_error("reference client: no acknowledgement");
    return seconds;
}

inline asio::awaitable<double> pushThrough(std::shared_ptr<platform::net::Connection> connection) {
    const auto begun = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < totalBytes(); sent += sendChunk) {
        const std::size_t count = std::min(sendChunk, totalBytes() - sent);
        Bytes chunk(payload().begin(), payload().begin() + static_cast<std::ptrdiff_t>(count));
        auto sending = platform::net::sendContent(*connection, std::move(chunk));
        co_await std::move(sending);
    }
    auto receiving = platform::net::receiveContent(*connection, 1, 16);
    const platform::net::ReceivedContent done = co_await std::move(receiving);
    const double seconds = secondsSince(begun);
    if (!done.data || done.data->empty()) throw std::runtime_error("our client: no acknowledgement");
    co_return seconds;
}

// The run's session pools, as the extension's graph holds its own; never freed, like the connections
// a run leaves behind.
inline ProxyConnectorPools& benchPools() {
    static auto* const pools = new ProxyConnectorPools();
    return *pools;
}

inline TimeoutSettings benchTimeouts() {
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 30;
    timeouts.socks5HandshakeTimeout = 30;
    return timeouts;
}

// Through our client: the same span as the reference's.
inline double throughOurs(const ProxyProfileDTO& profile, uint16_t sinkPort) {
    EstablishedConnection established =
        blockOnSharedExecutor(ProxyConnector::connect(profile, sinkAddress(), sinkPort, benchTimeouts(), benchPools()));
    const double seconds = blockOnSharedExecutor(pushThrough(established.connection));
    established.connection->cancel();
    return seconds;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Contest {
    std::string ours;
    std::string reference;
    std::function<double()> runOurs;
    std::function<double()> runReference;
};

// Alternated rounds; records each side's median throughput in MB/s.
inline void run(const Contest& contest, std::size_t rounds, std::map<std::string, double>& throughput) {
    std::vector<double> ours, reference;
    for (std::size_t round = 0; round < rounds; ++round) {
        ours.push_back(contest.runOurs());
        reference.push_back(contest.runReference());
        std::cout << contest.ours << " round " << round + 1 << ": " << totalBytes() / ours.back() / 1e6 << " MB/s; "
                  << contest.reference << ": " << totalBytes() / reference.back() / 1e6 << " MB/s" << std::endl;
    }
    throughput[contest.ours] = totalBytes() / median(ours) / 1e6;
    throughput[contest.reference] = totalBytes() / median(reference) / 1e6;
    std::cout << contest.ours << " median: " << throughput[contest.ours] << " MB/s; " << contest.reference
              << " median: " << throughput[contest.reference] << " MB/s" << std::endl;
}

inline ProxyProfileDTO benchProfile(ProxyType type, uint16_t port, std::string password) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "Bench";
    profile.type = type;
    profile.host = "127.0.0.1";
    profile.port = port;
    profile.password = std::move(password);
    return profile;
}

} // namespace muvelo::bench::proxy
