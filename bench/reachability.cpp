// The reachability prober's run: 200 Shadowsocks probes at once through ss-server on 127.0.0.1 (TCP
// egress to a local web server, the DNS question to a local UDP echo through the server's relay),
// against the slowest of 20 single probes one after another in the same run. Goal: within 1.2 times
// the slowest single probe.
//
// Three set-ups. Far: the web server answers 100 ms after the request, as a check host across the
// network does, and the 200 proxies are spread over 8 ss-servers; the probes then mostly wait, and the
// run shows whether they wait side by side. Wide: Far with 40 ss-servers, five probes each. Loopback:
// one ss-server and an instant answer, so the run is bound by the CPU of the prober and of ss-server,
// which serves every connection on one thread.
//
// Beside ours, the same exchanges on plain blocking sockets, a thread per probe (what the peers and
// the machine allow any client), and ours on one thread as the app runs them. The Timed runs stamp
// every step of every probe and print where the time went, with each side's CPU and run-queue wait.

#include "app/reachability/ProbeRun.h"
#include "app/reachability/ProxyProber.h"
#include "bench/BenchSupport.h"
#include "bench/LoopbackSockets.h"
#include "app/reachability/ProbeWire.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/shadowsocks/ShadowsocksDatagramCodec.h"
#include "shared/protocols/shadowsocks/ShadowsocksKeys.h"
#include "shared/protocols/shadowsocks/ShadowsocksStreams.h"
#include "bench/SharedExecutorBlockOn.h"
#include "platform/runtime/Executor.h"
#include "tests/support/ForwardingConnection.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TransportTestSupport.h"

#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace muvelo::bench {
namespace {

namespace tt = transporttest;
namespace net = platform::net;
namespace rt = platform::runtime;

// Where a probe's time goes, stamped on the steady clock by a dialer and connections of the bench's own
// that pass everything on to the live ones: the product is measured as it runs.
enum Mark : std::size_t {
    begun,
    plainOpening,   // the flow's transport row: a bare TCP connection to the server
    plainOpen,
    streamOpening,  // the Shadowsocks connection the egress check goes through
    streamOpen,
    egressSending,
    egressSent,
    egressAnswered,
    udpMade,
    udpReady,
    dnsSending,
    dnsSent,
    dnsAnswered,
    ended,
    markCount
};

int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Timeline {
    std::array<std::atomic<int64_t>, markCount> at{};
    // The first stamp of a mark counts: later sends and receives of the same step do not move it.
    void stamp(Mark mark) {
        int64_t unset = 0;
        at[mark].compare_exchange_strong(unset, steadyNanoseconds());
    }
    double millis(Mark from, Mark to) const {
        const int64_t a = at[from].load(), b = at[to].load();
        return a && b ? double(b - a) / 1e6 : -1;
    }
};

// Stamps the first send, its completion and the first answer of one step, and, for a datagram
// connection, when it became ready.
class TimedConnection final : public testsupport::ForwardingConnection {
public:
    TimedConnection(std::shared_ptr<net::Connection> inner, Timeline& timeline, Mark sending, Mark sent, Mark answered,
                    std::optional<Mark> ready)
        : ForwardingConnection(std::move(inner)), timeline_(timeline), sending_(sending), sent_(sent),
          answered_(answered), ready_(ready) {}

    void setStateUpdateHandler(StateHandler handler) override {
        if (!handler || !ready_) return ForwardingConnection::setStateUpdateHandler(std::move(handler));
        ForwardingConnection::setStateUpdateHandler(
            [timeline = &timeline_, mark = *ready_, handler = std::move(handler)](net::ConnectionState state) {
                if (state.kind == net::ConnectionState::Kind::ready) timeline->stamp(mark);
                handler(std::move(state));
            });
    }
    void send(std::optional<Bytes> content, net::ContentContext context, bool isComplete,
              net::SendCompletion completion) override {
        timeline_.stamp(sending_);
        ForwardingConnection::send(std::move(content), context, isComplete,
                                   [timeline = &timeline_, mark = sent_, completion = std::move(completion)](
                                       std::optional<net::NWError> error) {
                                       timeline->stamp(mark);
                                       completion(std::move(error));
                                   });
    }
    void receive(std::size_t minimum, std::size_t maximum, net::ReceiveCompletion completion) override {
        ForwardingConnection::receive(
            minimum, maximum,
            [timeline = &timeline_, mark = answered_, completion = std::move(completion)](
                std::optional<Bytes> data, std::optional<net::ContentContext> context, bool complete,
                std::optional<net::NWError> error) {
                timeline->stamp(mark);
                completion(std::move(data), context, complete, std::move(error));
            });
    }
    rt::SerialQueue makeSameThreadQueue(std::string label) const override {
        return inner()->makeSameThreadQueue(std::move(label));
    }

private:
    Timeline& timeline_;
    Mark sending_, sent_, answered_;
    std::optional<Mark> ready_;
};

// The live dialer, stamping one probe's openings: the flow's bare connection first, then the stream.
class TimedDialer final : public ProbeDialer {
public:
    explicit TimedDialer(Timeline& timeline) : timeline_(timeline) {}
    const std::shared_ptr<const ProbeDialer> live = ProbeDialer::live(nullptr);

