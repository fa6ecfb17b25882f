// A three-socket relay on loopback: a source writes into the relay's inbound socket, the relay
// forwards to a sink. The references, measured in the same run: a blocking read/write relay on a
// thread and a splice() relay through a pipe. Ours: two Connections pumped by receive and send (a
// pump of the benchmark's own), the same two joined by the platform's splice relay (the taken path's
// relay), the relay pump's copied legs between a socket-backed app flow and an upstream with a
// protocol layer (the path every relay through a proxy's framing takes: the pump copies on the
// socket the flow handed over) and between a flow that keeps its own I/O and a plain upstream, and
// the local proxy source relaying a connection its provider handed back. The ratios to the references are printed at the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/BenchSupport.h"
#include "bench/FramedUpstream.h"
#include "bench/HandedBackSource.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <new>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "extension/tcp/BidirectionalPump.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/net/Connection.h"
#include "platform/net/Listener.h"
#include "platform/net/Splice.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

// Every allocation of the process is counted, to report allocations per chunk moved.
namespace {
std::atomic<std::uint64_t> relayBenchAllocations{0};
}

void* operator new(std::size_t size) {
    relayBenchAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace muvelo;
using namespace muvelo::platform::net;

namespace {

using bench::secondsSince;

constexpr std::size_t kRelayChunk = 64 * 1024;
constexpr std::size_t kRelayTotal = 256 * 1024 * 1024;

int listenLoopback(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    return fd;
}

// The source and the sink around a relay: the source writes `total` bytes to the relay's inbound
// port, the sink counts what arrives at its own port. Sockets stay open across iterations.
class Ends {
public:
    Ends() { sinkListener_ = listenLoopback(sinkPort_); }
    ~Ends() {
        if (source_ >= 0) ::close(source_);
        if (sink_ >= 0) ::close(sink_);
        ::close(sinkListener_);
    }
    uint16_t sinkPort() const { return sinkPort_; }
    // Once the relay listens on `relayPort`.
    void connectSource(uint16_t relayPort) { source_ = connectLoopback(relayPort); }
    // Once the source is connected to a SOCKS5 relay: asks it for the sink.
    void requestSink() {
        if (!bench::socksConnectLoopback(source_, sinkPort_)) std::abort();
    }
    // Once the relay has connected out to sinkPort().
    void acceptSink() { sink_ = ::accept4(sinkListener_, nullptr, nullptr, SOCK_CLOEXEC); }
    // Pushes `total` bytes through; returns the seconds until the sink had them all.
    double run(std::size_t total) {
        auto begun = std::chrono::steady_clock::now();
        std::thread writer([&] {
            std::vector<char> out(kRelayChunk, 'x');
            for (std::size_t sent = 0; sent < total;) {
                ssize_t n = ::send(source_, out.data(), std::min(out.size(), total - sent), MSG_NOSIGNAL);
                if (n <= 0) std::abort();
                sent += static_cast<std::size_t>(n);
            }
        });
        std::vector<char> in(kRelayChunk);
        for (std::size_t got = 0; got < total;) {
            ssize_t n = ::read(sink_, in.data(), in.size());
            if (n <= 0) std::abort();
            got += static_cast<std::size_t>(n);
        }
        writer.join();
        return secondsSince(begun);
    }

private:
    int sinkListener_ = -1, source_ = -1, sink_ = -1;
    uint16_t sinkPort_ = 0;
};

std::uint64_t gAllocationsBefore = 0;  // at the start of the measured loop

void markAllocations() { gAllocationsBefore = relayBenchAllocations.load(); }

// Every benchmark relays kRelayTotal bytes per iteration and times only that (manual time).
void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRelayTotal));
    double chunks = static_cast<double>(state.iterations() * (kRelayTotal / kRelayChunk));
    state.counters["allocs_per_64KiB"] = static_cast<double>(relayBenchAllocations.load() - gAllocationsBefore) / chunks;
}

