// Resident memory per idle connection: 1,000 loopback pairs of our Connections, each side with a
// receive pending as a relay leaves it between bursts; then again after one 64 KiB exchange on every
// pair. Then memory per idle relayed flow: 1,000 app flows passed through direct to a loopback peer
// that holds them open, the relay waiting on both sides, as driver flows (copied), as driver flows
// taken the intake's way (the flow relay's decision and hand-off to the direct handler) and as
// socket-backed flows (spliced); resident bytes and heap bytes in use, per flow. The reference,
// measured in the same run: 1,000 bare asio socket pairs, each side waiting until readable. Then
// 1,000 connections the local proxy source relays itself, handed back by its provider: resident and
// heap bytes per idle one, and the resident size once all closed against before. Counters give bytes
// (and, for socket-backed and handed-back ones, descriptors) per connection or flow; the ratios to
// the reference are printed at the end.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/BenchSupport.h"
#include "bench/DirectRelayStart.h"
#include "bench/HandedBackSource.h"
#include "bench/LoopbackSockets.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "extension/flowrouting/TCPFlowRelay.h"
#include "extension/tcp/DirectPassThrough.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "platform/net/Connection.h"
#include "platform/net/Listener.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

using namespace muvelo;
using namespace muvelo::platform::net;

namespace {

constexpr std::size_t kIdlePairs = 1000;
constexpr std::size_t kIdleExchange = 64 * 1024;
double gIdleReference = 0;       // bytes per connection of the asio pairs
double gIdleConnections = 0;     // bytes per connection of ours, idle
double gIdleAfterExchange = 0;   // the same after one exchange
// Per idle relayed flow: resident and heap bytes, driver flows and socket-backed flows.
double gIdleDriverResident = 0, gIdleDriverHeap = 0;
double gIdleSocketResident = 0, gIdleSocketHeap = 0;
// The same for driver flows taken through the flow relay, as the provider's intake starts them.
double gIdleIntakeResident = 0, gIdleIntakeHeap = 0;
// Descriptors per idle socket-backed relayed flow and per idle handed-back connection, the app's and
// the destination's own ends (held by the bench) left out: the relay's two sockets and what it adds.
double gIdleSocketDescriptors = 0, gIdleHandedBackDescriptors = 0;


void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void BM_IdleAsioPairs(benchmark::State& state) {
    raiseDescriptorLimit();
    for (auto _ : state) {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        double before = muvelo::bench::residentBytes();
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets;
        for (std::size_t i = 0; i < kIdlePairs; ++i) {
            auto client = std::make_unique<asio::ip::tcp::socket>(io);
            auto server = std::make_unique<asio::ip::tcp::socket>(io);
            client->connect(acceptor.local_endpoint());
            acceptor.accept(*server);
            for (auto* s : {client.get(), server.get()}) s->async_wait(asio::socket_base::wait_read, [](std::error_code) {});
            sockets.push_back(std::move(client));
            sockets.push_back(std::move(server));
        }
        io.poll();
        double perConnection = (muvelo::bench::residentBytes() - before) / static_cast<double>(2 * kIdlePairs);
        state.counters["bytes_per_connection"] = perConnection;
        gIdleReference = perConnection;
        for (auto& s : sockets) s->close();
        io.poll();
    }
}

struct IdleSide {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<std::atomic<std::size_t>> received = std::make_shared<std::atomic<std::size_t>>(0);
};

// Keeps one receive pending on the connection, counting what arrives, until it ends.
void keepReceiving(const std::shared_ptr<Connection>& c, std::shared_ptr<std::atomic<std::size_t>> received) {
    std::weak_ptr<Connection> weak = c;
    c->receive(1, kIdleExchange, [weak, received](std::optional<Bytes> data, std::optional<ContentContext>, bool isComplete,
                                                 std::optional<NWError> error) {
        if (error || isComplete) return;
        if (data) *received += data->size();
        if (auto c = weak.lock()) keepReceiving(c, received);
    });
}

void waitUntilReady(const std::vector<std::shared_ptr<Connection>>& connections) {
    for (const auto& c : connections)
        while (c->state().kind != ConnectionState::Kind::ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_IdleConnectionPairs(benchmark::State& state) {
    raiseDescriptorLimit();
    for (auto _ : state) {
        platform::runtime::SerialQueue queue("com.ravik.Muvelo.bench-idle");
        auto listener = Listener::make(Parameters::tcp());
        std::mutex mutex;
        std::vector<std::shared_ptr<Connection>> servers;
        listener->setNewConnectionHandler([&](std::shared_ptr<Connection> c) {
            c->start(queue);
            std::lock_guard lock(mutex);
            servers.push_back(std::move(c));
        });
        listener->start(queue);
        while (!listener->port()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        double before = muvelo::bench::residentBytes();
        std::vector<std::shared_ptr<Connection>> clients;
        for (std::size_t i = 0; i < kIdlePairs; ++i) {
            clients.push_back(Connection::make(Endpoint::hostPort("127.0.0.1", *listener->port()), Parameters::tcp()));
            clients.back()->start(queue);
        }
        waitUntilReady(clients);
        // The lock is let go before each sleep: the listener's handler takes it for every connection,
        // and under a real-time policy a sleeper holding it could keep it from ever getting it.
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (servers.size() == kIdlePairs) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waitUntilReady(servers);
        std::vector<IdleSide> sides;
        for (auto* group : {&clients, &servers})
            for (auto& c : *group) {
                sides.push_back({c});
                keepReceiving(c, sides.back().received);
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double idle = (muvelo::bench::residentBytes() - before) / static_cast<double>(2 * kIdlePairs);

        // One 64 KiB exchange on every pair: client to server and back.
        for (std::size_t i = 0; i < kIdlePairs; ++i) {
            clients[i]->send(Bytes(kIdleExchange, 'x'), ContentContext::defaultMessage, true, nullptr);
            servers[i]->send(Bytes(kIdleExchange, 'y'), ContentContext::defaultMessage, true, nullptr);
        }
        for (const auto& side : sides)
            while (*side.received < kIdleExchange) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double afterExchange = (muvelo::bench::residentBytes() - before) / static_cast<double>(2 * kIdlePairs);

        state.counters["bytes_per_connection"] = idle;
        state.counters["after_exchange"] = afterExchange;
        gIdleConnections = idle;
        gIdleAfterExchange = afterExchange;
        for (const auto& c : clients) c->cancel();
        for (const auto& c : servers) c->cancel();
        listener->cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}



// Descriptors this process has open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The relays' far end: accepts and holds every connection open, reading nothing.
class IdleHoldingPeer {
public:
    IdleHoldingPeer() : listener_(muvelo::bench::loopbackListener(port_, 4096)) {
        accepter_ = std::thread([this] {
            for (;;) {
                const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) return;
                std::lock_guard guard(lock_);
                held_.push_back(peer);
            }
        });
    }
    ~IdleHoldingPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        accepter_.join();
        ::close(listener_);
        for (int fd : held_) ::close(fd);
    }
    std::uint16_t port() const { return port_; }
    // Closes every connection held so far.
    void closeHeld() {
        std::lock_guard guard(lock_);
        for (int fd : held_) ::close(fd);
        held_.clear();
    }
    void waitForAccepted(std::size_t count) {
        for (;;) {
            {
                std::lock_guard guard(lock_);
                if (held_.size() >= count) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::mutex lock_;
    std::vector<int> held_;
    std::thread accepter_;
};

std::shared_future<void> idleRelay(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow) {
    return muvelo::bench::startDirectRelay(std::move(flow), "com.example.idle");
}

// Resident and heap bytes per idle driver flow whose relay `start` begins, the relays waiting on
// both sides.
void measureIdleDriverFlows(
    const std::function<std::shared_future<void>(std::shared_ptr<platform::provider::AppProxyTCPFlow>)>& start,
    double& residentPerFlow, double& heapPerFlow) {
    using platform::provider::testing::TestFlowDriver;
    IdleHoldingPeer peer;
    TestFlowDriver driver;
    std::vector<TestFlowDriver::TCP> flows;
    std::vector<std::shared_future<void>> relays;
    flows.reserve(kIdlePairs);
    relays.reserve(kIdlePairs);
    const double resident = muvelo::bench::residentBytes(), heap = muvelo::bench::heapBytes();
    platform::provider::testing::TestFlowOptions options;
    options.remoteEndpoint = {"127.0.0.1", std::to_string(peer.port())};
    for (std::size_t i = 0; i < kIdlePairs; ++i) {
        flows.push_back(driver.tcp(options));
        relays.push_back(start(flows.back().flow));
    }
    peer.waitForAccepted(kIdlePairs);
    for (auto& flow : flows) flow.app->waitForOpen();
    // The relays park once their upstreams are ready; nothing else marks the moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    residentPerFlow = (muvelo::bench::residentBytes() - resident) / static_cast<double>(kIdlePairs);
    heapPerFlow = (muvelo::bench::heapBytes() - heap) / static_cast<double>(kIdlePairs);
    for (auto& flow : flows) flow.app->reset();
    for (auto& relay : relays) relay.wait();
}

void BM_IdleRelayedDriverFlows(benchmark::State& state) {
    raiseDescriptorLimit();
    for (auto _ : state) {
        measureIdleDriverFlows(idleRelay, gIdleDriverResident, gIdleDriverHeap);
    }
    state.counters["bytes_per_flow"] = gIdleDriverResident;
    state.counters["heap_per_flow"] = gIdleDriverHeap;
}

// The direct handler as the provider wires it: a plain function, so the hand-off and the request
// are gone once the pass-through's run is made.
asio::awaitable<void> idleIntakeDirectHandler(TCPRelayHandOff handOff) {
    return handleDirectPassThrough(directPassThroughRequestOf(std::move(handOff)), muvelo::bench::directRelayEnvironment());
}

// Every flow decided direct, no probe, direct traffic not counted; the direct handler as above.
class IdleIntakeSeams final : public FlowDecider, public FirstBytesProbe, public RouteHandlers, public RelayBookkeeping {
public:
    std::uint64_t routingGeneration() const override { return 1; }
    asio::awaitable<FlowDecision> decideFlow(TCPFlowRelay::TCPFlow, FlowDecisionRequest) const override {
        FlowDecision decision;
        decision.route = FlowRoute::direct();
        decision.bundleID = "com.example.idle";
        co_return decision;
    }
    asio::awaitable<SNIProbeNeed> probeNeed(TCPFlowRelay::TCPFlow, FlowDecision) override { co_return SNIProbeNeed::none; }
    asio::awaitable<std::optional<SNIProbeOutcome>> probe(TCPFlowRelay::TCPFlow, FlowDecision, SNIProbeNeed, bool) override {
        co_return std::nullopt;
    }
    asio::awaitable<void> runProxied(TCPRelayHandOff handOff) override { return idleIntakeDirectHandler(std::move(handOff)); }
    asio::awaitable<void> runDirect(TCPRelayHandOff handOff) override { return idleIntakeDirectHandler(std::move(handOff)); }
    asio::awaitable<void> runBlocked(TCPRelayHandOff handOff) override { return idleIntakeDirectHandler(std::move(handOff)); }
    asio::awaitable<bool> countsDirectFlow(FlowDecision) override { co_return false; }
    asio::awaitable<void> recordRefusedFakeAddressFlow(FlowDecision, std::string, std::optional<std::string>) override {
        co_return;
    }
    void countBlockedFlow(const FlowDecision&, const std::optional<std::string>&) override {}
};

// The relay the provider's intake hands taken TCP flows to, with what it reaches.
struct IdleIntakeRelay {
    IdleIntakeSeams seams;
    FakeIPAllocator fakeIPs;
    LocalInterfaceAddressStore addresses{
        [](const std::vector<std::string>&) { return LocalInterfaceAddressSnapshot::fromTexts({}, {}, {}); }};
    TCPFlowRelay relay{{.decider = seams,
                        .probe = seams,
                        .handlers = seams,
                        .bookkeeping = seams,
                        .fakeIPs = fakeIPs,
                        .localAddresses = addresses}};
};

asio::awaitable<void> idleIntakeRunAndSignal(asio::awaitable<void> relay, std::shared_ptr<std::promise<void>> finished) {
    co_await std::move(relay);
    finished->set_value();
}

// Starts the flow's relay the way the intake does: the relay's awaitable made where the flow was
// taken and spawned as the task's body.
std::shared_future<void> idleIntakeStart(TCPFlowRelay& relay, std::shared_ptr<platform::provider::AppProxyTCPFlow> flow) {
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future().share();
    platform::runtime::Task<>::spawn(
        platform::runtime::Executor::shared().executor(),
        idleIntakeRunAndSignal(relay.relay({std::move(flow), FakeIPFlowDisposition::notCandidate(), false}),
                               std::move(finished)));
    return done;
}

void BM_IdleRelayedIntakeFlows(benchmark::State& state) {
    raiseDescriptorLimit();
    for (auto _ : state) {
        IdleIntakeRelay intake;
        measureIdleDriverFlows([&intake](std::shared_ptr<platform::provider::AppProxyTCPFlow> flow) {
            return idleIntakeStart(intake.relay, std::move(flow));
        }, gIdleIntakeResident, gIdleIntakeHeap);
    }
    state.counters["bytes_per_flow"] = gIdleIntakeResident;
    state.counters["heap_per_flow"] = gIdleIntakeHeap;
}

void BM_IdleRelayedSocketFlows(benchmark::State& state) {
    raiseDescriptorLimit();
    for (auto _ : state) {
        IdleHoldingPeer peer;
        std::uint16_t appPort = 0;
        const int appListener = muvelo::bench::loopbackListener(appPort, 4096);
        std::vector<int> apps;
        std::vector<std::shared_future<void>> relays;
        apps.reserve(kIdlePairs);
        relays.reserve(kIdlePairs);
        const platform::provider::HostEndpoint destination{"127.0.0.1", std::to_string(peer.port())};
        const double resident = muvelo::bench::residentBytes(), heap = muvelo::bench::heapBytes();
        const std::size_t descriptors = openDescriptors();
        for (std::size_t i = 0; i < kIdlePairs; ++i) {
            apps.push_back(muvelo::bench::loopbackConnect(appPort));
            const int carried = ::accept4(appListener, nullptr, nullptr, SOCK_CLOEXEC);
            relays.push_back(idleRelay(platform::provider::AppProxyTCPFlow::create(
                {}, {}, destination,
                platform::capture::makeSocketTCPFlowIO(carried, platform::capture::InboundReply::none))));
        }
        peer.waitForAccepted(kIdlePairs);
        // One byte through each relay puts its splices in place.
        const char one = 'x';
        for (int app : apps) (void)!::write(app, &one, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gIdleSocketResident = (muvelo::bench::residentBytes() - resident) / static_cast<double>(kIdlePairs);
        gIdleSocketHeap = (muvelo::bench::heapBytes() - heap) / static_cast<double>(kIdlePairs);
        gIdleSocketDescriptors = (static_cast<double>(openDescriptors()) - static_cast<double>(descriptors)) /
                                     static_cast<double>(kIdlePairs) - 2;
        // A reset ends each relay at once rather than after its half-closed quiet time.
        for (int app : apps) {
            linger abortive{1, 0};
            ::setsockopt(app, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::close(app);
        }
        for (auto& relay : relays) relay.wait();
        ::close(appListener);
    }
    state.counters["bytes_per_flow"] = gIdleSocketResident;
    state.counters["heap_per_flow"] = gIdleSocketHeap;
    state.counters["descriptors_per_flow"] = gIdleSocketDescriptors;
}

// `count` clients through the local proxy source to `peer`, each handed back; their sockets.
std::vector<int> handedBackClients(std::uint16_t sourcePort, IdleHoldingPeer& peer, std::size_t count) {
    std::vector<int> clients;
    clients.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = muvelo::bench::loopbackConnect(sourcePort);
        if (fd < 0 || !muvelo::bench::socksConnectLoopback(fd, peer.port())) std::abort();
        clients.push_back(fd);
    }
    peer.waitForAccepted(count);
    return clients;
}

// Both ends close; the relays are over once the process holds no more descriptors than `before`,
// or (none given) once its count held still for half a second: the first relays also start what
// lives on after them (the event loops' own descriptors).
std::size_t closeHandedBack(std::vector<int>& clients, IdleHoldingPeer& peer, std::optional<std::size_t> before) {
    for (int fd : clients) ::close(fd);
    clients.clear();
    peer.closeHeld();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::size_t count = openDescriptors(), still = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (before ? count <= *before : still >= 50) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::size_t now = openDescriptors();
        still = now == count ? still + 1 : 0;
        count = now;
    }
    return count;
}

double gIdleHandedBackResident = 0, gIdleHandedBackHeap = 0;
double gHandedBackResidentBefore = 0, gHandedBackResidentAfter = 0;
double gHandedBackHeapAfter = 0;  // heap bytes still in use once all closed, over before

// Connections the local proxy source relays itself once its provider handed them back: resident
// and heap bytes per idle one, the relay waiting on both sides; then the resident size once all of
// them closed, against the size before they were made, neither trimmed.
void BM_IdleHandedBackConnections(benchmark::State& state) {
    raiseDescriptorLimit();
    for (auto _ : state) {
        IdleHoldingPeer peer;
        std::uint16_t port = 0;
        auto source = muvelo::bench::handingBackSource(port);
        // A few first: what the first connections set up once (threads, caches) is not counted.
        auto warmUp = handedBackClients(port, peer, 16);
        const std::size_t descriptors = closeHandedBack(warmUp, peer, std::nullopt);
        const double untrimmed = muvelo::bench::residentBytes(false);
        const double resident = muvelo::bench::residentBytes(), heap = muvelo::bench::heapBytes();
        auto clients = handedBackClients(port, peer, kIdlePairs);
        // The relays park once both sides are taken over; nothing else marks the moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gIdleHandedBackResident = (muvelo::bench::residentBytes() - resident) / static_cast<double>(kIdlePairs);
        gIdleHandedBackHeap = (muvelo::bench::heapBytes() - heap) / static_cast<double>(kIdlePairs);
        gIdleHandedBackDescriptors = (static_cast<double>(openDescriptors()) - static_cast<double>(descriptors)) /
                                         static_cast<double>(kIdlePairs) - 2;
        closeHandedBack(clients, peer, descriptors);
        // The last relays may still be letting go of what they held when their descriptors went.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Untrimmed: what the freed memory of the relays leaves resident in a process that does not
        // ask the allocator to give it back.
        gHandedBackResidentBefore = untrimmed;
        gHandedBackResidentAfter = muvelo::bench::residentBytes(false);
        gHandedBackHeapAfter = muvelo::bench::heapBytes() - heap;
        source->stop();
    }
    state.counters["bytes_per_connection"] = gIdleHandedBackResident;
    state.counters["heap_per_connection"] = gIdleHandedBackHeap;
    state.counters["descriptors_per_connection"] = gIdleHandedBackDescriptors;
    state.counters["resident_after_close"] = gHandedBackResidentAfter - gHandedBackResidentBefore;
}

}  // namespace

BENCHMARK(BM_IdleAsioPairs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleConnectionPairs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleRelayedDriverFlows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleRelayedIntakeFlows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleRelayedSocketFlows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleHandedBackConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    bench::RatioReporter reporter({}, [](const bench::RatioReporter::Nanoseconds&) {
        if (gIdleConnections > 0) {
            std::cout << "resident bytes per idle connection: " << gIdleConnections << " (goal <= 8192), after one "
                      << kIdleExchange / 1024 << " KiB exchange: " << gIdleAfterExchange << "\n";
            if (gIdleReference > 0)
                std::cout << "idle connection / idle asio socket: " << gIdleConnections / gIdleReference << "\n";
        }
        const struct {
            const char* kind;
            double resident, heap;
        } relayed[] = {{"driver", gIdleDriverResident, gIdleDriverHeap},
                       {"intake driver", gIdleIntakeResident, gIdleIntakeHeap},
                       {"socket", gIdleSocketResident, gIdleSocketHeap}};
        for (const auto& r : relayed) {
            if (r.resident <= 0 && r.heap <= 0) continue;
            std::cout << "idle relayed " << r.kind << " flow: resident " << r.resident << " bytes, heap " << r.heap
                      << " bytes (goal <= 8192)";
            // A flow holds two sockets (the socket-backed one three): the reference is per socket.
            if (gIdleReference > 0) std::cout << ", resident / idle asio socket: " << r.resident / gIdleReference;
            std::cout << "\n";
        }
        if (gIdleSocketDescriptors > 0)
            std::cout << "descriptors per idle relayed socket flow: " << gIdleSocketDescriptors
                      << " (goal 2: its own two sockets)\n";
        if (gIdleHandedBackDescriptors > 0)
            std::cout << "descriptors per idle handed-back connection: " << gIdleHandedBackDescriptors
                      << " (goal 2: its own two sockets)\n";
        if (gIdleHandedBackHeap > 0 || gIdleHandedBackResident > 0) {
            std::cout << "idle handed-back connection: resident " << gIdleHandedBackResident << " bytes, heap "
                      << gIdleHandedBackHeap << " bytes (goal <= 8192)";
            // It holds two sockets of its own, as a relayed flow does.
            if (gIdleReference > 0) std::cout << ", resident / idle asio socket: " << gIdleHandedBackResident / gIdleReference;
            std::cout << "\nresident (untrimmed) once " << kIdlePairs << " handed-back connections closed / before they were made: "
                      << gHandedBackResidentAfter / gHandedBackResidentBefore << " ("
                      << (gHandedBackResidentAfter - gHandedBackResidentBefore) / 1024
                      << " KiB more; goal near 1), heap still in use: " << gHandedBackHeapAfter / 1024 << " KiB\n";
        }
    });
    return bench::runBenchmarks(argc, argv, &reporter);
}
