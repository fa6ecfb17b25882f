// Bytes per second through a connection pair on loopback: a plain asio socket pair (the reference,
// measured in the same run), our Connection over TCP, and our Connection over TLS to an OpenSSL
// server thread, both ways: the client sending (the server decrypts) and the client receiving what
// the server sends (the client decrypts). The TLS ones are measured against a bare blocking OpenSSL
// client doing the same with the same kind of server. The ratios to the references are printed at
// the end.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "bench/BenchSupport.h"

#include <atomic>
#include <new>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/net/Connection.h"
#include "platform/net/Listener.h"
#include "platform/net/ReadBuffers.h"

// Every allocation of the process is counted, to report allocations per chunk moved.
namespace {
std::atomic<std::uint64_t> netBenchAllocations{0};
}

void* operator new(std::size_t size) {
    netBenchAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace muvelo;
using namespace muvelo::platform::net;

namespace {

using bench::secondsSince;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTotal = 64 * 1024 * 1024;

std::uint64_t gAllocationsBefore = 0;  // at the start of the measured loop

void markAllocations() { gAllocationsBefore = netBenchAllocations.load(); }

// Every benchmark moves kTotal bytes per iteration and times only that (manual time).
void report(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
    double chunks = static_cast<double>(state.iterations() * (kTotal / kChunk));
    state.counters["allocs_per_64KiB"] = static_cast<double>(netBenchAllocations.load() - gAllocationsBefore) / chunks;
}

void BM_AsioSocketPair(benchmark::State& state) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io), server(io);
    std::thread accept([&] { acceptor.accept(server); });
    client.connect(acceptor.local_endpoint());
    accept.join();
    std::vector<char> out(kChunk, 'x'), in(kChunk);
    markAllocations();
    for (auto _ : state) {
        auto begun = std::chrono::steady_clock::now();
        std::thread writer([&] {
            for (std::size_t sent = 0; sent < kTotal; sent += kChunk) asio::write(client, asio::buffer(out));
        });
        for (std::size_t got = 0; got < kTotal;) got += server.read_some(asio::buffer(in));
        writer.join();
        state.SetIterationTime(secondsSince(begun));
    }
    report(state);
}

// Sends kTotal bytes in chunks, four in flight, each next send issued from a completion as a relay
// would; returns once every send has completed.
void sendAll(Connection& from) {
    auto chunk = std::make_shared<Bytes>(kChunk, 'x');
    auto remaining = std::make_shared<std::atomic<long>>(static_cast<long>(kTotal / kChunk));
    auto done = std::make_shared<std::promise<void>>();
    auto outstanding = std::make_shared<std::atomic<std::size_t>>(kTotal / kChunk);
    auto next = std::make_shared<std::function<void()>>();
    *next = [&from, chunk, remaining, outstanding, done, next] {
        if (remaining->fetch_sub(1) <= 0) return;
        from.send(*chunk, ContentContext::defaultMessage, true, [next, outstanding, done](std::optional<NWError>) {
            if (outstanding->fetch_sub(1) == 1) return done->set_value();
            (*next)();
        });
    };
    for (int i = 0; i < 4; ++i) (*next)();
    done->get_future().wait();
    *next = nullptr;
}

// Receives from `to`, one receive at a time as a relay would, until `total` bytes have arrived;
// then sets `received`. Each buffer handed over goes back to the loop's pool, as a relay's does once
// written on: dropped, every receive would make and fill a fresh one, which no relay pays.
void receiveAll(Connection& to, std::size_t total, std::promise<void>& received) {
    auto got = std::make_shared<std::size_t>(0);  // touched only by the completions, one at a time
    auto readMore = std::make_shared<std::function<void()>>();
    *readMore = [&to, total, &received, got, readMore] {
        to.receive(1, kChunk, [&received, total, got, readMore](std::optional<Bytes> d, std::optional<ContentContext>,
                                                                bool, std::optional<NWError> e) {
            if (e) std::abort();
            const std::size_t size = d ? d->size() : 0;
            if (d) platform::net::giveReadBuffer(std::move(*d));
            if (d && (*got += size) >= total) {
                *readMore = nullptr;
                return received.set_value();
            }
            (*readMore)();
        });
    };
    (*readMore)();
}

// Pushes kTotal bytes from `from` to `to`.
double pump(Connection& from, Connection& to) {
    auto begun = std::chrono::steady_clock::now();
    std::promise<void> received;
    receiveAll(to, kTotal, received);
    sendAll(from);
    received.get_future().wait();
    return secondsSince(begun);
}

