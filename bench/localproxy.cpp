// New flows through the local proxy: MuveloCore (the program, with its local SOCKS5 source) routing
// every flow to a SOCKS5 proxy on this machine (dante on 127.0.0.1), against a client going straight
// to the same proxy, in the same run. A flow is a SOCKS5 connect to an echo server in a network
// namespace of the benchmark's own (10.226.x.2), one byte there and back, and the close; 32 clients
// at once. One sample is the time from the client's connect to the echoed byte. A third side, a bare
// forwarder (a pool of threads relaying to dante with blocking calls and nothing else), shows the most
// any proxy chained in front of dante reaches here. Two more are what a user would pick instead to
// send every program's flows through one proxy: v2ray (Debian's) as a local SOCKS5 proxy whose one
// outbound is the same dante, and a second dante chained to the first by a `route` (dante's own
// chaining). The five take turns in rounds of 1,000 flows each, each in every place in turn, so that
// all meet the same spell of the machine's load. Printed: each round's flows per second through
// MuveloCore (the forwarder, v2ray, the chained dante) over straight and their median (the headline),
// MuveloCore's over v2ray's, with v2ray's early success beside it (below), and over the chained
// dante's, the p50 and p99 set-up of all rounds' flows of each and their ratios, MuveloCore's CPU
// time, context switches (its threads' hand-overs) and allocations (the blocks it asked its
// allocator for, as the heap probe preloaded into it counts them) per flow, the whole machine's CPU
// per flow of each side, and that of the processors the benchmark runs on (pinned, they tell whether
// a side's pace was held by processor time or by waits: idle ones mean waits). Then, one request at a
// time, how soon each answers a request: dante itself, MuveloCore, the bare forwarder, v2ray and the
// chained dante through it, and a second v2ray whose upstream port has nothing listening, which
// answers success all the same: v2ray answers before its upstream exists, so its set-up leaves out
// the upstream's handshake that MuveloCore (the bare forwarder and the chained dante) wait for, and
// the flows-per-second ratio over it compares against a proxy that does less.
// Then bulk transfers through the same MuveloCore under a direct rule: a client program's first
// connection, which MuveloCore takes (the reference), and its second, which MuveloCore hands back to
// the local source to carry, both to a sink in the namespace. Both connections are made before either
// sends, so both start equally idle and neither inherits what the kernel learnt from the other's
// close. Each round the two take turns in segments (ABBA..., the rounds alternating which one begins),
// each segment timed up to the sink's acknowledgement of its last byte: both connections sample the
// same spell of the machine's load, so a round's ratio is its own fair comparison. Printed: each
// round's throughput of the handed-back connection over the taken one, their median (the headline)
// and spread by which connection began, the throughputs, and MuveloCore's CPU seconds per GiB of
// each. Then idle flows: 1,000 connections through MuveloCore held open after one byte each, its
// memory per held flow and once all closed (the last case on a MuveloCore started afresh and not warmed):
// resident, and its heap as the probe preloaded into it
// reports (see IdleFlowsHeldByMuveloCore). Needs root (the namespace)
// and danted. --benchmark_filter=FlowsThrough runs the flow half alone, --benchmark_filter=Bulk the bulk
// half, --benchmark_filter=Idle the idle flows; MUVELO_BENCH_SIDE (s, m, b, v or d) runs only one
// side's flow rounds (straight, MuveloCore, the bare forwarder, v2ray, the chained dante), resting
// between them as long as the other four sides would take, and prints each process's processor time
// per flow, for a profile; MUVELO_BENCH_ROUND_FLOWS sets the flows of a round (default 1,000);
// MUVELO_BENCH_ROUNDS (default: as many as fit in 30 s) and MUVELO_BENCH_BYTES (each connection's bytes
// a round, a whole number of segments; default 1 GiB) change the bulk half's size.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/BenchSupport.h"
#include "bench/CoreUnderBench.h"
#include "bench/LoopbackSockets.h"
#include "shared/ipc/StartupConfiguration.h"
#include "tests/support/CoreProcess.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace muvelo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kConcurrent = 32;
constexpr int kWarmUpFlows = 200;
// The first three parts of the namespace link's addresses: ".1" this side, ".2" the namespace's.
// One of its own a run: two runs at once on one machine with the same addresses would reach each
// other's servers.
std::string gNetwork;
std::string targetAddress() { return gNetwork + ".2"; }
// The file the heap probe in MuveloCore keeps its heap figures in; empty when it is not preloaded.
fs::path gHeapFile;
constexpr std::uint16_t kTargetPort = 7;
// Where bulk transfers go: it reads everything, answers one byte for each whole segment it has
// read, and closes at the end of stream.
constexpr std::uint16_t kSinkPort = 9;
// Where idle flows that had an answer go: one byte back for a connection's first bytes, then it is
// held open until its client ends it.
constexpr std::uint16_t kAnswerPort = 13;
// Where idle flows that exchanged an echo go: every byte back, held open until its client ends it.
constexpr std::uint16_t kEchoPort = 17;
// The echo a held flow exchanges before it idles: a request's worth, so that its relay has carried
// data both ways.
constexpr std::size_t kEchoBytes = 1024;
// Short, so that the two connections' turns see nearly the same load (a loaded machine's pace
// changes within tens of milliseconds: the rounds' ratios spread half as wide as with 64 MiB), yet
// long enough (some ten milliseconds) that a segment's fill and drain are a small part of it.
constexpr std::size_t kSegmentBytes = 16u * 1024 * 1024;
// Untimed, each connection's first: a new connection goes slower while its congestion window and
// receive buffers grow, which would count against whichever connection began.
constexpr std::size_t kWarmUpSegments = 4;

std::size_t fromEnvironment(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : fallback;
}

// Each connection's segments a round, at least one.
std::size_t bulkSegments() {
    return std::max<std::size_t>(1, fromEnvironment("MUVELO_BENCH_BYTES", std::size_t(1) << 30) / kSegmentBytes);
}
// Rounds: MUVELO_BENCH_ROUNDS when set; else pairs of them (one begun by each connection) for as
// long as this, and at least kMinimumBulkRounds: a slower machine runs fewer, not longer.
constexpr double kBulkSeconds = 30;
constexpr int kMinimumBulkRounds = 6;
bool moreBulkRounds(int done, Clock::time_point begun) {
    if (const std::size_t rounds = fromEnvironment("MUVELO_BENCH_ROUNDS", 0)) return done < static_cast<int>(rounds);
    return done < kMinimumBulkRounds || done % 2 == 1 || bench::secondsSince(begun) < kBulkSeconds;
}

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes the namespaces of earlier runs that ended before they could remove their own (killed): those
// named for a process that no longer exists.
void removeStaleNamespaces() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("mvbench", 0) != 0 || name.size() == 7 ||
            name.find_first_not_of("0123456789", 7) != std::string::npos)
            continue;
        const long pid = std::strtol(name.c_str() + 7, nullptr, 10);
        if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        shell("ip netns del " + name + " 2>/dev/null");
    }
}

// A 10.226.x network no interface of this machine's own namespace has an address in, or empty.
std::string unusedNetwork() {
    for (int tried = 0; tried < 254; ++tried) {
        const std::string network = "10.226." + std::to_string(1 + (::getpid() + tried) % 254);
        FILE* out = ::popen(("ip -o addr show to " + network + ".0/24 2>/dev/null").c_str(), "r");
        if (!out) return {};
        char line[256];
        const bool taken = std::fgets(line, sizeof line, out) != nullptr;
        ::pclose(out);
        if (!taken) return network;
    }
    return {};
}

