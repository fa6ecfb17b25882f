// One gibibyte through an HTTP/3 CONNECT tunnel (the connector's path: a pooled HTTP/3 connection, a
// request stream, the loopback hand-over) against the same bytes over one plain QUIC stream of
// platform/quic, both to the same test server (the tests' HTTP/3 proxy on the QUIC test server, in a
// process of its own, which discards what it is sent, or sends what it is asked for, itself); and, for
// the report, the same upload through the HTTP/2 CONNECT tunnel (nghttpx in front of tinyproxy, when
// they are installed). Then the heap each idle pooled HTTP/3 connection and each idle CONNECT stream
// takes on the client, against an idle plain QUIC connection and an idle plain stream.

#include "bench/BenchSupport.h"
#include "bench/SharedExecutorBlockOn.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/QUICProxyPools.h"
#include "platform/quic/QuicConnection.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/HTTP3ProxyConnection.h"
#include "tests/support/HTTP2ProxyPeer.h"
#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/TestPKI.h"

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <iostream>
#include <map>
#include <memory>

namespace {

using namespace muvelo;
namespace net = platform::net;

constexpr uint64_t gibibyte = uint64_t{1} << 30;
constexpr std::size_t chunk = 256 * 1024;

uint16_t gServerPort = 0;

// Plain streams beside the HTTP/3 ones: a stream whose first byte is 'D' is counted and answered with
// the count at its end; 'G' is answered with a gibibyte of zeros. Anything else is HTTP/3.
class BenchApplication final : public test::QuicTestApplication {
public:
    explicit BenchApplication(test::HTTP3TestProxy& h3) : h3_(h3) {}
    void streamData(test::QuicTestLink& link, int64_t id, const uint8_t* data, std::size_t size, bool fin) override {
        auto& s = streams_[{link.serial(), id}];
        if (s.kind == 0 && size > 0) s.kind = data[0] == 'D' || data[0] == 'G' ? data[0] : 'H';
        if (s.kind == 'H') return h3_.streamData(link, id, data, size, fin);
        link.consumed(id, size);
        s.count += size;
        if (s.kind == 'G' && !s.sourcing) s.sourcing = true, s.left = gibibyte;
        if (fin && s.kind == 'D') {
            const std::string text = std::to_string(s.count - 1);
            link.write(id, Bytes(text.begin(), text.end()), true);
        }
    }
    void streamClosed(test::QuicTestLink& link, int64_t id) override {
        streams_.erase({link.serial(), id});
        h3_.streamClosed(link, id);
    }
    void datagram(test::QuicTestLink& link, const uint8_t* data, std::size_t size) override {
        h3_.datagram(link, data, size);
    }
    void connectionClosed(test::QuicTestLink& link) override { h3_.connectionClosed(link); }
    void flushed(test::QuicTestLink& link) override {
        for (auto& [key, s] : streams_) {
            if (key.first != link.serial() || !s.sourcing) continue;
            while (s.left > 0 && link.unsent(key.second) < 4 * chunk) {
                const uint64_t n = std::min<uint64_t>(chunk, s.left);
                s.left -= n;
                link.write(key.second, Bytes(static_cast<std::size_t>(n), 0), s.left == 0);
            }
        }
        h3_.flushed(link);
    }

private:
    struct Plain {
        char kind = 0;
        uint64_t count = 0;
        bool sourcing = false;
        uint64_t left = 0;
    };
    test::HTTP3TestProxy& h3_;
    std::map<std::pair<uint64_t, int64_t>, Plain> streams_;
};

// The server side, in a child process made before any thread: its work and its heap stay out of the
// client's figures. It serves until the parent closes the pipe.
pid_t startServer() {
    int ports[2], lifeline[2];
    if (::pipe(ports) != 0 || ::pipe(lifeline) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(ports[1]);
        ::close(lifeline[0]);
        uint16_t port = 0;
        if (::read(ports[0], &port, sizeof port) == sizeof port) gServerPort = port;
        ::close(ports[0]);
        // Kept open for the parent's life; its end tells the child to go.
        (void)lifeline[1];
        return pid;
    }
    ::close(ports[0]);
    ::close(lifeline[1]);
    test::HTTP3TestProxyConfig h3Config;
    h3Config.sourceBytes = gibibyte;
    test::HTTP3TestProxy h3(h3Config);
    BenchApplication application(h3);
    test::QuicTestServerConfig config;
    config.certificateFile = test::pkiPath("server-chain.pem");
    config.keyFile = test::pkiPath("server.key");
    config.alpn = "h3";
    config.maxStreamsBidi = 256;
    config.maxStreamsUni = 4;
    config.maxDatagramFrameSize = 65535;
    config.streamWindow = 8 << 20;
    config.connectionWindow = 32 << 20;
    test::QuicTestServer server(config, &application);
    h3.attach(server);
    const uint16_t port = server.port();
    (void)!::write(ports[1], &port, sizeof port);
    char c;
    while (::read(lifeline[0], &c, 1) > 0) {
    }
    std::_Exit(0);
}

template <class T>
T wait(asio::awaitable<T> work) {
    return bench::blockOnSharedExecutor(std::move(work));
}

ProxyProfileDTO benchProfile(ProxyType type, uint16_t port) {
    ProxyProfileDTO p;
    p.id = UUID::random();
    p.name = "bench";
    p.type = type;
    p.host = "127.0.0.1";
    p.port = port;
    p.tls.serverName = "localhost";
    return p;
}

TimeoutSettings benchTimeouts() {
    TimeoutSettings t;
    t.tcpConnectTimeout = 10;
    t.socks5HandshakeTimeout = 10;
    return t;
}

// Sends `total` bytes with a few chunks in flight, ends the direction, and reads to the end.
std::string upload(net::Connection& c, uint64_t total, const Bytes& first = {}) {
    std::promise<void> sent;
    auto left = std::make_shared<std::atomic<int64_t>>(0);
    const Bytes block(chunk, 'x');
    std::mutex lock;
    std::condition_variable room;
    int inFlight = 0;
    if (!first.empty()) c.send(first, net::ContentContext::defaultMessage, true, nullptr);
    for (uint64_t at = 0; at < total; at += chunk) {
        std::unique_lock guard(lock);
        room.wait(guard, [&] { return inFlight < 8; });
        ++inFlight;
        guard.unlock();
        c.send(block, net::ContentContext::defaultMessage, true, [&](std::optional<net::NWError>) {
            std::lock_guard g(lock);
            --inFlight;
            room.notify_all();
        });
    }
    {
        std::unique_lock guard(lock);
        room.wait(guard, [&] { return inFlight == 0; });
    }
    c.send(std::nullopt, net::ContentContext::finalMessage, true, nullptr);
    std::cerr << "uploaded " << total << " bytes\n";
    std::string answer;
    for (;;) {
        std::promise<std::pair<std::string, bool>> got;
        c.receive(1, 65536, [&got](std::optional<Bytes> d, std::optional<net::ContentContext>, bool complete,
                                   std::optional<net::NWError> e) {
            got.set_value({d ? std::string(d->begin(), d->end()) : std::string(), complete || e.has_value()});
        });
        auto [bytes, ended] = got.get_future().get();
        answer += bytes;
        if (ended) return answer;
    }
}

uint64_t download(net::Connection& c, const Bytes& request) {
    if (!request.empty()) c.send(request, net::ContentContext::defaultMessage, true, nullptr);
    uint64_t total = 0;
    for (;;) {
        std::promise<std::pair<std::size_t, bool>> got;
        c.receive(1, 1 << 20, [&got](std::optional<Bytes> d, std::optional<net::ContentContext>, bool complete,
                                     std::optional<net::NWError> e) {
            got.set_value({d ? d->size() : 0, complete || e.has_value()});
        });
        auto [n, ended] = got.get_future().get();
        total += n;
        if (ended || total >= gibibyte) return total;
    }
}

// A plain QUIC connection tuned as the HTTP/3 one.
std::shared_ptr<platform::quic::QuicConnection> plainQUIC() {
    platform::quic::QuicOptions o;
    o.tls.serverName = "localhost";
    o.tls.applicationProtocols = {"h3"};
    o.initialMaxData = 20971520;
    o.initialMaxStreamDataBidiLocal = o.initialMaxStreamDataBidiRemote = o.initialMaxStreamDataUni = 8388608;
    o.initialMaxStreamsUni = 16;
    o.maxDatagramFrameSize = 65535;
    auto c = platform::quic::QuicConnection::make(net::Endpoint::hostPort("127.0.0.1", gServerPort), o);
    auto settled = std::make_shared<std::promise<net::ConnectionState>>();
    auto once = std::make_shared<std::once_flag>();
    c->setStateUpdateHandler([settled, once](net::ConnectionState s) {
        if (s.kind == net::ConnectionState::Kind::ready || s.kind == net::ConnectionState::Kind::failed ||
            s.kind == net::ConnectionState::Kind::cancelled)
            std::call_once(*once, [&] { settled->set_value(s); });
    });
    c->start(platform::runtime::SerialQueue("com.ravik.Muvelo.bench.quic"));
    const net::ConnectionState state = settled->get_future().get();
    c->setStateUpdateHandler(nullptr);
    if (state.kind != net::ConnectionState::Kind::ready)
        throw std::runtime_error("the plain QUIC connection did not open: " + net::stateName(state));
    return c;
}

std::shared_ptr<net::Connection> plainStream(platform::quic::QuicConnection& quic) {
    auto s = quic.extractConnection(platform::quic::QuicConnection::StreamKind::bidirectional);
    s->setStateUpdateHandler([](net::ConnectionState) {});
    s->start(platform::runtime::SerialQueue("com.ravik.Muvelo.bench.stream"));
    return s;
}

std::shared_ptr<net::Connection> http3Tunnel(const std::string& host) {
    auto established = wait(ProxyConnector::connect(benchProfile(ProxyType::masque, gServerPort), host, 9, benchTimeouts()));
    return established.connection;
}

void BM_PlainQUICUpload(benchmark::State& state) {
    auto quic = plainQUIC();
    for (auto _ : state) {
        auto stream = plainStream(*quic);
        const auto begun = std::chrono::steady_clock::now();
        const std::string answer = upload(*stream, gibibyte, Bytes{'D'});
        state.SetIterationTime(bench::secondsSince(begun));
        if (answer != std::to_string(gibibyte)) state.SkipWithError(("answer " + answer).c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gibibyte));
    quic->cancel();
}

void BM_HTTP3ConnectUpload(benchmark::State& state) {
    for (auto _ : state) {
        auto tunnel = http3Tunnel("discard.invalid");
        const auto begun = std::chrono::steady_clock::now();
        const std::string answer = upload(*tunnel, gibibyte);
        state.SetIterationTime(bench::secondsSince(begun));
        if (answer != std::to_string(gibibyte)) state.SkipWithError(("answer " + answer).c_str());
        tunnel->cancel();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gibibyte));
}

