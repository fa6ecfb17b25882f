// Bulk throughput of our proxy clients against the Debian reference clients of the same protocols, each
// reached through its SOCKS5 inbound, to the same server on 127.0.0.1 (under scripts/bench-steered, in a
// namespace of its own across a link, MUVELO_BENCH_SERVER_ADDRESS, the sinks on MUVELO_BENCH_SINK_ADDRESS
// this side of it): Shadowsocks aes-256-gcm (ss-server;
// ss-local), VMess aes-128-gcm (v2ray's VMess inbound; v2ray as a client), Trojan (trojan; trojan's client
// mode), VLESS over TLS (v2ray's VLESS inbound with TLS; v2ray as a client) and VMess aes-128-gcm over
// WebSocket over TLS (v2ray's VMess inbound on a ws+tls stream; v2ray as a client). One sample is 1 GiB sent
// one way to a discarding sink behind the server, timed from the first byte sent to the sink's one-byte
// acknowledgement that it holds every byte, then 1 GiB the other way, timed from the request to the last
// byte; opening the tunnel is outside them. Our client is fed as the TCP relay feeds a proxy connection:
// 64 KiB writes in buffers of the loop's pool, the next handed over while one is still on its way, and
// read as the relay reads it: one receive of at most 64 KiB at a time.
// Rounds alternate ours and the reference, so a machine whose load changes weighs on both alike.
// Printed: each sample, the median throughputs and ours over the reference (how many times faster ours
// is); and the client's own processor time per GiB, the reference client's process against our
// connection's loop threads, the reference's over ours (how many times less ours spends). A server that
// is the slowest stage caps both throughputs alike (each round prints how busy the server was, in
// processor seconds per second): the processor time is what tells the clients apart. A download's server
// also writes each piece as its own segment to a client that drains it at once (each round prints the
// server's writes and segments per MB) and, on the plain loopback, carries that client's TCP input in its
// own context; scripts/bench-steered runs this with that input on cores of its own.
// With one flow each client is as fast as a server working on one thread lets it be, so a scaled run
// follows: the same 1 GiB carried by several flows at once, shared out as they go (a flow a slower path
// carries takes less), to as many copies of each such server on one reused port (v2ray's server works
// on every core by itself), with the same configuration for both clients; timed from the start of the
// flows, which have all reached the sink by then, to the whole upload's acknowledgement or the whole
// download's last byte. Each of its rounds prints how busy the busiest server was and how many idle
// cores the machine had, and says so when a server was saturated (then it, not the client, set the
// pace). The scaled run is made twice: as it is, and with each client held to the same one core (the
// reference's process, our loops and executors), which makes the client the slowest stage even where a
// server works on every core and the machine is short of them. MUVELO_BENCH_FLOWS sets the flows (1
// leaves the scaled runs out).
// Then Shadowsocks through the running MuveloCore against ss-local: the flows enter MuveloCore's local
// SOCKS5 proxy, whose tunnel sends every flow to a Shadowsocks proxy on the same ss-servers, one flow
// and then 8 and 32 at once (MUVELO_BENCH_FLOWS alone when set), each side's processor time that of its
// whole process; across a link their sink is one in the servers' namespace, at the servers' address
// (MuveloCore leaves this side's own addresses to the system).
// Then the heap each idle proxied flow keeps: a socket-backed app flow relayed by the TCP relay to our
// client's connection, for each protocol, the relay waiting on both sides (goal <= 12 KiB).
// SOCKS5 has one flow only: our client to dante (Debian's SOCKS5 server) against a plain client going
// straight to the same dante, as a program with a SOCKS5 setting of its own does (the reference's time
// is its thread's; dante relays in processes it forks, which its busy figure counts while they run).
// MUVELO_BENCH_BYTES and MUVELO_BENCH_ROUNDS (default 3) set a smaller run, MUVELO_BENCH_WRITE another
// write size, MUVELO_BENCH_ONLY one protocol (shadowsocks, shadowsocks-core, socks5, vmess, trojan, vless-tls, vmess-ws-tls),
// MUVELO_BENCH_DIRECTION one direction (upload, download), MUVELO_BENCH_RUN one of the runs (single,
// scaled, 1-core).

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include "bench/BenchSupport.h"
#include "bench/CoreUnderBench.h"
#include "bench/SharedExecutorBlockOn.h"
#include "bench/LoopbackSockets.h"
#include "bench/ReferencePeers.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "extension/tcp/BidirectionalPump.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/net/ReadBuffers.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/TLSPeerVerification.h"
#include "tests/support/CoreProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace muvelo;
using bench::BenchCertificate;
using bench::connectTo;
using bench::executable;
using bench::freePort;
using bench::loopback;
using bench::addressed;
using bench::serverAddress;
using bench::sinkAddress;
using bench::loopbackSocket;
using bench::Program;
using bench::readExactly;
using bench::writeAll;

std::size_t fromEnvironment(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

// A socket of the servers' namespace (this one's when they have none): made by a thread that joined it,
// as a socket keeps to the namespace it was made in. -1 when it cannot be made.
int serversSocket(int domain, int type, int protocol) {
    const std::string name = bench::serverNamespace();
    if (name.empty()) return ::socket(domain, type, protocol);
    int made = -1;
    std::thread([&] {
        const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) made = ::socket(domain, type, protocol);
        if (ns >= 0) ::close(ns);
    }).join();
    return made;
}

// What the TCP relay hands a proxy connection at most per write; both clients are fed alike.
const std::size_t sendChunk = std::max<std::size_t>(1, fromEnvironment("MUVELO_BENCH_WRITE", 64 * 1024));

const std::size_t totalBytes = fromEnvironment("MUVELO_BENCH_BYTES", std::size_t(1) << 30);

const std::vector<uint8_t>& payload() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> out(sendChunk);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
        return out;
    }();
    return bytes;
}

// What the peer behind the server does on a connection whose first byte is this: it sends `totalBytes`.
constexpr uint8_t downloadRequest = 'd';
// A connection that opens with one of these joins the sink's shared run (see `DiscardingSink::share`).
constexpr uint8_t sharedUpload = 'U', sharedDownload = 'D';
// The sink's answer once such a connection has joined, and its acknowledgement of a whole upload.
constexpr uint8_t joined = 'r', acknowledgement = 'k';

// `totalBytes` shared out among the flows of one run: each flow takes the next chunk while any is
// left and counts in what it received, so the flows a slower path carries simply carry less. One
// flow takes every chunk in order.
struct Shares {
    std::atomic<std::size_t> unsent{totalBytes};
    std::atomic<std::size_t> received{0};

    // Up to one chunk of what is still unsent; 0 once all is taken.
    std::size_t take() {
        std::size_t left = unsent.load();
        while (left > 0 && !unsent.compare_exchange_weak(left, left - std::min(sendChunk, left))) {
        }
        return std::min(sendChunk, left);
    }
    // Counts `count` in; true for the one count that completes `totalBytes`.
    bool add(std::size_t count) {
        const std::size_t before = received.fetch_add(count);
        return before < totalBytes && before + count >= totalBytes;
    }
    bool whole() const { return received.load() >= totalBytes; }
};

// Takes `totalBytes` on each connection, then answers one byte; or, asked for a download, sends them.
// The connections of a shared run carry `totalBytes` between them instead: each upload is acknowledged
// once they all together brought it, and the downloads share it out once the run is released.
class DiscardingSink {
public:
    struct SharedRun {
        Shares shares;
        std::mutex lock;
        std::condition_variable released;
        bool go = false;
        std::vector<int> uploads;  // to acknowledge when the whole is in
    };

