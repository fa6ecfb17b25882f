// The relay pump of app flows: bytes per second from a driver flow (copied) and from a socket-backed
// flow (spliced) through the direct pass-through to a loopback sink, and from a socket-backed flow
// copied by the pump to an upstream with a protocol layer, against a plain asio copy loop
// and a splice() relay between two loopback sockets measured in the same run; resident memory per
// idle relayed flow of each kind against idle loopback connections alone and against the same driver
// flows and connections with nothing relaying; and the set-up of one relayed flow against one plain
// connect.

#include "bench/BenchSupport.h"
#include "bench/DirectRelayStart.h"
#include "bench/FramedUpstream.h"
#include "bench/LoopbackSockets.h"

#include "extension/tcp/BidirectionalPump.h"
#include "extension/tcp/DirectPassThrough.h"
#include "platform/net/Connection.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using muvelo::Bytes;
using muvelo::platform::provider::testing::TestFlowDriver;
using muvelo::platform::provider::testing::TestFlowOptions;

constexpr std::size_t kPumpChunk = 64 * 1024;
constexpr std::size_t kPumpBatch = 8 * 1024 * 1024;
constexpr std::size_t kPumpIdleFlows = 1000;




// A loopback peer: counts accepted connections and, unless it holds them idle, reads each to its
// end on a thread of its own, counting the bytes.
class PumpSink {
public:
    explicit PumpSink(bool hold) : state_(std::make_shared<State>()) {
        listener_ = muvelo::bench::loopbackListener(port_, 1024);
        accepter_ = std::thread([state = state_, listener = listener_, hold] {
            for (;;) {
                const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) return;
                if (hold) {
                    std::lock_guard guard(state->lock);
                    state->held.push_back(peer);
                } else {
                    std::thread([state, peer] {
                        std::vector<char> buffer(kPumpChunk);
                        for (ssize_t n; (n = ::read(peer, buffer.data(), buffer.size())) > 0;) state->bytes += n;
                        ::close(peer);
                        ++state->ended;
                    }).detach();
                }
                ++state->accepted;
            }
        });
    }
    ~PumpSink() {
        ::shutdown(listener_, SHUT_RDWR);
        accepter_.join();
        ::close(listener_);
        std::lock_guard guard(state_->lock);
        for (int fd : state_->held) ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t bytes() const { return state_->bytes.load(); }
    std::uint64_t accepted() const { return state_->accepted.load(); }
    void waitForBytes(std::uint64_t total) const {
        while (state_->bytes.load() < total) std::this_thread::yield();
    }
    void waitForAccepted(std::uint64_t total) const {
        while (state_->accepted.load() < total) std::this_thread::yield();
    }

private:
    struct State {
        std::atomic<std::uint64_t> bytes{0}, accepted{0}, ended{0};
        std::mutex lock;
        std::vector<int> held;
    };
    std::shared_ptr<State> state_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread accepter_;
};

void pumpWriteAll(int fd, const Bytes& chunk, std::size_t total) {
    for (std::size_t sent = 0; sent < total;) {
        const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), total - sent));
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::shared_future<void> pumpRelay(std::shared_ptr<muvelo::platform::provider::AppProxyTCPFlow> flow);

// One driver flow relayed to the sink by the direct pass-through; `done` is ready once it ended.
struct PumpRelayedFlow {
    TestFlowDriver::TCP tcp;
    std::shared_future<void> done;
};

PumpRelayedFlow pumpStartFlow(TestFlowDriver& driver, std::uint16_t sinkPort) {
    TestFlowOptions options;
    options.remoteEndpoint = {"127.0.0.1", std::to_string(sinkPort)};
    PumpRelayedFlow relayed{driver.tcp(options), {}};
    relayed.done = pumpRelay(relayed.tcp.flow);
    return relayed;
}

// A socket-backed flow (as the transparent source and the local inbound listener make them): the
// bench writes on the app's end of a loopback connection, the flow carries the other end.
struct PumpSocketFlow {
    int app = -1;
    std::shared_ptr<muvelo::platform::provider::AppProxyTCPFlow> flow;
};