pid_t spawn(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool listening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// CPU seconds (user and system) a process has used.
double cpuSeconds(pid_t pid) { return muvelo::bench::processorSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// Context switches (voluntary and not) of all a process's threads: each hand-over of a flow's work
// to another thread that sleeps costs one or two.
double contextSwitches(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stod(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// An echo server in a network namespace of its own, joined to this one by a veth pair: one byte
// back for the first byte of each connection, then the close.
class NamespaceEcho {
public:
    NamespaceEcho() : name_("mvbench" + std::to_string(::getpid())) {
        removeStaleNamespaces();
        gNetwork = unusedNetwork();
        if (gNetwork.empty()) throw std::runtime_error("no unused network for the benchmark's namespace");
        const std::string veth = "mvb" + std::to_string(::getpid() % 100000);
        const std::string script = "set -e\nip netns add " + name_ + "\nip link add " + veth + "a type veth peer name " +
                                   veth + "b\nip link set " + veth + "b netns " + name_ + "\nip addr add " + gNetwork +
                                   ".1/24 dev " + veth + "a\nip -n " + name_ + " addr add " + targetAddress() +
                                   "/24 dev " + veth + "b\nip link set " + veth + "a up\nip -n " + name_ + " link set " +
                                   veth + "b up\nip -n " + name_ + " link set lo up\n";
        if (shell(script) != 0) throw std::runtime_error("the benchmark's network namespace could not be made");
        veth_ = veth + "a";
        std::promise<int> listener;
        auto ready = listener.get_future();
        thread_ = std::thread([this, &listener] {
            const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                listener.set_value(-1);
                return;
            }
            ::close(ns);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            const int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            ::inet_pton(AF_INET, targetAddress().c_str(), &address.sin_addr);
            address.sin_port = htons(kTargetPort);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1024) != 0) {
                listener.set_value(-1);
                return;
            }
            const int sink = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::setsockopt(sink, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            address.sin_port = htons(kSinkPort);
            if (::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(sink, 64) != 0) {
                listener.set_value(-1);
                return;
            }
            const int answer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::setsockopt(answer, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            address.sin_port = htons(kAnswerPort);
            if (::bind(answer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(answer, 1024) != 0) {
                listener.set_value(-1);
                return;
            }
            const int echo = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::setsockopt(echo, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            address.sin_port = htons(kEchoPort);
            if (::bind(echo, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(echo, 1024) != 0) {
                listener.set_value(-1);
                return;
            }
            sink_ = sink;
            answer_ = answer;
            echo_ = echo;
            listener.set_value(fd);
            serve(fd);
        });
        listener_ = ready.get();
        if (listener_ < 0) throw std::runtime_error("the echo server could not listen");
    }
    ~NamespaceEcho() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        if (sink_ >= 0) ::close(sink_);
        if (answer_ >= 0) ::close(answer_);
        if (echo_ >= 0) ::close(echo_);
        shell("ip link del " + veth_ + " 2>/dev/null; ip netns del " + name_ + " 2>/dev/null");
    }

private:
    void serve(int listener) {
        const int poller = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listener;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
        event.data.fd = sink_;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, sink_, &event);
        event.data.fd = answer_;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, answer_, &event);
        event.data.fd = echo_;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, echo_, &event);
        // Bytes each sink connection has read.
        std::map<int, std::uint64_t> sinking;
        // Each answering connection, and whether it answered yet.
        std::map<int, bool> answering;
        // Each echoing connection.
        std::set<int> echoing;
        std::vector<char> drain(256 * 1024);
        epoll_event ready[64];
        while (!stop_) {
            const int n = ::epoll_wait(poller, ready, 64, 100);
            for (int i = 0; i < n; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == listener || fd == sink_ || fd == answer_ || fd == echo_) {
                    for (int client; (client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        epoll_event read{};
                        read.events = EPOLLIN;
                        read.data.fd = client;
                        ::epoll_ctl(poller, EPOLL_CTL_ADD, client, &read);
                        if (fd == sink_) sinking[client] = 0;
                        if (fd == answer_) answering[client] = false;
                        if (fd == echo_) echoing.insert(client);
                    }
                    continue;
                }
                if (const auto sunk = sinking.find(fd); sunk != sinking.end()) {
                    ssize_t got;
                    while ((got = ::recv(fd, drain.data(), drain.size(), 0)) > 0) {
                        const std::uint64_t before = sunk->second / kSegmentBytes;
                        sunk->second += static_cast<std::uint64_t>(got);
                        // One byte a segment always fits: the sender waits for it before the next.
                        for (std::uint64_t n = sunk->second / kSegmentBytes - before; n > 0; --n) {
                            const std::uint8_t ack = 0x06;
                            (void)!::send(fd, &ack, 1, MSG_NOSIGNAL);
                        }
                    }
                    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    sinking.erase(fd);
                    ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    continue;
                }
                if (const auto held = answering.find(fd); held != answering.end()) {
                    ssize_t got;
                    while ((got = ::recv(fd, drain.data(), drain.size(), 0)) > 0) {
                        if (std::exchange(held->second, true)) continue;
                        const std::uint8_t answer = 0x2a;
                        (void)!::send(fd, &answer, 1, MSG_NOSIGNAL);
                    }
                    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    answering.erase(fd);
                    ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    continue;
                }
                if (echoing.count(fd)) {
                    ssize_t got;
                    // Small echoes always fit the socket's send buffer.
                    while ((got = ::recv(fd, drain.data(), drain.size(), 0)) > 0)
                        (void)!::send(fd, drain.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL);
                    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    echoing.erase(fd);
                    ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    continue;
                }
                char byte;
                if (::recv(fd, &byte, 1, 0) == 1) (void)!::send(fd, &byte, 1, MSG_NOSIGNAL);
                ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
            }
        }
        ::close(poller);
    }

    std::string name_, veth_;
    int listener_ = -1, sink_ = -1, answer_ = -1, echo_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A server this benchmark started, listening on 127.0.0.1:port(); stopped with it.
class ChildServer {
public:
    ChildServer(std::uint16_t port, const std::vector<std::string>& argv, const std::string& what)
        : port_(port), pid_(spawn(argv)) {
        if (pid_ < 0 || !testsupport::coreEventually([&] { return listening(port_); }))
            throw std::runtime_error(what + " did not start");
    }
    ~ChildServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    pid_t pid_;
};

// dante on 127.0.0.1, leaving through the namespace's link.
std::unique_ptr<ChildServer> startDante(const fs::path& dir) {
    const std::uint16_t port = testsupport::freeLoopbackPort();
    const fs::path conf = dir / "danted.conf";
    std::ofstream(conf) << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << port
                        << "\nexternal: " << gNetwork << ".1\nsocksmethod: none\nclientmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n}\n"
                           "socks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n command: connect\n}\n";
    return std::make_unique<ChildServer>(
        port, std::vector<std::string>{"danted", "-f", conf.string(), "-p", (dir / "danted.pid").string()}, "danted");
}

// What a user who chains proxies by hand would run instead: a second dante on 127.0.0.1 whose one
// `route` sends every request through the SOCKS5 server on 127.0.0.1:`upstreamPort` (dante's own
// chaining). Like MuveloCore, it answers a request once its upstream has.
std::unique_ptr<ChildServer> startDanteChain(const fs::path& dir, std::uint16_t upstreamPort) {
    const std::uint16_t port = testsupport::freeLoopbackPort();
    const fs::path conf = dir / "danted-chain.conf";
    std::ofstream(conf) << "logoutput: /dev/null\ninternal: 127.0.0.1 port = " << port
                        << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n}\n"
                           "socks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n command: connect\n}\n"
                           "route {\n from: 0.0.0.0/0 to: 0.0.0.0/0 via: 127.0.0.1 port = "
                        << upstreamPort << "\n proxyprotocol: socks_v5\n command: connect\n method: none\n}\n";
    return std::make_unique<ChildServer>(
        port, std::vector<std::string>{"danted", "-f", conf.string(), "-p", (dir / "danted-chain.pid").string()},
        "danted (chained)");
}

// The bare forwarder (below) in front of the SOCKS5 server on 127.0.0.1:`upstreamPort`.
std::unique_ptr<ChildServer> startBareForwarder(std::uint16_t upstreamPort) {
    const std::uint16_t port = testsupport::freeLoopbackPort();
    return std::make_unique<ChildServer>(port,
                                         std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(),
                                                                  "--bare-forwarder", std::to_string(port),
                                                                  std::to_string(upstreamPort)},
                                         "the bare forwarder");
}

// The installed program called `name`, or empty.
std::string installed(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"})
        if (::access((dir + name).c_str(), X_OK) == 0) return dir + name;
    return {};
}

// What a user would pick instead to send every program's flows through one proxy: v2ray (Debian's) as
// a local SOCKS5 proxy whose one outbound is the SOCKS5 server on 127.0.0.1:`upstreamPort`. None when
// v2ray is not installed.
std::unique_ptr<ChildServer> startV2Ray(const fs::path& dir, std::uint16_t upstreamPort, const std::string& name = "v2ray") {
    const std::string binary = installed("v2ray");
    if (binary.empty()) return nullptr;
    const std::uint16_t port = testsupport::freeLoopbackPort();
    const fs::path conf = dir / (name + ".json");
    std::ofstream(conf) << R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" << port
                        << R"(, "protocol": "socks", "settings": {"auth": "noauth"}}], "outbounds": [{"protocol": "socks", )"
                        << R"("settings": {"servers": [{"address": "127.0.0.1", "port": )" << upstreamPort << "}]}}]}";
    return std::make_unique<ChildServer>(port, std::vector<std::string>{binary, "-config", conf.string()}, "v2ray");
}

// ss-server on 127.0.0.1, leaving through the namespace's link; none when it is not installed.
constexpr const char* kShadowsocksPassword = "bench-localproxy";
std::unique_ptr<ChildServer> startShadowsocksServer() {
    const std::string binary = installed("ss-server");
    if (binary.empty()) return nullptr;
    const std::uint16_t port = testsupport::freeLoopbackPort();
    return std::make_unique<ChildServer>(port,
                                         std::vector<std::string>{binary, "-s", "127.0.0.1", "-p", std::to_string(port),
                                                                  "-k", kShadowsocksPassword, "-m", "aes-256-gcm"},
                                         "ss-server");
}

// MuveloCore's tunnel with every flow routed to the SOCKS5 proxy on 127.0.0.1:`proxyPort`.
StartupConfiguration everyFlowTo(std::uint16_t proxyPort) {
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "bench-dante";
    proxy.type = ProxyType::socks5;
    proxy.host = "127.0.0.1";
    proxy.port = proxyPort;
    return bench::everyFlowTo(std::move(proxy));
}

// MuveloCore's tunnel with every flow routed to the Shadowsocks server on 127.0.0.1:`proxyPort`.
StartupConfiguration everyFlowToShadowsocks(std::uint16_t proxyPort) {
    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "bench-ss-server";
    proxy.type = ProxyType::shadowsocks;
    proxy.host = "127.0.0.1";
    proxy.port = proxyPort;
    proxy.password = kShadowsocksPassword;
    proxy.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes256GCM, std::nullopt, std::nullopt, std::nullopt};
    return bench::everyFlowTo(std::move(proxy));
}