    // On `host`, an address of this namespace's or, `inServersNamespace`, of the servers' namespace.
    explicit DiscardingSink(std::string host = sinkAddress(), bool inServersNamespace = false) : host_(std::move(host)) {
        listener_ = inServersNamespace ? serversSocket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : loopbackSocket();
        if (listener_ < 0) throw std::runtime_error("sink: no socket in the servers' namespace");
        sockaddr_in address = addressed(host_, 0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("sink: cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0 || stopping_) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                std::thread([current = current_, fd] {
                    serve(fd, *current);
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~DiscardingSink() {
        stopping_ = true;
        release(share());
        if (const int fd = connectTo(port_, host_); fd >= 0) ::close(fd);
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }
    const std::string& host() const { return host_; }

    // A fresh shared run for the connections that join from now on; the one before is released, so
    // none of its downloads waits on.
    std::shared_ptr<SharedRun> share() {
        auto made = std::make_shared<SharedRun>();
        std::lock_guard guard(current_->lock);
        if (current_->run) release(current_->run);
        current_->run = made;
        return made;
    }
    // Starts `run`'s downloads.
    static void release(const std::shared_ptr<SharedRun>& run) {
        {
            std::lock_guard guard(run->lock);
            run->go = true;
        }
        run->released.notify_all();
    }

private:
    // The shared run connections join; kept by every connection's thread, which may outlive the sink.
    struct Current {
        std::mutex lock;
        std::shared_ptr<SharedRun> run;
    };

    static void serve(int fd, Current& current) {
        // On the thread's stack, not the heap: the server may hold a finished round's connection open
        // for seconds, and a heap buffer until then would be counted in the idle flows' heap.
        std::array<uint8_t, 256 * 1024> buffer;
        if (::read(fd, buffer.data(), 1) != 1) return;
        if (buffer[0] == sharedUpload || buffer[0] == sharedDownload) {
            std::shared_ptr<SharedRun> run;
            {
                std::lock_guard guard(current.lock);
                run = current.run;
            }
            if (run) serveShared(fd, *run, buffer[0] == sharedUpload, buffer);
            return;
        }
        std::size_t got = 0;
        if (buffer[0] == downloadRequest) {
            for (std::size_t sent = 0; sent < totalBytes; sent += sendChunk)
                if (!writeAll(fd, payload().data(), std::min(sendChunk, totalBytes - sent))) break;
            got = totalBytes;
        } else {
            got = 1;
        }
        while (got < totalBytes) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got >= totalBytes) (void)writeAll(fd, &acknowledgement, 1);
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
    }

    static void serveShared(int fd, SharedRun& run, bool upload, std::array<uint8_t, 256 * 1024>& buffer) {
        if (upload) {
            std::lock_guard guard(run.lock);
            run.uploads.push_back(fd);
        }
        if (writeAll(fd, &joined, 1)) {
            if (upload) {
                for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
                    if (!run.shares.add(static_cast<std::size_t>(n))) continue;
                    std::lock_guard guard(run.lock);
                    for (const int each : run.uploads) (void)writeAll(each, &acknowledgement, 1);
                }
            } else {
                std::unique_lock guard(run.lock);
                run.released.wait(guard, [&] { return run.go; });
                guard.unlock();
                for (std::size_t n; (n = run.shares.take()) > 0;)
                    if (!writeAll(fd, payload().data(), n)) break;
            }
        }
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        std::lock_guard guard(run.lock);
        std::erase(run.uploads, fd);
    }

    std::string host_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::shared_ptr<Current> current_ = std::make_shared<Current>();
    std::thread thread_;
};

// Holds every connection it accepts open and idle, reading nothing, allocating nothing per connection.
class HoldingSink {
public:
    HoldingSink() {
        held_.reserve(4096);
        listener_ = loopbackSocket();
        sockaddr_in address = addressed(sinkAddress(), 0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1024) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("holding sink: cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::lock_guard guard(lock_);
                if (held_.size() < held_.capacity()) held_.push_back(fd);
                else ::close(fd);
            }
        });
    }
    ~HoldingSink() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        for (int fd : held_) ::close(fd);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::mutex lock_;
    std::vector<int> held_;
    std::thread thread_;
};

// Processor seconds, user and system, from a /proc stat line (the fields after the command's name).
double statSeconds(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processor time of a reference client's process, every thread counted.
double processSeconds(pid_t pid) { return statSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// What a process did so far: its write calls and bytes written (/proc/PID/io), and the times its
// threads gave up the processor or had it taken away: how the server paces itself to each client.
struct ProcessActivity {
    double writes = 0, written = 0, switches = 0;
};

ProcessActivity processActivity(pid_t pid) {
    ProcessActivity activity;
    const std::string folder = "/proc/" + std::to_string(pid);
    std::ifstream io(folder + "/io");
    for (std::string key; io >> key;) {
        double value = 0;
        io >> value;
        if (key == "syscw:") activity.writes = value;
        if (key == "wchar:") activity.written = value;
    }
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(folder + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                activity.switches += std::stod(line.substr(line.find(':') + 1));
    }
    return activity;
}

// The inodes of the sockets `process` holds.
std::set<uint64_t> socketInodes(pid_t process) {
    std::set<uint64_t> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd", ec)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(fd.path(), unreadable).string();
        if (!unreadable && target.starts_with("socket:[")) inodes.insert(std::strtoull(target.c_str() + 8, nullptr, 10));
    }
    return inodes;
}

// The data segments the TCP sockets of `processes` have sent so far (read as ss reads them). A server's
// small writes to a client that keeps its window open leave one segment each, every one taking the
// whole loopback receive path on the server's thread; to a client whose window is shut they wait and
// leave joined in a few large segments. That, more than the writes, sets the server's cost per byte.
// Each socket's count, by its inode.
std::map<uint64_t, double> dataSegmentsOut(const std::vector<pid_t>& processes) {
    std::set<uint64_t> inodes;
    for (const pid_t process : processes) inodes.merge(socketInodes(process));
    const int diag = serversSocket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    std::map<uint64_t, double> segments;
    if (diag < 0) return segments;
    for (const uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } ask{};
        ask.header.nlmsg_len = sizeof ask;
        ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        ask.request.sdiag_family = family;
        ask.request.sdiag_protocol = IPPROTO_TCP;
        ask.request.idiag_states = ~0u;
        ask.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
        if (::send(diag, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) break;
        alignas(nlmsghdr) std::array<char, 65536> answer;
        for (bool done = false; !done;) {
            ssize_t got = ::recv(diag, answer.data(), answer.size(), 0);
            if (got <= 0) break;
            for (auto* h = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (!inodes.contains(socket->idiag_inode)) continue;
                int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
                for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(socket) + 1); RTA_OK(a, left);
                     a = RTA_NEXT(a, left)) {
                    if (a->rta_type != INET_DIAG_INFO) continue;
                    // tcpi_data_segs_out, at its place in the kernel's struct tcp_info: glibc's, which the
                    // headers here bring in, ends before it and the kernel's cannot be included beside it.
                    constexpr std::size_t dataSegmentsAt = 156;
                    uint32_t count = 0;
                    if (RTA_PAYLOAD(a) < dataSegmentsAt + sizeof count) continue;
                    std::memcpy(&count, static_cast<const char*>(RTA_DATA(a)) + dataSegmentsAt, sizeof count);
                    segments[socket->idiag_inode] += count;
                }
            }
        }
    }
    ::close(diag);
    return segments;
}

// The threads of `process` (a number, or "self") whose names begin with `prefix`.
std::vector<std::string> threadsOf(const std::string& process, const std::string& prefix) {
    std::vector<std::string> threads;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + process + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind(prefix, 0) == 0) threads.push_back(task.path().string());
    }
    return threads;
}

// The processor time of this process's event loops, where our connections do all their work.
double ourLoopSeconds() {
    double total = 0;
    for (const std::string& task : threadsOf("self", "muvelo-loop")) total += statSeconds(task + "/stat");
    return total;
}

// The processors this process may use, as it started.
const cpu_set_t& usableProcessors() {
    static const cpu_set_t usable = [] {
        cpu_set_t made;
        CPU_ZERO(&made);
        if (::sched_getaffinity(0, sizeof made, &made) != 0) throw std::runtime_error("no processor affinity");
        return made;
    }();
    return usable;
}

// While it lives, holds a client's threads (those of `process` named from `prefix`) to one processor,
// the same one for both clients: the client is then the slowest stage however fast the servers are,
// and its throughput is what it makes of one core. Threads it starts meanwhile inherit the hold and
// are let go with the others.
class HeldToOneCore {
public:
    HeldToOneCore(std::string process, std::string prefix) : process_(std::move(process)), prefix_(std::move(prefix)) {
        const cpu_set_t& usable = usableProcessors();
        int last = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &usable)) last = cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(last, &one);
        if (!apply(one)) throw std::runtime_error("a client's threads cannot be held to one processor");
    }
    ~HeldToOneCore() { (void)apply(usableProcessors()); }
    HeldToOneCore(const HeldToOneCore&) = delete;
    HeldToOneCore& operator=(const HeldToOneCore&) = delete;