PumpSocketFlow pumpSocketFlow(const muvelo::platform::provider::HostEndpoint& destination) {
    std::uint16_t port = 0;
    const int listener = muvelo::bench::loopbackListener(port, 1024);
    PumpSocketFlow made;
    made.app = muvelo::bench::loopbackConnect(port);
    const int carried = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    made.flow = muvelo::platform::provider::AppProxyTCPFlow::create(
        {}, {}, destination,
        muvelo::platform::capture::makeSocketTCPFlowIO(carried, muvelo::platform::capture::InboundReply::none));
    return made;
}

// Relays `flow` to the sink by the direct pass-through; the future is ready once it ended.
std::shared_future<void> pumpRelay(std::shared_ptr<muvelo::platform::provider::AppProxyTCPFlow> flow) {
    return muvelo::bench::startDirectRelay(std::move(flow), "com.example.bench");
}

// The measured rounds of a socket-backed flow's relay: batches written on the app's end until the
// sink has them all; then the app's end of stream, the relay's end and the app's close.
void pumpSocketRounds(benchmark::State& state, PumpSink& sink, int app, const std::shared_future<void>& done) {
    const Bytes chunk(kPumpChunk, 0x5a);
    std::uint64_t total = 0;
    for (auto _ : state) {
        pumpWriteAll(app, chunk, kPumpBatch);
        total += kPumpBatch;
        sink.waitForBytes(total);
    }
    ::shutdown(app, SHUT_WR);
    done.wait();
    ::close(app);
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// A socket-backed flow relayed by the pump to an upstream it cannot splice into: both directions are
// copied, on the upstream's loop.
void BM_PumpSocketCopyRelay(benchmark::State& state) {
    PumpSink sink(false);
    auto socketFlow = pumpSocketFlow({"127.0.0.1", std::to_string(sink.port())});
    std::promise<std::optional<muvelo::platform::provider::ProviderError>> opened;
    socketFlow.flow->open(std::nullopt, [&opened](auto error) { opened.set_value(error); });
    auto upstream = muvelo::bench::framedUpstream(sink.port());
    if (opened.get_future().get() || !upstream) {
        state.SkipWithError("the flow or its upstream did not open");
        ::close(socketFlow.app);
        return;
    }
    auto pump = muvelo::BidirectionalPump::create(std::exchange(socketFlow.flow, nullptr), upstream, "com.example.bench");
    auto finished = std::make_shared<std::promise<void>>();
    const auto done = finished->get_future().share();
    auto body = [pump, finished]() -> asio::awaitable<void> {
        co_await pump->run();
        finished->set_value();
    };
    muvelo::platform::runtime::Task<>::spawn(muvelo::platform::runtime::Executor::shared().executor(), std::move(body));
    pumpSocketRounds(state, sink, socketFlow.app, done);
}

// The same relay of a socket-backed flow: the pump takes the app's socket and splices.
void BM_PumpSocketRelay(benchmark::State& state) {
    PumpSink sink(false);
    auto socketFlow = pumpSocketFlow({"127.0.0.1", std::to_string(sink.port())});
    auto done = pumpRelay(socketFlow.flow);
    socketFlow.flow.reset();
    pumpSocketRounds(state, sink, socketFlow.app, done);
}

void BM_PumpDirectRelay(benchmark::State& state) {
    PumpSink sink(false);
    TestFlowDriver driver;
    auto relayed = pumpStartFlow(driver, sink.port());
    relayed.tcp.app->waitForOpen();
    const Bytes chunk(kPumpChunk, 0x5a);
    std::uint64_t total = 0;
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kPumpBatch; sent += chunk.size()) relayed.tcp.app->send(chunk);
        total += kPumpBatch;
        sink.waitForBytes(total);
    }
    relayed.tcp.app->finish();
    relayed.done.wait();
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

