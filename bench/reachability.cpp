// The reachability prober's run: 200 Shadowsocks probes at once through ss-server on 127.0.0.1 (TCP
// egress to a local web server, the DNS question to a local UDP echo through the server's relay),
// against the slowest of 20 single probes one after another in the same run. Every probe waits on the
// network, so the run's goal is within 1.2 times the slowest single probe.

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
#include <vector>

namespace muvelo::bench {
namespace {

namespace tt = transporttest;

void answerHead(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    static constexpr std::string_view reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

struct ProbePeers {
    tt::TempDir dir;
    tt::ShadowsocksLibevServer server{dir, "chacha20-ietf-poly1305", "bench-probe-secret", true};
    platform::net::test::TcpPeer web{answerHead, 1 << 20};
    tt::UDPEcho dns;

    ProxyProbeTarget target() const {
        ProxyProbeTarget t;
        t.name = "ss";
        t.type = ProxyType::shadowsocks;
        t.host = "127.0.0.1";
        t.port = server.port;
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

ProbePeers& probePeers() {
    static ProbePeers p;
    return p;
}

bool allOk(const std::vector<ProxyProbeResult>& results) {
    return std::all_of(results.begin(), results.end(), [](const ProxyProbeResult& r) {
        return r.handshake.is(ProbeStep::Kind::ok) && r.dnsRoundTrip.is(ProbeStep::Kind::okMillis);
    });
}

void BM_SlowestOfTwentySingleProbes(benchmark::State& state) {
    ProbePeers& p = probePeers();
    if (!p.server.running) return state.SkipWithError("ss-server is not running");
    const auto prober = p.prober();
    for (auto _ : state) {
        double slowest = 0;
        for (int i = 0; i < 20; ++i) {
            const auto begun = std::chrono::steady_clock::now();
            const auto results = blockOnSharedExecutor(reachability::probeAll({p.target()}, prober, "127.0.0.1", p.dns.port()));
            slowest = std::max(slowest, secondsSince(begun));
            if (!allOk(results)) return state.SkipWithError("a single probe failed");
        }
        state.SetIterationTime(slowest);
    }
}

void BM_TwoHundredProbesAtOnce(benchmark::State& state) {
    ProbePeers& p = probePeers();
    if (!p.server.running) return state.SkipWithError("ss-server is not running");
    const auto prober = p.prober();
    const std::vector<ProxyProbeTarget> targets(200, p.target());
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        const auto results = blockOnSharedExecutor(reachability::probeAll(targets, prober, "127.0.0.1", p.dns.port()));
        state.SetIterationTime(secondsSince(begun));
        if (!allOk(results)) return state.SkipWithError("a probe of the 200 failed");
    }
}

BENCHMARK(BM_SlowestOfTwentySingleProbes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_TwoHundredProbesAtOnce)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
} // namespace muvelo::bench

int main(int argc, char** argv) {
    const muvelo::bench::Ratios ratios{{"BM_TwoHundredProbesAtOnce/iterations:5/manual_time",
                                        "BM_SlowestOfTwentySingleProbes/iterations:5/manual_time"}};
    muvelo::bench::RatioReporter reporter(ratios);
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