// A relay of two plain sockets between its ends: `forward(in, out)` runs on a thread of its own.
class SocketRelay {
public:
    explicit SocketRelay(std::function<void(int, int)> forward) {
        uint16_t relayPort = 0;
        listener_ = listenLoopback(relayPort);
        ends_.connectSource(relayPort);
        in_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        out_ = connectLoopback(ends_.sinkPort());
        ends_.acceptSink();
        thread_ = std::thread([this, forward = std::move(forward)] { forward(in_, out_); });
    }
    ~SocketRelay() {
        ::shutdown(in_, SHUT_RDWR);
        thread_.join();
        ::close(in_);
        ::close(out_);
        ::close(listener_);
    }
    double run() { return ends_.run(kRelayTotal); }

private:
    Ends ends_;
    int listener_ = -1, in_ = -1, out_ = -1;
    std::thread thread_;
};

void blockingForward(int in, int out) {
    std::vector<char> buffer(kRelayChunk);
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::send(out, buffer.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
            if (w <= 0) return;
            done += w;
        }
    }
}

void spliceForward(int in, int out) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) std::abort();
    for (ssize_t n; (n = ::splice(in, nullptr, pipe[1], nullptr, kRelayChunk, SPLICE_F_MOVE)) > 0;) {
        while (n > 0) {
            ssize_t w = ::splice(pipe[0], nullptr, out, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
            if (w <= 0) return;
            n -= w;
        }
    }
    ::close(pipe[0]);
    ::close(pipe[1]);
}

template <class Relay, class... Args>
void measureRelay(benchmark::State& state, Args&&... args) {
    Relay relay(std::forward<Args>(args)...);
    markAllocations();
    for (auto _ : state) state.SetIterationTime(relay.run());
    report(state);
}

void BM_RelayBlocking(benchmark::State& state) {
    measureRelay<SocketRelay>(state, blockingForward);
}

void BM_RelaySplice(benchmark::State& state) {
    measureRelay<SocketRelay>(state, spliceForward);
}

void startAndWait(Connection& c, const platform::runtime::SerialQueue& queue) {
    std::promise<void> ready;
    std::atomic<bool> once{false};
    c.setStateUpdateHandler([&](ConnectionState s) {
        if (s.kind == ConnectionState::Kind::ready && !once.exchange(true)) ready.set_value();
    });
    c.start(queue);
    ready.get_future().wait();
    c.setStateUpdateHandler(nullptr);
}

// Receives from `in` and sends to `out` for ever, as a relay's pump would: receives go on while
// up to one write batch of sends (1 MiB, what the connection hands the kernel in one call) is in
// flight, so that the chunks read in one turn go out together.
constexpr std::size_t kPumpSendsInFlight = 1024 * 1024 / kRelayChunk;

struct Pump : std::enable_shared_from_this<Pump> {
    std::shared_ptr<Connection> in, out;
    std::size_t inFlight = 0;
    bool receiving = false;
    void next() {
        if (receiving || inFlight >= kPumpSendsInFlight) return;
        receiving = true;
        in->receive(1, kRelayChunk, [self = shared_from_this()](std::optional<Bytes> data, std::optional<ContentContext>,
                                                                 bool isComplete, std::optional<NWError> error) {
            self->receiving = false;
            if (error || isComplete) return;
            ++self->inFlight;
            self->out->send(std::move(data), ContentContext::defaultMessage, true, [self](std::optional<NWError> e) {
                if (e) return;
                --self->inFlight;
                self->next();
            });
            self->next();
        });
    }
};

// The relay's two connections, both on the inbound connection's thread with the queue returned.
struct RelayLegs {
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Connection> in, out;
    std::optional<platform::runtime::SerialQueue> queue;
    void cancel() {
        in->cancel();
        out->cancel();
        listener->cancel();
    }
};