    asio::awaitable<std::shared_ptr<net::Connection>> open(ProxyTransportEndpoint endpoint,
                                                           ProxyTransportConnection::Protocols protocols,
                                                           std::shared_ptr<ProxyLayerRecord> record,
                                                           double timeout) const override {
        const bool plain = opens_++ == 0;
        timeline_.stamp(plain ? plainOpening : streamOpening);
        std::shared_ptr<net::Connection> opened =
            co_await live->open(std::move(endpoint), std::move(protocols), std::move(record), timeout);
        timeline_.stamp(plain ? plainOpen : streamOpen);
        if (plain) co_return opened;
        co_return std::make_shared<TimedConnection>(std::move(opened), timeline_, egressSending, egressSent,
                                                    egressAnswered, std::nullopt);
    }
    std::shared_ptr<net::Connection> makeUDP(net::Endpoint destination,
                                             std::optional<net::Interface> requiredInterface) const override {
        timeline_.stamp(udpMade);
        return std::make_shared<TimedConnection>(
            live->makeUDP(std::move(destination), std::move(requiredInterface)), timeline_, dnsSending,
            dnsSent, dnsAnswered, udpReady);
    }

private:
    Timeline& timeline_;
    mutable std::atomic<int> opens_ = 0;
};

// One prober per target, each over its own timed dialer, so that every stamp belongs to one probe; the
// targets are named by their index.
class TimedProbing final : public ProxyProbing {
public:
    template <class MakeProber>
    TimedProbing(std::size_t count, MakeProber make) {
        for (std::size_t i = 0; i < count; ++i) {
            timelines_.push_back(std::make_unique<Timeline>());
            probers_.push_back(make(std::make_shared<TimedDialer>(*timelines_.back())));
        }
    }
    asio::awaitable<ProxyProbeResult> probe(ProxyProbeTarget target, std::string dnsHost,
                                            uint16_t dnsPort) const override {
        const std::size_t index = std::stoul(target.name.substr(target.name.find('-') + 1));
        Timeline& timeline = *timelines_.at(index);
        timeline.stamp(begun);
        ProxyProbeResult result = co_await probers_[index]->probe(std::move(target), std::move(dnsHost), dnsPort);
        timeline.stamp(ended);
        co_return result;
    }
    const std::vector<std::unique_ptr<Timeline>>& timelines() const { return timelines_; }

private:
    std::vector<std::unique_ptr<Timeline>> timelines_;
    std::vector<std::shared_ptr<const ProxyProber>> probers_;
};

// What the peers saw, stamped while a timed run is on: request heads at the web server, its answers, and
// datagrams at the DNS echo. They are not matched to probes; the report pairs them by order.
struct PeerStamps {
    std::atomic<bool> on = false;
    std::mutex mutex;
    std::vector<int64_t> heads, answers, datagrams;
    void add(std::vector<int64_t>& to) {
        if (!on) return;
        const int64_t now = steadyNanoseconds();
        std::lock_guard lock(mutex);
        to.push_back(now);
    }
    void begin() {
        std::lock_guard lock(mutex);
        heads.clear();
        answers.clear();
        datagrams.clear();
        on = true;
    }
};

PeerStamps& peerStamps() {
    static PeerStamps stamps;
    return stamps;
}

// A web server on 127.0.0.1 on one thread over epoll: it reads each request head, answers it with a
// 204 after `delay`, and closes. Unlike a thread per connection, 200 connections at once cost it no
// thread starts, which would queue behind each other and take the process's memory-map lock.
class DelayedWebPeer {
public:
    explicit DelayedWebPeer(std::chrono::milliseconds delay) : delay_(delay) {
        listener_ = loopbackListener(port_, SOMAXCONN);
        ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        watch(listener_);
        watch(wake_);
        thread_ = std::thread([this] { run(); });
    }
    ~DelayedWebPeer() {
        stop_ = true;
        const uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
        thread_.join();
        for (const auto& [fd, head] : heads_) ::close(fd);
        for (const auto& [due, fd] : due_) ::close(fd);
        ::close(wake_);
        ::close(epoll_);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    void watch(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    void answer(int fd) {
        static constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        peerStamps().add(peerStamps().answers);
        ::close(fd);
    }
    void read(int fd) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN) return;
            heads_.erase(fd);
            ::close(fd);
            return;
        }
        std::string& head = heads_[fd];
        head.append(buffer, std::size_t(n));
        if (head.find("\r\n\r\n") == std::string::npos) return;
        peerStamps().add(peerStamps().heads);
        heads_.erase(fd);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        if (delay_.count() == 0) return answer(fd);
        due_.emplace_back(std::chrono::steady_clock::now() + delay_, fd);
    }
    void run() {
        epoll_event events[64];
        while (!stop_) {
            int timeout = -1;
            if (!due_.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.front().first -
                                                                               std::chrono::steady_clock::now());
                timeout = int(std::max<int64_t>(0, left.count()));
            }
            const int n = ::epoll_wait(epoll_, events, 64, timeout);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == wake_) continue;
                if (fd != listener_) {
                    read(fd);
                    continue;
                }
                for (int accepted; (accepted = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    watch(accepted);
                    heads_[accepted];
                }
            }
            // One delay for every request: the earliest due is always at the front.
            const auto now = std::chrono::steady_clock::now();
            while (!due_.empty() && due_.front().first <= now) {
                answer(due_.front().second);
                due_.pop_front();
            }
        }
    }

    std::chrono::milliseconds delay_;
    int listener_ = -1, epoll_ = -1, wake_ = -1;
    uint16_t port_ = 0;
    std::map<int, std::string> heads_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, int>> due_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

