// Bytes per second through a connection pair on loopback: a plain asio socket pair (the reference,
// measured in the same run), our Connection over TCP, and our Connection over TLS to an OpenSSL
// server thread. Each result also reports its ratio to the reference ("vs_asio"); the TLS one also
// to a bare blocking OpenSSL client sending to the same kind of server ("vs_openssl").

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <new>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/net/Connection.h"
#include "platform/net/Listener.h"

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

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kTotal = 64 * 1024 * 1024;
double gReference = 0;  // bytes per second of the asio pair
double gOpenSSL = 0;    // bytes per second of the bare OpenSSL client

std::uint64_t gAllocationsBefore = 0;  // at the start of the measured loop

void markAllocations() { gAllocationsBefore = netBenchAllocations.load(); }

double report(benchmark::State& state, double seconds) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
    double chunks = static_cast<double>(state.iterations() * (kTotal / kChunk));
    state.counters["allocs_per_64KiB"] = static_cast<double>(netBenchAllocations.load() - gAllocationsBefore) / chunks;
    double rate = static_cast<double>(state.iterations() * kTotal) / seconds;
    if (gReference > 0) state.counters["vs_asio"] = rate / gReference;
    return rate;
}

void BM_AsioSocketPair(benchmark::State& state) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io), server(io);
    std::thread accept([&] { acceptor.accept(server); });
    client.connect(acceptor.local_endpoint());
    accept.join();
    std::vector<char> out(kChunk, 'x'), in(kChunk);
    double seconds = 0;
    markAllocations();
    for (auto _ : state) {
        auto begun = std::chrono::steady_clock::now();
        std::thread writer([&] {
            for (std::size_t sent = 0; sent < kTotal; sent += kChunk) asio::write(client, asio::buffer(out));
        });
        for (std::size_t got = 0; got < kTotal;) got += server.read_some(asio::buffer(in));
        writer.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    }
    gReference = static_cast<double>(state.iterations() * kTotal) / seconds;
    report(state, seconds);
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

// Pushes kTotal bytes from `from` to `to`.
double pump(Connection& from, Connection& to) {
    auto begun = std::chrono::steady_clock::now();
    std::promise<void> received;
    std::atomic<std::size_t> got{0};
    std::function<void()> readMore = [&] {
        to.receive(1, kChunk, [&](std::optional<Bytes> d, std::optional<ContentContext>, bool, std::optional<NWError> e) {
            if (e) std::abort();
            if (d && (got += d->size()) >= kTotal) return received.set_value();
            readMore();
        });
    };
    readMore();
    sendAll(from);
    received.get_future().wait();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

void startAndWait(Connection& c, Queue queue) {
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
    Queue queue("com.ravik.Muvelo.bench");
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
    double seconds = 0;
    markAllocations();
    for (auto _ : state) seconds += pump(*client, *server);
    report(state, seconds);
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
        std::string script = source.substr(0, source.rfind('/')) + "/../tests/platform/tls/make-certs.sh";
        if (access(script.c_str(), R_OK) != 0) script = "tests/platform/tls/make-certs.sh";
        if (std::system(("sh " + script + " " + d).c_str()) != 0) std::abort();
        setenv("SSL_CERT_FILE", (d + "/root.pem").c_str(), 1);
        return d;
    }();
    return dir;
}

// An OpenSSL server on a blocking socket, reading and counting until the client closes.
class TLSCountingServer {
public:
    TLSCountingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        std::string dir = pki();
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context_, (dir + "/server-chain.pem").c_str());
        SSL_CTX_use_PrivateKey_file(context_, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
        thread_ = std::thread([this] {
            asio::ip::tcp::socket s(io_);
            acceptor_.accept(s);
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, s.native_handle());
            if (SSL_accept(ssl) != 1) std::abort();
            std::vector<char> buf(kChunk);
            for (int n; (n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0;) received += static_cast<std::size_t>(n);
            SSL_free(ssl);
        });
    }
    ~TLSCountingServer() {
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

void BM_OpenSSLClient(benchmark::State& state) {
    TLSCountingServer server;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(context, (pki() + "/root.pem").c_str(), nullptr);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, socket.native_handle());
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) != 1) std::abort();
    std::vector<char> out(kChunk, 'x');
    double seconds = 0;
    markAllocations();
    for (auto _ : state) {
        std::size_t target = server.received + kTotal;
        auto begun = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
            if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) std::abort();
        server.waitFor(target);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    }
    gOpenSSL = report(state, seconds);
    SSL_shutdown(ssl);
    socket.shutdown(asio::socket_base::shutdown_send);
    SSL_free(ssl);
    SSL_CTX_free(context);
}

void BM_TLSConnection(benchmark::State& state) {
    TLSCountingServer server;
    auto options = std::make_shared<platform::tls::Options>();
    options->serverName = "localhost";
    auto client = Connection::make(Endpoint::hostPort("127.0.0.1", server.port()), Parameters::tls(options));
    startAndWait(*client, client->makeSameThreadQueue("com.ravik.Muvelo.bench"));
    double seconds = 0;
    markAllocations();
    for (auto _ : state) {
        std::size_t target = server.received + kTotal;
        auto begun = std::chrono::steady_clock::now();
        sendAll(*client);
        server.waitFor(target);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    }
    double rate = report(state, seconds);
    if (gOpenSSL > 0) state.counters["vs_openssl"] = rate / gOpenSSL;
    std::promise<void> sent;
    client->send(std::nullopt, ContentContext::finalMessage, true, [&](std::optional<NWError>) { sent.set_value(); });
    sent.get_future().wait();
    client->cancel();
}

}  // namespace

BENCHMARK(BM_AsioSocketPair)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectionPair)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSSLClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TLSConnection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