RelayLegs relayLegs(Ends& ends) {
    RelayLegs legs;
    platform::runtime::SerialQueue listenerQueue("com.ravik.Muvelo.bench-listener");
    legs.listener = Listener::make(Parameters::tcp());
    std::promise<std::shared_ptr<Connection>> accepted;
    legs.listener->setNewConnectionHandler([&](std::shared_ptr<Connection> c) { accepted.set_value(c); });
    legs.listener->start(listenerQueue);
    while (!legs.listener->port()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ends.connectSource(*legs.listener->port());
    legs.in = accepted.get_future().get();
    legs.listener->setNewConnectionHandler(nullptr);
    // The outbound connection is made on the inbound one's thread, so it takes the same event loop.
    legs.queue.emplace(legs.in->makeSameThreadQueue("com.ravik.Muvelo.bench-relay"));
    startAndWait(*legs.in, *legs.queue);
    // Set up as a taken flow's direct upstream is: without Nagle's wait.
    Parameters upstream = Parameters::tcp();
    upstream.noDelay = true;
    legs.out = legs.queue->syncOrInline(
        [&] { return Connection::make(Endpoint::hostPort("127.0.0.1", ends.sinkPort()), upstream); });
    startAndWait(*legs.out, *legs.queue);
    ends.acceptSink();
    return legs;
}

// Our two connections between the ends, pumped by receive and send or joined by the splice relay.
class ConnectionRelay {
public:
    explicit ConnectionRelay(bool spliced) : legs_(relayLegs(ends_)) {
        if (spliced) {
            spliceRelay(legs_.in, legs_.out, *legs_.queue, [](uint64_t, std::optional<NWError>) {});
            return;
        }
        auto pump = std::make_shared<Pump>();
        pump->in = legs_.in;
        pump->out = legs_.out;
        legs_.queue->async([pump] { pump->next(); });
    }
    ~ConnectionRelay() { legs_.cancel(); }
    double run() { return ends_.run(kRelayTotal); }

private:
    Ends ends_;
    RelayLegs legs_;
};

// A socket-backed flow that keeps its own I/O (it never hands its socket over), so that the relay
// pump copies both directions even to a plain upstream.
class OwnIOFlow final : public platform::provider::TCPFlowIO {
public:
    explicit OwnIOFlow(std::shared_ptr<platform::provider::TCPFlowIO> io) : io_(std::move(io)) {}
    void moveTo(const platform::runtime::SerialQueue& queue) override { io_->moveTo(queue); }
    void open(platform::provider::ErrorCompletion done) override { io_->open(std::move(done)); }
    void read(platform::provider::ReadCompletion done) override { io_->read(std::move(done)); }
    void write(Bytes data, platform::provider::ErrorCompletion done) override {
        io_->write(std::move(data), std::move(done));
    }
    void closeRead(const std::optional<platform::provider::ProviderError>& e) override { io_->closeRead(e); }
    void closeWrite(const std::optional<platform::provider::ProviderError>& e) override { io_->closeWrite(e); }
    void release() override { io_->release(); }
    void upstreamReady() override { io_->upstreamReady(); }

private:
    std::shared_ptr<platform::provider::TCPFlowIO> io_;
};

// The relay pump between the ends: the inbound socket is the app's flow, the upstream a connection
// to the sink, and the pump copies each chunk from one to the other on the upstream's thread. Over
// the flow's socket, which it takes over, to an upstream with a protocol layer; or over the flow's
// own I/O to a plain upstream.
class PumpRelay {
public:
    explicit PumpRelay(bool overSocket) {
        uint16_t relayPort = 0;
        const int listener = listenLoopback(relayPort);
        ends_.connectSource(relayPort);
        const int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        auto io = platform::capture::makeSocketTCPFlowIO(in, platform::capture::InboundReply::none);
        if (!overSocket) io = std::make_shared<OwnIOFlow>(std::move(io));
        auto flow = platform::provider::AppProxyTCPFlow::create({}, {}, {"127.0.0.1", std::to_string(ends_.sinkPort())},
                                                                std::move(io));
        std::promise<bool> opened;
        flow->open(std::nullopt, [&](std::optional<platform::provider::ProviderError> e) { opened.set_value(!e); });
        if (!opened.get_future().get()) std::abort();
        std::shared_ptr<Connection> upstream;
        if (overSocket) {
            upstream = bench::framedUpstream(ends_.sinkPort());
            if (!upstream) std::abort();
        } else {
            upstream = Connection::make(Endpoint::hostPort("127.0.0.1", ends_.sinkPort()), Parameters::tcp());
            // As the extension starts an upstream: on the thread its own I/O runs on.
            startAndWait(*upstream, upstream->makeSameThreadQueue("com.ravik.Muvelo.bench-upstream"));
        }
        ends_.acceptSink();
        pump_ = BidirectionalPump::create(std::move(flow), std::move(upstream), "com.example.bench");
        auto finished = std::make_shared<std::promise<void>>();
        done_ = finished->get_future();
        auto body = [pump = pump_, finished]() -> asio::awaitable<void> {
            co_await pump->run();
            finished->set_value();
        };
        platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(), std::move(body));
    }
    ~PumpRelay() {
        pump_->giveUp("the benchmark is over");
        done_.wait();
    }
    double run() { return ends_.run(kRelayTotal); }

private:
    Ends ends_;
    std::shared_ptr<BidirectionalPump> pump_;
    std::future<void> done_;
};