struct Server {
    tt::TempDir dir;
    tt::ShadowsocksLibevServer ss{dir, "chacha20-ietf-poly1305", "bench-probe-secret", true};
};

template <int serverCount, int delayMilliseconds>
struct ProbePeers {
    std::vector<std::unique_ptr<Server>> servers = [] {
        std::vector<std::unique_ptr<Server>> made;
        for (int i = 0; i < serverCount; ++i) made.push_back(std::make_unique<Server>());
        return made;
    }();
    DelayedWebPeer web{std::chrono::milliseconds(delayMilliseconds)};
    tt::UDPEcho dns{[] { peerStamps().add(peerStamps().datagrams); }};

    bool running() const {
        return std::all_of(servers.begin(), servers.end(), [](const auto& s) { return s->ss.running; });
    }
    std::vector<pid_t> serverPids() const {
        std::vector<pid_t> pids;
        for (const auto& s : servers) pids.push_back(s->ss.process->pid());
        return pids;
    }
    ProxyProbeTarget target(std::size_t i = 0) const {
        ProxyProbeTarget t;
        t.name = "ss-" + std::to_string(i);
        t.type = ProxyType::shadowsocks;
        t.host = "127.0.0.1";
        t.port = servers[i % servers.size()]->ss.port;
        t.password = "bench-probe-secret";
        t.supportsUDP = true;
        t.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::chacha20IETFPoly1305, std::nullopt, std::nullopt, std::nullopt};
        return t;
    }
    std::shared_ptr<const ProxyProber> prober(std::shared_ptr<const ProbeDialer> dialer = ProbeDialer::live(nullptr)) const {
        ProxyProber::Collaborators collaborators;
        collaborators.endpoints.egressHost = "127.0.0.1";
        collaborators.endpoints.egressPort = web.port();
        collaborators.dialer = std::move(dialer);
        return std::make_shared<const ProxyProber>(10, 5, platform::runtime::Executor::shared().executor(), collaborators);
    }
    std::shared_ptr<TimedProbing> timedProbing(std::size_t count) const {
        return std::make_shared<TimedProbing>(count, [this](std::shared_ptr<const ProbeDialer> d) { return prober(d); });
    }
};

using FarPeers = ProbePeers<8, 100>;
using LoopbackPeers = ProbePeers<1, 0>;
// Far again with a server for every five probes, so that no one server serves many at once.
using WidePeers = ProbePeers<40, 100>;

template <class Peers>
const char* setUpName() {
    return std::is_same_v<Peers, FarPeers> ? "Far" : std::is_same_v<Peers, WidePeers> ? "Wide" : "Loopback";
}

template <class Peers>
Peers& probePeers() {
    static Peers p;
    return p;
}

bool allOk(const std::vector<ProxyProbeResult>& results) {
    return std::all_of(results.begin(), results.end(), [](const ProxyProbeResult& r) {
        return r.handshake.is(ProbeStep::Kind::ok) && r.dnsRoundTrip.is(ProbeStep::Kind::okMillis);
    });
}