// The bulk client: this program under another name, which a direct rule names.
fs::path bulkClientPath(const fs::path& root) { return root / "bulk-client"; }

AppRuleDTO directRuleFor(const fs::path& program) {
    AppRuleDTO rule;
    rule.id = UUID::random();
    rule.bundleID = program.filename().string();
    rule.appName = rule.bundleID;
    rule.appType = AppType::cli;
    rule.appPath = program.string();
    rule.target = OutboundReference::direct();
    return rule;
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Connects `fd` to the SOCKS5 server on 127.0.0.1:`port` and greets it with no authentication;
// true once it agreed.
bool socksGreeted(int fd, std::uint16_t port) {
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    proxy.sin_port = htons(port);
    const std::uint8_t greeting[3] = {0x05, 0x01, 0x00};
    std::uint8_t answer[2];
    return ::connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) == 0 &&
           sendAll(fd, greeting, sizeof greeting) && receiveAll(fd, answer, 2) && answer[1] == 0x00;
}

// Greets the server on `port` and asks it to connect on as the 10-byte `request` says; its 10-byte
// reply in `reply`; true once granted.
bool socksConnect(int fd, std::uint16_t port, const std::uint8_t* request, std::uint8_t* reply) {
    return socksGreeted(fd, port) && sendAll(fd, request, 10) && receiveAll(fd, reply, 10) && reply[1] == 0x00;
}

// The same, to the namespace's `targetPort`.
bool socksConnect(int fd, std::uint16_t port, std::uint16_t targetPort) {
    std::uint8_t request[10] = {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, static_cast<std::uint8_t>(targetPort >> 8),
                                static_cast<std::uint8_t>(targetPort & 0xff)};
    ::inet_pton(AF_INET, targetAddress().c_str(), request + 4);
    std::uint8_t reply[10];
    return socksConnect(fd, port, request, reply);
}

// How a SOCKS5 proxy on `port` answers a request to the namespace's echo: the time from the request's
// last byte to the reply's first two (the greeting's answer already in), and the reply's code; none
// when it gave no reply.
struct RequestAnswer {
    double seconds = 0;
    std::uint8_t code = 0xff;
};
std::optional<RequestAnswer> answerToRequest(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::uint8_t request[10] = {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, kTargetPort};
    ::inet_pton(AF_INET, targetAddress().c_str(), request + 4);
    std::uint8_t reply[2];
    std::optional<RequestAnswer> answer;
    if (socksGreeted(fd, port)) {
        const auto asked = Clock::now();
        if (sendAll(fd, request, sizeof request) && receiveAll(fd, reply, 2))
            answer = RequestAnswer{bench::secondsSince(asked), reply[1]};
    }
    ::close(fd);
    return answer;
}

// The least a local SOCKS5 proxy that hands every flow on to the same upstream proxy can do: this
// program run with --bare-forwarder, a pool of threads each taking a connection and serving it with
// blocking calls (every step of a flow one wake), no attribution, no rules, no log. What it reaches
// is the most a proxy chained in front of dante can reach on this machine.
int bareForwarderMain(std::uint16_t port, std::uint16_t upstreamPort) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0)
        return 1;
    const auto serve = [upstreamPort](int client) {
        const timeval patience{30, 0};
        const int on = 1;
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::uint8_t greeting[257], request[10], reply[10];
        const std::uint8_t noAuthentication[2] = {0x05, 0x00};
        if (!receiveAll(client, greeting, 2) || greeting[0] != 0x05 || !receiveAll(client, greeting + 2, greeting[1]) ||
            !sendAll(client, noAuthentication, 2) || !receiveAll(client, request, 10) || request[3] != 0x01)
            return;
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(upstream, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const bool granted =
            socksConnect(upstream, upstreamPort, request, reply) && sendAll(client, reply, sizeof reply);
        pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        bool open[2] = {granted, granted};
        std::uint8_t chunk[16384];
        while (open[0] || open[1]) {
            for (int i = 0; i < 2; ++i) ends[i].events = open[i] ? POLLIN : 0;
            if (::poll(ends, 2, 30000) <= 0) break;
            bool failed = false;
            for (int i = 0; i < 2 && !failed; ++i) {
                if (!ends[i].revents) continue;
                const ssize_t n = ::recv(ends[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    open[i] = false;
                    ::shutdown(ends[1 - i].fd, SHUT_WR);
                } else {
                    failed = !sendAll(ends[1 - i].fd, chunk, static_cast<std::size_t>(n));
                }
            }
            if (failed) break;
        }
        ::close(upstream);
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < 2 * kConcurrent; ++i) {
        pool.emplace_back([listener, serve] {
            for (;;) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                serve(client);
                ::close(client);
            }
        });
    }
    for (auto& thread : pool) thread.join();
    return 0;
}

// One flow through the SOCKS5 server on `port`; its set-up time, or none when it failed.
std::optional<double> oneFlow(std::uint16_t port) {
    const auto begun = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::uint8_t byte = 0x2a;
    const bool ok = socksConnect(fd, port, kTargetPort) && sendAll(fd, &byte, 1) && receiveAll(fd, &byte, 1) &&
                    byte == 0x2a;
    const double seconds = bench::secondsSince(begun);
    ::close(fd);
    if (!ok) return std::nullopt;
    return seconds;
}

// A connection through the SOCKS5 server on `port` to the namespace's sink (or another of its
// servers), granted; -1 when not.
int bulkConnection(std::uint16_t port, std::uint16_t targetPort = kSinkPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval patience{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (socksConnect(fd, port, targetPort)) return fd;
    ::close(fd);
    return -1;
}

// One segment sent on `fd`, up to the sink's acknowledgement of its last byte; false when it failed.
bool sendSegment(int fd, const std::vector<std::uint8_t>& chunk) {
    for (std::size_t sent = 0; sent < kSegmentBytes; sent += chunk.size())
        if (!sendAll(fd, chunk.data(), chunk.size())) return false;
    std::uint8_t ack = 0;
    return receiveAll(fd, &ack, 1) && ack == 0x06;
}

// The end of stream on `fd`, and the sink's close that answers it; `fd` is closed.
bool finishBulk(int fd) {
    ::shutdown(fd, SHUT_WR);
    std::uint8_t end;
    const bool ok = ::recv(fd, &end, 1, 0) == 0;
    ::close(fd);
    return ok;
}

// Seconds on a processor of all a process's threads: the scheduler's own count, finer than the
// clock ticks /proc/<pid>/stat gives, which a segment of tens of milliseconds needs.
double runSeconds(pid_t pid) {
    double nanoseconds = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        double onProcessor = 0;
        if (in >> onProcessor) nanoseconds += onProcessor;
    }
    return nanoseconds / 1e9;
}

