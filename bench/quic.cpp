// One gibibyte (MUVELO_BENCH_BYTES for a shorter run) through an HTTP/3 CONNECT tunnel (the connector's
// path: a pooled HTTP/3 connection, a request stream, the loopback hand-over), through a Hysteria2 stream
// and through a TUIC stream (each a stream of a pooled connection, handed to the caller as it is), each
// against the same bytes over one plain QUIC stream of platform/quic to the same test server (the tests'
// HTTP/3 proxy, Hysteria 2 server and TUIC server on the QUIC test server, in a process of its own, which
// discard what they are sent, or send what they are asked for, themselves); and, for the report, the same
// upload through the HTTP/2 CONNECT tunnel (nghttpx in front of tinyproxy, when they are installed). UDP
// datagrams per second through a Hysteria2 session and a TUIC association against the same datagrams
// straight to the UDP echo behind them. Then the heap each idle pooled HTTP/3 connection and each idle
// CONNECT stream takes on the client, against an idle plain QUIC connection and an idle plain stream.

#include "bench/BenchSupport.h"
#include "bench/SharedExecutorBlockOn.h"

#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "extension/connector/ProxyConnectorHysteria2.h"
#include "extension/connector/ProxyConnectorTUIC.h"
#include "platform/quic/QuicConnection.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/HTTP3ProxyConnection.h"
#include "tests/support/HTTP2ProxyPeer.h"
#include "tests/support/HTTP3TestProxy.h"
#include "tests/support/Hysteria2TestServer.h"
#include "tests/support/TUICTestServer.h"
#include "tests/support/TestPKI.h"

#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>