template <class Peers>
void BM_SlowestOfTwentySingleProbes(benchmark::State& state) {
    Peers& p = probePeers<Peers>();
    if (!p.running()) return state.SkipWithError("ss-server is not running");
    const auto prober = p.prober();
    for (auto _ : state) {
        double slowest = 0;
        for (int i = 0; i < 20; ++i) {
            const auto begun = std::chrono::steady_clock::now();
            const auto results =
                blockOnSharedExecutor(reachability::probeAll({p.target(std::size_t(i))}, prober, "127.0.0.1", p.dns.port()));
            slowest = std::max(slowest, secondsSince(begun));
            if (!allOk(results)) return state.SkipWithError("a single probe failed");
        }
        state.SetIterationTime(slowest);
    }
}

template <class Peers>
void BM_TwoHundredProbesAtOnce(benchmark::State& state) {
    Peers& p = probePeers<Peers>();
    if (!p.running()) return state.SkipWithError("ss-server is not running");
    const auto prober = p.prober();
    std::vector<ProxyProbeTarget> targets;
    for (std::size_t i = 0; i < 200; ++i) targets.push_back(p.target(i));
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        const auto results = blockOnSharedExecutor(reachability::probeAll(targets, prober, "127.0.0.1", p.dns.port()));
        state.SetIterationTime(secondsSince(begun));
        if (!allOk(results)) return state.SkipWithError("a probe of the 200 failed");
    }
}