// The bulk client's run (a process of its own, so its first connection is a program's first): its
// first connection, a pause for MuveloCore to settle the program's decision, its second; then the
// two take turns in segments, ABBA..., beginning with the handed-back one when `handedBackFirst`,
// after untimed ones each.
// Prints, the taken one's line first, each connection's seconds for all its segments and
// MuveloCore's processor seconds meanwhile.
int bulkClientMain(pid_t core, std::uint16_t port, bool handedBackFirst) {
    // A failed round is counted; what failed is told here.
    auto failed = [](const char* what) {
        std::fprintf(stderr, "bulk client: %s failed (%s)\n", what, std::strerror(errno));
        return 1;
    };
    const int taken = bulkConnection(port);
    if (taken < 0) return failed("the taken connection's set-up");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int handedBack = bulkConnection(port);
    if (handedBack < 0) return failed("the handed-back connection's set-up");
    const int fds[2] = {taken, handedBack};
    const std::vector<std::uint8_t> chunk(1024 * 1024, 0x5a);
    double seconds[2] = {}, cpu[2] = {};
    const int first = handedBackFirst ? 1 : 0;
    for (std::size_t segment = 0; segment < kWarmUpSegments; ++segment) {
        if (!sendSegment(fds[first], chunk) || !sendSegment(fds[1 - first], chunk)) return failed("a first segment");
    }
    for (std::size_t turn = 0; turn < 2 * bulkSegments(); ++turn) {
        const int i = (turn + 1) / 2 % 2 == 0 ? first : 1 - first;
        const double cpuBefore = runSeconds(core);
        const auto begun = Clock::now();
        if (!sendSegment(fds[i], chunk)) return failed(i == 0 ? "a taken segment" : "a handed-back segment");
        seconds[i] += bench::secondsSince(begun);
        cpu[i] += runSeconds(core) - cpuBefore;
    }
    if (!finishBulk(taken)) return failed("the taken connection's end");
    if (!finishBulk(handedBack)) return failed("the handed-back connection's end");
    for (int i = 0; i < 2; ++i) std::printf("%.9f %.9f\n", seconds[i], cpu[i]);
    return 0;
}

struct BulkSample {
    double seconds = 0, coreCPU = 0;
};

// One run of the bulk client: its taken and its handed-back connection's figures, or none.
std::optional<std::pair<BulkSample, BulkSample>> runBulkClient(const fs::path& program, pid_t core, std::uint16_t port,
                                                                bool handedBackFirst) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string path = program.string(), corePid = std::to_string(core), portText = std::to_string(port);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--bulk-client"), const_cast<char*>(corePid.c_str()),
                    const_cast<char*>(portText.c_str()), const_cast<char*>(handedBackFirst ? "handed-back-first" : "taken-first"), gNetwork.data(),
                    nullptr};
    pid_t pid = -1;
    const bool spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; spawned && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = -1;
    if (spawned) ::waitpid(pid, &status, 0);
    std::pair<BulkSample, BulkSample> samples;
    std::istringstream lines(text);
    if (!spawned || status != 0 || !(lines >> samples.first.seconds >> samples.first.coreCPU >> samples.second.seconds >>
                                     samples.second.coreCPU))
        return std::nullopt;
    return samples;
}


struct RunFigures {
    double seconds = 0;
    int flows = 0;
    int failed = 0;
    // Each flow's set-up, in seconds.
    std::vector<double> samples;
};

// `count` flows by kConcurrent clients at once.
RunFigures runFlows(std::uint16_t port, int count) {
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::mutex mutex;
    RunFigures figures;
    figures.samples.reserve(static_cast<std::size_t>(count));
    const auto begun = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kConcurrent; ++c) {
        clients.emplace_back([&] {
            std::vector<double> mine;
            while (next.fetch_add(1) < count) {
                if (const auto seconds = oneFlow(port)) mine.push_back(*seconds);
                else failed.fetch_add(1);
            }
            std::lock_guard lock(mutex);
            figures.samples.insert(figures.samples.end(), mine.begin(), mine.end());
        });
    }
    for (auto& client : clients) client.join();
    figures.seconds = bench::secondsSince(begun);
    // A refused flow ends sooner than a carried one: counted, it would raise the rate.
    figures.failed = failed.load();
    figures.flows = count - figures.failed;
    return figures;
}

// The value below which `fraction` of the sorted `samples` lie.
double quantile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(static_cast<double>(sorted.size()) * fraction))];
}

using bench::corePath;

// MUVELO_BENCH_CORE_PREFIX: words put before the program, split at spaces. The process measured and
// stopped is the first word's: one that execs the program (env) is measured as MuveloCore; a profiler
// that keeps its own process (heaptrack, strace) gives no figures of MuveloCore's, and the program
// under it is to be stopped by hand. Without one, env preloads the heap probe into MuveloCore, which
// writes its heap to `heapFile`; with one, the heap is not probed (the probe would load into the
// profiler).
std::vector<std::string> corePrefix(const fs::path& heapFile, fs::path& probed) {
    std::vector<std::string> words;
    const char* text = std::getenv("MUVELO_BENCH_CORE_PREFIX");
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;) words.push_back(word);
    if (!words.empty()) return words;
    probed = heapFile;
    return {"env", "LD_PRELOAD=" MUVELO_HEAP_PROBE_PATH, "MUVELO_HEAP_PROBE_FILE=" + heapFile.string()};
}

// The heap probe's last line (bench/heapprobe); none when it is not preloaded or has not written yet.
struct ProbeLine {
    double inUse = 0, held = 0, allocations = 0;
    unsigned long long line = 0;
};
std::optional<ProbeLine> probeLine(const fs::path& file) {
    if (file.empty()) return std::nullopt;
    ProbeLine figures;
    if (std::ifstream in(file); in >> figures.inUse >> figures.held >> figures.allocations >> figures.line) return figures;
    return std::nullopt;
}
// A line the probe began after this call, so that its count holds every allocation made before it;
// none when the probe writes none within seconds.
std::optional<ProbeLine> freshProbeLine(const fs::path& file) {
    const auto now = probeLine(file);
    if (!now) return std::nullopt;
    for (const auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (const auto next = probeLine(file); next && next->line >= now->line + 2) return next;
    }
    return std::nullopt;
}

struct Setting {
    fs::path root;
    std::unique_ptr<NamespaceEcho> echo;
    std::unique_ptr<ChildServer> dante;
    std::unique_ptr<ChildServer> bare;
    // None when v2ray is not installed.
    std::unique_ptr<ChildServer> v2ray;
    // v2ray again, its one outbound a port where nothing listens.
    std::unique_ptr<ChildServer> v2rayToNothing;
    // A second dante chained to the first by a route.
    std::unique_ptr<ChildServer> danteChain;
    testsupport::CoreProcess core;
    // For the idle flows through ss-server: made on first use, none when it is not installed.
    std::unique_ptr<ChildServer> shadowsocks;
};

Setting* gSetting = nullptr;

// MuveloCore with every flow to dante (and the bulk client's direct), or to ss-server; one at a time
// in a process.
void startCore(Setting& s, bool toShadowsocks) {
    StartupConfiguration startup = toShadowsocks ? everyFlowToShadowsocks(s.shadowsocks->port()) : everyFlowTo(s.dante->port());
    if (!toShadowsocks) startup.rules = {directRuleFor(bulkClientPath(s.root))};
    testsupport::CoreLaunch how;
    how.corePath = corePath();
    how.prefix = corePrefix(s.root / (toShadowsocks ? "heap-shadowsocks" : "heap"), gHeapFile);
    if (const std::string failed = s.core.start(how, startup, toShadowsocks ? "bench-ss" : "bench");
        !failed.empty() || !testsupport::coreEventually([&] { return listening(s.core.localPort); }))
        throw std::runtime_error("MuveloCore: " + failed);
}

Setting& setting() {
    static Setting* made = [] {
        auto* s = gSetting = new Setting;
        s->root = fs::temp_directory_path() / ("muvelo-bench-localproxy-" + std::to_string(::getpid()));
        fs::remove_all(s->root);
        fs::create_directories(s->root);
        s->echo = std::make_unique<NamespaceEcho>();
        s->dante = startDante(s->root);
        s->bare = startBareForwarder(s->dante->port());
        s->v2ray = startV2Ray(s->root, s->dante->port());
        if (s->v2ray) s->v2rayToNothing = startV2Ray(s->root, testsupport::freeLoopbackPort(), "v2ray-to-nothing");
        s->danteChain = startDanteChain(s->root, s->dante->port());
        // A link keeps the client's own name (a copy where no link can be made).
        const fs::path self = fs::read_symlink("/proc/self/exe");
        std::error_code linkError;
        fs::create_hard_link(self, bulkClientPath(s->root), linkError);
        if (linkError) fs::copy_file(self, bulkClientPath(s->root));
        startCore(*s, false);
        runFlows(s->dante->port(), kWarmUpFlows);
        runFlows(s->core.localPort, kWarmUpFlows);
        runFlows(s->bare->port(), kWarmUpFlows);
        if (s->v2ray) runFlows(s->v2ray->port(), kWarmUpFlows);
        runFlows(s->danteChain->port(), kWarmUpFlows);
        return s;
    }();
    return *made;
}

using bench::MachineTime;
using bench::machineTime;

