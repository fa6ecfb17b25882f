// Set-up time of a proxied stream: the connector's SOCKS5 and HTTP CONNECT openings against a bare asio
// client doing the same exchange (the same bytes, the same round trips), both run on the shared executor
// and waited for the same way, against the same in-process server on 127.0.0.1. One sample is the time
// from asking for the stream to holding a usable tunnel; closing is outside it. The server answers
// success and then echoes, so each client's tunnel is checked once before its samples are taken.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/SharedExecutorBlockOn.h"
#include "extension/connector/ProxyConnector.h"
#include "extension/connector/ProxyConnectorPools.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/model/ProxyProfileDTO.h"

namespace {

using namespace muvelo;
using asio::ip::tcp;

// The tunnel's far end the clients name; the server echoes instead of dialing it.
constexpr uint16_t kTargetPort = 7;

enum class PeerKind { socks5, httpConnect };

// One thread: a handshake is answered in full as soon as its connection is accepted (the client speaks
// first and at once), then the tunnel echoes until the client closes it.
class ProxyBenchPeer {
public:
    explicit ProxyBenchPeer(PeerKind kind) : kind_(kind) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 128) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(wake_) != 0)
            throw std::runtime_error(std::string("proxy peer: ") + std::strerror(errno));
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ProxyBenchPeer() {
        char byte = 0;
        (void)!::write(wake_[1], &byte, 1);
        thread_.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    uint16_t port() const { return port_; }

private:
    static bool readExactly(int fd, uint8_t* into, std::size_t count) {
        for (std::size_t done = 0; done < count;) {
            ssize_t n = ::recv(fd, into + done, count - done, 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    static bool writeAll(int fd, const void* data, std::size_t count) {
        auto bytes = static_cast<const uint8_t*>(data);
        for (std::size_t done = 0; done < count;) {
            ssize_t n = ::send(fd, bytes + done, count - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool answerSOCKS5(int fd) {
        std::array<uint8_t, 262> b{};
        if (!readExactly(fd, b.data(), 2) || b[0] != 0x05 || !readExactly(fd, b.data(), b[1])) return false;
        const uint8_t noAuthentication[] = {0x05, 0x00};
        if (!writeAll(fd, noAuthentication, sizeof noAuthentication)) return false;
        if (!readExactly(fd, b.data(), 4) || b[0] != 0x05 || b[1] != 0x01) return false;
        std::size_t rest = 0;
        switch (b[3]) {
        case 0x01: rest = 4 + 2; break;
        case 0x04: rest = 16 + 2; break;
        case 0x03:
            if (!readExactly(fd, b.data(), 1)) return false;
            rest = std::size_t(b[0]) + 2;
            break;
        default: return false;
        }
        if (!readExactly(fd, b.data(), rest)) return false;
        const uint8_t succeeded[] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
        return writeAll(fd, succeeded, sizeof succeeded);
    }

    bool answerHTTPConnect(int fd) {
        std::string head;
        char chunk[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (head.size() > 8192) return false;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            head.append(chunk, static_cast<std::size_t>(n));
        }
        if (head.rfind("CONNECT ", 0) != 0) return false;
        const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
        return writeAll(fd, reply.data(), reply.size());
    }

    void run() {
        std::vector<int> tunnels;
        for (;;) {
            std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (int fd : tunnels) watched.push_back({fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[0].revents) break;
            for (std::size_t i = 2; i < watched.size(); ++i) {
                if (!watched[i].revents) continue;
                char buffer[4096];
                ssize_t n = ::recv(watched[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || !writeAll(watched[i].fd, buffer, static_cast<std::size_t>(n))) {
                    ::close(watched[i].fd);
                    tunnels.erase(std::find(tunnels.begin(), tunnels.end(), watched[i].fd));
                }
            }
            if (watched[1].revents & POLLIN) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // A client that stalls mid-handshake must not hang the whole run.
                timeval patience{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
                bool answered = kind_ == PeerKind::socks5 ? answerSOCKS5(fd) : answerHTTPConnect(fd);
                if (answered) tunnels.push_back(fd);
                else ::close(fd);
            }
        }
        for (int fd : tunnels) ::close(fd);
    }

    PeerKind kind_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
};

// The reference: the same requests and the same reads, in the same order, as the connector's clients.
asio::awaitable<std::shared_ptr<tcp::socket>> bareSOCKS5(uint16_t proxyPort) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(executor);
    co_await socket->async_connect({asio::ip::address_v4::loopback(), proxyPort}, asio::use_awaitable);
    socket->set_option(tcp::no_delay(true));
    const uint8_t greeting[] = {0x05, 0x01, 0x00};
    co_await asio::async_write(*socket, asio::buffer(greeting), asio::use_awaitable);
    uint8_t reply[10];
    co_await asio::async_read(*socket, asio::buffer(reply, 2), asio::use_awaitable);
    if (reply[0] != 0x05 || reply[1] != 0x00) throw std::runtime_error("bare SOCKS5: method refused");
    const uint8_t request[] = {0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, kTargetPort >> 8, kTargetPort & 0xFF};
    co_await asio::async_write(*socket, asio::buffer(request), asio::use_awaitable);
    co_await asio::async_read(*socket, asio::buffer(reply, 4), asio::use_awaitable);
    if (reply[1] != 0x00 || reply[3] != 0x01) throw std::runtime_error("bare SOCKS5: connect refused");
    co_await asio::async_read(*socket, asio::buffer(reply, 6), asio::use_awaitable);
    co_return socket;
}

asio::awaitable<std::shared_ptr<tcp::socket>> bareHTTPConnect(uint16_t proxyPort) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(executor);
    co_await socket->async_connect({asio::ip::address_v4::loopback(), proxyPort}, asio::use_awaitable);
    socket->set_option(tcp::no_delay(true));
    const std::string authority = "127.0.0.1:" + std::to_string(kTargetPort);
    const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nProxy-Connection: keep-alive\r\nUser-Agent: Muvelo/1.0\r\n\r\n";
    co_await asio::async_write(*socket, asio::buffer(request), asio::use_awaitable);
    std::string head;
    char chunk[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        std::size_t n = co_await socket->async_read_some(asio::buffer(chunk), asio::use_awaitable);
        head.append(chunk, n);
    }
    if (head.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("bare HTTP CONNECT: refused");
    co_return socket;
}

asio::awaitable<bool> bareEchoes(std::shared_ptr<tcp::socket> socket) {
    const std::string line = "through the tunnel\n";
    co_await asio::async_write(*socket, asio::buffer(line), asio::use_awaitable);
    std::string back(line.size(), '\0');
    co_await asio::async_read(*socket, asio::buffer(back), asio::use_awaitable);
    co_return back == line;
}

asio::awaitable<bool> connectorEchoes(std::shared_ptr<platform::net::Connection> connection, Bytes ahead) {
    const std::string line = "through the tunnel\n";
    co_await platform::net::sendContent(*connection, Bytes(line.begin(), line.end()));
    std::string back(ahead.begin(), ahead.end());
    while (back.size() < line.size()) {
        platform::net::ReceivedContent got = co_await platform::net::receiveContent(*connection, 1, 4096);
        if (!got.data || got.data->empty()) co_return false;
        back.append(got.data->begin(), got.data->end());
    }
    co_return back == line;
}

ProxyProfileDTO benchProfile(ProxyType type, uint16_t port) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.name = "Bench";
    profile.type = type;
    profile.host = "127.0.0.1";
    profile.port = port;
    return profile;
}

// The run's session pools, as the extension's graph holds its own; never freed, like the connections
// a run leaves behind.
ProxyConnectorPools& benchPools() {
    static auto* const pools = new ProxyConnectorPools();
    return *pools;
}

TimeoutSettings benchTimeouts() {
    TimeoutSettings timeouts;
    timeouts.tcpConnectTimeout = 30;
    timeouts.socks5HandshakeTimeout = 30;
    return timeouts;
}

// Median set-up time of each benchmark, in nanoseconds, for the ratios printed at the end.
std::map<std::string, double>& medians() {
    static std::map<std::string, double> byName;
    return byName;
}

// Times `open` per iteration (it returns a closer run outside the timing), reports the mean through manual
// time and the median as a counter.
template <class Open>
void timeSetUps(benchmark::State& state, const std::string& name, Open open) {
    std::vector<double> samples;
    for (auto _ : state) {
        auto begun = std::chrono::steady_clock::now();
        auto close = open();
        double seconds = bench::secondsSince(begun);
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e9);
        close();
    }
    if (samples.empty()) return;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    double p50 = samples[samples.size() / 2];
    state.counters["p50_us"] = p50 / 1e3;
    medians()[name] = p50;
}

void BM_ConnectorSetUp(benchmark::State& state, ProxyType type, PeerKind kind) {
    ProxyBenchPeer peer(kind);
    ProxyProfileDTO profile = benchProfile(type, peer.port());
    auto established = bench::blockOnSharedExecutor(ProxyConnector::connect(
            profile, "127.0.0.1", kTargetPort, benchTimeouts(), benchPools()));
    bool echoes = bench::blockOnSharedExecutor(connectorEchoes(established.connection, established.receivedAhead));
    established.connection->cancel();
    if (!echoes) {
        state.SkipWithError("the connector's tunnel did not echo");
        return;
    }
    const std::string name = std::string("BM_ConnectorSetUp/") + (kind == PeerKind::socks5 ? "socks5" : "http_connect");
    timeSetUps(state, name + "/manual_time", [&] {
        auto opened = bench::blockOnSharedExecutor(ProxyConnector::connect(
                profile, "127.0.0.1", kTargetPort, benchTimeouts(), benchPools()));
        return [connection = opened.connection] { connection->cancel(); };
    });
}

void BM_BareAsioSetUp(benchmark::State& state, PeerKind kind) {
    ProxyBenchPeer peer(kind);
    auto open = [&] {
        return bench::blockOnSharedExecutor(kind == PeerKind::socks5 ? bareSOCKS5(peer.port()) : bareHTTPConnect(peer.port()));
    };
    auto first = open();
    bool echoes = bench::blockOnSharedExecutor(bareEchoes(first));
    first->close();
    if (!echoes) {
        state.SkipWithError("the bare client's tunnel did not echo");
        return;
    }
    const std::string name = std::string("BM_BareAsioSetUp/") + (kind == PeerKind::socks5 ? "socks5" : "http_connect");
    timeSetUps(state, name + "/manual_time", [&] {
        auto socket = open();
        return [socket] { socket->close(); };
    });
}

BENCHMARK_CAPTURE(BM_BareAsioSetUp, socks5, PeerKind::socks5)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConnectorSetUp, socks5, ProxyType::socks5, PeerKind::socks5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareAsioSetUp, http_connect, PeerKind::httpConnect)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConnectorSetUp, http_connect, ProxyType::http, PeerKind::httpConnect)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    const muvelo::bench::Ratios pairs = {
        {"BM_ConnectorSetUp/socks5/manual_time", "BM_BareAsioSetUp/socks5/manual_time"},
        {"BM_ConnectorSetUp/http_connect/manual_time", "BM_BareAsioSetUp/http_connect/manual_time"},
    };
    muvelo::bench::RatioReporter reporter(pairs, [pairs](const muvelo::bench::RatioReporter::Nanoseconds&) {
        muvelo::bench::printRatios(medians(), pairs, " (p50)");
    });
    int result = muvelo::bench::runBenchmarks(argc, argv, &reporter);
    muvelo::platform::runtime::stopSharedExecutors();
    return result;
}