// The reference: the same probe's exchanges made on plain blocking sockets, one thread per probe, the
// bytes sealed with the same codecs: a bare TCP connection opened and closed; the Shadowsocks request
// with the egress request in its head, until the first byte of the answer; the DNS datagram through the
// server's UDP relay, until its answer. Threads are started before the clock and released together.
namespace plain {

int connected(int type, uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const Bytes& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

bool probe(const ProxyProbeTarget& target, const ReachabilityEndpoints& endpoints, uint16_t dnsPort) {
    const ShadowsocksKeyMaterial material = ShadowsocksKeyMaterial::make(target.shadowsocks->method, target.password);
    const uint16_t port = uint16_t(target.port);
    const int bare = connected(SOCK_STREAM, port);
    if (bare < 0) return false;
    ::close(bare);

    const int stream = connected(SOCK_STREAM, port);
    if (stream < 0) return false;
    ShadowsocksRequestStream request(material, shadowsocks::address(endpoints.egressHost, endpoints.egressPort),
                                     ProxyCodecEnvironment::system());
    uint8_t answer[2048];
    const bool answered = sendAll(stream, request.sealHead(reachability::egressRequest(endpoints))) &&
                          ::recv(stream, answer, sizeof answer, 0) > 0;
    ::close(stream);
    if (!answered) return false;

    const int relay = connected(SOCK_DGRAM, port);
    if (relay < 0) return false;
    ShadowsocksDatagramCodec codec(material, ProxyCodecEnvironment::system(), std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8});
    const bool relayed = sendAll(relay, codec.encapsulate(reachability::dnsQuery(endpoints.resolverName, 7), "127.0.0.1", dnsPort)) &&
                         ::recv(relay, answer, sizeof answer, 0) > 0;
    ::close(relay);
    return relayed;
}

// Seconds from the release of `targets.size()` waiting threads to the end of the last; false when one failed.
template <class Peers>
std::pair<double, bool> runAtOnce(const Peers& p, const std::vector<ProxyProbeTarget>& targets) {
    ReachabilityEndpoints endpoints = ReachabilityEndpoints::defaults();
    endpoints.egressHost = "127.0.0.1";
    endpoints.egressPort = p.web.port();
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    std::atomic<int> failed = 0;
    std::vector<std::thread> threads;
    for (const ProxyProbeTarget& target : targets)
        threads.emplace_back([&, target] {
            {
                std::unique_lock lock(mutex);
                released.wait(lock, [&] { return go; });
            }
            if (!probe(target, endpoints, p.dns.port())) ++failed;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto begun = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    released.notify_all();
    for (auto& thread : threads) thread.join();
    return {secondsSince(begun), failed == 0};
}

} // namespace plain

template <class Peers>
void BM_PlainSlowestOfTwentySingleProbes(benchmark::State& state) {
    Peers& p = probePeers<Peers>();
    if (!p.running()) return state.SkipWithError("ss-server is not running");
    for (auto _ : state) {
        double slowest = 0;
        for (std::size_t i = 0; i < 20; ++i) {
            const auto [seconds, ok] = plain::runAtOnce(p, std::vector<ProxyProbeTarget>(1, p.target(i)));
            if (!ok) return state.SkipWithError("a single plain probe failed");
            slowest = std::max(slowest, seconds);
        }
        state.SetIterationTime(slowest);
    }
}

template <class Peers>
void BM_PlainTwoHundredProbesAtOnce(benchmark::State& state) {
    Peers& p = probePeers<Peers>();
    if (!p.running()) return state.SkipWithError("ss-server is not running");
    std::vector<ProxyProbeTarget> targets;
    for (std::size_t i = 0; i < 200; ++i) targets.push_back(p.target(i));
    for (auto _ : state) {
        const auto [seconds, ok] = plain::runAtOnce(p, targets);
        if (!ok) return state.SkipWithError("a plain probe of the 200 failed");
        state.SetIterationTime(seconds);
    }
}

// CPU time and run-queue wait (the kernel's schedstat, nanoseconds) of the prober's threads, of the whole
// bench process (which also holds the web and DNS peers) and of the ss-servers over one round.
struct CPUUse {
    int64_t executorRun = 0, executorWait = 0, loopsRun = 0, loopsWait = 0, processRun = 0, serversRun = 0,
            serversWait = 0;

    static std::pair<int64_t, int64_t> schedstat(const std::string& path) {
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (!file) return {0, 0};
        long long run = 0, wait = 0;
        if (std::fscanf(file, "%lld %lld", &run, &wait) != 2) run = wait = 0;
        std::fclose(file);
        return {run, wait};
    }
    static std::string threadName(const std::string& task) {
        std::FILE* file = std::fopen((task + "/comm").c_str(), "r");
        if (!file) return {};
        char name[32] = {};
        if (!std::fgets(name, sizeof name, file)) name[0] = 0;
        std::fclose(file);
        return name;
    }
    static CPUUse now(const std::vector<pid_t>& servers) {
        CPUUse use;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            const std::string name = threadName(task.path());
            const auto [run, wait] = schedstat(task.path() / "schedstat");
            if (name.rfind("muvelo-share", 0) == 0) {
                use.executorRun += run;
                use.executorWait += wait;
            } else if (name.rfind("muvelo-loop", 0) == 0) {
                use.loopsRun += run;
                use.loopsWait += wait;
            }
        }
        rusage self{};
        ::getrusage(RUSAGE_SELF, &self);
        use.processRun = (int64_t(self.ru_utime.tv_sec) + self.ru_stime.tv_sec) * 1000000000 +
                         (int64_t(self.ru_utime.tv_usec) + self.ru_stime.tv_usec) * 1000;
        for (pid_t pid : servers) {
            const auto [run, wait] = schedstat("/proc/" + std::to_string(pid) + "/schedstat");
            use.serversRun += run;
            use.serversWait += wait;
        }
        return use;
    }
    CPUUse operator-(const CPUUse& o) const {
        return {executorRun - o.executorRun, executorWait - o.executorWait, loopsRun - o.loopsRun,
                loopsWait - o.loopsWait,     processRun - o.processRun,     serversRun - o.serversRun,
                serversWait - o.serversWait};
    }
};

// The run on a pool of its own of `threads` threads, the prober's deadlines too: one thread as the app
// runs them, or as many as the machine has cores, to see what the shared executor's few threads cost.
template <class Peers, int threads>
void BM_TwoHundredProbesAtOnceOnPool(benchmark::State& state) {
    Peers& p = probePeers<Peers>();
    if (!p.running()) return state.SkipWithError("ss-server is not running");
    // Kept for the process: the probes' connections deliver on queues over this pool, and the last of
    // them may go on an event loop after the run has returned; its strand must still find the pool's
    // context there (one destroyed under it hung a later benchmark on a freed lock).
    static asio::io_context& io = *new asio::io_context(threads);
    io.restart();
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    ProxyProber::Collaborators collaborators;
    collaborators.endpoints.egressHost = "127.0.0.1";
    collaborators.endpoints.egressPort = p.web.port();
    const auto prober = std::make_shared<const ProxyProber>(10, 5, io.get_executor(), collaborators);
    std::vector<ProxyProbeTarget> targets;
    for (std::size_t i = 0; i < 200; ++i) targets.push_back(p.target(i));
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        const auto results = blockOnExecutor(io.get_executor(), reachability::probeAll(targets, prober, "127.0.0.1", p.dns.port()));
        state.SetIterationTime(secondsSince(begun));
        if (!allOk(results)) {
            state.SkipWithError("a probe of the 200 failed");
            break;
        }
    }
    guard.reset();
    for (auto& thread : pool) thread.join();
}

// One timed round: the stamps of every probe, the peers' stamps and the instant the run began.
struct TimedRound {
    std::shared_ptr<TimedProbing> probing;
    int64_t origin = 0;
    std::vector<int64_t> heads, answers, datagrams;
    CPUUse cpu;
};

