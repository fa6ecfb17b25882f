// An app's TLS 1.3 session through a VLESS proxy connection, echoed by its destination, 8 MiB each way
// per iteration: with the Vision flow over the own TLS (both directions copied directly once the inner
// handshake is over) against plain VLESS over the platform's TLS, both to the same in-process test server
// and destination. The app runs on the connection's own loop, as a relay over it would. The ratio
// printed is Vision's time over plain VLESS's for the same session, and its inverse, the speed-up; then
// the same from rounds that alternate the two, so that a change of load on the machine meets both alike
// (their medians).
#include "bench/SharedExecutorBlockOn.h"
#include "bench/BenchSupport.h"

#include "platform/crypto/MLKEM768.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/net/ReadBuffers.h"
#include "shared/protocols/crypto/PortableMLKEM768.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "tests/support/VisionTestServer.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace muvelo;

constexpr std::size_t sessionBytes = 8 << 20;
constexpr std::size_t roundBytes = 256 << 10;
constexpr int iterations = 10;
constexpr int alternatingRounds = 15;
const char* const benchUserID = "9a3b1c2d-4e5f-4071-8293-a4b5c6d7e8f9";

// The destination and the proxy server of every session, made before the first.
struct Peers {
    visiontest::InnerTLSEcho destination{4 * iterations + 2 * alternatingRounds};
    visiontest::VisionTestServer server{V2RayUserID::fromText(benchUserID)->bytes,
                                        visiontest::VisionTestServer::Behaviour::relay,
                                        4 * iterations + 2 * alternatingRounds};
};
Peers& peers() {
    static Peers made;
    return made;
}

// The proxy connection, open and ready.
asio::awaitable<std::shared_ptr<platform::net::Connection>> openConnection(VLESSFlow flow) {
    const ProxyProfileDTO profile = visiontest::vlessProfile(peers().server.port(), benchUserID, flow);
    auto record = std::make_shared<ProxyLayerRecord>();
    const ProxyConnectionLayers layers = visiontest::vlessLayers(profile, peers().destination.port(), record);
    co_return co_await ProxyTransportConnection::open(ProxyTransportEndpoint(profile), layers.protocols, record, 60,
                                                      {}, nullptr);
}

// What the app's TLS has written, sent in buffers of the loop's pool, as a relay sends what it reads:
// each comes back to the pool once written, instead of a fresh zero-filled one every round.
asio::awaitable<void> sendOutput(platform::net::Connection& connection, SSL* ssl) {
    BIO* out = SSL_get_wbio(ssl);
    while (const std::size_t pending = BIO_ctrl_pending(out)) {
        Bytes piece = platform::net::takeWriteBuffer(std::min(pending, platform::net::readBufferSize()));
        const int n = BIO_read(out, piece.data(), int(piece.size()));
        if (n <= 0) co_return;
        piece.resize(std::size_t(n));
        co_await platform::net::sendContent(connection, std::move(piece));
    }
}

// What the connection delivered, into the app's TLS, the buffer back to the loop's pool.
bool receiveInput(visiontest::InnerTLSClient& app, platform::net::ReceivedContent got) {
    if (!got.data || got.data->empty()) return false;
    app.input(*got.data);
    platform::net::giveReadBuffer(std::move(*got.data));
    return true;
}

// The app over the connection: the inner handshake, then rounds of 256 KiB written and read back.
asio::awaitable<bool> innerSession(std::shared_ptr<platform::net::Connection> connection) {
    visiontest::InnerTLSClient app;
    bool ok = true;
    while (ok && SSL_do_handshake(app.ssl()) != 1) {
        co_await sendOutput(*connection, app.ssl());
        ok = receiveInput(app, co_await platform::net::receiveContent(*connection, 1, 65536));
    }
    Bytes chunk(16384, 0x42), buffer(65536);
    for (std::size_t done = 0; ok && done < sessionBytes; done += roundBytes) {
        for (std::size_t written = 0; written < roundBytes; written += chunk.size())
            SSL_write(app.ssl(), chunk.data(), int(chunk.size()));
        co_await sendOutput(*connection, app.ssl());
        for (std::size_t echoed = 0; ok && echoed < roundBytes;) {
            const int n = SSL_read(app.ssl(), buffer.data(), int(buffer.size()));
            if (n > 0) {
                echoed += std::size_t(n);
                continue;
            }
            ok = receiveInput(app, co_await platform::net::receiveContent(*connection, 1, 65536));
        }
    }
    co_return ok;
}