// The processor seconds so far of the processors this benchmark may run on (all of them unless it
// was pinned; whatever else runs there counts too): whether a side's rounds left them idle (its
// flows waited on something other than processor time) or kept them busy.
MachineTime pinnedTime() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return machineTime();
    std::ifstream in("/proc/stat");
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    MachineTime time;
    for (std::string line; std::getline(in, line);) {
        int cpu = -1;
        double user = 0, nice = 0, system = 0, idle = 0, wait = 0, irq = 0, softirq = 0, steal = 0;
        if (std::sscanf(line.c_str(), "cpu%d %lf %lf %lf %lf %lf %lf %lf %lf", &cpu, &user, &nice, &system, &idle, &wait,
                        &irq, &softirq, &steal) != 9 ||
            cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
            continue;
        time.busy += (user + nice + system + irq + softirq) / tick;
        time.idle += (idle + wait) / tick;
        time.stolen += steal / tick;
    }
    return time;
}

// Of an even count, the mean of the middle two.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// "min / median / max" of `values`.
std::string spread(std::vector<double> values) {
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    std::ostringstream text;
    text.precision(3);
    text << values.front() << " / " << median(values) << " / " << values.back();
    return text.str();
}

// The flow half: rounds of kRoundFlows flows each straight to the proxy, through MuveloCore, the bare
// forwarder, v2ray and the chained dante, the rounds taking the five in every order in turn, for as
// long as this and at least kMinimumFlowRounds. A loaded machine's pace (and the proxy's with it)
// changes from one second to the next by half or more: runs one after the other compare different
// spells, while each round's own ratio compares the same one. MUVELO_BENCH_ROUND_FLOWS sets a round's
// flows (for a run under a profiler that slows MuveloCore down).
constexpr int kRoundFlows = 1000;
int roundFlows() { return static_cast<int>(std::max<std::size_t>(1, fromEnvironment("MUVELO_BENCH_ROUND_FLOWS", kRoundFlows))); }
constexpr double kFlowSeconds = 20;
constexpr int kMinimumFlowRounds = 6;

enum FlowSide { straightSide, throughSide, bareSide, v2raySide, danteChainSide, flowSides };
constexpr const char* kSideLetters = "smbvd";

// The orders of the five sides a round takes: each side comes in every place twice, and right after
// every other side twice.
constexpr int kSideOrders[10][5] = {{0, 1, 4, 2, 3}, {1, 2, 0, 3, 4}, {2, 3, 1, 4, 0}, {3, 4, 2, 0, 1}, {4, 0, 3, 1, 2},
                                    {3, 2, 4, 1, 0}, {4, 3, 0, 2, 1}, {0, 4, 1, 3, 2}, {1, 0, 2, 4, 3}, {2, 1, 3, 0, 4}};
constexpr int kOrders = 10;

struct SideFigures {
    std::vector<double> rates;   // each round's flows per second
    std::vector<double> ratios;  // each round's own flows per second over straight's
    std::vector<double> samples; // every flow's set-up
    MachineTime machine;         // the whole machine's, per flow
    MachineTime pinned;          // the benchmark's own processors', per flow
    int flows = 0;
    double p50 = 0, p99 = 0;
};

struct FlowFigures {
    SideFigures sides[flowSides];
    // Each round's flows per second through MuveloCore over the bare forwarder's.
    std::vector<double> throughOverBare;
    // And over v2ray's, and over the chained dante's.
    std::vector<double> throughOverV2Ray, throughOverDanteChain;
    double coreCPUPerFlow = 0, coreSwitchesPerFlow = 0;
    // The blocks MuveloCore asked its allocator for per flow (none without the heap probe).
    std::optional<double> coreAllocationsPerFlow;
    int failed = 0;
    std::string rounds;
    // How each answers a request, one at a time: dante itself, MuveloCore, the bare forwarder, v2ray and
    // the chained dante through it, and v2ray with nothing where its upstream should be.
    struct Answers {
        int asked = 0, answered = 0, succeeded = 0;
        double p50 = 0;
    };
    Answers straightAnswers, throughAnswers, bareAnswers, v2rayAnswers, v2rayToNothingAnswers, danteChainAnswers;
};

// kAnswerProbes requests to each of `ports` (0: none), one at a time, taking turns so that each meets
// the same spell of load.
constexpr int kAnswerProbes = 200;
template <std::size_t N>
std::array<FlowFigures::Answers, N> answersOf(const std::array<std::uint16_t, N>& ports) {
    std::array<FlowFigures::Answers, N> answers{};
    std::array<std::vector<double>, N> times;
    for (int probe = 0; probe < kAnswerProbes; ++probe) {
        for (std::size_t i = 0; i < N; ++i) {
            if (ports[i] == 0) continue;
            ++answers[i].asked;
            const auto answer = answerToRequest(ports[i]);
            if (!answer) continue;
            ++answers[i].answered;
            if (answer->code == 0x00) ++answers[i].succeeded;
            times[i].push_back(answer->seconds);
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        std::sort(times[i].begin(), times[i].end());
        if (!times[i].empty()) answers[i].p50 = times[i][times[i].size() / 2];
    }
    return answers;
}
std::optional<FlowFigures> gFlows;

// Processor seconds so far, by name, of every process this benchmark started (itself, as "clients",
// and the others by their process and thread names, with what their ended children used and what
// they waited to run), of the kernel's own threads and the journal, and of the machine's interrupts:
// where one side's flows spend the machine's time. Keyed by names, not processes: a process that
// ends between two readings still counts, in its parent's ended children.
std::map<std::string, double> secondsByProcess() {
    std::map<pid_t, std::pair<pid_t, std::string>> processes;
    std::map<pid_t, double> reapedSeconds;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        // Fields 16 and 17: the processor time of its children it reaped.
        double field = 0, reaped = 0;
        for (int i = 5; i <= 17 && rest >> field; ++i)
            if (i >= 16) reaped += field;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        processes[pid] = {parent, text.substr(open + 1, close - open - 1)};
        reapedSeconds[pid] = reaped / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    const auto ours = [&](pid_t pid) {
        for (int depth = 0; pid > 1 && depth < 64; ++depth) {
            if (pid == ::getpid()) return true;
            const auto found = processes.find(pid);
            if (found == processes.end()) return false;
            pid = found->second.first;
        }
        return false;
    };
    std::map<std::string, double> seconds;
    for (const auto& [pid, what] : processes) {
        const bool kernel = pid == 2 || what.first == 2;
        if (!kernel && what.second != "systemd-journal" && !ours(pid)) continue;
        if (!kernel && pid != ::getpid() && reapedSeconds[pid] > 0)
            seconds[what.second + " (its ended children)"] += reapedSeconds[pid];
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            std::ifstream in(task.path() / "schedstat");
            double onProcessor = 0, waiting = 0;
            if (!(in >> onProcessor >> waiting)) continue;
            // Time runnable but waiting for a processor: how much the machine's load held it back.
            if (!kernel) seconds[(pid == ::getpid() ? std::string("clients") : what.second) + " (waiting to run)"] += waiting / 1e9;
            std::string thread;
            std::getline(std::ifstream(task.path() / "comm") >> std::ws, thread);
            const std::string key = kernel ? "kernel " + what.second.substr(0, what.second.find('/'))
                                    : pid == ::getpid() ? "clients"
                                                        : what.second + " " + thread;
            seconds[key] += onProcessor / 1e9;
        }
    }
    std::ifstream in("/proc/stat");
    std::string cpu;
    double skip = 0, irq = 0, softirq = 0;
    in >> cpu >> skip >> skip >> skip >> skip >> skip >> irq >> softirq;
    seconds["interrupts (whole machine)"] = (irq + softirq) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return seconds;
}