private:
    bool apply(const cpu_set_t& set) const {
        bool all = true;
        for (const std::string& task : threadsOf(process_, prefix_)) {
            const auto tid = static_cast<pid_t>(std::stol(std::filesystem::path(task).filename().string()));
            all = ::sched_setaffinity(tid, sizeof set, &set) == 0 && all;
        }
        return all;
    }
    std::string process_, prefix_;
};

// `server` and the processes it forked that still run (dante relays each connection in a child of its
// own): the processes a server's work is counted over.
std::vector<pid_t> withChildren(pid_t server) {
    std::vector<pid_t> family{server};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
        if (pid <= 0) continue;
        pid_t parent = 0;
        bench::processorSeconds(entry.path().string() + "/stat", nullptr, &parent);
        if (parent == server) family.push_back(pid);
    }
    return family;
}

// What the servers and the machine had done when a sample began or ended.
struct ServersAt {
    std::vector<double> seconds;  // each server's processor time
    ProcessActivity activity;     // all of them together
    double idle = 0;
    std::map<uint64_t, double> segmentsOut;  // data segments of each of their sockets

    explicit ServersAt(const std::vector<pid_t>& servers)
        : idle(bench::machineTime().idle) {
        std::vector<pid_t> every;
        for (const pid_t server : servers) {
            double spent = 0;
            for (const pid_t process : withChildren(server)) {
                every.push_back(process);
                spent += processSeconds(process);
                const ProcessActivity each = processActivity(process);
                activity.writes += each.writes;
                activity.written += each.written;
                activity.switches += each.switches;
            }
            seconds.push_back(spent);
        }
        segmentsOut = dataSegmentsOut(every);
    }
};

// A sample's data phase, from its flows' first byte to its last (opening and closing the flows, which a
// client may take long over, left out): the servers' and the machine's load is read over it.
struct Phase {
    const std::vector<pid_t>& servers;
    std::optional<ServersAt> begun, ended;
    void begin() { begun.emplace(servers); }
    void end() { ended.emplace(servers); }
};

struct Sample {
    double seconds = 0;
    double clientSeconds = 0;  // the client's processor time
};

enum class Direction { upload, download };

const char* nameOf(Direction direction) { return direction == Direction::upload ? "upload" : "download"; }

// A connection through a reference client's SOCKS5 inbound (at `proxy`) to the sink: at `host`, an
// address or a name (of this machine's loopback address), or at the sinks' address when none is given.
int throughSOCKS5Inbound(uint16_t socksPort, uint16_t sinkPort, const std::string& host = {},
                         const std::string& proxy = "127.0.0.1") {
    const int fd = connectTo(socksPort, proxy);
    if (fd < 0) throw std::runtime_error("reference client: no connection");
    const uint8_t greeting[] = {0x05, 0x01, 0x00};
    if (host.size() > 255) throw std::runtime_error("reference client: a host name of more than 255 bytes");
    uint8_t request[4 + 1 + 255 + 2] = {0x05, 0x01, 0x00};
    std::size_t length = 3;
    in_addr literal{};
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        request[length++] = 0x01;
        if (host.empty()) literal = addressed(sinkAddress(), 0).sin_addr;
        std::memcpy(request + length, &literal, 4);
        length += 4;
    } else {
        request[length++] = 0x03;
        request[length++] = static_cast<uint8_t>(host.size());
        std::memcpy(request + length, host.data(), host.size());
        length += host.size();
    }
    request[length++] = static_cast<uint8_t>(sinkPort >> 8);
    request[length++] = static_cast<uint8_t>(sinkPort);
    // The reply's bound address and port after its first four bytes, as long as its type says.
    uint8_t reply[4 + 1 + 255 + 2];
    const auto boundAddress = [&] {
        if (reply[3] == 0x01) return readExactly(fd, reply + 4, 4 + 2);
        if (reply[3] == 0x04) return readExactly(fd, reply + 4, 16 + 2);
        return reply[3] == 0x03 && readExactly(fd, reply + 4, 1) && readExactly(fd, reply + 5, reply[4] + 2u);
    };
    if (!writeAll(fd, greeting, sizeof greeting) || !readExactly(fd, reply, 2) || reply[1] != 0 ||
        !writeAll(fd, request, length) || !readExactly(fd, reply, 4) || reply[1] != 0 ||
        !boundAddress()) {
        ::close(fd);
        throw std::runtime_error("reference client: SOCKS5 refused");
    }
    return fd;
}

// The processor seconds of `client`, or of the calling thread where the client is this one (0).
double clientSeconds(pid_t client) { return client == 0 ? statSeconds("/proc/thread-self/stat") : processSeconds(client); }

// Through a SOCKS5 inbound of a reference client: the seconds from the first byte sent to the
// acknowledgement, or from the download's request to its last byte.
Sample throughSOCKS5(uint16_t socksPort, uint16_t sinkPort, pid_t client, Direction direction, Phase& phase,
                    const std::string& host = {}, const std::string& proxy = "127.0.0.1") {
    const int fd = throughSOCKS5Inbound(socksPort, sinkPort, host, proxy);
    const double cpuBefore = clientSeconds(client);
    phase.begin();
    const auto begun = std::chrono::steady_clock::now();
    if (direction == Direction::download) {
        std::vector<uint8_t> buffer(sendChunk);
        bool whole = writeAll(fd, &downloadRequest, 1);
        for (std::size_t got = 0; whole && got < totalBytes;) {
            const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), totalBytes - got));
            whole = n > 0;
            got += whole ? static_cast<std::size_t>(n) : 0;
        }
        const double seconds = bench::secondsSince(begun);
        phase.end();
        const double cpu = clientSeconds(client) - cpuBefore;
        ::close(fd);
        if (!whole) throw std::runtime_error("reference client: the download broke off");
        return {seconds, cpu};
    }
    for (std::size_t sent = 0; sent < totalBytes; sent += sendChunk) {
        if (!writeAll(fd, payload().data(), std::min(sendChunk, totalBytes - sent))) {
            ::close(fd);
            throw std::runtime_error("reference client: send failed");
        }
    }
    uint8_t done = 0;
    const bool acknowledged = readExactly(fd, &done, 1);
    const double seconds = bench::secondsSince(begun);
    phase.end();
    const double cpu = clientSeconds(client) - cpuBefore;
    ::close(fd);
    if (!acknowledged) throw std::runtime_error("reference client: no acknowledgement");
    return {seconds, cpu};
}

// Descriptors closed on the way out, however it is taken.
struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
        for (const int fd : fds) ::close(fd);
    }
    // Ends every read and write still waiting on them.
    void wake() const {
        for (const int fd : fds) ::shutdown(fd, SHUT_RDWR);
    }
};

// `flows` connections through a reference client's SOCKS5 inbound sharing `totalBytes` out, a thread
// each: the seconds from the start to the acknowledgement of the whole upload, or to the whole
// download's last byte; joining the sink's shared run is outside them.
Sample sharedThroughSOCKS5(uint16_t socksPort, DiscardingSink& sink, pid_t client, Direction direction,
                           std::size_t flows, Phase& phase, const std::string& host = {}) {
    const auto run = sink.share();
    const uint8_t marker = direction == Direction::upload ? sharedUpload : sharedDownload;
    Descriptors open;
    for (std::size_t i = 0; i < flows; ++i) {
        open.fds.push_back(throughSOCKS5Inbound(socksPort, sink.port(), host));
        uint8_t answer = 0;
        if (!writeAll(open.fds.back(), &marker, 1) || !readExactly(open.fds.back(), &answer, 1) || answer != joined)
            throw std::runtime_error("reference client: a flow did not reach the sink");
    }
    Shares shares;
    std::atomic<bool> broke = false;
    auto carry = [&](int fd) {
        bool whole = true;
        if (direction == Direction::upload) {
            for (std::size_t n; whole && (n = shares.take()) > 0;) whole = writeAll(fd, payload().data(), n);
            uint8_t done = 0;
            whole = whole && readExactly(fd, &done, 1);
        } else {
            std::vector<uint8_t> buffer(sendChunk);
            for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
                if (shares.add(static_cast<std::size_t>(n))) break;
            whole = shares.whole();
        }
        if (!whole) broke = true;
        // Once the download is whole, or a flow broke, the flows still waiting would wait for good.
        if (!whole || direction == Direction::download) open.wake();
    };
    const double cpuBefore = processSeconds(client);
    phase.begin();
    const auto begun = std::chrono::steady_clock::now();
    if (direction == Direction::download) DiscardingSink::release(run);
    std::vector<std::thread> threads;
    for (const int fd : open.fds) threads.emplace_back(carry, fd);
    for (std::thread& thread : threads) thread.join();
    const double seconds = bench::secondsSince(begun);
    phase.end();
    const double cpu = processSeconds(client) - cpuBefore;
    if (broke) throw std::runtime_error("reference client: a flow broke off");
    return {seconds, cpu};
}

