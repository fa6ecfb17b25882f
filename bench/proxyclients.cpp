// Bulk throughput of our proxy clients against the Debian reference clients of the same protocols, each
// reached through its SOCKS5 inbound, to the same server on 127.0.0.1: Shadowsocks aes-256-gcm (ss-server;
// ss-local), VMess aes-128-gcm (v2ray's VMess inbound; v2ray as a client), Trojan (trojan; trojan's client
// mode) and VLESS over TLS (v2ray's VLESS inbound with TLS; v2ray as a client). One sample is 1 GiB sent
// one way to a discarding sink behind the server, timed from the first byte sent to the sink's one-byte
// acknowledgement that it holds every byte, then 1 GiB the other way, timed from the request to the last
// byte; opening the tunnel is outside them. Our client is fed as the TCP relay feeds a proxy connection:
// 64 KiB writes, the next handed over while one is still on its way, and read as the relay reads it: one
// receive of at most 64 KiB at a time.
// Rounds alternate ours and the reference, so a machine whose load changes weighs on both alike.
// Printed: each sample, the median throughputs and ours over the reference (how many times faster ours
// is); and the client's own processor time per GiB, the reference client's process against our
// connection's loop threads, the reference's over ours (how many times less ours spends). A server that
// is the slowest stage caps both throughputs alike (each round prints how busy the server was, in
// processor seconds per second): the processor time is what tells the clients apart.
// Then the heap each idle proxied flow keeps: a socket-backed app flow relayed by the TCP relay to our
// client's connection, for each protocol, the relay waiting on both sides (goal <= 12 KiB).
// MUVELO_BENCH_BYTES and MUVELO_BENCH_ROUNDS (default 3) set a smaller run, MUVELO_BENCH_WRITE another
// write size, MUVELO_BENCH_ONLY one protocol (shadowsocks, vmess, trojan, vless-tls), MUVELO_BENCH_DIRECTION
// one direction (upload, download).

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include "bench/BenchSupport.h"
#include "bench/SharedExecutorBlockOn.h"
#include "bench/LoopbackSockets.h"
#include "bench/ReferencePeers.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/tcp/BidirectionalPump.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/net/ReadBuffers.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/TLSPeerVerification.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace muvelo;
using bench::BenchCertificate;
using bench::connectTo;
using bench::executable;
using bench::freePort;
using bench::loopback;
using bench::loopbackSocket;
using bench::Program;
using bench::readExactly;
using bench::writeAll;