void BM_PlainQUICDownload(benchmark::State& state) {
    auto quic = plainQUIC();
    for (auto _ : state) {
        auto stream = plainStream(*quic);
        const auto begun = std::chrono::steady_clock::now();
        const uint64_t got = download(*stream, Bytes{'G'});
        state.SetIterationTime(bench::secondsSince(begun));
        if (got != gibibyte) state.SkipWithError("short download");
        stream->cancel();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gibibyte));
    quic->cancel();
}

void BM_HTTP3ConnectDownload(benchmark::State& state) {
    for (auto _ : state) {
        auto tunnel = http3Tunnel("source.invalid");
        const auto begun = std::chrono::steady_clock::now();
        const uint64_t got = download(*tunnel, {});
        state.SetIterationTime(bench::secondsSince(begun));
        if (got != gibibyte) state.SkipWithError("short download");
        tunnel->cancel();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gibibyte));
}

// A TCP peer that counts what it is sent (tinyproxy ends the whole connection at the client's end, so the
// count cannot come back through it).
class CountingPeer {
public:
    CountingPeer()
        : total_(std::make_shared<std::atomic<uint64_t>>(0)),
          peer_(
              [total = total_](int fd) {
                  std::vector<char> buffer(1 << 20);
                  for (;;) {
                      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                      if (n <= 0) break;
                      *total += static_cast<uint64_t>(n);
                  }
              },
              1000) {}
    uint16_t port() const { return peer_.port(); }
    // Waits (a generous bound) until `bytes` more than at `from` have arrived.
    bool reached(uint64_t bytes) const {
        for (int i = 0; i < 6000 && total_->load() < bytes; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return total_->load() >= bytes;
    }
    uint64_t total() const { return total_->load(); }

private:
    std::shared_ptr<std::atomic<uint64_t>> total_;
    net::test::TcpPeer peer_;
};

void BM_HTTP2ConnectUpload(benchmark::State& state) {
    std::cerr << "starting nghttpx and tinyproxy\n";
    transporttest::NghttpxConnectProxy nghttpx(test::pkiPath("server-chain.pem"), test::pkiPath("server.key"));
    if (!nghttpx.running) {
        state.SkipWithError(nghttpx.problem.c_str());
        return;
    }
    CountingPeer target;
    ProxyProfileDTO profile = benchProfile(ProxyType::h2Connect, nghttpx.port);
    profile.username = "alice";
    profile.password = "s3cret";
    for (auto _ : state) {
        const uint64_t before = target.total();
        auto tunnel = wait(ProxyConnector::connect(profile, "127.0.0.1", target.port(), benchTimeouts())).connection;
        const auto begun = std::chrono::steady_clock::now();
        upload(*tunnel, gibibyte);
        const bool whole = target.reached(before + gibibyte);
        state.SetIterationTime(bench::secondsSince(begun));
        if (!whole) state.SkipWithError("the target did not get every byte");
        tunnel->cancel();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gibibyte));
}