template <class Peers>
TimedRound timedRound(Peers& p, std::vector<ProxyProbeTarget> targets) {
    TimedRound round;
    for (std::size_t i = 0; i < targets.size(); ++i) targets[i].name = "ss-" + std::to_string(i);
    round.probing = p.timedProbing(targets.size());
    peerStamps().begin();
    const CPUUse before = CPUUse::now(p.serverPids());
    round.origin = steadyNanoseconds();
    const auto results = blockOnSharedExecutor(reachability::probeAll(std::move(targets), round.probing, "127.0.0.1", p.dns.port()));
    round.cpu = CPUUse::now(p.serverPids()) - before;
    peerStamps().on = false;
    {
        std::lock_guard lock(peerStamps().mutex);
        round.heads = peerStamps().heads;
        round.answers = peerStamps().answers;
        round.datagrams = peerStamps().datagrams;
    }
    if (!allOk(results)) round.probing.reset();
    return round;
}

struct Segment {
    const char* name;
    Mark from, to;
};
constexpr std::array<Segment, 13> segments{{{"bare TCP open", plainOpening, plainOpen},
                                            {"  to the stream open", plainOpen, streamOpening},
                                            {"stream open", streamOpening, streamOpen},
                                            {"  to the egress send", streamOpen, egressSending},
                                            {"egress send done", egressSending, egressSent},
                                            {"egress first byte", egressSent, egressAnswered},
                                            {"  to the UDP socket", egressAnswered, udpMade},
                                            {"UDP ready", udpMade, udpReady},
                                            {"  to the DNS send", udpReady, dnsSending},
                                            {"DNS send done", dnsSending, dnsSent},
                                            {"DNS answer", dnsSent, dnsAnswered},
                                            {"  to the end", dnsAnswered, ended},
                                            {"probe, whole", begun, ended}}};

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(q * double(values.size() - 1) + 0.5))];
}

// The k-th earliest of `later` less the k-th earliest of `earlier`, in milliseconds: how long a step
// took between the probe and a peer when both sides keep their order.
std::vector<double> pairedLags(std::vector<int64_t> earlier, std::vector<int64_t> later) {
    std::sort(earlier.begin(), earlier.end());
    std::sort(later.begin(), later.end());
    std::vector<double> lags;
    for (std::size_t i = 0; i < std::min(earlier.size(), later.size()); ++i)
        lags.push_back(double(later[i] - earlier[i]) / 1e6);
    return lags;
}

void printRow(const char* name, const std::vector<double>& values) {
    std::printf("  %-28s %8.2f %8.2f %8.2f\n", name, quantile(values, 0.5), quantile(values, 0.9),
                quantile(values, 1.0));
}

// Each step's median, 90th percentile and longest over the rounds' probes, the lags through the peers,
// and the steps of each round's last probe to finish.
void reportRounds(const std::string& label, const std::vector<TimedRound>& rounds) {
    std::printf("\n%s: milliseconds over %zu rounds   median      p90      max\n", label.c_str(), rounds.size());
    std::vector<double> started, finished;
    for (const Segment& segment : segments) {
        std::vector<double> values;
        for (const TimedRound& round : rounds)
            for (const auto& timeline : round.probing->timelines()) values.push_back(timeline->millis(segment.from, segment.to));
        printRow(segment.name, values);
    }
    std::vector<double> requestLags, answerLags, datagramLags, startLags, endLags;
    for (const TimedRound& round : rounds) {
        std::vector<int64_t> sending, answered, dnsOut, begins, ends;
        for (const auto& timeline : round.probing->timelines()) {
            sending.push_back(timeline->at[egressSending]);
            answered.push_back(timeline->at[egressAnswered]);
            dnsOut.push_back(timeline->at[dnsSending]);
            startLags.push_back(double(timeline->at[begun] - round.origin) / 1e6);
            endLags.push_back(double(timeline->at[ended] - round.origin) / 1e6);
        }
        for (double lag : pairedLags(sending, round.heads)) requestLags.push_back(lag);
        for (double lag : pairedLags(round.answers, answered)) answerLags.push_back(lag);
        for (double lag : pairedLags(dnsOut, round.datagrams)) datagramLags.push_back(lag);
    }
    printRow("run start to probe start", startLags);
    printRow("run start to probe end", endLags);
    printRow("egress send to head at web", requestLags);
    printRow("web answer to first byte", answerLags);
    printRow("DNS send to datagram at echo", datagramLags);
    std::vector<double> executorRun, executorWait, loopsRun, loopsWait, elsewhereRun, serversRun, serversWait;
    for (const TimedRound& round : rounds) {
        const CPUUse& c = round.cpu;
        executorRun.push_back(double(c.executorRun) / 1e6);
        executorWait.push_back(double(c.executorWait) / 1e6);
        loopsRun.push_back(double(c.loopsRun) / 1e6);
        loopsWait.push_back(double(c.loopsWait) / 1e6);
        elsewhereRun.push_back(double(c.processRun - c.executorRun - c.loopsRun) / 1e6);
        serversRun.push_back(double(c.serversRun) / 1e6);
        serversWait.push_back(double(c.serversWait) / 1e6);
    }
    std::printf("  per round, milliseconds of CPU and of waiting while runnable:\n");
    printRow("executor threads, CPU", executorRun);
    printRow("executor threads, waiting", executorWait);
    printRow("event loops, CPU", loopsRun);
    printRow("event loops, waiting", loopsWait);
    printRow("rest of the process, CPU", elsewhereRun);
    printRow("ss-servers, CPU", serversRun);
    printRow("ss-servers, waiting", serversWait);
    std::printf("  the last probe of each round, per step:");
    for (const Segment& segment : segments) std::printf(" %s", segment.name[0] == ' ' ? "+" : "|");
    std::printf("\n");
    for (const TimedRound& round : rounds) {
        const auto& timelines = round.probing->timelines();
        const auto last = std::max_element(timelines.begin(), timelines.end(), [](const auto& a, const auto& b) {
            return a->at[ended] < b->at[ended];
        });
        std::printf("   ");
        for (const Segment& segment : segments) std::printf(" %.1f", (*last)->millis(segment.from, segment.to));
        std::printf("  (started at %.1f)\n", double((*last)->at[begun] - round.origin) / 1e6);
    }
}

