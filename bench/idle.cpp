// Resident memory per idle connection: 1,000 loopback pairs of our Connections, each side with a
// receive pending as a relay leaves it between bursts; then again after one 64 KiB exchange on every
// pair. The reference, measured in the same run: 1,000 bare asio socket pairs, each side waiting
// until readable. Counters give bytes per connection; the ratio to the reference is printed at the end.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bench/BenchSupport.h"

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/net/Connection.h"
#include "platform/net/Listener.h"

using namespace muvelo;
using namespace muvelo::platform::net;

namespace {

constexpr std::size_t kIdlePairs = 1000;
constexpr std::size_t kIdleExchange = 64 * 1024;
double gIdleReference = 0;       // bytes per connection of the asio pairs
double gIdleConnections = 0;     // bytes per connection of ours, idle
double gIdleAfterExchange = 0;   // the same after one exchange

double residentBytes() {
    malloc_trim(0);
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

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
        double before = residentBytes();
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
        double perConnection = (residentBytes() - before) / static_cast<double>(2 * kIdlePairs);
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
        Queue queue("com.ravik.Muvelo.bench-idle");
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
        double before = residentBytes();
        std::vector<std::shared_ptr<Connection>> clients;
        for (std::size_t i = 0; i < kIdlePairs; ++i) {
            clients.push_back(Connection::make(Endpoint::hostPort("127.0.0.1", *listener->port()), Parameters::tcp()));
            clients.back()->start(queue);
        }
        waitUntilReady(clients);
        while (true) {
            std::lock_guard lock(mutex);
            if (servers.size() == kIdlePairs) break;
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
        double idle = (residentBytes() - before) / static_cast<double>(2 * kIdlePairs);

        // One 64 KiB exchange on every pair: client to server and back.
        for (std::size_t i = 0; i < kIdlePairs; ++i) {
            clients[i]->send(Bytes(kIdleExchange, 'x'), ContentContext::defaultMessage, true, nullptr);
            servers[i]->send(Bytes(kIdleExchange, 'y'), ContentContext::defaultMessage, true, nullptr);
        }
        for (const auto& side : sides)
            while (*side.received < kIdleExchange) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double afterExchange = (residentBytes() - before) / static_cast<double>(2 * kIdlePairs);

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

}  // namespace

BENCHMARK(BM_IdleAsioPairs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleConnectionPairs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    bench::RatioReporter reporter({}, [](const bench::RatioReporter::Nanoseconds&) {
        if (gIdleConnections <= 0) return;
        std::cout << "resident bytes per idle connection: " << gIdleConnections << " (goal <= 8192), after one "
                  << kIdleExchange / 1024 << " KiB exchange: " << gIdleAfterExchange << "\n";
        if (gIdleReference > 0)
            std::cout << "idle connection / idle asio socket: " << gIdleConnections / gIdleReference << "\n";
    });
    return bench::runBenchmarks(argc, argv, &reporter);
}