namespace {

using namespace muvelo;
namespace net = platform::net;

// The bytes of each transfer, a whole number of chunks: MUVELO_BENCH_BYTES, else a gibibyte.
const uint64_t transferBytes = [] {
    const char* text = std::getenv("MUVELO_BENCH_BYTES");
    const uint64_t bytes = text && *text ? std::strtoull(text, nullptr, 10) : 0;
    return bytes > 0 ? bytes : uint64_t{1} << 30;
}();
constexpr std::size_t chunk = 256 * 1024;

// The servers of the three protocols, and the UDP echo behind them.
enum BenchServer { http3Server, hysteria2Server, tuicServer, serverCount };
uint16_t gServerPorts[serverCount] = {};
uint16_t gServerPort = 0;  // the HTTP/3 one
uint16_t gEchoPort = 0;

// A stream's first byte that no protocol here begins with: '!' is counted and answered with the count at
// its end, '?' is answered with that many zeros; a datagram beginning with '!' is echoed. Anything
// else is the protocol's.
constexpr uint8_t discardMarker = '!';
constexpr uint8_t sourceMarker = '?';

// Plain streams beside the protocol's own.
class BenchApplication final : public test::QuicTestApplication {
public:
    explicit BenchApplication(test::QuicTestApplication& protocol) : h3_(protocol) {}
    void streamData(test::QuicTestLink& link, int64_t id, const uint8_t* data, std::size_t size, bool fin) override {
        auto& s = streams_[{link.serial(), id}];
        if (s.kind == 0 && size > 0) s.kind = data[0] == discardMarker || data[0] == sourceMarker ? data[0] : 'H';
        if (s.kind == 'H') return h3_.streamData(link, id, data, size, fin);
        link.consumed(id, size);
        s.count += size;
        if (s.kind == sourceMarker && !s.sourcing) s.sourcing = true, s.left = transferBytes;
        if (fin && s.kind == discardMarker) {
            const std::string text = std::to_string(s.count - 1);
            link.write(id, Bytes(text.begin(), text.end()), true);
        }
    }
    void streamClosed(test::QuicTestLink& link, int64_t id) override {
        streams_.erase({link.serial(), id});
        h3_.streamClosed(link, id);
    }
    void datagram(test::QuicTestLink& link, const uint8_t* data, std::size_t size) override {
        if (size > 0 && data[0] == discardMarker) return link.sendDatagram(Bytes(data, data + size));  // echoed
        h3_.datagram(link, data, size);
    }
    void oneWayData(test::QuicTestLink& link, int64_t id, const uint8_t* data, std::size_t size, bool fin) override {
        h3_.oneWayData(link, id, data, size, fin);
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
    test::QuicTestApplication& h3_;
    std::map<std::pair<uint64_t, int64_t>, Plain> streams_;
};

// A UDP echo on 127.0.0.1, on a thread of its own.
class BenchUDPEcho {
public:
    BenchUDPEcho() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        int size = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        thread_ = std::thread([fd = fd_] {
            std::vector<char> buffer(65536);
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (n < 0) return;
                ::sendto(fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        });
        thread_.detach();
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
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
        uint16_t got[serverCount + 1] = {};
        if (::read(ports[0], got, sizeof got) == sizeof got) {
            for (int i = 0; i < serverCount; ++i) gServerPorts[i] = got[i];
            gEchoPort = got[serverCount];
            gServerPort = gServerPorts[http3Server];
        }
        ::close(ports[0]);
        // Kept open for the parent's life; its end tells the child to go.
        (void)lifeline[1];
        return pid;
    }
    ::close(ports[0]);
    ::close(lifeline[1]);
    test::HTTP3TestProxyConfig h3Config;
    h3Config.sourceBytes = transferBytes;
    test::HTTP3TestProxy h3(h3Config);
    test::Hysteria2TestServerConfig hy2Config;
    hy2Config.sourceBytes = transferBytes;
    test::Hysteria2TestServer hy2(hy2Config);
    test::TUICTestServerConfig tuicConfig;
    tuicConfig.sourceBytes = transferBytes;
    test::TUICTestServer tuic(tuicConfig);
    BenchApplication applications[serverCount] = {BenchApplication(h3), BenchApplication(hy2), BenchApplication(tuic)};
    test::QuicTestServerConfig config;
    config.certificateFile = test::pkiPath("server-chain.pem");
    config.keyFile = test::pkiPath("server.key");
    config.alpn = "h3";
    config.maxStreamsBidi = 256;
    config.maxStreamsUni = 64;
    config.maxDatagramFrameSize = 65535;
    config.streamWindow = 8 << 20;
    config.connectionWindow = 32 << 20;
    test::QuicTestServer h3Server(config, &applications[http3Server]);
    test::QuicTestServer hy2Server(config, &applications[hysteria2Server]);
    test::QuicTestServer tuicServerInstance(config, &applications[tuicServer]);
    h3.attach(h3Server);
    hy2.attach(hy2Server);
    tuic.attach(tuicServerInstance);
    BenchUDPEcho echo;
    const uint16_t sent[serverCount + 1] = {h3Server.port(), hy2Server.port(), tuicServerInstance.port(), echo.port()};
    (void)!::write(ports[1], sent, sizeof sent);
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

// The run's session pools, as the extension's graph holds its own; never freed, like the connections
// a run leaves behind.
ProxyConnectorPools& benchPools() {
    static auto* const pools = new ProxyConnectorPools();
    return *pools;
}

TimeoutSettings benchTimeouts() {
    TimeoutSettings t;
    t.tcpConnectTimeout = 10;
    t.socks5HandshakeTimeout = 10;
    return t;
}

// Sends `total` bytes with a few chunks in flight, ends the direction, and reads to the end unless told
// not to (a peer that keeps its side open after ours ended would hold the timing until its idle close).
std::string upload(net::Connection& c, uint64_t total, const Bytes& first = {}, bool readToEnd = true) {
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
    if (!readToEnd) return answer;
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
        if (ended || total >= transferBytes) return total;
    }
}

// A plain QUIC connection tuned as the HTTP/3 one, to one of the servers.
std::shared_ptr<platform::quic::QuicConnection> plainQUIC(BenchServer server = http3Server) {
    platform::quic::QuicOptions o;
    o.tls.serverName = "localhost";
    o.tls.applicationProtocols = {"h3"};
    o.initialMaxData = 20971520;
    o.initialMaxStreamDataBidiLocal = o.initialMaxStreamDataBidiRemote = o.initialMaxStreamDataUni = 8388608;
    o.initialMaxStreamsUni = 16;
    o.maxDatagramFrameSize = 65535;
    auto c = platform::quic::QuicConnection::make(net::Endpoint::hostPort("127.0.0.1", gServerPorts[server]), o);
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

// Every tunnel of one profile: the pool files connections by the profile's id, so the tunnels share the
// pooled connection as a user's flows through one proxy do.
std::shared_ptr<net::Connection> http3Tunnel(const std::string& host) {
    static const ProxyProfileDTO profile = benchProfile(ProxyType::masque, gServerPort);
    auto established = wait(ProxyConnector::connect(profile, host, 9, benchTimeouts(), benchPools()));
    return established.connection;
}

// A profile of the kind whose test server is `server`, with the credentials that server takes.
ProxyProfileDTO benchProfileFor(BenchServer server) {
    switch (server) {
    case hysteria2Server: {
        ProxyProfileDTO p = benchProfile(ProxyType::hysteria2, gServerPorts[server]);
        p.password = test::Hysteria2TestServerConfig{}.password;
        return p;
    }
    case tuicServer: {
        ProxyProfileDTO p = benchProfile(ProxyType::tuic, gServerPorts[server]);
        p.username = test::TUICTestServerConfig{}.userID;
        p.password = test::TUICTestServerConfig{}.password;
        return p;
    }
    default: return benchProfile(ProxyType::masque, gServerPorts[server]);
    }
}

std::shared_ptr<net::Connection> proxiedStream(BenchServer server, const std::string& host) {
    return wait(ProxyConnector::connect(benchProfileFor(server), host, 9, benchTimeouts(), benchPools())).connection;
}

void plainUpload(benchmark::State& state, BenchServer server) {
    auto quic = plainQUIC(server);
    for (auto _ : state) {
        auto stream = plainStream(*quic);
        const auto begun = std::chrono::steady_clock::now();
        const std::string answer = upload(*stream, transferBytes, Bytes{discardMarker});
        state.SetIterationTime(bench::secondsSince(begun));
        if (answer != std::to_string(transferBytes)) state.SkipWithError(("answer " + answer).c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transferBytes));
    quic->cancel();
}

void plainDownload(benchmark::State& state, BenchServer server) {
    auto quic = plainQUIC(server);
    for (auto _ : state) {
        auto stream = plainStream(*quic);
        const auto begun = std::chrono::steady_clock::now();
        const uint64_t got = download(*stream, Bytes{sourceMarker});
        state.SetIterationTime(bench::secondsSince(begun));
        if (got != transferBytes) state.SkipWithError("short download");
        stream->cancel();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transferBytes));
    quic->cancel();
}

void proxiedUpload(benchmark::State& state, BenchServer server) {
    for (auto _ : state) {
        auto tunnel = proxiedStream(server, "discard.invalid");
        const auto begun = std::chrono::steady_clock::now();
        const std::string answer = upload(*tunnel, transferBytes);
        state.SetIterationTime(bench::secondsSince(begun));
        if (answer != std::to_string(transferBytes)) state.SkipWithError(("answer " + answer).c_str());
        tunnel->cancel();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transferBytes));
}

void proxiedDownload(benchmark::State& state, BenchServer server) {
    for (auto _ : state) {
        auto tunnel = proxiedStream(server, "source.invalid");
        const auto begun = std::chrono::steady_clock::now();
        const uint64_t got = download(*tunnel, {});
        state.SetIterationTime(bench::secondsSince(begun));
        if (got != transferBytes) state.SkipWithError("short download");
        tunnel->cancel();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transferBytes));
}