// The same two runs with every step stamped, reported once all rounds are done; the figure is the run's
// time, so the stamping's own cost shows against the plain runs above.
template <class Peers>
void BM_TimedSingleProbes(benchmark::State& state) {
    Peers& p = probePeers<Peers>();
    if (!p.running()) return state.SkipWithError("ss-server is not running");
    std::vector<TimedRound> rounds;
    for (auto _ : state) {
        double slowest = 0;
        for (std::size_t i = 0; i < 20; ++i) {
            TimedRound round = timedRound(p, std::vector<ProxyProbeTarget>(1, p.target(i)));
            if (!round.probing) return state.SkipWithError("a single probe failed");
            slowest = std::max(slowest, round.probing->timelines()[0]->millis(begun, ended) / 1e3);
            rounds.push_back(std::move(round));
        }
        state.SetIterationTime(slowest);
    }
    reportRounds(std::string(setUpName<Peers>()) + ", single probes", rounds);
}

template <class Peers>
void BM_TimedProbesAtOnce(benchmark::State& state) {
    Peers& p = probePeers<Peers>();
    if (!p.running()) return state.SkipWithError("ss-server is not running");
    std::vector<ProxyProbeTarget> targets;
    for (std::size_t i = 0; i < 200; ++i) targets.push_back(p.target(i));
    std::vector<TimedRound> rounds;
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        TimedRound round = timedRound(p, targets);
        state.SetIterationTime(secondsSince(begun));
        if (!round.probing) return state.SkipWithError("a probe of the 200 failed");
        rounds.push_back(std::move(round));
    }
    reportRounds(std::string(setUpName<Peers>()) + ", 200 at once", rounds);
}

BENCHMARK(BM_SlowestOfTwentySingleProbes<FarPeers>)->Name("BM_SlowestOfTwentySingleProbesFar")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TwoHundredProbesAtOnce<FarPeers>)->Name("BM_TwoHundredProbesAtOnceFar")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SlowestOfTwentySingleProbes<LoopbackPeers>)->Name("BM_SlowestOfTwentySingleProbesLoopback")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TwoHundredProbesAtOnce<LoopbackPeers>)->Name("BM_TwoHundredProbesAtOnceLoopback")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TwoHundredProbesAtOnceOnPool<FarPeers, 1>)->Name("BM_TwoHundredProbesAtOnceOnOneThreadFar")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TwoHundredProbesAtOnceOnPool<LoopbackPeers, 1>)->Name("BM_TwoHundredProbesAtOnceOnOneThreadLoopback")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PlainSlowestOfTwentySingleProbes<FarPeers>)->Name("BM_PlainSlowestOfTwentySingleProbesFar")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PlainTwoHundredProbesAtOnce<FarPeers>)->Name("BM_PlainTwoHundredProbesAtOnceFar")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PlainSlowestOfTwentySingleProbes<LoopbackPeers>)->Name("BM_PlainSlowestOfTwentySingleProbesLoopback")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PlainTwoHundredProbesAtOnce<LoopbackPeers>)->Name("BM_PlainTwoHundredProbesAtOnceLoopback")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TimedSingleProbes<FarPeers>)->Name("BM_TimedSingleProbesFar")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_TimedProbesAtOnce<FarPeers>)->Name("BM_TimedProbesAtOnceFar")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TimedSingleProbes<LoopbackPeers>)->Name("BM_TimedSingleProbesLoopback")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_TimedProbesAtOnce<LoopbackPeers>)->Name("BM_TimedProbesAtOnceLoopback")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