// The local proxy source carrying a handed-back connection between the ends.
class HandedBackRelay {
public:
    HandedBackRelay() {
        uint16_t port = 0;
        source_ = bench::handingBackSource(port);
        ends_.connectSource(port);
        ends_.requestSink();
        ends_.acceptSink();
    }
    double run() { return ends_.run(kRelayTotal); }

private:
    std::unique_ptr<platform::capture::LocalInboundSource> source_;
    Ends ends_;
};

void BM_RelayConnections(benchmark::State& state) {
    measureRelay<ConnectionRelay>(state, false);
}

void BM_RelayConnectionsSpliced(benchmark::State& state) {
    measureRelay<ConnectionRelay>(state, true);
}

void BM_RelayHandedBack(benchmark::State& state) {
    measureRelay<HandedBackRelay>(state);
}

void BM_RelayPumpCopied(benchmark::State& state) {
    measureRelay<PumpRelay>(state, true);
}

void BM_RelayPumpFlowIO(benchmark::State& state) {
    measureRelay<PumpRelay>(state, false);
}

// The seven relays side by side, each relaying once per round in turn, so that a change of load
// on the machine meets all of them alike; each round's own ratios, and their medians, are printed at
// the end.
std::map<std::string, std::vector<double>> gAlternatingTimes;

void BM_RelaysAlternating(benchmark::State& state) {
    SocketRelay blocking(blockingForward), splice(spliceForward);
    ConnectionRelay connections(false), spliced(true);
    HandedBackRelay handedBack;
    PumpRelay pump(true), pumpFlowIO(false);
    std::vector<std::pair<std::string, std::function<double()>>> relays = {
        {"RelayBlocking", [&] { return blocking.run(); }},
        {"RelaySplice", [&] { return splice.run(); }},
        {"RelayConnections", [&] { return connections.run(); }},
        {"RelayConnectionsSpliced", [&] { return spliced.run(); }},
        {"RelayHandedBack", [&] { return handedBack.run(); }},
        {"RelayPumpCopied", [&] { return pump.run(); }},
        {"RelayPumpFlowIO", [&] { return pumpFlowIO.run(); }},
    };
    std::map<std::string, std::vector<double>> times;
    for (auto _ : state) {
        double round = 0;
        for (auto& [name, run] : relays) {
            double seconds = run();
            times[name].push_back(seconds);
            round += seconds;
        }
        state.SetIterationTime(round);
    }
    gAlternatingTimes = std::move(times);
}

}  // namespace