// The reference relays read from a loopback source socket the benchmark writes to.
template <class Relay>
void pumpReferenceRelay(benchmark::State& state, Relay relay) {
    PumpSink sink(false);
    std::uint16_t sourcePort = 0;
    const int listener = muvelo::bench::loopbackListener(sourcePort, 1024);
    std::thread relayThread([&] {
        const int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int out = muvelo::bench::loopbackConnect(sink.port());
        relay(in, out);
        ::close(in);
        ::close(out);
    });
    const int source = muvelo::bench::loopbackConnect(sourcePort);
    const Bytes chunk(kPumpChunk, 0x5a);
    std::uint64_t total = 0;
    for (auto _ : state) {
        pumpWriteAll(source, chunk, kPumpBatch);
        total += kPumpBatch;
        sink.waitForBytes(total);
    }
    ::close(source);
    relayThread.join();
    ::close(listener);
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void pumpSpliceForward(int in, int out) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    for (ssize_t n; (n = ::splice(in, nullptr, pipe[1], nullptr, kPumpChunk, SPLICE_F_MOVE)) > 0;) {
        while (n > 0) {
            const ssize_t w = ::splice(pipe[0], nullptr, out, nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
            if (w <= 0) break;
            n -= w;
        }
    }
    ::close(pipe[0]);
    ::close(pipe[1]);
}

void pumpAsioCopyForward(int in, int out) {
    asio::io_context context;
    asio::ip::tcp::socket from(context, asio::ip::tcp::v4(), in), to(context, asio::ip::tcp::v4(), out);
    auto copy = [&]() -> asio::awaitable<void> {
        std::vector<char> buffer(kPumpChunk);
        for (;;) {
            std::error_code error;
            const std::size_t n = co_await from.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            if (error || n == 0) break;
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::use_awaitable);
        }
    };
    asio::co_spawn(context, copy(), asio::detached);
    context.run();
    // The descriptors are closed by the caller.
    from.release();
    to.release();
}

void BM_SpliceRelay(benchmark::State& state) { pumpReferenceRelay(state, pumpSpliceForward); }

void BM_AsioCopyLoop(benchmark::State& state) { pumpReferenceRelay(state, pumpAsioCopyForward); }

// One relay kept running through the alternating rounds: each round writes a batch on its source and
// times it until its sink has it all.
class PumpRoundRelay {
public:
    virtual ~PumpRoundRelay() = default;
    double batch() {
        static const Bytes chunk(kPumpChunk, 0x5a);
        const auto begun = std::chrono::steady_clock::now();
        pumpWriteAll(source_, chunk, kPumpBatch);
        total_ += kPumpBatch;
        sink_.waitForBytes(total_);
        return muvelo::bench::secondsSince(begun);
    }

protected:
    PumpSink sink_{false};
    int source_ = -1;
    std::uint64_t total_ = 0;
};

// A reference relay on a thread of its own between the source and the sink.
class PumpReferenceRoundRelay final : public PumpRoundRelay {
public:
    explicit PumpReferenceRoundRelay(void (*relay)(int, int)) {
        std::uint16_t port = 0;
        listener_ = muvelo::bench::loopbackListener(port, 16);
        thread_ = std::thread([this, relay] {
            const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int out = muvelo::bench::loopbackConnect(sink_.port());
            relay(in, out);
            ::close(in);
            ::close(out);
        });
        source_ = muvelo::bench::loopbackConnect(port);
    }
    ~PumpReferenceRoundRelay() override {
        ::close(source_);
        thread_.join();
        ::close(listener_);
    }

private:
    int listener_ = -1;
    std::thread thread_;
};