void FlowsThroughMuveloCoreAgainstStraight(benchmark::State& state) {
    Setting& s = setting();
    const std::uint16_t ports[flowSides] = {s.dante->port(), s.core.localPort, s.bare->port(),
                                            s.v2ray ? s.v2ray->port() : std::uint16_t(0), s.danteChain->port()};
    // MUVELO_BENCH_SIDE (s, m, b, v or d) runs that side's rounds alone, for a profile of one side's
    // flows; the ratios it prints then mean nothing. "a" runs no rounds, only the requests one at a time.
    const char* sideText = std::getenv("MUVELO_BENCH_SIDE");
    const bool answersAlone = sideText && sideText[0] == 'a';
    const char* sideLetter = sideText && *sideText ? std::strchr(kSideLetters, sideText[0]) : nullptr;
    const int alone = sideLetter ? static_cast<int>(sideLetter - kSideLetters) : -1;
    for (auto _ : state) {
        FlowFigures figures;
        double coreCPU = 0, coreSwitches = 0, coreAllocations = 0;
        int allocationsCounted = 0;
        bool allocationsKnown = !gHeapFile.empty();
        std::ostringstream rounds;
        rounds.precision(3);
        const auto begun = Clock::now();
        const auto processesBefore = alone >= 0 ? secondsByProcess() : std::map<std::string, double>{};
        for (int round = 0;
             !answersAlone && (round < kMinimumFlowRounds || round % kOrders != 0 || bench::secondsSince(begun) < kFlowSeconds);
             ++round) {
            double rate[flowSides] = {};
            for (const int side : kSideOrders[round % kOrders]) {
                if ((alone >= 0 && side != alone) || ports[side] == 0) continue;
                SideFigures& figure = figures.sides[side];
                // The allocations of MuveloCore's round, from a count taken after everything before it
                // to one taken once its last flows have ended there too.
                const auto probedBefore =
                    side == throughSide && allocationsKnown ? freshProbeLine(gHeapFile) : std::nullopt;
                const double cpuBefore = cpuSeconds(s.core.pid);
                const double switchesBefore = contextSwitches(s.core.pid);
                const MachineTime machineBefore = machineTime(), pinnedBefore = pinnedTime();
                const RunFigures run = runFlows(ports[side], roundFlows());
                const MachineTime machineAfter = machineTime(), pinnedAfter = pinnedTime();
                if (side == throughSide && allocationsKnown) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    const auto probedAfter = freshProbeLine(gHeapFile);
                    allocationsKnown = probedBefore && probedAfter;
                    if (allocationsKnown) {
                        coreAllocations += probedAfter->allocations - probedBefore->allocations;
                        allocationsCounted += run.flows + run.failed;
                    }
                }
                figure.pinned.busy += pinnedAfter.busy - pinnedBefore.busy;
                figure.pinned.idle += pinnedAfter.idle - pinnedBefore.idle;
                if (side == throughSide) {
                    coreCPU += cpuSeconds(s.core.pid) - cpuBefore;
                    coreSwitches += contextSwitches(s.core.pid) - switchesBefore;
                }
                figure.machine.busy += machineAfter.busy - machineBefore.busy;
                figure.machine.stolen += machineAfter.stolen - machineBefore.stolen;
                figure.flows += run.flows;
                figures.failed += run.failed;
                rate[side] = run.flows / run.seconds;
                figure.rates.push_back(rate[side]);
                figure.samples.insert(figure.samples.end(), run.samples.begin(), run.samples.end());
                // Alone, the side rests as long as the other four would take: MuveloCore's search for
                // each client's program is paid from a share per user that refills over time, and
                // flows without rest spend it within seconds, after which it refuses most of them
                // unsought; the profile would then be of refusals.
                if (alone >= 0) std::this_thread::sleep_for(std::chrono::duration<double>(4 * run.seconds));
            }
            if (alone >= 0) continue;
            for (const int side : {throughSide, bareSide, v2raySide, danteChainSide})
                if (rate[side] > 0) figures.sides[side].ratios.push_back(rate[side] / rate[straightSide]);
            figures.throughOverBare.push_back(rate[throughSide] / rate[bareSide]);
            if (rate[v2raySide] > 0) figures.throughOverV2Ray.push_back(rate[throughSide] / rate[v2raySide]);
            figures.throughOverDanteChain.push_back(rate[throughSide] / rate[danteChainSide]);
            rounds << (rounds.tellp() > 0 ? " " : "") << figures.sides[throughSide].ratios.back() << "/"
                   << figures.sides[bareSide].ratios.back() << "/"
                   << (rate[v2raySide] > 0 ? figures.sides[v2raySide].ratios.back() : 0) << "/"
                   << figures.sides[danteChainSide].ratios.back() << kSideLetters[kSideOrders[round % kOrders][0]];
        }
        std::string byProcess;
        if (alone >= 0) {
            const auto after = secondsByProcess();
            const int flows = figures.sides[alone].flows;
            std::ostringstream text;
            text.precision(3);
            text << "processor ms per flow of " << flows << " flows (" << figures.failed << " failed), by process:\n";
            std::map<std::string, double> used = after;
            for (const auto& [name, seconds] : processesBefore) used[name] -= seconds;
            for (const auto& [name, seconds] : used)
                if (seconds * 1e3 / flows >= 0.0005) text << "  " << name << ": " << seconds * 1e3 / flows << "\n";
            byProcess = text.str();
        }
        for (auto& side : figures.sides) {
            std::sort(side.samples.begin(), side.samples.end());
            side.p50 = quantile(side.samples, 0.5);
            side.p99 = quantile(side.samples, 0.99);
            const double flows = std::max(1, side.flows);
            side.machine = {side.machine.busy / flows, 0, side.machine.stolen / flows};
            side.pinned = {side.pinned.busy / flows, side.pinned.idle / flows};
        }
        if (alone < 0) {
            const auto answers = answersOf<6>({s.dante->port(), s.core.localPort, s.v2ray ? s.v2ray->port() : std::uint16_t(0),
                                               s.v2rayToNothing ? s.v2rayToNothing->port() : std::uint16_t(0),
                                               s.bare->port(), s.danteChain->port()});
            figures.straightAnswers = answers[0];
            figures.throughAnswers = answers[1];
            figures.v2rayAnswers = answers[2];
            figures.v2rayToNothingAnswers = answers[3];
            figures.bareAnswers = answers[4];
            figures.danteChainAnswers = answers[5];
        }
        const SideFigures& through = figures.sides[throughSide];
        figures.coreCPUPerFlow = coreCPU / through.flows;
        figures.coreSwitchesPerFlow = coreSwitches / through.flows;
        if (allocationsKnown && allocationsCounted > 0) figures.coreAllocationsPerFlow = coreAllocations / allocationsCounted;
        figures.rounds = "rounds' flows per second through MuveloCore, the bare forwarder, v2ray and the chained dante, each "
                         "over straight (s, m, b, v, d: straight, MuveloCore, the bare forwarder, v2ray, the chained dante "
                         "went first): " + rounds.str() +
                         "\nrounds' ratio, min / median / max, MuveloCore: " + spread(through.ratios) +
                         ", the bare forwarder: " + spread(figures.sides[bareSide].ratios) +
                         ", v2ray: " + spread(figures.sides[v2raySide].ratios) +
                         ", the chained dante: " + spread(figures.sides[danteChainSide].ratios) +
                         ", MuveloCore / the bare forwarder: " + spread(figures.throughOverBare) +
                         ", MuveloCore / v2ray: " + spread(figures.throughOverV2Ray) +
                         ", MuveloCore / the chained dante: " + spread(figures.throughOverDanteChain) +
                         "\nflows per second, min / median / max, straight: " + spread(figures.sides[straightSide].rates) +
                         ", through MuveloCore: " + spread(through.rates) +
                         ", through the bare forwarder: " + spread(figures.sides[bareSide].rates) +
                         ", through v2ray: " + spread(figures.sides[v2raySide].rates) +
                         ", through the chained dante: " + spread(figures.sides[danteChainSide].rates) + "\n" + byProcess;
        state.counters["straight_flows/s"] = median(figures.sides[straightSide].rates);
        state.counters["through_flows/s"] = median(through.rates);
        state.counters["straight_p99_ms"] = figures.sides[straightSide].p99 * 1e3;
        state.counters["through_p99_ms"] = through.p99 * 1e3;
        state.counters["v2ray_flows/s"] = median(figures.sides[v2raySide].rates);
        state.counters["v2ray_p99_ms"] = figures.sides[v2raySide].p99 * 1e3;
        state.counters["dante_chain_flows/s"] = median(figures.sides[danteChainSide].rates);
        state.counters["dante_chain_p99_ms"] = figures.sides[danteChainSide].p99 * 1e3;
        if (figures.coreAllocationsPerFlow) state.counters["core_allocations/flow"] = *figures.coreAllocationsPerFlow;
        state.counters["core_cpu_ms/flow"] = figures.coreCPUPerFlow * 1e3;
        state.counters["failed"] = figures.failed;
        gFlows = std::move(figures);
    }
}
BENCHMARK(FlowsThroughMuveloCoreAgainstStraight)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Idle flows: kIdleFlows connections through MuveloCore, held open together: after one byte sent,
// unanswered (to the namespace's sink) and answered (one byte back first); and after an echo of
// kEchoBytes exchanged, through dante (SOCKS5) and through ss-server (Shadowsocks: MuveloCore restarted
// with a tunnel that sends every flow there); MuveloCore's resident size
// and heap per held flow, and once all closed against before. The heap is what the probe preloaded
// into MuveloCore (bench/heapprobe) writes: bytes in use and bytes the allocator holds, read at the
// same points. Run it alone (--benchmark_filter=Idle): the other halves' flows change what
// MuveloCore's pools hold.
constexpr int kIdleFlows = 1000;
struct HeapFigures {
    double inUse = 0, held = 0;
};
struct IdleFigures {
    double residentPerFlow = 0, residentAfterClose = 0;
    std::optional<double> heapPerFlow;
    std::optional<HeapFigures> heapAfterClose;
    int failed = 0;
};
// The last case's MuveloCore is started afresh and not warmed: what its first flows fill once for all
// (pools, caches, the allocator's arenas) counts against them, as for a user's first flows.
enum IdleCase { unansweredIdle, answeredIdle, echoedThroughDante, echoedThroughShadowsocks, unansweredOnAFreshCore, idleCases };
constexpr const char* kIdleCaseNames[idleCases] = {"unanswered", "answered", "an echo exchanged through dante (SOCKS5)",
                                                   "an echo exchanged through ss-server (Shadowsocks)",
                                                   "unanswered, on a fresh MuveloCore"};