// The app's writes as the TCP relay makes them: the next is handed over while the one before is still
// on its way, never more than `sendsAhead` at once; the chunks are taken from `shares`.
class Pusher : public std::enable_shared_from_this<Pusher> {
public:
    Pusher(std::shared_ptr<platform::net::Connection> connection, std::shared_ptr<Shares> shares)
        : connection_(std::move(connection)), shares_(std::move(shares)) {}

    std::future<void> start() {
        std::lock_guard lock(lock_);
        for (std::size_t i = 0; i < sendsAhead; ++i) sendNextLocked();
        // Other flows took every chunk before this one began.
        if (inFlight_ == 0 && exhausted_) done_.set_value();
        return done_.get_future();
    }

private:
    void sendNextLocked() {
        if (failed_ || exhausted_) return;
        const std::size_t count = shares_->take();
        if (count == 0) {
            exhausted_ = true;
            return;
        }
        ++inFlight_;
        // Read into a buffer of the loop's pool, as the relay reads an app's bytes (the connection gives
        // it back once sealed).
        Bytes chunk = platform::net::takeReadBuffer(count);
        chunk.resize(count);
        std::copy(payload().begin(), payload().begin() + static_cast<std::ptrdiff_t>(count), chunk.begin());
        connection_->send(std::move(chunk), platform::net::ContentContext::defaultMessage, true,
                          [self = shared_from_this()](std::optional<platform::net::NWError> error) { self->sent(error); });
    }
    void sent(const std::optional<platform::net::NWError>& error) {
        std::lock_guard lock(lock_);
        --inFlight_;
        if (error && !failed_) {
            failed_ = true;
            done_.set_exception(std::make_exception_ptr(std::runtime_error("our client: send failed")));
            return;
        }
        sendNextLocked();
        if (!failed_ && inFlight_ == 0 && exhausted_) done_.set_value();
    }

    // As many as the relay's app leg has under way.
    static constexpr std::size_t sendsAhead = 2;
    std::shared_ptr<platform::net::Connection> connection_;
    std::shared_ptr<Shares> shares_;
    std::mutex lock_;
    std::size_t inFlight_ = 0;
    bool exhausted_ = false;
    bool failed_ = false;
    std::promise<void> done_;
};

// Where the flows of one run count their download in: `done` once it is whole, or once a flow broke off.
struct Download {
    Shares shares;
    std::promise<bool> done;
    std::once_flag once;
    void finish(bool whole) {
        std::call_once(once, [&] { done.set_value(whole); });
    }
};

// The download as the TCP relay's upstream leg takes it: one receive of at most 64 KiB at a time, each
// buffer given back to the loop's pool as the relay's write to the app gives it back.
class Puller : public std::enable_shared_from_this<Puller> {
public:
    Puller(std::shared_ptr<platform::net::Connection> connection, std::shared_ptr<Download> download)
        : connection_(std::move(connection)), download_(std::move(download)) {}

    void start() { next(); }

private:
    void next() {
        connection_->receive(1, 65536,
                             [self = shared_from_this()](std::optional<Bytes> data, std::optional<platform::net::ContentContext>,
                                                         bool isComplete, std::optional<platform::net::NWError> error) {
                                 const std::size_t got = data ? data->size() : 0;
                                 // As the relay's write to the app hands the buffer back once written.
                                 if (data) platform::net::giveReadBuffer(std::move(*data));
                                 Download& download = *self->download_;
                                 if (download.shares.add(got)) return download.finish(true);
                                 // Another flow brought the last byte: this one is being closed.
                                 if (download.shares.whole()) return;
                                 if (error || isComplete || got == 0) return download.finish(false);
                                 self->next();
                             });
    }

    std::shared_ptr<platform::net::Connection> connection_;
    std::shared_ptr<Download> download_;
};

asio::awaitable<bool> awaitOneByte(std::shared_ptr<platform::net::Connection> connection) {
    auto receiving = platform::net::receiveContent(*connection, 1, 16);
    const platform::net::ReceivedContent done = co_await std::move(receiving);
    co_return done.data && !done.data->empty();
}

// The run's session pools, as the extension's graph holds its own; never freed, like the connections
// a run leaves behind.
ProxyConnectorPools& benchPools() {
    static auto* const pools = new ProxyConnectorPools();
    return *pools;
}

TimeoutSettings benchTimeouts() {
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 30;
    timeouts.socks5HandshakeTimeout = 30;
    return timeouts;
}

// Our client's connections of one sample, cancelled on the way out however it is taken.
struct OurFlows {
    std::vector<std::shared_ptr<platform::net::Connection>> connections;
    ~OurFlows() {
        for (const auto& connection : connections) connection->cancel();
    }
    void open(const ProxyProfileDTO& profile, uint16_t sinkPort) {
        EstablishedConnection established =
            bench::blockOnSharedExecutor(ProxyConnector::connect(
                    profile, sinkAddress(), sinkPort, benchTimeouts(), benchPools()));
        connections.push_back(std::move(established.connection));
    }
    // Pushes `totalBytes` shared out over every connection, then awaits each one's acknowledgement.
    bool upload() const {
        auto shares = std::make_shared<Shares>();
        std::vector<std::future<void>> pushed;
        for (const auto& connection : connections) pushed.push_back(std::make_shared<Pusher>(connection, shares)->start());
        for (auto& each : pushed) each.get();
        bool acknowledged = true;
        for (const auto& connection : connections)
            acknowledged = bench::blockOnSharedExecutor(awaitOneByte(connection)) && acknowledged;
        return acknowledged;
    }
    // Pulls on every connection until `totalBytes` came in over them all.
    bool download() const {
        auto download = std::make_shared<Download>();
        auto whole = download->done.get_future();
        for (const auto& connection : connections) std::make_shared<Puller>(connection, download)->start();
        return whole.get();
    }
};

// Through our client: the same span as the reference's.
Sample throughOurs(const ProxyProfileDTO& profile, uint16_t sinkPort, Direction direction, Phase& phase) {
    OurFlows flow;
    flow.open(profile, sinkPort);
    const double cpuBefore = ourLoopSeconds();
    phase.begin();
    const auto begun = std::chrono::steady_clock::now();
    if (direction == Direction::download) {
        flow.connections[0]->send(Bytes{downloadRequest}, platform::net::ContentContext::defaultMessage, true, nullptr);
        const bool whole = flow.download();
        const double seconds = bench::secondsSince(begun);
        phase.end();
        const double cpu = ourLoopSeconds() - cpuBefore;
        if (!whole) throw std::runtime_error("our client: the download broke off");
        return {seconds, cpu};
    }
    const bool acknowledged = flow.upload();
    const double seconds = bench::secondsSince(begun);
    phase.end();
    const double cpu = ourLoopSeconds() - cpuBefore;
    if (!acknowledged) throw std::runtime_error("our client: no acknowledgement");
    return {seconds, cpu};
}