BENCHMARK(BM_SlowestOfTwentySingleProbes<WidePeers>)->Name("BM_SlowestOfTwentySingleProbesWide")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TwoHundredProbesAtOnce<WidePeers>)->Name("BM_TwoHundredProbesAtOnceWide")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PlainSlowestOfTwentySingleProbes<WidePeers>)->Name("BM_PlainSlowestOfTwentySingleProbesWide")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PlainTwoHundredProbesAtOnce<WidePeers>)->Name("BM_PlainTwoHundredProbesAtOnceWide")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TwoHundredProbesAtOnceOnPool<WidePeers, 1>)->Name("BM_TwoHundredProbesAtOnceOnOneThreadWide")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TwoHundredProbesAtOnceOnPool<WidePeers, 15>)->Name("BM_TwoHundredProbesAtOnceOnFifteenThreadsWide")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TimedProbesAtOnce<WidePeers>)->Name("BM_TimedProbesAtOnceWide")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
} // namespace muvelo::bench

int main(int argc, char** argv) {
    const muvelo::bench::Ratios ratios{{"BM_TwoHundredProbesAtOnceFar/iterations:5/manual_time",
                                        "BM_SlowestOfTwentySingleProbesFar/iterations:5/manual_time"},
                                       {"BM_TwoHundredProbesAtOnceLoopback/iterations:5/manual_time",
                                        "BM_SlowestOfTwentySingleProbesLoopback/iterations:5/manual_time"},
                                       {"BM_PlainTwoHundredProbesAtOnceFar/iterations:5/manual_time",
                                        "BM_PlainSlowestOfTwentySingleProbesFar/iterations:5/manual_time"},
                                       {"BM_PlainTwoHundredProbesAtOnceLoopback/iterations:5/manual_time",
                                        "BM_PlainSlowestOfTwentySingleProbesLoopback/iterations:5/manual_time"},
                                       {"BM_TwoHundredProbesAtOnceFar/iterations:5/manual_time",
                                        "BM_PlainTwoHundredProbesAtOnceFar/iterations:5/manual_time"},
                                       {"BM_TwoHundredProbesAtOnceLoopback/iterations:5/manual_time",
                                        "BM_PlainTwoHundredProbesAtOnceLoopback/iterations:5/manual_time"},
                                       {"BM_TwoHundredProbesAtOnceOnOneThreadFar/iterations:5/manual_time",
                                        "BM_SlowestOfTwentySingleProbesFar/iterations:5/manual_time"},
                                       {"BM_TwoHundredProbesAtOnceOnOneThreadLoopback/iterations:5/manual_time",
                                        "BM_SlowestOfTwentySingleProbesLoopback/iterations:5/manual_time"},
                                       {"BM_TwoHundredProbesAtOnceWide/iterations:5/manual_time",
                                        "BM_SlowestOfTwentySingleProbesWide/iterations:5/manual_time"},
                                       {"BM_PlainTwoHundredProbesAtOnceWide/iterations:5/manual_time",
                                        "BM_PlainSlowestOfTwentySingleProbesWide/iterations:5/manual_time"},
                                       {"BM_TwoHundredProbesAtOnceWide/iterations:5/manual_time",
                                        "BM_PlainTwoHundredProbesAtOnceWide/iterations:5/manual_time"},
                                       {"BM_TwoHundredProbesAtOnceOnOneThreadWide/iterations:5/manual_time",
                                        "BM_SlowestOfTwentySingleProbesWide/iterations:5/manual_time"},
                                       {"BM_TwoHundredProbesAtOnceOnFifteenThreadsWide/iterations:5/manual_time",
                                        "BM_SlowestOfTwentySingleProbesWide/iterations:5/manual_time"},
                                       {"BM_TimedProbesAtOnceFar/iterations:5/manual_time",
                                        "BM_TimedSingleProbesFar/iterations:1/manual_time"},
                                       {"BM_TimedProbesAtOnceLoopback/iterations:5/manual_time",
                                        "BM_TimedSingleProbesLoopback/iterations:1/manual_time"}};
    muvelo::bench::RatioReporter reporter(ratios);
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