std::optional<IdleFigures> gIdle[idleCases];

double residentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
    return 0;
}

std::optional<HeapFigures> probedHeap(const fs::path& file) {
    if (file.empty()) return std::nullopt;
    HeapFigures figures;
    if (std::ifstream in(file); in >> figures.inUse >> figures.held) return figures;
    return std::nullopt;
}

// What MuveloCore holds once it settled: its flows' work done and the probe's file rewritten.
std::pair<double, std::optional<HeapFigures>> settledMemory(pid_t pid, const fs::path& heapFile) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return {residentOf(pid), probedHeap(heapFile)};
}

int heldFlow(IdleCase which, std::uint16_t port);

// MuveloCore in the process, restarted to send every flow to ss-server (or back to dante) when
// `toShadowsocks` asks the other; false when ss-server is not installed.
bool coreTo(Setting& s, bool toShadowsocks, bool& sendsToShadowsocks) {
    if (toShadowsocks == sendsToShadowsocks) return true;
    if (toShadowsocks && !s.shadowsocks) s.shadowsocks = startShadowsocksServer();
    if (toShadowsocks && !s.shadowsocks) return false;
    s.core.stop();
    startCore(s, toShadowsocks);
    sendsToShadowsocks = toShadowsocks;
    if (toShadowsocks) {
        // As the first MuveloCore was warmed by flows before any was measured: what a fresh program fills
        // once for all (each loop's pool of read buffers, the ciphers' caches, the allocator's arenas) is
        // not any held flow's.
        std::vector<int> warming;
        for (int i = 0; i < kWarmUpFlows; ++i)
            if (const int fd = heldFlow(echoedThroughShadowsocks, s.core.localPort); fd >= 0) warming.push_back(fd);
        for (const int fd : warming) ::close(fd);
    }
    return true;
}

// One idle flow of `which` through the MuveloCore on `port`, set up and held; -1 when it failed.
int heldFlow(IdleCase which, std::uint16_t port) {
    const bool unanswered = which == unansweredIdle || which == unansweredOnAFreshCore;
    const int fd = bulkConnection(port, unanswered ? kSinkPort : which == answeredIdle ? kAnswerPort : kEchoPort);
    if (fd < 0) return -1;
    bool ok = false;
    switch (which) {
    case unansweredIdle:
    case unansweredOnAFreshCore:
    case answeredIdle: {
        std::uint8_t byte = 0x2a;
        ok = sendAll(fd, &byte, 1) && (unanswered || (receiveAll(fd, &byte, 1) && byte == 0x2a));
        break;
    }
    case echoedThroughDante:
    case echoedThroughShadowsocks: {
        std::vector<std::uint8_t> sent(kEchoBytes), back(kEchoBytes);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
        ok = sendAll(fd, sent.data(), sent.size()) && receiveAll(fd, back.data(), back.size()) && back == sent;
        break;
    }
    case idleCases: break;
    }
    if (ok) return fd;
    ::close(fd);
    return -1;
}