// Through our client over `flows` connections: the same span as `sharedThroughSOCKS5`'s.
Sample sharedThroughOurs(const ProxyProfileDTO& profile, DiscardingSink& sink, Direction direction, std::size_t flows,
                         Phase& phase) {
    const auto run = sink.share();
    OurFlows open;
    for (std::size_t i = 0; i < flows; ++i) {
        open.open(profile, sink.port());
        const uint8_t marker = direction == Direction::upload ? sharedUpload : sharedDownload;
        open.connections.back()->send(Bytes{marker}, platform::net::ContentContext::defaultMessage, true, nullptr);
        if (!bench::blockOnSharedExecutor(awaitOneByte(open.connections.back())))
            throw std::runtime_error("our client: a flow did not reach the sink");
    }
    const double cpuBefore = ourLoopSeconds();
    phase.begin();
    const auto begun = std::chrono::steady_clock::now();
    if (direction == Direction::download) DiscardingSink::release(run);
    const bool whole = direction == Direction::download ? open.download() : open.upload();
    const double seconds = bench::secondsSince(begun);
    phase.end();
    const double cpu = ourLoopSeconds() - cpuBefore;
    if (!whole) throw std::runtime_error("our client: a flow broke off");
    return {seconds, cpu};
}

// One app flow on a loopback socket, relayed by the TCP relay over `upstream`; `done` once it ended.
struct IdleFlow {
    int app = -1;
    std::shared_future<void> done;
};

IdleFlow relayIdle(std::shared_ptr<platform::net::Connection> upstream) {
    const int listener = loopbackSocket();
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("idle flow: cannot listen");
    IdleFlow made;
    made.app = connectTo(ntohs(address.sin_port));
    const int carried = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    auto flow = platform::provider::AppProxyTCPFlow::create(
        {}, {}, platform::provider::HostEndpoint{"127.0.0.1", "9"},
        platform::capture::makeSocketTCPFlowIO(carried, platform::capture::InboundReply::none));
    std::promise<std::optional<platform::provider::ProviderError>> opened;
    flow->open(std::nullopt, [&opened](auto error) { opened.set_value(error); });
    if (opened.get_future().get()) throw std::runtime_error("idle flow: the flow did not open");
    auto pump = BidirectionalPump::create(std::move(flow), std::move(upstream), "com.example.bench");
    auto finished = std::make_shared<std::promise<void>>();
    made.done = finished->get_future().share();
    auto body = [pump, finished]() -> asio::awaitable<void> {
        co_await pump->run();
        finished->set_value();
    };
    platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(), std::move(body));
    return made;
}

void endIdle(std::vector<IdleFlow>& flows) {
    for (IdleFlow& flow : flows) {
        linger abortive{1, 0};
        ::setsockopt(flow.app, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(flow.app);
    }
    for (IdleFlow& flow : flows) flow.done.wait();
    flows.clear();
}

const std::size_t idleFlows = std::max<std::size_t>(1, fromEnvironment("MUVELO_BENCH_IDLE", 200));

// Heap bytes each idle proxied flow keeps: `idleFlows` flows opened through our client and relayed, then
// `idleFlows` more, each left idle; the second batch's growth per flow, so that what the first filled
// once for all (each loop's pool of read buffers, caches, the allocator's arenas) does not count.
double idleFlowHeap(const ProxyProfileDTO& profile, uint16_t sinkPort) {
    std::vector<IdleFlow> flows;
    flows.reserve(2 * idleFlows);
    auto open = [&] {
        EstablishedConnection established =
            bench::blockOnSharedExecutor(ProxyConnector::connect(
                    profile, sinkAddress(), sinkPort, benchTimeouts(), benchPools()));
        flows.push_back(relayIdle(std::move(established.connection)));
    };
    // Past every first-write window: the requests have left and the relays wait on both sides.
    auto settled = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        return bench::heapBytes();
    };
    for (std::size_t i = 0; i < idleFlows; ++i) open();
    const double before = settled();
    for (std::size_t i = 0; i < idleFlows; ++i) open();
    const double perFlow = (settled() - before) / static_cast<double>(idleFlows);
    endIdle(flows);
    return perFlow;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One protocol's two clients to the same servers.
struct Contest {
    std::string ours;
    std::string reference;
    std::function<Sample(Direction, std::size_t flows, Phase&)> runOurs;
    std::function<Sample(Direction, std::size_t flows, Phase&)> runReference;
    std::vector<pid_t> servers;
    // Each server process works on one thread, so that one processor second per second is its limit.
    bool serversOnOneThread = true;
    pid_t referenceClient = -1;
    // The program our side runs in (the running MuveloCore); -1: this process, its loops and executors.
    pid_t oursProcess = -1;
};

// Our client and a reference client's SOCKS5 inbound over `flows` connections to `sink`.
Contest against(std::string ours, std::string reference, const ProxyProfileDTO& profile, uint16_t socksPort,
                pid_t client, DiscardingSink& sink) {
    Contest made{std::move(ours), std::move(reference), {}, {}, {}, true, client};
    made.runOurs = [&profile, &sink](Direction direction, std::size_t flows, Phase& phase) {
        return flows == 1 ? throughOurs(profile, sink.port(), direction, phase)
                          : sharedThroughOurs(profile, sink, direction, flows, phase);
    };
    made.runReference = [socksPort, client, &sink](Direction direction, std::size_t flows, Phase& phase) {
        return flows == 1 ? throughSOCKS5(socksPort, sink.port(), client, direction, phase)
                          : sharedThroughSOCKS5(socksPort, sink, client, direction, flows, phase);
    };
    return made;
}

struct Figures {
    std::map<std::string, double> throughput;      // MB/s
    std::map<std::string, double> clientSecondsPerGiB;
    std::map<std::string, double> idleHeap;         // bytes per flow
    bench::Ratios ratios;
};

double perGiB(double seconds) { return seconds * static_cast<double>(std::size_t(1) << 30) / static_cast<double>(totalBytes); }

// How busy the servers were over a sample of `seconds`, in processor seconds per second: at one core or
// more it is what caps both. Per MB moved, their write calls, their average size and their threads'
// switches, and the data segments they sent (a server's small writes joined into few segments cost it
// far less than one segment each). Over several flows each busy server is told apart, and a saturated
// one is named: then the server, not the client, set that sample's pace.
std::string serverLoad(const Contest& made, const ServersAt& was, const ServersAt& is, double seconds, std::size_t flows) {
    double busy = 0, busiest = 0;
    std::size_t carrying = 0;
    for (std::size_t i = 0; i < is.seconds.size(); ++i) {
        const double each = (is.seconds[i] - was.seconds[i]) / seconds;
        busy += each;
        busiest = std::max(busiest, each);
        carrying += each > 0.05 ? 1 : 0;
    }
    const double megabytes = static_cast<double>(totalBytes) / 1e6, writes = is.activity.writes - was.activity.writes;
    // A socket closed in between takes its count along; one opened in between brought all of its own.
    double segments = 0;
    for (const auto& [socket, count] : is.segmentsOut) {
        const auto before = was.segmentsOut.find(socket);
        segments += count - (before == was.segmentsOut.end() ? 0 : before->second);
    }
    const double idleCores = (is.idle - was.idle) / seconds;
    std::ostringstream out;
    out << (flows == 1 ? "server busy " : "servers busy ") << busy;
    if (flows > 1) out << " (the busiest " << busiest << ", " << carrying << " of " << is.seconds.size() << " at work)";
    out << " (per MB ";
    // /proc/PID/io counts write(2) and its kin only: a server that sends with send(2) or sendmsg(2)
    // (ss-server does) shows no writes at all, which would read as none made.
    if (writes > 0)
        out << writes / megabytes << " writes of " << (is.activity.written - was.activity.written) / writes << " B, ";
    else
        out << "writes not counted (its sends are not write calls), ";
    out << (is.activity.switches - was.activity.switches) / megabytes << " switches, " << segments / megabytes
        << " segments)";
    if (flows > 1) {
        out << ", machine idle " << idleCores << " cores";
        if (made.serversOnOneThread && busiest >= 0.9) out << " [a server was saturated]";
        if (!made.serversOnOneThread && idleCores < 1) out << " [no idle core left: the server may have been held back]";
    }
    return out.str();
}

// Alternated rounds over `flows` connections, each client held to one core or not; records each side's
// median throughput and client time.
void run(const Contest& made, Direction direction, std::size_t flows, bool oneCore, std::size_t rounds, Figures& figures) {
    const std::string suffix = std::string("/") + nameOf(direction) +
                               (flows > 1 ? "/" + std::to_string(flows) + "-flows" : "") + (oneCore ? "/1-core" : "");
    const std::string ours = made.ours + suffix, reference = made.reference + suffix;
    std::vector<double> oursSeconds, referenceSeconds, oursCPU, referenceCPU;
    // Our client's threads are this process's loops and executors.
    auto measure = [&](const std::function<Sample(Direction, std::size_t, Phase&)>& side, Sample& sample,
                       const std::string& process, const std::string& prefix) {
        std::optional<HeldToOneCore> held;
        if (oneCore) held.emplace(process, prefix);
        Phase phase{made.servers, std::nullopt, std::nullopt};
        sample = side(direction, flows, phase);
        return serverLoad(made, *phase.begun, *phase.ended, sample.seconds, flows);
    };
    for (std::size_t round = 0; round < rounds; ++round) {
        Sample mine, theirs;
        const bool here = made.oursProcess < 0;
        const std::string loadOurs =
            measure(made.runOurs, mine, here ? "self" : std::to_string(made.oursProcess), here ? "muvelo-" : "");
        const std::string loadTheirs = measure(made.runReference, theirs, std::to_string(made.referenceClient), "");
        oursSeconds.push_back(mine.seconds);
        referenceSeconds.push_back(theirs.seconds);
        oursCPU.push_back(perGiB(mine.clientSeconds));
        referenceCPU.push_back(perGiB(theirs.clientSeconds));
        std::cout << ours << " round " << round + 1 << ": " << totalBytes / mine.seconds / 1e6 << " MB/s, client "
                  << oursCPU.back() << " s/GiB, " << loadOurs << "; " << reference << ": "
                  << totalBytes / theirs.seconds / 1e6 << " MB/s, client " << referenceCPU.back() << " s/GiB, "
                  << loadTheirs << std::endl;
    }
    figures.throughput[ours] = totalBytes / median(oursSeconds) / 1e6;
    figures.throughput[reference] = totalBytes / median(referenceSeconds) / 1e6;
    figures.clientSecondsPerGiB[ours] = median(oursCPU);
    figures.clientSecondsPerGiB[reference] = median(referenceCPU);
    figures.ratios.push_back({ours, reference});
    std::cout << ours << " median: " << figures.throughput[ours] << " MB/s, client " << figures.clientSecondsPerGiB[ours]
              << " s/GiB; " << reference << " median: " << figures.throughput[reference] << " MB/s, client "
              << figures.clientSecondsPerGiB[reference] << " s/GiB" << std::endl;
}

// One flow each way, then each of `flowCounts` flows at once each way (those of more than one), as they
// are and then with each client held to one core; then the idle heap of our client in this process.
void contest(const Contest& made, const ProxyProfileDTO& profile, std::size_t rounds,
             const std::vector<std::size_t>& flowCounts, Figures& figures, uint16_t holdingPort) {
    const char* onlyDirection = std::getenv("MUVELO_BENCH_DIRECTION");
    const std::string direction = onlyDirection ? onlyDirection : "";
    const char* onlyRun = std::getenv("MUVELO_BENCH_RUN");
    const std::string picked = onlyRun ? onlyRun : "";
    std::vector<std::pair<std::size_t, bool>> runs;
    if (picked.empty() || picked == "single") runs.push_back({1, false});
    for (const std::size_t flows : flowCounts)
        if (flows > 1 && (picked.empty() || picked == "scaled")) runs.push_back({flows, false});
    for (const std::size_t flows : flowCounts)
        if (flows > 1 && (picked.empty() || picked == "1-core")) runs.push_back({flows, true});
    for (const auto& [count, oneCore] : runs) {
        if (direction != "download") run(made, Direction::upload, count, oneCore, rounds, figures);
        if (direction != "upload") run(made, Direction::download, count, oneCore, rounds, figures);
    }
    if (made.oursProcess >= 0) return;
    figures.idleHeap[made.ours] = idleFlowHeap(profile, holdingPort);
    std::cout << made.ours << " heap per idle proxied flow: " << figures.idleHeap[made.ours] / 1024 << " KiB"
              << std::endl;
}

// The flows of the scaled run (MUVELO_BENCH_FLOWS, else from the processors this process may use):
// half of them go to the servers, one each where a server works on one thread, the rest to the client
// and the sink in this process; at least 4 and at most 8. 1 leaves the scaled run out.
std::size_t scaledFlows() {
    if (const std::size_t asked = fromEnvironment("MUVELO_BENCH_FLOWS", 0); asked > 0) return asked;
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cores = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 8;
    return std::clamp<std::size_t>(static_cast<std::size_t>(cores) / 2, 4, 8);
}

// The flow counts of the run through MuveloCore: MUVELO_BENCH_FLOWS alone when set, else 8 and 32.
std::vector<std::size_t> coreFlows() {
    if (const std::size_t asked = fromEnvironment("MUVELO_BENCH_FLOWS", 0); asked > 0) return {asked};
    return {8, 32};
}

// Whether `pid` itself listens on TCP `port` (a program joining others on a reused port is reached
// through them before it listens).
bool listensOn(pid_t pid, uint16_t port) {
    const std::set<uint64_t> sockets = socketInodes(pid);
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && local.ends_with(wanted) && sockets.contains(std::strtoull(inode.c_str(), nullptr, 10)))
            return true;
    }
    return false;
}