void BM_PlainQUICUpload(benchmark::State& state) { plainUpload(state, http3Server); }
void BM_HTTP3ConnectUpload(benchmark::State& state) { proxiedUpload(state, http3Server); }
void BM_PlainQUICDownload(benchmark::State& state) { plainDownload(state, http3Server); }
void BM_HTTP3ConnectDownload(benchmark::State& state) { proxiedDownload(state, http3Server); }
void BM_PlainQUICUploadToHysteria2Server(benchmark::State& state) { plainUpload(state, hysteria2Server); }
void BM_Hysteria2StreamUpload(benchmark::State& state) { proxiedUpload(state, hysteria2Server); }
void BM_PlainQUICDownloadFromHysteria2Server(benchmark::State& state) { plainDownload(state, hysteria2Server); }
void BM_Hysteria2StreamDownload(benchmark::State& state) { proxiedDownload(state, hysteria2Server); }
void BM_PlainQUICUploadToTUICServer(benchmark::State& state) { plainUpload(state, tuicServer); }
void BM_TUICStreamUpload(benchmark::State& state) { proxiedUpload(state, tuicServer); }
void BM_PlainQUICDownloadFromTUICServer(benchmark::State& state) { plainDownload(state, tuicServer); }
void BM_TUICStreamDownload(benchmark::State& state) { proxiedDownload(state, tuicServer); }

