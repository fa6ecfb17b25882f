// XHTTP tunnels to the tests' XHTTP server over HTTP/2 under TLS, 4 MiB each way per iteration in rounds
// of 256 KiB written and echoed back, each iteration a fresh tunnel on one session: stream-one against a
// plain HTTP/2 CONNECT tunnel to the same server (the reference: one stream carrying raw bytes), and
// packet-up against stream-up, whose uploads are one streaming request instead of spaced posts. The
// ratios printed are the XHTTP times over their references; a stream-one ratio at or below 1.25 is the
// goal (at least 0.8 of the CONNECT tunnel's throughput).
#include "bench/BenchSupport.h"
#include "bench/SharedExecutorBlockOn.h"

#include "platform/net/ConnectionAwait.h"
#include "shared/protocols/http2/HPACK.h"
#include "shared/transport/HTTP2ConnectTunnel.h"
#include "shared/transport/HTTP2SessionOpening.h"
#include "shared/transport/XHTTPHTTP2Requester.h"
#include "shared/transport/XHTTPOpening.h"
#include "tests/support/XHTTPTestServer.h"

#include <memory>

namespace {

using namespace muvelo;
namespace net = platform::net;

constexpr std::size_t tunnelBytes = 4 << 20;
constexpr std::size_t roundBytes = 256 << 10;
constexpr int iterations = 10;

using Front = xhttptest::XHTTPTestServer::Front;

ProxyProfileDTO profileOf(uint16_t port, ProxyType type, XHTTPMode mode) {
    return xhttptest::xhttpProfile(Front::http2TLS, port, mode, std::nullopt, type);
}

// The server and one session of each kind to it, made before the first iteration.
struct Peers {
    Peers() : port(server.addFront(Front::http2TLS)) {
        auto log = [](std::string) {};
        xhttp = bench::blockOnSharedExecutor(openHTTP2TransportSession(
            ProxyTransportEndpoint(profileOf(port, ProxyType::vless, XHTTPMode::streamOne)), log, 30, {}, nullptr));
        connect = bench::blockOnSharedExecutor(
            openHTTP2ProxySession(ProxyTransportEndpoint(profileOf(port, ProxyType::h2Connect, XHTTPMode::auto_)), 100,
                                  log, 30, {}, nullptr));
    }
    xhttptest::XHTTPTestServer server;
    uint16_t port;
    std::shared_ptr<HTTP2Session> xhttp;
    std::shared_ptr<HTTP2Session> connect;
};
Peers& peers() {
    static Peers made;
    return made;
}

// Rounds of 256 KiB out and back through the tunnel's local connection.
asio::awaitable<bool> echo(std::shared_ptr<net::Connection> local) {
    const Bytes round(roundBytes, 0x42);
    bool ok = true;
    for (std::size_t done = 0; ok && done < tunnelBytes; done += roundBytes) {
        co_await net::sendContent(*local, round);
        for (std::size_t echoed = 0; ok && echoed < roundBytes;) {
            net::ReceivedContent got = co_await net::receiveContent(*local, 1, 65536);
            ok = got.data && !got.data->empty();
            if (ok) echoed += got.data->size();
        }
    }
    local->cancel();
    co_return ok;
}

asio::awaitable<bool> xhttpTunnel(XHTTPMode mode) {
    Peers& p = peers();
    if (!p.xhttp->reserveStream()) co_return false;
    auto requester = std::make_shared<XHTTPHTTP2Requester>(p.xhttp, nullptr);
    auto opening = openXHTTPTunnel(requester, {}, {}, std::make_shared<ProxyLayerRecord>(),
                                   ProxyTransportEndpoint(profileOf(p.port, ProxyType::vless, mode)), 30, std::nullopt);
    std::shared_ptr<net::Connection> local = co_await std::move(opening);
    auto echoing = echo(std::move(local));
    co_return co_await std::move(echoing);
}

asio::awaitable<bool> connectTunnel() {
    Peers& p = peers();
    if (!p.connect->reserveStream()) co_return false;
    std::vector<HTTP2HeaderField> request = {{":method", "CONNECT"}, {":authority", "echo.test:7"}};
    auto opening = openHTTP2ConnectTunnel(p.connect, std::move(request), false, std::make_shared<ProxyLayerRecord>(), 30);
    std::shared_ptr<net::Connection> local = co_await std::move(opening);
    auto echoing = echo(std::move(local));
    co_return co_await std::move(echoing);
}

void BM_Tunnel(benchmark::State& state, int kind) {
    for (auto _ : state) {
        const bool ok = kind == 0 ? bench::blockOnSharedExecutor(connectTunnel())
                                  : bench::blockOnSharedExecutor(xhttpTunnel(static_cast<XHTTPMode>(kind)));
        if (!ok) {
            state.SkipWithError("the tunnel did not echo");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tunnelBytes) * 2);
}

BENCHMARK_CAPTURE(BM_Tunnel, http2_connect, 0)->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tunnel, xhttp_stream_one, static_cast<int>(XHTTPMode::streamOne))
    ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tunnel, xhttp_stream_up, static_cast<int>(XHTTPMode::streamUp))
    ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tunnel, xhttp_packet_up, static_cast<int>(XHTTPMode::packetUp))
    ->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    const std::string connect = "BM_Tunnel/http2_connect/iterations:10/real_time";
    const std::string streamOne = "BM_Tunnel/xhttp_stream_one/iterations:10/real_time";
    const std::string streamUp = "BM_Tunnel/xhttp_stream_up/iterations:10/real_time";
    const std::string packetUp = "BM_Tunnel/xhttp_packet_up/iterations:10/real_time";
    muvelo::bench::RatioReporter reporter(muvelo::bench::Ratios{{streamOne, connect}, {packetUp, streamUp}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