// `count` copies of one server on one reused port, the same configuration for each; every one listens
// before the next starts.
std::vector<std::unique_ptr<Program>> servers(std::size_t count, const std::vector<std::string>& argv,
                                              const std::filesystem::path& log, uint16_t port) {
    std::vector<std::unique_ptr<Program>> started;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string output = log.string() + "-" + std::to_string(i + 1) + ".out";
        started.push_back(std::make_unique<Program>(argv, output, port, Program::Server::inItsNamespace));
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!listensOn(started.back()->pid(), port)) {
            if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error(argv[0] + " did not listen itself");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return started;
}

std::vector<pid_t> pidsOf(const std::vector<std::unique_ptr<Program>>& programs) {
    std::vector<pid_t> pids;
    for (const auto& program : programs) pids.push_back(program->pid());
    return pids;
}

ProxyProfileDTO benchProfile(ProxyType type, uint16_t port, std::string password) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "Bench";
    profile.type = type;
    profile.host = serverAddress();
    profile.port = port;
    profile.password = std::move(password);
    return profile;
}

bool wanted(const char* name) {
    const char* only = std::getenv("MUVELO_BENCH_ONLY");
    return !only || !*only || std::string(only) == name;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

} // namespace

int main() {
    // Every idle flow holds descriptors of its own, and the holding sink one more.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const std::size_t rounds = std::max<std::size_t>(1, fromEnvironment("MUVELO_BENCH_ROUNDS", 3));
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("muvelo-bench-proxyclients-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Figures figures;
    const std::size_t flows = scaledFlows();
    if (flows > 1)
        std::cout << "Scaled run: " << flows << " flows at once, " << flows
                  << " server processes on one reused port where the server works on one thread" << std::endl;
    DiscardingSink sink;
    HoldingSink holding;
    const std::string v2ray = executable("v2ray");
    const std::string v2rayUser = "8b2f6c1e-4d3a-4e9b-a7c5-1f0e2d3c4b5a";
    auto v2rayConfig = [&](const std::string& path, const std::string& inbound, const std::string& outbound) {
        writeFile(path, R"({"log": {"loglevel": "warning"}, "inbounds": [)" + inbound + R"(], "outbounds": [)" +
                            outbound + "]}");
    };
    auto socksInbound = [](uint16_t port) {
        return R"({"listen": "127.0.0.1", "port": )" + std::to_string(port) +
               R"(, "protocol": "socks", "settings": {"auth": "noauth"}})";
    };
    try {
        const std::string ssServer = executable("ss-server"), ssLocal = executable("ss-local");
        if (!wanted("shadowsocks")) {
        } else if (ssServer.empty() || ssLocal.empty()) {
            std::cout << "Shadowsocks: ss-server or ss-local is not installed (scripts/setup installs shadowsocks-libev)\n";
        } else {
            const std::string password = "bench-shadowsocks";
            const uint16_t serverPort = freePort(), localPort = freePort();
            const auto server = servers(flows, {ssServer, "-s", serverAddress(), "-p", std::to_string(serverPort), "-k", password,
                                                "-m", "aes-256-gcm", "--reuse-port"},
                                        folder / "ss-server", serverPort);
            Program local({ssLocal, "-s", serverAddress(), "-p", std::to_string(serverPort), "-b", "127.0.0.1", "-l",
                           std::to_string(localPort), "-k", password, "-m", "aes-256-gcm"},
                          (folder / "ss-local.out").string(), localPort);
            ProxyProfileDTO profile = benchProfile(ProxyType::shadowsocks, serverPort, password);
            profile.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes256GCM, std::nullopt, std::nullopt, std::nullopt};
            Contest made = against("ours/shadowsocks-aes-256-gcm", "ss-local/aes-256-gcm", profile, localPort, local.pid(), sink);
            made.servers = pidsOf(server);
            contest(made, profile, rounds, {flows}, figures, holding.port());
        }

        // The running program against ss-local: the flows enter MuveloCore's local SOCKS5 proxy, whose
        // tunnel sends every flow to ss-server, and ss-local's to the same servers. MuveloCore leaves this
        // namespace's own addresses and loopback names to the system, so on one loopback both name the sink
        // by another name of the loopback address; across a link the sink is in the servers' namespace, at
        // their address, which is not one of this side's.
        const bool acrossLink = !bench::serverNamespace().empty();
        const auto loopbackName = acrossLink ? std::nullopt : testsupport::loopbackHostName();
        if (!wanted("shadowsocks-core")) {
        } else if (ssServer.empty() || ssLocal.empty()) {
            std::cout << "Shadowsocks through MuveloCore: ss-server or ss-local is not installed\n";
        } else if (!acrossLink && !loopbackName) {
            std::cout << "Shadowsocks through MuveloCore: no name of this machine resolves to its loopback address alone\n";
        } else {
            std::optional<DiscardingSink> beyond;
            if (acrossLink) beyond.emplace(serverAddress(), true);
            DiscardingSink& target = acrossLink ? *beyond : sink;
            const std::vector<std::size_t> counts = coreFlows();
            const std::string password = "bench-shadowsocks-core";
            const uint16_t serverPort = freePort(), localPort = freePort();
            const auto server = servers(*std::max_element(counts.begin(), counts.end()),
                                        {ssServer, "-s", serverAddress(), "-p", std::to_string(serverPort), "-k", password,
                                         "-m", "aes-256-gcm", "--reuse-port"},
                                        folder / "ss-server-core", serverPort);
            Program local({ssLocal, "-s", serverAddress(), "-p", std::to_string(serverPort), "-b", "127.0.0.1", "-l",
                           std::to_string(localPort), "-k", password, "-m", "aes-256-gcm"},
                          (folder / "ss-local-core.out").string(), localPort);
            ProxyProfileDTO profile = benchProfile(ProxyType::shadowsocks, serverPort, password);
            profile.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes256GCM, std::nullopt, std::nullopt, std::nullopt};
            testsupport::CoreProcess core;
            struct Stopped {
                testsupport::CoreProcess& core;
                ~Stopped() { core.stop(); }
            } stopped{core};
            testsupport::CoreLaunch how;
            how.corePath = bench::corePath();
            how.output = (folder / "core.out").string();
            if (const std::string failed = core.start(how, bench::everyFlowTo(profile), "bench-proxyclients");
                !failed.empty())
                throw std::runtime_error("MuveloCore: " + failed);
            const std::string host = acrossLink ? target.host() : loopbackName->first;
            const uint16_t corePort = core.localPort;
            const pid_t corePid = core.pid, localPid = local.pid();
            Contest made{"MuveloCore/shadowsocks-aes-256-gcm", "ss-local/aes-256-gcm-beside-MuveloCore", {}, {},
                         pidsOf(server), true, localPid, corePid};
            made.runOurs = [&target, corePort, corePid, host](Direction direction, std::size_t flows, Phase& phase) {
                return flows == 1 ? throughSOCKS5(corePort, target.port(), corePid, direction, phase, host)
                                  : sharedThroughSOCKS5(corePort, target, corePid, direction, flows, phase, host);
            };
            made.runReference = [&target, localPort, localPid, host](Direction direction, std::size_t flows, Phase& phase) {
                return flows == 1 ? throughSOCKS5(localPort, target.port(), localPid, direction, phase, host)
                                  : sharedThroughSOCKS5(localPort, target, localPid, direction, flows, phase, host);
            };
            contest(made, profile, rounds, counts, figures, holding.port());
        }

        // Our SOCKS5 client against a client going straight to the same dante, as curl or any program
        // with a SOCKS5 setting of its own does: one flow, the reference this process's own thread.
        const std::string danted = executable("danted");
        if (!wanted("socks5")) {
        } else if (danted.empty()) {
            std::cout << "SOCKS5: danted is not installed (scripts/setup installs dante-server)\n";
        } else {
            const uint16_t serverPort = freePort();
            const std::string config = (folder / "danted.conf").string();
            writeFile(config, "logoutput: " + (folder / "danted.log").string() + "\ninternal: " + serverAddress() +
                                  " port = " + std::to_string(serverPort) + "\nexternal: " + serverAddress() +
                                  "\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                                  "user.unprivileged: nobody\nclient pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                  "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect }\n");
            Program server({danted, "-f", config, "-N", "1", "-p", (folder / "danted.pid").string()},
                           (folder / "danted.out").string(), serverPort, Program::Server::inItsNamespace);
            ProxyProfileDTO profile = benchProfile(ProxyType::socks5, serverPort, "");
            profile.password.reset();
            Contest made = against("ours/socks5", "straight/socks5", profile, serverPort, 0, sink);
            made.runReference = [serverPort, &sink](Direction direction, std::size_t, Phase& phase) {
                return throughSOCKS5(serverPort, sink.port(), 0, direction, phase, {}, serverAddress());
            };
            made.servers = {server.pid()};
            contest(made, profile, rounds, {1}, figures, holding.port());
        }

        if (!wanted("vmess")) {
        } else if (v2ray.empty()) {
            std::cout << "VMess: v2ray is not installed (scripts/setup installs it)\n";
        } else {
            const uint16_t serverPort = freePort(), socksPort = freePort();
            const std::string serverConfig = (folder / "v2ray-vmess-server.json").string();
            const std::string clientConfig = (folder / "v2ray-vmess-client.json").string();
            v2rayConfig(serverConfig,
                        R"({"listen": ")" + serverAddress() + R"(", "port": )" + std::to_string(serverPort) +
                            R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + v2rayUser + R"(", "alterId": 0}]}})",
                        R"({"protocol": "freedom"})");
            v2rayConfig(clientConfig, socksInbound(socksPort),
                        R"({"protocol": "vmess", "settings": {"vnext": [{"address": ")" + serverAddress() + R"(", "port": )" +
                            std::to_string(serverPort) + R"(, "users": [{"id": ")" + v2rayUser +
                            R"(", "alterId": 0, "security": "aes-128-gcm"}]}]}})");
            Program server({v2ray, "-config", serverConfig}, (folder / "v2ray-vmess-server.out").string(), serverPort, Program::Server::inItsNamespace);
            Program client({v2ray, "-config", clientConfig}, (folder / "v2ray-vmess-client.out").string(), socksPort);
            ProxyProfileDTO profile = benchProfile(ProxyType::vmess, serverPort, v2rayUser);
            profile.vmess = VMessOptions{VMessSecurity::aes128GCM};
            Contest made = against("ours/vmess-aes-128-gcm", "v2ray-client/vmess-aes-128-gcm", profile, socksPort, client.pid(), sink);
            made.servers = {server.pid()};
            made.serversOnOneThread = false;
            contest(made, profile, rounds, {flows}, figures, holding.port());
        }

        const BenchCertificate certificate(folder);
        const std::string trojan = executable("trojan");
        if (!wanted("trojan")) {
        } else if (trojan.empty() || !certificate.ok) {
            std::cout << "Trojan: trojan or openssl is not installed (scripts/setup installs them)\n";
        } else {
            const std::string password = "bench-trojan";
            const uint16_t serverPort = freePort(), socksPort = freePort();
            const std::string serverConfig = (folder / "trojan-server.json").string();
            const std::string clientConfig = (folder / "trojan-client.json").string();
            // Strangers go on to the holding sink, as trojan hands every connection it cannot authenticate.
            writeFile(serverConfig, R"({"run_type": "server", "local_addr": ")" + serverAddress() + R"(", "local_port": )" +
                                        std::to_string(serverPort) + R"(, "remote_addr": ")" + sinkAddress() + R"(", "remote_port": )" +
                                        std::to_string(holding.port()) + R"(, "password": [")" + password +
                                        R"("], "log_level": 2, "ssl": {"cert": ")" + certificate.certificate +
                                        R"(", "key": ")" + certificate.key +
                                        R"(", "session_ticket": false}, "tcp": {"reuse_port": true}})");
            writeFile(clientConfig, R"({"run_type": "client", "local_addr": "127.0.0.1", "local_port": )" +
                                        std::to_string(socksPort) + R"(, "remote_addr": ")" + serverAddress() + R"(", "remote_port": )" +
                                        std::to_string(serverPort) + R"(, "password": [")" + password +
                                        R"("], "log_level": 2, "ssl": {"verify": true, "verify_hostname": true, "cert": ")" +
                                        certificate.certificate + R"(", "sni": "proxy.test"}})");
            const auto server = servers(flows, {trojan, "-c", serverConfig}, folder / "trojan-server", serverPort);
            Program client({trojan, "-c", clientConfig}, (folder / "trojan-client.out").string(), socksPort);
            ProxyProfileDTO profile = benchProfile(ProxyType::trojan, serverPort, password);
            profile.tls.serverName = "proxy.test";
            profile.tls.certificateSHA256 = certificate.fingerprint;
            Contest made = against("ours/trojan", "trojan-client/trojan", profile, socksPort, client.pid(), sink);
            made.servers = pidsOf(server);
            contest(made, profile, rounds, {flows}, figures, holding.port());
        }

        if (!wanted("vless-tls")) {
        } else if (v2ray.empty() || !certificate.ok) {
            std::cout << "VLESS over TLS: v2ray or openssl is not installed (scripts/setup installs them)\n";
        } else {
            const uint16_t serverPort = freePort(), socksPort = freePort();
            const std::string serverConfig = (folder / "v2ray-vless-server.json").string();
            const std::string clientConfig = (folder / "v2ray-vless-client.json").string();
            v2rayConfig(serverConfig,
                        R"({"listen": ")" + serverAddress() + R"(", "port": )" + std::to_string(serverPort) +
                            R"(, "protocol": "vless", "settings": {"clients": [{"id": ")" + v2rayUser +
                            R"("}], "decryption": "none"}, "streamSettings": {"network": "tcp", "security": "tls", )" +
                            R"("tlsSettings": {"certificates": [{"certificateFile": ")" + certificate.certificate +
                            R"(", "keyFile": ")" + certificate.key + R"("}]}}})",
                        R"({"protocol": "freedom"})");
            v2rayConfig(clientConfig, socksInbound(socksPort),
                        R"({"protocol": "vless", "settings": {"vnext": [{"address": ")" + serverAddress() + R"(", "port": )" +
                            std::to_string(serverPort) + R"(, "users": [{"id": ")" + v2rayUser +
                            R"(", "encryption": "none"}]}]}, "streamSettings": {"network": "tcp", "security": "tls", )" +
                            R"("tlsSettings": {"serverName": "proxy.test", "certificates": [{"usage": "verify", )" +
                            R"("certificateFile": ")" + certificate.certificate + R"("}]}}})");
            Program server({v2ray, "-config", serverConfig}, (folder / "v2ray-vless-server.out").string(), serverPort, Program::Server::inItsNamespace);
            Program client({v2ray, "-config", clientConfig}, (folder / "v2ray-vless-client.out").string(), socksPort);
            ProxyProfileDTO profile = benchProfile(ProxyType::vless, serverPort, v2rayUser);
            ProxyStreamOptions stream;
            stream.security = StreamSecurity::tls();
            stream.transport = ProxyStreamOptions::Transport::tcp;
            profile.stream = stream;
            profile.tls.serverName = "proxy.test";
            profile.tls.certificateSHA256 = certificate.fingerprint;
            Contest made = against("ours/vless-tls", "v2ray-client/vless-tls", profile, socksPort, client.pid(), sink);
            made.servers = {server.pid()};
            made.serversOnOneThread = false;
            contest(made, profile, rounds, {flows}, figures, holding.port());
        }

        if (!wanted("vmess-ws-tls")) {
        } else if (v2ray.empty() || !certificate.ok) {
            std::cout << "VMess over WebSocket over TLS: v2ray or openssl is not installed (scripts/setup installs them)\n";
        } else {
            const uint16_t serverPort = freePort(), socksPort = freePort();
            const std::string serverConfig = (folder / "v2ray-vmess-ws-server.json").string();
            const std::string clientConfig = (folder / "v2ray-vmess-ws-client.json").string();
            const std::string path = "/bench-ws";
            v2rayConfig(serverConfig,
                        R"({"listen": ")" + serverAddress() + R"(", "port": )" + std::to_string(serverPort) +
                            R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + v2rayUser +
                            R"(", "alterId": 0}]}, "streamSettings": {"network": "ws", "security": "tls", )" +
                            R"("wsSettings": {"path": ")" + path + R"("}, )" +
                            R"("tlsSettings": {"certificates": [{"certificateFile": ")" + certificate.certificate +
                            R"(", "keyFile": ")" + certificate.key + R"("}]}}})",
                        R"({"protocol": "freedom"})");
            v2rayConfig(clientConfig, socksInbound(socksPort),
                        R"({"protocol": "vmess", "settings": {"vnext": [{"address": ")" + serverAddress() + R"(", "port": )" +
                            std::to_string(serverPort) + R"(, "users": [{"id": ")" + v2rayUser +
                            R"(", "alterId": 0, "security": "aes-128-gcm"}]}]}, "streamSettings": {"network": "ws", )" +
                            R"("security": "tls", "wsSettings": {"path": ")" + path + R"("}, )" +
                            R"("tlsSettings": {"serverName": "proxy.test", "certificates": [{"usage": "verify", )" +
                            R"("certificateFile": ")" + certificate.certificate + R"("}]}}})");
            Program server({v2ray, "-config", serverConfig}, (folder / "v2ray-vmess-ws-server.out").string(), serverPort, Program::Server::inItsNamespace);
            Program client({v2ray, "-config", clientConfig}, (folder / "v2ray-vmess-ws-client.out").string(), socksPort);
            ProxyProfileDTO profile = benchProfile(ProxyType::vmess, serverPort, v2rayUser);
            profile.vmess = VMessOptions{VMessSecurity::aes128GCM};
            ProxyStreamOptions stream;
            stream.security = StreamSecurity::tls();
            stream.transport = ProxyStreamOptions::Transport::webSocket;
            stream.path = path;
            profile.stream = stream;
            profile.tls.serverName = "proxy.test";
            profile.tls.certificateSHA256 = certificate.fingerprint;
            Contest made = against("ours/vmess-ws-tls", "v2ray-client/vmess-ws-tls", profile, socksPort, client.pid(), sink);
            made.servers = {server.pid()};
            made.serversOnOneThread = false;
            contest(made, profile, rounds, {flows}, figures, holding.port());
        }
    } catch (const std::exception& e) {
        std::cout << "failed: " << e.what() << "\n";
    }
    std::cout << "Throughput ratios (goals: Shadowsocks >= 2, VMess, Trojan and VLESS over TLS >= 1.5, VMess over "
                 "WebSocket over TLS >= 1):\n";
    bench::printRatios(figures.throughput, figures.ratios, " (throughput)");
    std::cout << "Client processor time, the reference's over ours (how many times less ours spends per GiB):\n";
    bench::Ratios inverse;
    for (const auto& [ours, reference] : figures.ratios) inverse.push_back({reference, ours});
    bench::printRatios(figures.clientSecondsPerGiB, inverse, " (client time)");
    std::cout << "Heap per idle proxied flow (goal <= 12 KiB):\n";
    for (const auto& [name, bytes] : figures.idleHeap)
        std::cout << name << ": " << bytes / 1024 << " KiB" << (bytes <= 12 * 1024 ? "" : " (over the goal)") << "\n";
    platform::runtime::stopSharedExecutors();
    std::filesystem::remove_all(folder);
    return 0;
}