BENCHMARK(BM_RelayBlocking)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_RelaySplice)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_RelayConnections)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_RelayConnectionsSpliced)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_RelayHandedBack)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_RelayPumpCopied)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_RelayPumpFlowIO)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_RelaysAlternating)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

int main(int argc, char** argv) {
    // Each pair is (measured, reference); every benchmark relays the same bytes per iteration, so the
    // ratio of times is the inverse of the ratio of rates, printed after it (the goal: our
    // connections, pumped by the benchmark and by the relay pump, at least 0.8 of the splice relay's
    // rate).
    auto name = [](const char* benchmark) { return std::string(benchmark) + "/min_time:1.000/manual_time"; };
    static const bench::RatioReporter::Ratios pairs = {
        {name("BM_RelayConnections"), name("BM_RelaySplice")},
        {name("BM_RelayConnections"), name("BM_RelayBlocking")},
        {name("BM_RelayConnectionsSpliced"), name("BM_RelaySplice")},
        {name("BM_RelayConnectionsSpliced"), name("BM_RelayBlocking")},
        {name("BM_RelayHandedBack"), name("BM_RelayConnectionsSpliced")},
        {name("BM_RelayHandedBack"), name("BM_RelaySplice")},
        {name("BM_RelayPumpCopied"), name("BM_RelaySplice")},
        {name("BM_RelayPumpCopied"), name("BM_RelayConnections")},
        {name("BM_RelayPumpFlowIO"), name("BM_RelaySplice")},
    };
    bench::RatioReporter reporter(pairs, [](const bench::RatioReporter::Nanoseconds& ns) {
        for (const auto& [measured, reference] : pairs) {
            auto m = ns.find(measured), r = ns.find(reference);
            if (m == ns.end() || r == ns.end() || m->second <= 0) continue;
            const char* goal = &measured == &pairs.front().first || &measured == &pairs[6].first ? " (goal >= 0.8)"
                               : &measured == &pairs[4].first   ? " (goal >= 0.9: the handed-back path against the taken path's relay)"
                                                                 : "";
            std::cout << "rate of " << measured << " / " << reference << ": " << r->second / m->second << goal << "\n";
        }
        const auto& times = gAlternatingTimes;
        auto rate = [&](const char* measured, const char* reference, const char* goal = "") {
            auto m = times.find(measured), r = times.find(reference);
            if (m == times.end() || r == times.end() || m->second.size() != r->second.size() || m->second.empty()) return;
            std::vector<double> rounds;
            for (std::size_t i = 0; i < m->second.size(); ++i) rounds.push_back(r->second[i] / m->second[i]);
            std::cout << "alternating, rounds' rates of " << measured << " / " << reference << ":";
            for (double x : rounds) std::cout << " " << x;
            std::sort(rounds.begin(), rounds.end());
            const std::size_t half = rounds.size() / 2;
            std::cout << "; median " << (rounds.size() % 2 ? rounds[half] : (rounds[half - 1] + rounds[half]) / 2) << goal
                      << "\n";
        };
        rate("RelayConnections", "RelaySplice", " (goal >= 0.8)");
        rate("RelayConnections", "RelayBlocking");
        rate("RelayConnectionsSpliced", "RelaySplice");
        rate("RelaySplice", "RelayBlocking");
        rate("RelayHandedBack", "RelayConnectionsSpliced", " (goal >= 0.9)");
        rate("RelayHandedBack", "RelaySplice");
        rate("RelayPumpCopied", "RelaySplice", " (goal >= 0.8)");
        rate("RelayPumpCopied", "RelayConnections");
        rate("RelayPumpFlowIO", "RelaySplice");
    });
    return bench::runBenchmarks(argc, argv, &reporter);
}