void startAndWait(Connection& c, platform::runtime::SerialQueue queue) {
    std::promise<void> ready;
    std::atomic<bool> once{false};
    c.setStateUpdateHandler([&](ConnectionState s) {
        if (s.kind == ConnectionState::Kind::ready && !once.exchange(true)) ready.set_value();
    });
    c.start(queue);
    ready.get_future().wait();
    c.setStateUpdateHandler(nullptr);
}

void BM_ConnectionPair(benchmark::State& state) {
    platform::runtime::SerialQueue queue("com.ravik.Muvelo.bench");
    auto listener = Listener::make(Parameters::tcp());
    std::promise<std::shared_ptr<Connection>> accepted;
    listener->setNewConnectionHandler([&](std::shared_ptr<Connection> c) { accepted.set_value(c); });
    listener->start(queue);
    while (!listener->port()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto client = Connection::make(Endpoint::hostPort("127.0.0.1", *listener->port()), Parameters::tcp());
    // Each end's caller runs on the thread of that end's I/O.
    startAndWait(*client, client->makeSameThreadQueue("com.ravik.Muvelo.bench-client"));
    auto server = accepted.get_future().get();
    startAndWait(*server, server->makeSameThreadQueue("com.ravik.Muvelo.bench-server"));
    markAllocations();
    for (auto _ : state) state.SetIterationTime(pump(*client, *server));
    report(state);
    client->cancel();
    server->cancel();
    listener->cancel();
}

std::string pki() {
    static std::string dir = [] {
        char pattern[] = "/tmp/muvelo-bench-pki-XXXXXX";
        std::string d = mkdtemp(pattern);
        // Run from the source tree (scripts/bench does) or with an absolute __FILE__.
        std::string source = __FILE__;
        std::string script = source.substr(0, source.rfind('/')) + "/../tests/support/make-certs.sh";
        if (access(script.c_str(), R_OK) != 0) script = "tests/support/make-certs.sh";
        if (std::system(("sh " + script + " " + d).c_str()) != 0) std::abort();
        setenv("SSL_CERT_FILE", (d + "/root.pem").c_str(), 1);
        return d;
    }();
    // The certificates serve every benchmark; they go when the process ends.
    static const struct Remover {
        ~Remover() { std::filesystem::remove_all(dir); }
    } remover;
    return dir;
}

// An OpenSSL server on a blocking socket for one client. Counting: reads and counts until the
// client closes. Sending: for each byte the client sends, sends kTotal bytes back, in chunks.
class TLSBenchServer {
public:
    enum class Role { counting, sending };
    explicit TLSBenchServer(Role role) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        std::string dir = pki();
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context_, (dir + "/server-chain.pem").c_str());
        SSL_CTX_use_PrivateKey_file(context_, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
        thread_ = std::thread([this, role] {
            asio::ip::tcp::socket s(io_);
            acceptor_.accept(s);
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, s.native_handle());
            if (SSL_accept(ssl) != 1) std::abort();
            std::vector<char> buf(kChunk, 'x');
            if (role == Role::counting) {
                for (int n; (n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0;)
                    received += static_cast<std::size_t>(n);
            } else {
                char request = 0;
                while (SSL_read(ssl, &request, 1) == 1)
                    for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
                        if (SSL_write(ssl, buf.data(), static_cast<int>(buf.size())) <= 0) std::abort();
            }
            SSL_free(ssl);
        });
    }
    ~TLSBenchServer() {
        thread_.join();
        SSL_CTX_free(context_);
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void waitFor(std::size_t target) const {
        while (received < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::atomic<std::size_t> received{0};

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    SSL_CTX* context_ = nullptr;
    std::thread thread_;
};

// A bare blocking OpenSSL client connected to `server`.
class OpenSSLBenchClient {
public:
    explicit OpenSSLBenchClient(const TLSBenchServer& server) : socket_(io_) {
        context_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(context_, (pki() + "/root.pem").c_str(), nullptr);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        socket_.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        ssl = SSL_new(context_);
        SSL_set_fd(ssl, socket_.native_handle());
        SSL_set_tlsext_host_name(ssl, "localhost");
        if (SSL_connect(ssl) != 1) std::abort();
    }
    ~OpenSSLBenchClient() {
        SSL_shutdown(ssl);
        socket_.shutdown(asio::socket_base::shutdown_send);
        SSL_free(ssl);
        SSL_CTX_free(context_);
    }
    SSL* ssl = nullptr;

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    SSL_CTX* context_ = nullptr;
};

void BM_OpenSSLClientSends(benchmark::State& state) {
    TLSBenchServer server(TLSBenchServer::Role::counting);
    OpenSSLBenchClient client(server);
    std::vector<char> out(kChunk, 'x');
    markAllocations();
    for (auto _ : state) {
        std::size_t target = server.received + kTotal;
        auto begun = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
            if (SSL_write(client.ssl, out.data(), static_cast<int>(out.size())) <= 0) std::abort();
        server.waitFor(target);
        state.SetIterationTime(secondsSince(begun));
    }
    report(state);
}

void BM_OpenSSLClientReceives(benchmark::State& state) {
    TLSBenchServer server(TLSBenchServer::Role::sending);
    OpenSSLBenchClient client(server);
    std::vector<char> in(kChunk);
    markAllocations();
    for (auto _ : state) {
        auto begun = std::chrono::steady_clock::now();
        if (SSL_write(client.ssl, "g", 1) != 1) std::abort();
        for (std::size_t got = 0; got < kTotal;) {
            int n = SSL_read(client.ssl, in.data(), static_cast<int>(in.size()));
            if (n <= 0) std::abort();
            got += static_cast<std::size_t>(n);
        }
        state.SetIterationTime(secondsSince(begun));
    }
    report(state);
}

std::shared_ptr<Connection> tlsClientOf(const TLSBenchServer& server) {
    auto options = std::make_shared<platform::tls::Options>();
    options->serverName = "localhost";
    auto client = Connection::make(Endpoint::hostPort("127.0.0.1", server.port()), Parameters::tls(options));
    startAndWait(*client, client->makeSameThreadQueue("com.ravik.Muvelo.bench"));
    return client;
}

// Sends the end of the stream, so that the server ends, then cancels.
void finishTLSClient(Connection& client) {
    std::promise<void> sent;
    client.send(std::nullopt, ContentContext::finalMessage, true, [&](std::optional<NWError>) { sent.set_value(); });
    sent.get_future().wait();
    client.cancel();
}

void BM_TLSConnectionSends(benchmark::State& state) {
    TLSBenchServer server(TLSBenchServer::Role::counting);
    auto client = tlsClientOf(server);
    markAllocations();
    for (auto _ : state) {
        std::size_t target = server.received + kTotal;
        auto begun = std::chrono::steady_clock::now();
        sendAll(*client);
        server.waitFor(target);
        state.SetIterationTime(secondsSince(begun));
    }
    report(state);
    finishTLSClient(*client);
}

void BM_TLSConnectionReceives(benchmark::State& state) {
    TLSBenchServer server(TLSBenchServer::Role::sending);
    auto client = tlsClientOf(server);
    markAllocations();
    for (auto _ : state) {
        auto begun = std::chrono::steady_clock::now();
        std::promise<void> received;
        client->send(Bytes{'g'}, ContentContext::defaultMessage, true, nullptr);
        receiveAll(*client, kTotal, received);
        received.get_future().wait();
        state.SetIterationTime(secondsSince(begun));
    }
    report(state);
    finishTLSClient(*client);
}

}  // namespace

BENCHMARK(BM_AsioSocketPair)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ConnectionPair)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_OpenSSLClientSends)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TLSConnectionSends)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_OpenSSLClientReceives)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TLSConnectionReceives)->Unit(benchmark::kMillisecond)->UseManualTime();