void IdleFlowsHeldByMuveloCore(benchmark::State& state) {
    Setting& s = setting();
    const auto which = static_cast<IdleCase>(state.range(0));
    static bool sendsToShadowsocks = false;
    if (!coreTo(s, which == echoedThroughShadowsocks, sendsToShadowsocks))
        return state.SkipWithError("ss-server is not installed (scripts/setup installs shadowsocks-libev)");
    if (which == unansweredOnAFreshCore) {
        s.core.stop();
        startCore(s, false);
    }
    testsupport::CoreProcess* core = &s.core;
    const fs::path heapFile = gHeapFile;
    for (auto _ : state) {
        IdleFigures figures;
        const auto [residentBefore, heapBefore] = settledMemory(core->pid, heapFile);
        std::vector<int> held;
        for (int i = 0; i < kIdleFlows; ++i) {
            if (const int fd = heldFlow(which, core->localPort); fd >= 0) held.push_back(fd);
            else ++figures.failed;
        }
        const auto [residentHeld, heapHeld] = settledMemory(core->pid, heapFile);
        for (const int fd : held) ::close(fd);
        // MuveloCore gives freed memory back at its next resource check (every 15 s) once enough flows
        // ended: what stays after that is what the running program keeps.
        std::this_thread::sleep_for(std::chrono::seconds(16));
        const auto [residentAfter, heapAfter] = settledMemory(core->pid, heapFile);
        const double count = std::max<double>(1, static_cast<double>(held.size()));
        figures.residentPerFlow = (residentHeld - residentBefore) / count;
        figures.residentAfterClose = residentAfter - residentBefore;
        if (heapBefore && heapHeld && heapAfter) {
            figures.heapPerFlow = (heapHeld->inUse - heapBefore->inUse) / count;
            figures.heapAfterClose = HeapFigures{heapAfter->inUse - heapBefore->inUse, heapAfter->held - heapBefore->held};
        }
        state.counters["resident_B/flow"] = figures.residentPerFlow;
        if (figures.heapPerFlow) state.counters["heap_B/flow"] = *figures.heapPerFlow;
        state.counters["failed"] = figures.failed;
        gIdle[which] = figures;
    }
    // The benchmarks after these carry their flows to dante.
    if (which == echoedThroughShadowsocks) coreTo(s, false, sendsToShadowsocks);
}
BENCHMARK(IdleFlowsHeldByMuveloCore)->ArgName("case")->DenseRange(0, idleCases - 1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double gHandedBackThroughput = 0;  // of the taken connection's: the median of the rounds' own ratios
double gTakenCPUPerGiB = 0, gHandedBackCPUPerGiB = 0;
int gBulkFailed = 0;
std::string gBulkSpread;

void BulkTakenAgainstHandedBack(benchmark::State& state) {
    Setting& s = setting();
    const double gib = static_cast<double>(bulkSegments() * kSegmentBytes) / (1024.0 * 1024 * 1024);
    for (auto _ : state) {
        std::vector<double> taken, handedBack, takenCPU, handedBackCPU;
        // Each round's own throughput ratio, by which connection began.
        std::vector<double> ratios[2];
        std::ostringstream rounds;
        rounds.precision(3);
        const auto begun = Clock::now();
        for (int round = 0; moreBulkRounds(round, begun); ++round) {
            const bool handedBackFirst = round % 2 == 1;
            const auto samples = runBulkClient(bulkClientPath(s.root), s.core.pid, s.core.localPort, handedBackFirst);
            if (!samples) {
                ++gBulkFailed;
                continue;
            }
            const double ratio = samples->first.seconds / samples->second.seconds;
            taken.push_back(gib * 1024 / samples->first.seconds);
            handedBack.push_back(gib * 1024 / samples->second.seconds);
            takenCPU.push_back(samples->first.coreCPU / gib);
            handedBackCPU.push_back(samples->second.coreCPU / gib);
            ratios[handedBackFirst].push_back(ratio);
            rounds << (rounds.tellp() > 0 ? " " : "") << ratio << (handedBackFirst ? "h" : "t");
        }
        std::vector<double> all = ratios[0];
        all.insert(all.end(), ratios[1].begin(), ratios[1].end());
        gHandedBackThroughput = median(all);
        gTakenCPUPerGiB = median(takenCPU);
        gHandedBackCPUPerGiB = median(handedBackCPU);
        gBulkSpread = "rounds' handed back / taken in order (t: taken began, h: handed back began): " + rounds.str() +
                      "\nrounds' handed back / taken, min / median / max: " + spread(all) + " (taken began: " +
                      spread(ratios[0]) + "; handed back began: " + spread(ratios[1]) +
                      ")\nMiB/s, min / median / max, taken: " + spread(taken) + ", handed back: " + spread(handedBack) +
                      "\nMuveloCore CPU seconds per GiB, min / median / max, taken: " + spread(takenCPU) +
                      ", handed back: " + spread(handedBackCPU) + "\n";
        state.counters["taken_MiB/s"] = median(taken);
        state.counters["handed_back_MiB/s"] = median(handedBack);
        state.counters["failed"] = gBulkFailed;
    }
}
BENCHMARK(BulkTakenAgainstHandedBack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--bare-forwarder")
        return bareForwarderMain(static_cast<std::uint16_t>(std::stoul(argv[2])),
                                 static_cast<std::uint16_t>(std::stoul(argv[3])));
    if (argc == 6 && std::string(argv[1]) == "--bulk-client") {
        gNetwork = argv[5];
        return bulkClientMain(static_cast<pid_t>(std::stol(argv[2])), static_cast<std::uint16_t>(std::stoul(argv[3])),
                              std::string(argv[4]) == "handed-back-first");
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_localproxy needs root (a network namespace)\n");
        return 1;
    }
    bench::RatioReporter reporter({}, [](const bench::RatioReporter::Nanoseconds&) {
        if (gHandedBackThroughput > 0)
            std::cout << "bulk throughput, handed back / taken (the program's first connection), median of the rounds: "
                      << gHandedBackThroughput << " (goal >= 0.9)\nMuveloCore CPU seconds per GiB, taken: " << gTakenCPUPerGiB
                      << ", handed back: " << gHandedBackCPUPerGiB << " (handed back / taken: "
                      << (gTakenCPUPerGiB > 0 ? gHandedBackCPUPerGiB / gTakenCPUPerGiB : 0) << ")\n" << gBulkSpread;
        for (int which = 0; which < idleCases; ++which) {
            const auto& idle = gIdle[which];
            if (!idle) continue;
            std::cout << "idle flows held by MuveloCore, " << kIdleCaseNames[which] << " (" << kIdleFlows
                      << ", " << idle->failed << " failed): resident bytes per flow " << idle->residentPerFlow
                      << ", resident after all closed over before: " << idle->residentAfterClose / 1e6 << " MB";
            if (idle->heapPerFlow)
                std::cout << "; heap bytes in use per flow " << *idle->heapPerFlow
                          << " (goal <= 8192), after all closed over before: in use " << idle->heapAfterClose->inUse / 1e6
                          << " MB (goal <= 2), held by the allocator " << idle->heapAfterClose->held / 1e6 << " MB";
            else
                std::cout << "; no heap figures (the heap probe is not preloaded under MUVELO_BENCH_CORE_PREFIX)";
            std::cout << "\n";
        }
        if (!gFlows) return;
        const FlowFigures& f = *gFlows;
        const SideFigures &straight = f.sides[straightSide], &through = f.sides[throughSide], &bare = f.sides[bareSide],
                          &v2ray = f.sides[v2raySide], &chain = f.sides[danteChainSide];
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
        std::cout << "new flows per second, through MuveloCore / straight to the proxy, median of the rounds: "
                  << median(through.ratios) << " (through the bare forwarder: " << median(bare.ratios)
                  << ")\nnew flows per second, through MuveloCore / through the bare forwarder, median of the rounds: "
                  << median(f.throughOverBare)
                  << " (goal >= 0.9)\n";
        if (!f.throughOverV2Ray.empty()) {
            // v2ray's early success is its headline's own: it does less for each flow than MuveloCore.
            const auto& nothing = f.v2rayToNothingAnswers;
            std::ostringstream early;
            early.precision(3);
            if (nothing.asked > 0)
                early << "v2ray answers success before its upstream exists (" << nothing.succeeded << " of " << nothing.asked
                      << " requests with nothing listening upstream got 05 00), MuveloCore once dante has; ";
            std::cout << "new flows per second, through MuveloCore / through v2ray, median of the rounds: "
                      << median(f.throughOverV2Ray) << " (goal >= 1.0; " << early.str() << "flows per second, median: MuveloCore "
                      << median(through.rates) << ", v2ray " << median(v2ray.rates) << ", the chained dante "
                      << median(chain.rates) << ", the bare forwarder " << median(bare.rates) << ", straight "
                      << median(straight.rates) << ")\n";
        } else {
            std::cout << "no v2ray side (scripts/setup installs v2ray)\n";
        }
        std::cout << "new flows per second, through MuveloCore / through dante chained to dante by a route, median of the "
                     "rounds: "
                  << median(f.throughOverDanteChain)
                  << " (goal >= 1.1; like MuveloCore it answers once its upstream has)\np99 set-up, v2ray / MuveloCore: "
                  << ratio(v2ray.p99, through.p99) << ", the chained dante / MuveloCore: " << ratio(chain.p99, through.p99)
                  << " (goal >= 1.0 both; v2ray " << v2ray.p99 * 1e3 << " ms, the chained dante " << chain.p99 * 1e3
                  << " ms, MuveloCore " << through.p99 * 1e3 << " ms; the bare forwarder " << bare.p99 * 1e3
                  << " ms, straight " << straight.p99 * 1e3 << " ms)\n";
        if (f.v2rayToNothingAnswers.asked > 0) {
            // v2ray says yes before it has asked its upstream, so its set-up leaves out the upstream's
            // handshake that MuveloCore waits for to answer in truth (a failure gets its failure reply).
            const auto& nothing = f.v2rayToNothingAnswers;
            std::cout << "v2ray answers a request with success before its upstream exists: with nothing listening "
                         "where its upstream should be, "
                      << nothing.succeeded << " of " << nothing.asked << " requests got 05 00, after "
                      << nothing.p50 * 1e3 << " ms (median); one at a time through dante, the request's answer took "
                      << f.v2rayAnswers.p50 * 1e3 << " ms through v2ray and " << f.throughAnswers.p50 * 1e3
                      << " ms through MuveloCore, which answers only once dante has (the bare forwarder, which waits as well: "
                      << f.bareAnswers.p50 * 1e3 << " ms, the chained dante: " << f.danteChainAnswers.p50 * 1e3
                      << " ms; " << f.throughAnswers.succeeded
                      << " of " << f.throughAnswers.asked << " succeeded; dante's own answer, straight: "
                      << f.straightAnswers.p50 * 1e3 << " ms)\n";
        }
        std::cout << "p50 set-up, through MuveloCore / straight to the proxy: " << ratio(through.p50, straight.p50)
                  << " (" << through.p50 * 1e3 << " / " << straight.p50 * 1e3 << " ms; the bare forwarder: "
                  << ratio(bare.p50, straight.p50) << ")\np99 set-up, through MuveloCore / straight to the proxy: "
                  << ratio(through.p99, straight.p99) << " (" << through.p99 * 1e3 << " / " << straight.p99 * 1e3
                  << " ms; goal <= 1.5; the bare forwarder: " << ratio(bare.p99, straight.p99)
                  << ")\nMuveloCore CPU per flow: " << f.coreCPUPerFlow * 1e3
                  << " ms, context switches per flow: " << f.coreSwitchesPerFlow << ", allocations per flow: "
                  << (f.coreAllocationsPerFlow ? std::to_string(std::lround(*f.coreAllocationsPerFlow))
                                               : std::string("not counted (the heap probe is not preloaded)"))
                  << "\nthe machine's CPU per flow (all processes; stolen by the host), straight: "
                  << straight.machine.busy * 1e3 << " ms (" << straight.machine.stolen * 1e3 << "), through MuveloCore: "
                  << through.machine.busy * 1e3 << " ms (" << through.machine.stolen * 1e3
                  << "), through the bare forwarder: " << bare.machine.busy * 1e3 << " ms (" << bare.machine.stolen * 1e3
                  << "), through v2ray: " << v2ray.machine.busy * 1e3 << " ms (" << v2ray.machine.stolen * 1e3
                  << "), through the chained dante: " << chain.machine.busy * 1e3 << " ms (" << chain.machine.stolen * 1e3 << ")\n";
        // Idle processors of its own while a side's flows ran: their pace was held by waits (the
        // flow's steps one after the other), not by processor time.
        const auto pinnedText = [](const SideFigures& side) {
            std::ostringstream text;
            text.precision(3);
            const double whole = side.pinned.busy + side.pinned.idle;
            text << side.pinned.busy * 1e3 << " ms (" << (whole > 0 ? 100 * side.pinned.idle / whole : 0) << "% idle)";
            return text.str();
        };
        std::cout << "the benchmark's own processors' CPU per flow (their idle share), straight: " << pinnedText(straight)
                  << ", through MuveloCore: " << pinnedText(through) << ", through the bare forwarder: " << pinnedText(bare)
                  << ", through v2ray: " << pinnedText(v2ray) << ", through the chained dante: " << pinnedText(chain) << "\n"
                  << f.rounds;
    });
    const int status = bench::runBenchmarks(argc, argv, &reporter);
    if (gSetting) {
        gSetting->core.stop();
        gSetting->shadowsocks.reset();
        gSetting->v2ray.reset();
        gSetting->v2rayToNothing.reset();
        gSetting->danteChain.reset();
        gSetting->bare.reset();
        gSetting->dante.reset();
        gSetting->echo.reset();
        fs::remove_all(gSetting->root);
    }
    return status;
}
