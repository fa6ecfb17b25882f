// The reachability prober's run: 200 Shadowsocks probes at once through ss-server on 127.0.0.1 (TCP
// egress to a local web server, the DNS question to a local UDP echo through the server's relay),
// against the slowest of 20 single probes one after another in the same run. Goal: within 1.2 times
// the slowest single probe.
//
// Two settings. Far: the web server answers 100 ms after the request, as a check host across the
// network does, and the 200 proxies are spread over 8 ss-servers; the probes then mostly wait, and the
// run shows whether they wait side by side. Loopback: one ss-server and an instant answer, so the run
// is bound by the CPU of the prober and of ss-server, which serves every connection on one thread
// (about 0.35 ms of its CPU per probe: 200 probes hold it some 70 ms whatever the prober does).

#include "app/reachability/ProbeRun.h"
#include "app/reachability/ProxyProber.h"
#include "bench/BenchSupport.h"
#include "bench/SharedExecutorBlockOn.h"
#include "platform/runtime/Executor.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TransportTestSupport.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::bench {
namespace {

namespace tt = transporttest;

template <int delayMilliseconds>
void answerHead(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (delayMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMilliseconds));
    static constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

struct Server {
    tt::TempDir dir;
    tt::ShadowsocksLibevServer ss{dir, "chacha20-ietf-poly1305", "bench-probe-secret", true};
};

template <int serverCount, int delayMilliseconds>
struct ProbePeers {
    std::vector<std::unique_ptr<Server>> servers = [] {
        std::vector<std::unique_ptr<Server>> made;
        for (int i = 0; i < serverCount; ++i) made.push_back(std::make_unique<Server>());
        return made;
    }();
    platform::net::test::TcpPeer web{answerHead<delayMilliseconds>, 1 << 20};
    tt::UDPEcho dns;

    bool running() const {
        return std::all_of(servers.begin(), servers.end(), [](const auto& s) { return s->ss.running; });
    }
    ProxyProbeTarget target(std::size_t i = 0) const {
        ProxyProbeTarget t;
        t.name = "ss";
        t.type = ProxyType::shadowsocks;
        t.host = "127.0.0.1";
        t.port = servers[i % servers.size()]->ss.port;
        t.password = "bench-probe-secret";
        t.supportsUDP = true;
        t.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::chacha20IETFPoly1305, std::nullopt, std::nullopt, std::nullopt};
        return t;
    }
    std::shared_ptr<const ProxyProber> prober() const {
        ProxyProber::Collaborators collaborators;
        collaborators.endpoints.egressHost = "127.0.0.1";
        collaborators.endpoints.egressPort = web.port();
        return std::make_shared<const ProxyProber>(10, 5, platform::runtime::Executor::shared().executor(), collaborators);
    }
};

using FarPeers = ProbePeers<8, 100>;
using LoopbackPeers = ProbePeers<1, 0>;

template <class Peers>
Peers& probePeers() {
    static Peers p;
    return p;
}

bool allOk(const std::vector<ProxyProbeResult>& results) {
    return std::all_of(results.begin(), results.end(), [](const ProxyProbeResult& r) {
        return r.handshake.is(ProbeStep::Kind::ok) && r.dnsRoundTrip.is(ProbeStep::Kind::okMillis);
    });
}

template <class Peers>
void BM_SlowestOfTwentySingleProbes(benchmark::State& state) {
    Peers& p = probePeers<Peers>();
    if (!p.running()) return state.SkipWithError("ss-server is not running");
    const auto prober = p.prober();
    for (auto _ : state) {
        double slowest = 0;
        for (int i = 0; i < 20; ++i) {
            const auto begun = std::chrono::steady_clock::now();
            const auto results =
                blockOnSharedExecutor(reachability::probeAll({p.target(std::size_t(i))}, prober, "127.0.0.1", p.dns.port()));
            slowest = std::max(slowest, secondsSince(begun));
            if (!allOk(results)) return state.SkipWithError("a single probe failed");
        }
        state.SetIterationTime(slowest);
    }
}

template <class Peers>
void BM_TwoHundredProbesAtOnce(benchmark::State& state) {
    Peers& p = probePeers<Peers>();
    if (!p.running()) return state.SkipWithError("ss-server is not running");
    const auto prober = p.prober();
    std::vector<ProxyProbeTarget> targets;
    for (std::size_t i = 0; i < 200; ++i) targets.push_back(p.target(i));
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        const auto results = blockOnSharedExecutor(reachability::probeAll(targets, prober, "127.0.0.1", p.dns.port()));
        state.SetIterationTime(secondsSince(begun));
        if (!allOk(results)) return state.SkipWithError("a probe of the 200 failed");
    }
}

BENCHMARK(BM_SlowestOfTwentySingleProbes<FarPeers>)->Name("BM_SlowestOfTwentySingleProbesFar")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TwoHundredProbesAtOnce<FarPeers>)->Name("BM_TwoHundredProbesAtOnceFar")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SlowestOfTwentySingleProbes<LoopbackPeers>)->Name("BM_SlowestOfTwentySingleProbesLoopback")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TwoHundredProbesAtOnce<LoopbackPeers>)->Name("BM_TwoHundredProbesAtOnceLoopback")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
} // namespace muvelo::bench

int main(int argc, char** argv) {
    const muvelo::bench::Ratios ratios{{"BM_TwoHundredProbesAtOnceFar/iterations:5/manual_time",
                                        "BM_SlowestOfTwentySingleProbesFar/iterations:5/manual_time"},
                                       {"BM_TwoHundredProbesAtOnceLoopback/iterations:5/manual_time",
                                        "BM_SlowestOfTwentySingleProbesLoopback/iterations:5/manual_time"}};
    muvelo::bench::RatioReporter reporter(ratios);
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