// Datagrams in flight, at most `window` at a time; a window that stays full for 100 ms counts what is
// in it as lost.
class DatagramWindow {
public:
    static constexpr int window = 32;

    void answered() {
        std::lock_guard guard(lock_);
        ++received_;
        if (outstanding_ > 0) --outstanding_;
        changed_.notify_all();
    }
    // The time until `count` datagrams came back, sending with `send` as the window allows.
    double secondsFor(uint64_t count, const std::function<void()>& send) {
        const auto begun = std::chrono::steady_clock::now();
        for (;;) {
            {
                std::unique_lock guard(lock_);
                if (received_ >= count) break;
                if (!changed_.wait_for(guard, std::chrono::milliseconds(100), [&] { return outstanding_ < window || received_ >= count; })) {
                    outstanding_ = 0;
                    ++stalls_;
                }
                if (received_ >= count) break;
                ++outstanding_;
            }
            send();
        }
        return bench::secondsSince(begun);
    }
    // How often the window was found full of lost datagrams.
    uint64_t stalls() {
        std::lock_guard guard(lock_);
        return stalls_;
    }

private:
    uint64_t stalls_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    int outstanding_ = 0;
    uint64_t received_ = 0;
};

constexpr uint64_t benchDatagrams = 100000;
const Bytes benchDatagram(200, 'u');

void BM_DirectUDPEcho(benchmark::State& state) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in echo{};
    echo.sin_family = AF_INET;
    echo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    echo.sin_port = htons(gEchoPort);
    ::connect(fd, reinterpret_cast<sockaddr*>(&echo), sizeof echo);
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (auto _ : state) {
        DatagramWindow window;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buffer[2048];
            while (!done)
                if (::recv(fd, buffer, sizeof buffer, 0) > 0) window.answered();
        });
        const double seconds =
            window.secondsFor(benchDatagrams, [&] { (void)!::send(fd, benchDatagram.data(), benchDatagram.size(), 0); });
        done = true;
        reader.join();
        state.SetIterationTime(seconds);
        state.counters["stalls"] = static_cast<double>(window.stalls());
    }
    ::close(fd);
    state.counters["datagrams"] = static_cast<double>(benchDatagrams);
}

template <class Session>
void sessionEcho(benchmark::State& state, std::shared_ptr<Session> session) {
    for (auto _ : state) {
        auto window = std::make_shared<DatagramWindow>();
        session->setReceiver([window](Bytes, std::string, uint16_t) { window->answered(); });
        const double seconds = window->secondsFor(benchDatagrams, [&] { session->send(benchDatagram, "127.0.0.1", gEchoPort); });
        session->setReceiver(nullptr);
        state.SetIterationTime(seconds);
        state.counters["stalls"] = static_cast<double>(window->stalls());
    }
    session->close();
    state.counters["datagrams"] = static_cast<double>(benchDatagrams);
}