std::size_t fromEnvironment(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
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

// Takes `totalBytes` on each connection, then answers one byte; or, asked for a download, sends them.
class DiscardingSink {
public:
    DiscardingSink() {
        listener_ = loopbackSocket();
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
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
                std::thread([fd] {
                    // On the thread's stack, not the heap: the server may hold a finished round's
                    // connection open for seconds, and a heap buffer until then would be counted in
                    // the idle flows' heap.
                    std::array<uint8_t, 256 * 1024> buffer;
                    std::size_t got = 0;
                    if (::read(fd, buffer.data(), 1) == 1 && buffer[0] == downloadRequest) {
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
                    const uint8_t done = 'k';
                    if (got >= totalBytes) (void)writeAll(fd, &done, 1);
                    while (::read(fd, buffer.data(), buffer.size()) > 0) {
                    }
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~DiscardingSink() {
        stopping_ = true;
        if (const int fd = connectTo(port_); fd >= 0) ::close(fd);
        thread_.join();
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// Holds every connection it accepts open and idle, reading nothing, allocating nothing per connection.
class HoldingSink {
public:
    HoldingSink() {
        held_.reserve(4096);
        listener_ = loopbackSocket();
        sockaddr_in address = loopback(0);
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

// The processor time of this process's event loops, where our connections do all their work.
double ourLoopSeconds() {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.rfind("muvelo-loop", 0) == 0) total += statSeconds((task.path() / "stat").string());
    }
    return total;
}

struct Sample {
    double seconds = 0;
    double clientSeconds = 0;  // the client's processor time
};

enum class Direction { upload, download };

const char* nameOf(Direction direction) { return direction == Direction::upload ? "upload" : "download"; }

// Through a SOCKS5 inbound of a reference client: the seconds from the first byte sent to the
// acknowledgement, or from the download's request to its last byte.
Sample throughSOCKS5(uint16_t socksPort, uint16_t sinkPort, pid_t client, Direction direction) {
    const int fd = connectTo(socksPort);
    if (fd < 0) throw std::runtime_error("reference client: no connection");
    const uint8_t greeting[] = {0x05, 0x01, 0x00};
    const uint8_t request[] = {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<uint8_t>(sinkPort >> 8),
                               static_cast<uint8_t>(sinkPort)};
    uint8_t reply[10];
    if (!writeAll(fd, greeting, sizeof greeting) || !readExactly(fd, reply, 2) || reply[1] != 0 ||
        !writeAll(fd, request, sizeof request) || !readExactly(fd, reply, 10) || reply[1] != 0) {
        ::close(fd);
        throw std::runtime_error("reference client: SOCKS5 refused");
    }
    const double cpuBefore = processSeconds(client);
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
        const double cpu = processSeconds(client) - cpuBefore;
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
    const double cpu = processSeconds(client) - cpuBefore;
    ::close(fd);
    if (!acknowledged) throw std::runtime_error("reference client: no acknowledgement");
    return {seconds, cpu};
}

// The app's writes as the TCP relay makes them: the next is handed over while the one before is still
// on its way, never more than `sendsAhead` at once.
class Pusher : public std::enable_shared_from_this<Pusher> {
public:
    explicit Pusher(std::shared_ptr<platform::net::Connection> connection) : connection_(std::move(connection)) {}

    std::future<void> start() {
        std::lock_guard lock(lock_);
        for (std::size_t i = 0; i < sendsAhead; ++i) sendNextLocked();
        return done_.get_future();
    }

private:
    void sendNextLocked() {
        if (failed_ || queued_ >= totalBytes) return;
        const std::size_t count = std::min(sendChunk, totalBytes - queued_);
        queued_ += count;
        ++inFlight_;
        Bytes chunk(payload().begin(), payload().begin() + static_cast<std::ptrdiff_t>(count));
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
        if (!failed_ && inFlight_ == 0 && queued_ >= totalBytes) done_.set_value();
    }

    // As many as the relay's app leg has under way.
    static constexpr std::size_t sendsAhead = 2;
    std::shared_ptr<platform::net::Connection> connection_;
    std::mutex lock_;
    std::size_t queued_ = 0;
    std::size_t inFlight_ = 0;
    bool failed_ = false;
    std::promise<void> done_;
};

// The download as the TCP relay's upstream leg takes it: one receive of at most 64 KiB at a time, each
// buffer given back to the loop's pool as the relay's write to the app gives it back.
class Puller : public std::enable_shared_from_this<Puller> {
public:
    explicit Puller(std::shared_ptr<platform::net::Connection> connection) : connection_(std::move(connection)) {}

    std::future<bool> start() {
        auto done = done_.get_future();
        next();
        return done;
    }

private:
    void next() {
        connection_->receive(1, 65536,
                             [self = shared_from_this()](std::optional<Bytes> data, std::optional<platform::net::ContentContext>,
                                                         bool isComplete, std::optional<platform::net::NWError> error) {
                                 const std::size_t got = data ? data->size() : 0;
                                 self->got_ += got;
                                 // As the relay's write to the app hands the buffer back once written.
                                 if (data) platform::net::giveReadBuffer(std::move(*data));
                                 if (self->got_ >= totalBytes) return self->done_.set_value(true);
                                 if (error || isComplete || got == 0) return self->done_.set_value(false);
                                 self->next();
                             });
    }

    std::shared_ptr<platform::net::Connection> connection_;
    std::size_t got_ = 0;
    std::promise<bool> done_;
};

asio::awaitable<bool> awaitAcknowledgement(std::shared_ptr<platform::net::Connection> connection) {
    auto receiving = platform::net::receiveContent(*connection, 1, 16);
    const platform::net::ReceivedContent done = co_await std::move(receiving);
    co_return done.data && !done.data->empty();
}

TimeoutSettings benchTimeouts() {
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 30;
    timeouts.socks5HandshakeTimeout = 30;
    return timeouts;
}

// Through our client: the same span as the reference's.
Sample throughOurs(const ProxyProfileDTO& profile, uint16_t sinkPort, Direction direction) {
    EstablishedConnection established =
        bench::blockOnSharedExecutor(ProxyConnector::connect(profile, "127.0.0.1", sinkPort, benchTimeouts()));
    const double cpuBefore = ourLoopSeconds();
    const auto begun = std::chrono::steady_clock::now();
    if (direction == Direction::download) {
        established.connection->send(Bytes{downloadRequest}, platform::net::ContentContext::defaultMessage, true, nullptr);
        const bool whole = std::make_shared<Puller>(established.connection)->start().get();
        const double seconds = bench::secondsSince(begun);
        const double cpu = ourLoopSeconds() - cpuBefore;
        established.connection->cancel();
        if (!whole) throw std::runtime_error("our client: the download broke off");
        return {seconds, cpu};
    }
    std::make_shared<Pusher>(established.connection)->start().get();
    const bool acknowledged = bench::blockOnSharedExecutor(awaitAcknowledgement(established.connection));
    const double seconds = bench::secondsSince(begun);
    const double cpu = ourLoopSeconds() - cpuBefore;
    established.connection->cancel();
    if (!acknowledged) throw std::runtime_error("our client: no acknowledgement");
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
            bench::blockOnSharedExecutor(ProxyConnector::connect(profile, "127.0.0.1", sinkPort, benchTimeouts()));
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

struct Contest {
    std::string ours;
    std::string reference;
    std::function<Sample(Direction)> runOurs;
    std::function<Sample(Direction)> runReference;
    pid_t server = -1;
};

struct Figures {
    std::map<std::string, double> throughput;      // MB/s
    std::map<std::string, double> clientSecondsPerGiB;
    std::map<std::string, double> idleHeap;         // bytes per flow
    bench::Ratios ratios;
};

double perGiB(double seconds) { return seconds * static_cast<double>(std::size_t(1) << 30) / static_cast<double>(totalBytes); }

// Alternated rounds; records each side's median throughput and client time.
void run(const Contest& made, Direction direction, std::size_t rounds, Figures& figures) {
    const Contest contest{made.ours + "/" + nameOf(direction), made.reference + "/" + nameOf(direction), {}, {}, -1};
    std::vector<double> ours, reference, oursCPU, referenceCPU;
    // How busy the server was, in processor seconds per second: at one core or more it is what caps both.
    // And per MB moved, its write calls, their average size and its threads' switches.
    auto serverBusy = [&](const std::function<Sample(Direction)>& side, Sample& sample, std::string& paced) {
        const double before = processSeconds(made.server);
        const ProcessActivity was = processActivity(made.server);
        sample = side(direction);
        const ProcessActivity is = processActivity(made.server);
        const double megabytes = static_cast<double>(totalBytes) / 1e6, writes = is.writes - was.writes;
        std::ostringstream pacing;
        pacing << " (per MB " << writes / megabytes << " writes of " << (writes > 0 ? (is.written - was.written) / writes : 0)
               << " B, " << (is.switches - was.switches) / megabytes << " switches)";
        paced = pacing.str();
        return (processSeconds(made.server) - before) / sample.seconds;
    };
    for (std::size_t round = 0; round < rounds; ++round) {
        Sample mine, theirs;
        std::string pacedOurs, pacedTheirs;
        const double busyOurs = serverBusy(made.runOurs, mine, pacedOurs);
        const double busyTheirs = serverBusy(made.runReference, theirs, pacedTheirs);
        ours.push_back(mine.seconds);
        reference.push_back(theirs.seconds);
        oursCPU.push_back(perGiB(mine.clientSeconds));
        referenceCPU.push_back(perGiB(theirs.clientSeconds));
        std::cout << contest.ours << " round " << round + 1 << ": " << totalBytes / mine.seconds / 1e6 << " MB/s, client "
                  << oursCPU.back() << " s/GiB, server busy " << busyOurs << pacedOurs << "; " << contest.reference
                  << ": " << totalBytes / theirs.seconds / 1e6 << " MB/s, client " << referenceCPU.back()
                  << " s/GiB, server busy " << busyTheirs << pacedTheirs << std::endl;
    }
    figures.throughput[contest.ours] = totalBytes / median(ours) / 1e6;
    figures.throughput[contest.reference] = totalBytes / median(reference) / 1e6;
    figures.clientSecondsPerGiB[contest.ours] = median(oursCPU);
    figures.clientSecondsPerGiB[contest.reference] = median(referenceCPU);
    figures.ratios.push_back({contest.ours, contest.reference});
    std::cout << contest.ours << " median: " << figures.throughput[contest.ours] << " MB/s, client "
              << figures.clientSecondsPerGiB[contest.ours] << " s/GiB; " << contest.reference
              << " median: " << figures.throughput[contest.reference] << " MB/s, client "
              << figures.clientSecondsPerGiB[contest.reference] << " s/GiB" << std::endl;
}

void contest(const Contest& made, const ProxyProfileDTO& profile, std::size_t rounds, Figures& figures,
             uint16_t holdingPort) {
    const char* only = std::getenv("MUVELO_BENCH_DIRECTION");
    const std::string direction = only ? only : "";
    if (direction != "download") run(made, Direction::upload, rounds, figures);
    if (direction != "upload") run(made, Direction::download, rounds, figures);
    figures.idleHeap[made.ours] = idleFlowHeap(profile, holdingPort);
    std::cout << made.ours << " heap per idle proxied flow: " << figures.idleHeap[made.ours] / 1024 << " KiB"
              << std::endl;
}

ProxyProfileDTO benchProfile(ProxyType type, uint16_t port, std::string password) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "Bench";
    profile.type = type;
    profile.host = "127.0.0.1";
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
            Program server({ssServer, "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-k", password, "-m",
                            "aes-256-gcm"},
                           (folder / "ss-server.out").string(), serverPort);
            Program local({ssLocal, "-s", "127.0.0.1", "-p", std::to_string(serverPort), "-b", "127.0.0.1", "-l",
                           std::to_string(localPort), "-k", password, "-m", "aes-256-gcm"},
                          (folder / "ss-local.out").string(), localPort);
            ProxyProfileDTO profile = benchProfile(ProxyType::shadowsocks, serverPort, password);
            profile.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes256GCM, std::nullopt, std::nullopt, std::nullopt};
            contest({"ours/shadowsocks-aes-256-gcm", "ss-local/aes-256-gcm", [&](Direction d) { return throughOurs(profile, sink.port(), d); },
                     [&](Direction d) { return throughSOCKS5(localPort, sink.port(), local.pid(), d); }, server.pid()},
                    profile, rounds, figures, holding.port());
        }

        if (!wanted("vmess")) {
        } else if (v2ray.empty()) {
            std::cout << "VMess: v2ray is not installed (scripts/setup installs it)\n";
        } else {
            const uint16_t serverPort = freePort(), socksPort = freePort();
            const std::string serverConfig = (folder / "v2ray-vmess-server.json").string();
            const std::string clientConfig = (folder / "v2ray-vmess-client.json").string();
            v2rayConfig(serverConfig,
                        R"({"listen": "127.0.0.1", "port": )" + std::to_string(serverPort) +
                            R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + v2rayUser + R"(", "alterId": 0}]}})",
                        R"({"protocol": "freedom"})");
            v2rayConfig(clientConfig, socksInbound(socksPort),
                        R"({"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
                            std::to_string(serverPort) + R"(, "users": [{"id": ")" + v2rayUser +
                            R"(", "alterId": 0, "security": "aes-128-gcm"}]}]}})");
            Program server({v2ray, "-config", serverConfig}, (folder / "v2ray-vmess-server.out").string(), serverPort);
            Program client({v2ray, "-config", clientConfig}, (folder / "v2ray-vmess-client.out").string(), socksPort);
            ProxyProfileDTO profile = benchProfile(ProxyType::vmess, serverPort, v2rayUser);
            profile.vmess = VMessOptions{VMessSecurity::aes128GCM};
            contest({"ours/vmess-aes-128-gcm", "v2ray-client/vmess-aes-128-gcm",
                     [&](Direction d) { return throughOurs(profile, sink.port(), d); },
                     [&](Direction d) { return throughSOCKS5(socksPort, sink.port(), client.pid(), d); }, server.pid()},
                    profile, rounds, figures, holding.port());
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
            writeFile(serverConfig, R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" +
                                        std::to_string(serverPort) + R"(, "remote_addr": "127.0.0.1", "remote_port": )" +
                                        std::to_string(holding.port()) + R"(, "password": [")" + password +
                                        R"("], "log_level": 2, "ssl": {"cert": ")" + certificate.certificate +
                                        R"(", "key": ")" + certificate.key + R"(", "session_ticket": false}})");
            writeFile(clientConfig, R"({"run_type": "client", "local_addr": "127.0.0.1", "local_port": )" +
                                        std::to_string(socksPort) + R"(, "remote_addr": "127.0.0.1", "remote_port": )" +
                                        std::to_string(serverPort) + R"(, "password": [")" + password +
                                        R"("], "log_level": 2, "ssl": {"verify": true, "verify_hostname": true, "cert": ")" +
                                        certificate.certificate + R"(", "sni": "proxy.test"}})");
            Program server({trojan, "-c", serverConfig}, (folder / "trojan-server.out").string(), serverPort);
            Program client({trojan, "-c", clientConfig}, (folder / "trojan-client.out").string(), socksPort);
            ProxyProfileDTO profile = benchProfile(ProxyType::trojan, serverPort, password);
            profile.tls.serverName = "proxy.test";
            profile.tls.certificateSHA256 = certificate.fingerprint;
            contest({"ours/trojan", "trojan-client/trojan", [&](Direction d) { return throughOurs(profile, sink.port(), d); },
                     [&](Direction d) { return throughSOCKS5(socksPort, sink.port(), client.pid(), d); }, server.pid()},
                    profile, rounds, figures, holding.port());
        }

        if (!wanted("vless-tls")) {
        } else if (v2ray.empty() || !certificate.ok) {
            std::cout << "VLESS over TLS: v2ray or openssl is not installed (scripts/setup installs them)\n";
        } else {
            const uint16_t serverPort = freePort(), socksPort = freePort();
            const std::string serverConfig = (folder / "v2ray-vless-server.json").string();
            const std::string clientConfig = (folder / "v2ray-vless-client.json").string();
            v2rayConfig(serverConfig,
                        R"({"listen": "127.0.0.1", "port": )" + std::to_string(serverPort) +
                            R"(, "protocol": "vless", "settings": {"clients": [{"id": ")" + v2rayUser +
                            R"("}], "decryption": "none"}, "streamSettings": {"network": "tcp", "security": "tls", )" +
                            R"("tlsSettings": {"certificates": [{"certificateFile": ")" + certificate.certificate +
                            R"(", "keyFile": ")" + certificate.key + R"("}]}}})",
                        R"({"protocol": "freedom"})");
            v2rayConfig(clientConfig, socksInbound(socksPort),
                        R"({"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
                            std::to_string(serverPort) + R"(, "users": [{"id": ")" + v2rayUser +
                            R"(", "encryption": "none"}]}]}, "streamSettings": {"network": "tcp", "security": "tls", )" +
                            R"("tlsSettings": {"serverName": "proxy.test", "certificates": [{"usage": "verify", )" +
                            R"("certificateFile": ")" + certificate.certificate + R"("}]}}})");
            Program server({v2ray, "-config", serverConfig}, (folder / "v2ray-vless-server.out").string(), serverPort);
            Program client({v2ray, "-config", clientConfig}, (folder / "v2ray-vless-client.out").string(), socksPort);
            ProxyProfileDTO profile = benchProfile(ProxyType::vless, serverPort, v2rayUser);
            ProxyStreamOptions stream;
            stream.security = StreamSecurity::tls();
            stream.transport = ProxyStreamOptions::Transport::tcp;
            profile.stream = stream;
            profile.tls.serverName = "proxy.test";
            profile.tls.certificateSHA256 = certificate.fingerprint;
            contest({"ours/vless-tls", "v2ray-client/vless-tls", [&](Direction d) { return throughOurs(profile, sink.port(), d); },
                     [&](Direction d) { return throughSOCKS5(socksPort, sink.port(), client.pid(), d); }, server.pid()},
                    profile, rounds, figures, holding.port());
        }
    } catch (const std::exception& e) {
        std::cout << "failed: " << e.what() << "\n";
    }
    std::cout << "Throughput ratios (goals: Shadowsocks >= 2, VMess >= 1.5):\n";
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