// A socket-backed flow relayed by the pump to the sink: copied to an upstream with a protocol layer,
// or passed through direct (spliced).
class PumpSocketRoundRelay final : public PumpRoundRelay {
public:
    explicit PumpSocketRoundRelay(bool copied) {
        auto socketFlow = pumpSocketFlow({"127.0.0.1", std::to_string(sink_.port())});
        source_ = socketFlow.app;
        if (!copied) {
            done_ = pumpRelay(std::exchange(socketFlow.flow, nullptr));
            return;
        }
        std::promise<std::optional<muvelo::platform::provider::ProviderError>> opened;
        socketFlow.flow->open(std::nullopt, [&opened](auto error) { opened.set_value(error); });
        auto upstream = muvelo::bench::framedUpstream(sink_.port());
        if (opened.get_future().get() || !upstream) std::abort();
        auto pump = muvelo::BidirectionalPump::create(std::exchange(socketFlow.flow, nullptr), upstream, "com.example.bench");
        auto finished = std::make_shared<std::promise<void>>();
        done_ = finished->get_future().share();
        auto body = [pump, finished]() -> asio::awaitable<void> {
            co_await pump->run();
            finished->set_value();
        };
        muvelo::platform::runtime::Task<>::spawn(muvelo::platform::runtime::Executor::shared().executor(), std::move(body));
    }
    ~PumpSocketRoundRelay() override {
        ::shutdown(source_, SHUT_WR);
        done_.wait();
        ::close(source_);
    }

private:
    std::shared_future<void> done_;
};

// The splice relay, the asio copy loop and the socket-backed pumps side by side, each relaying one
// batch per round in turn, so that a change of load on the machine meets all of them alike; the
// median time of each gives the ratios printed at the end.
std::map<std::string, double> gPumpAlternatingMedians;

void BM_PumpsAlternating(benchmark::State& state) {
    PumpReferenceRoundRelay splice(pumpSpliceForward), asioLoop(pumpAsioCopyForward);
    PumpSocketRoundRelay copied(true), spliced(false);
    const std::vector<std::pair<std::string, PumpRoundRelay*>> relays = {
        {"SpliceRelay", &splice}, {"AsioCopyLoop", &asioLoop}, {"PumpSocketCopyRelay", &copied}, {"PumpSocketRelay", &spliced}};
    std::map<std::string, std::vector<double>> times;
    for (auto _ : state) {
        double round = 0;
        for (const auto& [name, relay] : relays) {
            const double seconds = relay->batch();
            times[name].push_back(seconds);
            round += seconds;
        }
        state.SetIterationTime(round);
    }
    for (auto& [name, list] : times) {
        std::sort(list.begin(), list.end());
        gPumpAlternatingMedians[name] = list[list.size() / 2];
    }
}

// Set-up and end of one relayed flow that carries one byte, against one plain connect that does.
void BM_PumpFlowSetUp(benchmark::State& state) {
    PumpSink sink(false);
    TestFlowDriver driver;
    const Bytes one(1, 0x5a);
    std::uint64_t total = 0;
    for (auto _ : state) {
        auto relayed = pumpStartFlow(driver, sink.port());
        relayed.tcp.app->send(one);
        relayed.tcp.app->finish();
        sink.waitForBytes(++total);
        relayed.done.wait();
    }
}

void BM_PlainConnectSetUp(benchmark::State& state) {
    PumpSink sink(false);
    const Bytes one(1, 0x5a);
    std::uint64_t total = 0;
    for (auto _ : state) {
        const int fd = muvelo::bench::loopbackConnect(sink.port());
        pumpWriteAll(fd, one, 1);
        ::close(fd);
        sink.waitForBytes(++total);
    }
}

void pumpRaiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

double gPumpIdleReference = 0;

// Resident bytes per idle loopback connection held open by both ends, the floor of any relay.
void BM_IdleLoopbackConnections(benchmark::State& state) {
    pumpRaiseDescriptorLimit();
    for (auto _ : state) {
        PumpSink sink(true);
        const double before = muvelo::bench::residentBytes();
        std::vector<int> clients;
        for (std::size_t i = 0; i < kPumpIdleFlows; ++i) clients.push_back(muvelo::bench::loopbackConnect(sink.port()));
        sink.waitForAccepted(kPumpIdleFlows);
        gPumpIdleReference = (muvelo::bench::residentBytes() - before) / kPumpIdleFlows;
        for (int fd : clients) ::close(fd);
    }
    state.counters["bytes_per_connection"] = gPumpIdleReference;
}

double gPumpUnrelayedFlows = 0;