// One session, the app run where a relay over the connection runs, on the connection's own loop: no
// hand-over to another thread per chunk on either side, which would otherwise weigh alike on both.
bool echoSession(VLESSFlow flow) {
    std::shared_ptr<platform::net::Connection> connection = bench::blockOnSharedExecutor(openConnection(flow));
    const auto home = connection->makeSameThreadQueue("com.ravik.Muvelo.bench-app");
    const bool ok = bench::blockOnExecutor(home.executor(), innerSession(connection));
    connection->cancel();
    return ok;
}

void BM_Session(benchmark::State& state, VLESSFlow flow) {
    for (auto _ : state) {
        if (!echoSession(flow)) {
            state.SkipWithError("the session did not echo");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sessionBytes) * 2);
}

std::map<std::string, double> gAlternatingMedians;

void BM_SessionsAlternating(benchmark::State& state) {
    std::vector<double> plain, vision;
    for (auto _ : state) {
        for (auto [flow, times] : {std::pair{VLESSFlow::none, &plain}, std::pair{VLESSFlow::vision, &vision}}) {
            const auto begun = std::chrono::steady_clock::now();
            if (!echoSession(flow)) {
                state.SkipWithError("the session did not echo");
                return;
            }
            times->push_back(bench::secondsSince(begun));
        }
        state.SetIterationTime(plain.back() + vision.back());
    }
    std::sort(plain.begin(), plain.end());
    std::sort(vision.begin(), vision.end());
    gAlternatingMedians["plain_vless_tls"] = plain[plain.size() / 2];
    gAlternatingMedians["vision_direct_copy"] = vision[vision.size() / 2];
}

BENCHMARK_CAPTURE(BM_Session, plain_vless_tls, VLESSFlow::none)->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Session, vision_direct_copy, VLESSFlow::vision)->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionsAlternating)->Iterations(alternatingRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The own TLS client's hello offers ML-KEM-768, as in the programs.
    muvelo::platform::crypto::registerMLKEM768(muvelo::portableMLKEM768());
    peers();
    const std::string vision = "BM_Session/vision_direct_copy/iterations:10/real_time";
    const std::string plain = "BM_Session/plain_vless_tls/iterations:10/real_time";
    muvelo::bench::RatioReporter reporter({{vision, plain}}, [&](const muvelo::bench::RatioReporter::Nanoseconds& figures) {
        muvelo::bench::printRatios(figures, {{plain, vision}}, " (Vision's speed-up)");
        muvelo::bench::printRatios(gAlternatingMedians, {{"plain_vless_tls", "vision_direct_copy"}},
                                   " (Vision's speed-up, alternating medians; goal >= 1.5)");
        std::cout << "Direct copy engaged both ways in " << peers().server.directSessions() << " of "
                  << peers().server.visionSessions() << " Vision sessions; raw from the app "
                  << peers().server.rawFromClient() / std::max(peers().server.visionSessions(), 1)
                  << " B a session, to it " << peers().server.rawToClient() / std::max(peers().server.visionSessions(), 1)
                  << " B (of " << sessionBytes << "); server problem: " << peers().server.problem() << "\n";
    });
    int result = muvelo::bench::runBenchmarks(argc, argv, &reporter);
    muvelo::platform::runtime::stopSharedExecutors();
    return result;
}