// The same datagrams as QUIC datagrams of a plain connection, echoed by the Hysteria2 server itself: what
// the QUIC path costs before any protocol.
void BM_PlainQUICDatagramEcho(benchmark::State& state) {
    auto quic = plainQUIC(hysteria2Server);
    Bytes datagram = benchDatagram;
    datagram[0] = discardMarker;
    for (auto _ : state) {
        auto window = std::make_shared<DatagramWindow>();
        quic->setReceiveHandler(65535, [window](Bytes) { window->answered(); });
        const double seconds = window->secondsFor(benchDatagrams, [&] { quic->sendDatagram(datagram); });
        quic->setReceiveHandler(65535, nullptr);
        state.SetIterationTime(seconds);
        state.counters["stalls"] = static_cast<double>(window->stalls());
    }
    quic->cancel();
    state.counters["datagrams"] = static_cast<double>(benchDatagrams);
}

void BM_Hysteria2UDPEcho(benchmark::State& state) {
    sessionEcho(state, wait(openHysteria2UDPSession(benchProfileFor(hysteria2Server), 10, benchPools().hysteria2())));
}

void BM_TUICUDPEcho(benchmark::State& state) {
    sessionEcho(state, wait(openTUICUDPSession(benchProfileFor(tuicServer), 10, benchPools().tuic())));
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
        auto tunnel = wait(ProxyConnector::connect(
                profile, "127.0.0.1", target.port(), benchTimeouts(), benchPools())).connection;
        const auto begun = std::chrono::steady_clock::now();
        // tinyproxy keeps the tunnel open after our end: the target's count says when the upload is done.
        upload(*tunnel, transferBytes, {}, false);
        const bool whole = target.reached(before + transferBytes);
        state.SetIterationTime(bench::secondsSince(begun));
        if (!whole) state.SkipWithError("the target did not get every byte");
        tunnel->cancel();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * transferBytes));
}

BENCHMARK(BM_PlainQUICUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HTTP3ConnectUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQUICDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HTTP3ConnectDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HTTP2ConnectUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQUICUploadToHysteria2Server)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hysteria2StreamUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQUICDownloadFromHysteria2Server)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hysteria2StreamDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQUICUploadToTUICServer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TUICStreamUpload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQUICDownloadFromTUICServer)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TUICStreamDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectUDPEcho)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQUICDatagramEcho)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hysteria2UDPEcho)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TUICUDPEcho)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
            held.push_back(wait(HTTP3ProxyConnection::open(s, 10, QUICProxyConnection::Sockets::platform())));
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
    benchPools().http3().closeAll();
    benchPools().hysteria2().closeAll();
    benchPools().tuic().closeAll();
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
            {"BM_Hysteria2StreamUpload", "BM_PlainQUICUploadToHysteria2Server"},
            {"BM_Hysteria2StreamDownload", "BM_PlainQUICDownloadFromHysteria2Server"},
            {"BM_TUICStreamUpload", "BM_PlainQUICUploadToTUICServer"},
            {"BM_TUICStreamDownload", "BM_PlainQUICDownloadFromTUICServer"},
        };
        for (const auto& [measured, reference] : pairs)
            if (time(measured) > 0 && time(reference) > 0)
                std::cout << "throughput " << measured << " / " << reference << ": " << time(reference) / time(measured)
                          << "\n";
        for (const char* reference : {"BM_DirectUDPEcho", "BM_PlainQUICDatagramEcho"})
            for (const char* measured : {"BM_Hysteria2UDPEcho", "BM_TUICUDPEcho"})
                if (time(measured) > 0 && time(reference) > 0)
                    std::cout << "UDP datagrams per second " << measured << " / " << reference << ": "
                              << time(reference) / time(measured) << " (" << benchDatagrams / (time(measured) / 1e9)
                              << " against " << benchDatagrams / (time(reference) / 1e9) << ")\n";
        reportHeap();
    });
    const int status = bench::runBenchmarks(argc, argv, &reporter);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return status;
}