// Resident bytes per opened driver flow beside an idle connection to the sink, nothing relaying: what
// a relayed flow costs before the relay's own share.
void BM_UnrelayedIdleFlows(benchmark::State& state) {
    pumpRaiseDescriptorLimit();
    for (auto _ : state) {
        PumpSink sink(true);
        TestFlowDriver driver;
        std::vector<TestFlowDriver::TCP> flows;
        std::vector<int> upstreams;
        flows.reserve(kPumpIdleFlows);
        const double before = muvelo::bench::residentBytes();
        TestFlowOptions options;
        options.remoteEndpoint = {"127.0.0.1", std::to_string(sink.port())};
        for (std::size_t i = 0; i < kPumpIdleFlows; ++i) {
            flows.push_back(driver.tcp(options));
            flows.back().flow->open(std::nullopt, [](std::optional<muvelo::platform::provider::ProviderError>) {});
            upstreams.push_back(muvelo::bench::loopbackConnect(sink.port()));
        }
        sink.waitForAccepted(kPumpIdleFlows);
        for (auto& flow : flows) flow.app->waitForOpen();
        gPumpUnrelayedFlows = (muvelo::bench::residentBytes() - before) / kPumpIdleFlows;
        for (auto& flow : flows) {
            flow.flow->closeRead(std::nullopt);
            flow.flow->closeWrite(std::nullopt);
        }
        for (int fd : upstreams) ::close(fd);
    }
    state.counters["bytes_per_flow"] = gPumpUnrelayedFlows;
}

// Resident and heap bytes per idle driver flow relayed to the sink, the relay waiting on both
// sides. The goal is judged on the heap the flows keep: the resident size also holds what their
// set-up freed and the allocator could not give back.
void BM_PumpIdleFlows(benchmark::State& state) {
    pumpRaiseDescriptorLimit();
    double perFlow = 0, heapPerFlow = 0;
    for (auto _ : state) {
        PumpSink sink(true);
        TestFlowDriver driver;
        std::vector<PumpRelayedFlow> flows;
        flows.reserve(kPumpIdleFlows);
        const double before = muvelo::bench::residentBytes(), heapBefore = muvelo::bench::heapBytes();
        for (std::size_t i = 0; i < kPumpIdleFlows; ++i) flows.push_back(pumpStartFlow(driver, sink.port()));
        sink.waitForAccepted(kPumpIdleFlows);
        for (auto& flow : flows) flow.tcp.app->waitForOpen();
        // The relays park once their upstreams are ready; nothing else marks the moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        perFlow = (muvelo::bench::residentBytes() - before) / kPumpIdleFlows;
        heapPerFlow = (muvelo::bench::heapBytes() - heapBefore) / kPumpIdleFlows;
        for (auto& flow : flows) flow.tcp.app->reset();
        for (auto& flow : flows) flow.done.wait();
    }
    state.counters["bytes_per_flow"] = perFlow;
    state.counters["vs_idle_connections"] = gPumpIdleReference > 0 ? perFlow / gPumpIdleReference : 0;
    state.counters["relay_share"] = perFlow - gPumpUnrelayedFlows;
    state.counters["heap_per_flow"] = heapPerFlow;
    state.counters["goal_8KiB_met"] = heapPerFlow <= 8192 ? 1 : 0;
}