int main(int argc, char** argv) {
    // Each pair is (measured, reference); every benchmark moves the same bytes per iteration, so the
    // ratio of times is the inverse of the ratio of rates, printed after it with the goal.
    struct Goal {
        const char* measured;
        const char* reference;
        double rate;
    };
    static const Goal goals[] = {
        {"BM_ConnectionPair/manual_time", "BM_AsioSocketPair/manual_time", 0.85},
        {"BM_TLSConnectionSends/manual_time", "BM_OpenSSLClientSends/manual_time", 0.9},
        {"BM_TLSConnectionReceives/manual_time", "BM_OpenSSLClientReceives/manual_time", 0.9},
        {"BM_TLSConnectionSends/manual_time", "BM_AsioSocketPair/manual_time", 0},
    };
    bench::RatioReporter::Ratios pairs;
    for (const auto& g : goals) pairs.emplace_back(g.measured, g.reference);
    bench::RatioReporter reporter(pairs, [](const bench::RatioReporter::Nanoseconds& ns) {
        for (const auto& g : goals) {
            auto m = ns.find(g.measured), r = ns.find(g.reference);
            if (m == ns.end() || r == ns.end() || m->second <= 0) continue;
            std::cout << "rate of " << g.measured << " / " << g.reference << ": " << r->second / m->second;
            if (g.rate > 0) std::cout << " (goal >= " << g.rate << ")";
            std::cout << "\n";
        }
    });
    return bench::runBenchmarks(argc, argv, &reporter);
}