BENCHMARK(BM_PlainQUICUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HTTP3ConnectUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQUICDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HTTP3ConnectDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HTTP2ConnectUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

std::size_t heapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// Bytes of heap per idle item: `make` one of `count` items, with the heap read before and after.
template <class Make>
double heapPer(const char* what, int count, Make make) {
    std::cerr << "measuring the heap of " << what << "\n";
    settle();
    const std::size_t before = heapInUse();
    auto held = make(count);
    settle();
    const std::size_t after = heapInUse();
    return static_cast<double>(after - before) / count;
}

void reportHeap() try {
    constexpr int connections = 16, streams = 32;
    const double plainConnection = heapPer("plain QUIC connections", connections, [](int n) {
        std::vector<std::shared_ptr<platform::quic::QuicConnection>> held;
        for (int i = 0; i < n; ++i) held.push_back(plainQUIC());
        return held;
    });
    const double http3Connection = heapPer("HTTP/3 connections", connections, [](int n) {
        std::vector<std::shared_ptr<HTTP3ProxyConnection>> held;
        for (int i = 0; i < n; ++i) {
            HTTP3ProxyConnection::Settings s;
            s.host = "127.0.0.1";
            s.port = gServerPort;
            s.tls.serverName = "localhost";
            s.carriesUDP = true;
            s.environment = ProxyCodecEnvironment::system();
            held.push_back(wait(HTTP3ProxyConnection::open(s, 10)));
        }
        return held;
    });
    auto quic = plainQUIC();
    // The pooled connection and the first tunnel's one-time costs come before the measure.
    auto warm = http3Tunnel("echo.invalid");
    const double plainIdleStream = heapPer("plain streams", streams, [&](int n) {
        std::vector<std::shared_ptr<net::Connection>> held;
        for (int i = 0; i < n; ++i) held.push_back(plainStream(*quic));
        return held;
    });
    const double connectStream = heapPer("CONNECT streams", streams, [](int n) {
        std::vector<std::shared_ptr<net::Connection>> held;
        for (int i = 0; i < n; ++i) held.push_back(http3Tunnel("echo.invalid"));
        return held;
    });
    std::cout << "heap per idle plain QUIC connection: " << plainConnection << " bytes\n"
              << "heap per idle pooled HTTP/3 connection: " << http3Connection << " bytes\n"
              << "heap per idle HTTP/3 connection / per idle plain QUIC connection: " << http3Connection / plainConnection
              << "\n"
              << "heap per idle plain QUIC stream: " << plainIdleStream << " bytes\n"
              << "heap per idle HTTP/3 CONNECT stream (with its loopback hand-over): " << connectStream << " bytes\n"
              << "heap per idle CONNECT stream / per idle plain stream: " << connectStream / plainIdleStream << "\n";
    warm->cancel();
    quic->cancel();
    QUICProxyPools::http3().closeAll();
} catch (const std::exception& e) {
    std::cout << "the heap could not be measured: " << e.what() << "\n";
}

} // namespace

int main(int argc, char** argv) {
    test::pkiDirectory();
    const pid_t server = startServer();
    if (server < 0 || gServerPort == 0) return 1;
    // The goal is a throughput ratio: the reference's time over the measured time.
    bench::RatioReporter reporter({}, [](const bench::RatioReporter::Nanoseconds& ns) {
        auto time = [&ns](const std::string& name) {
            auto it = ns.find(name + "/iterations:1/manual_time");
            return it == ns.end() ? 0.0 : it->second;
        };
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_HTTP3ConnectUpload", "BM_PlainQUICUpload"},
            {"BM_HTTP3ConnectDownload", "BM_PlainQUICDownload"},
            {"BM_HTTP3ConnectUpload", "BM_HTTP2ConnectUpload"},
        };
        for (const auto& [measured, reference] : pairs)
            if (time(measured) > 0 && time(reference) > 0)
                std::cout << "throughput " << measured << " / " << reference << ": " << time(reference) / time(measured)
                          << "\n";
        reportHeap();
    });
    const int status = bench::runBenchmarks(argc, argv, &reporter);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return status;
}