// Resident and heap bytes per idle socket-backed flow relayed to the sink, both directions spliced.
void BM_PumpIdleSocketFlows(benchmark::State& state) {
    pumpRaiseDescriptorLimit();
    double perFlow = 0, heapPerFlow = 0;
    for (auto _ : state) {
        PumpSink sink(true);
        std::vector<PumpSocketFlow> flows;
        std::vector<std::shared_future<void>> relays;
        flows.reserve(kPumpIdleFlows);
        const muvelo::platform::provider::HostEndpoint destination{"127.0.0.1", std::to_string(sink.port())};
        const double before = muvelo::bench::residentBytes(), heapBefore = muvelo::bench::heapBytes();
        for (std::size_t i = 0; i < kPumpIdleFlows; ++i) {
            flows.push_back(pumpSocketFlow(destination));
            relays.push_back(pumpRelay(std::exchange(flows.back().flow, nullptr)));
        }
        sink.waitForAccepted(kPumpIdleFlows);
        // The pump is in place once a byte of each flow went through it.
        for (auto& flow : flows) pumpWriteAll(flow.app, Bytes(1, 0x5a), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        perFlow = (muvelo::bench::residentBytes() - before) / kPumpIdleFlows;
        heapPerFlow = (muvelo::bench::heapBytes() - heapBefore) / kPumpIdleFlows;
        // Reset, so that each relay ends at once rather than after its half-closed quiet time.
        for (auto& flow : flows) {
            linger abortive{1, 0};
            ::setsockopt(flow.app, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::close(flow.app);
        }
        for (auto& relay : relays) relay.wait();
    }
    state.counters["bytes_per_flow"] = perFlow;
    state.counters["vs_idle_connections"] = gPumpIdleReference > 0 ? perFlow / gPumpIdleReference : 0;
    state.counters["heap_per_flow"] = heapPerFlow;
    state.counters["goal_8KiB_met"] = heapPerFlow <= 8192 ? 1 : 0;
}

BENCHMARK(BM_SpliceRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PumpSocketRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PumpSocketCopyRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsioCopyLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PumpsAlternating)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_PumpDirectRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainConnectSetUp)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PumpFlowSetUp)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_IdleLoopbackConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnrelayedIdleFlows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PumpIdleFlows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PumpIdleSocketFlows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Throughput ratios are of time per batch: below 1.25 against splice is at least 0.8x its rate.
    muvelo::bench::RatioReporter reporter({{"BM_PumpDirectRelay/real_time", "BM_SpliceRelay/real_time"},
                                           {"BM_PumpDirectRelay/real_time", "BM_AsioCopyLoop/real_time"},
                                           {"BM_PumpSocketRelay/real_time", "BM_SpliceRelay/real_time"},
                                           {"BM_PumpSocketCopyRelay/real_time", "BM_SpliceRelay/real_time"},
                                           {"BM_PumpFlowSetUp/real_time", "BM_PlainConnectSetUp/real_time"}},
                                          [](const muvelo::bench::RatioReporter::Nanoseconds& ns) {
                                              auto pump = ns.find("BM_PumpDirectRelay/real_time");
                                              auto splice = ns.find("BM_SpliceRelay/real_time");
                                              if (pump != ns.end() && splice != ns.end() && pump->second > 0) {
                                                  std::cout << "pump rate / splice rate: "
                                                            << splice->second / pump->second << " (goal >= 0.8)\n";
                                              }
                                              auto copied = ns.find("BM_PumpSocketCopyRelay/real_time");
                                              if (copied != ns.end() && splice != ns.end() && copied->second > 0) {
                                                  std::cout << "copied socket pump rate / splice rate: "
                                                            << splice->second / copied->second << "\n";
                                              }
                                              auto spliced = ns.find("BM_PumpSocketRelay/real_time");
                                              if (spliced != ns.end() && splice != ns.end() && spliced->second > 0) {
                                                  std::cout << "spliced pump rate / splice rate: "
                                                            << splice->second / spliced->second << " (goal >= 0.8)\n";
                                              }
                                              const auto& medians = gPumpAlternatingMedians;
                                              auto reference = medians.find("SpliceRelay");
                                              for (const char* name : {"PumpSocketCopyRelay", "PumpSocketRelay", "AsioCopyLoop"}) {
                                                  auto measured = medians.find(name);
                                                  if (measured == medians.end() || reference == medians.end() ||
                                                      measured->second <= 0)
                                                      continue;
                                                  std::cout << "alternating, median rate of " << name << " / SpliceRelay: "
                                                            << reference->second / measured->second
                                                            << (std::string(name) == "AsioCopyLoop" ? "" : " (goal >= 0.8)")
                                                            << "\n";
                                              }
                                          });
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
