// A latency test through dante (SOCKS5 on 127.0.0.1) to a local web server, against curl's
// time-to-first-byte through the same dante to the same server in the same run. The figure compared
// is the test's latency with the handshake (connect, SOCKS5, request, first reply), which is what
// curl's time_starttransfer spans; the ratio's goal is within 10%.

#include "app/testing/ProxyLatencyTester.h"
#include "app/testing/latency/ExchangeLatencyProbe.h"
#include "app/testing/latency/LatencyExchange.h"
#include "platform/defaults/UserDefaults.h"
#include "bench/BenchSupport.h"
#include "bench/SharedExecutorBlockOn.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TcpPeer.h"

#include <benchmark/benchmark.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace muvelo::bench {
namespace {

namespace tt = transporttest;

struct Peers {
    tt::TempDir dir;
    tt::DanteServer dante{dir, false};
    platform::net::test::TcpPeer web{platform::net::test::TcpPeer::answerEveryHeadWithNoContent, 1 << 20};
    std::string url() const { return "http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204"; }
};

Peers& peers() {
    static Peers p;
    return p;
}

// One latency test's time with the handshake, from inside the test's own task as the tester takes its
// start: the hand-over that starts the task is not part of the latency it reports.
double oneLatencyTest(const Peers& p, const ProxyTransportEndpoint& endpoint) {
    auto& clock = platform::runtime::Clock::system();
    auto timed = [](const Peers* peers, ProxyTransportEndpoint target,
                    platform::runtime::Clock* on) -> asio::awaitable<double> {
        const auto start = on->continuousNow();
        const std::unique_ptr<latency::ExchangeDialer> dialer = latency::ExchangeDialer::live(nullptr);
        const auto rounds = co_await latency::exchange(*dialer, peers->url(), std::move(target),
                                                       std::nullopt, std::nullopt, std::make_shared<VLESSEncryptionSessions>(), *on);
        co_return std::chrono::duration<double>(rounds.firstRepliedAt - start).count();
    };
    return blockOnSharedExecutor(timed(&p, endpoint, &clock));
}

std::string curlCommand(const Peers& p) {
    const std::string curl = tt::executablePath({"curl"});
    if (curl.empty()) return {};
    return curl + " -s -I -o /dev/null -w '%{time_starttransfer}' -x socks5h://127.0.0.1:" + std::to_string(p.dante.port) +
           " " + p.url();
}

// curl's time to first byte through dante; none when curl gave nothing.
std::optional<double> oneCurl(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char out[64] = {};
    if (!pipe || !std::fgets(out, sizeof out, pipe.get())) return std::nullopt;
    return std::stod(out);
}

ProxyTransportEndpoint danteEndpoint(const Peers& p) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = ProxyType::socks5;
    profile.host = "127.0.0.1";
    profile.port = p.dante.port;
    return ProxyTransportEndpoint(profile);
}

void BM_LatencyTestThroughDante(benchmark::State& state) {
    Peers& p = peers();
    if (!p.dante.running) return state.SkipWithError("dante is not running");
    const ProxyTransportEndpoint endpoint = danteEndpoint(p);
    for (auto _ : state) state.SetIterationTime(oneLatencyTest(p, endpoint));
}

void BM_CurlTimeToFirstByteThroughDante(benchmark::State& state) {
    Peers& p = peers();
    if (!p.dante.running) return state.SkipWithError("dante is not running");
    const std::string command = curlCommand(p);
    if (command.empty()) return state.SkipWithError("curl is not installed");
    for (auto _ : state) {
        const auto seconds = oneCurl(command);
        if (!seconds) return state.SkipWithError("curl gave nothing");
        state.SetIterationTime(*seconds);
    }
}

double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(q * double(values.size() - 1) + 0.5))];
}

// Ours and curl in turn, 200 pairs, so that a change of the machine's load weighs on both alike; the
// medians resist the single stalls a loaded machine gives either side, which move a mean.
void BM_LatencyAgainstCurlInTurn(benchmark::State& state) {
    Peers& p = peers();
    if (!p.dante.running) return state.SkipWithError("dante is not running");
    const std::string command = curlCommand(p);
    if (command.empty()) return state.SkipWithError("curl is not installed");
    const ProxyTransportEndpoint endpoint = danteEndpoint(p);
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            ours.push_back(oneLatencyTest(p, endpoint));
            const auto seconds = oneCurl(command);
            if (!seconds) return state.SkipWithError("curl gave nothing");
            theirs.push_back(*seconds);
        }
        state.SetIterationTime(percentile(ours, 0.5) * 200);
    }
    state.counters["ours_p50_us"] = percentile(ours, 0.5) * 1e6;
    state.counters["curl_p50_us"] = percentile(theirs, 0.5) * 1e6;
    state.counters["ours_p90_us"] = percentile(ours, 0.9) * 1e6;
    state.counters["curl_p90_us"] = percentile(theirs, 0.9) * 1e6;
    state.counters["p50_ratio"] = percentile(ours, 0.5) / percentile(theirs, 0.5);
}

// The stored proxies a "Test All" names: half through dante, half at ports nobody listens on.
class ManySubjects final : public ProxyLatencySubjects {
public:
    std::map<UUID, ProxyProfileDTO> profiles;
    std::optional<ProxyProfileDTO> profile(const UUID& entry) override {
        const auto found = profiles.find(entry);
        return found == profiles.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<DirectEntry> directEntry(const UUID&) override { return std::nullopt; }
};

// "Test All" over 500 proxies, on one thread as the app's main thread is. Its time is compared with
// the deadline of one test's slowest wait (10 s; the goal is within 1.5 of it), and the most tests
// open at once is reported beside it.
void BM_TestAllFiveHundred(benchmark::State& state) {
    Peers& p = peers();
    if (!p.dante.running) return state.SkipWithError("dante is not running");
    ManySubjects subjects;
    std::vector<UUID> ids;
    for (int i = 0; i < 500; ++i) {
        ProxyProfileDTO profile;
        profile.id = UUID::random();
        profile.type = ProxyType::socks5;
        profile.host = "127.0.0.1";
        profile.port = i % 2 == 0 ? p.dante.port : tt::freeTCPPort();
        subjects.profiles[profile.id] = profile;
        ids.push_back(profile.id);
    }
    auto& clock = platform::runtime::Clock::system();
    struct NothingServing final : FrontProxiedLatencyTests {
        bool isServing() override { return false; }
        asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest) override { throw std::logic_error("not serving"); }
    } nothingServing;
    platform::defaults::UserDefaults defaults(p.dir.file("defaults.json"));
    const std::unique_ptr<latency::ExchangeDialer> dialer = latency::ExchangeDialer::live(nullptr);
    ProxyLatencyTester tester(std::make_shared<ExchangeLatencyProbe>(subjects, *dialer, nothingServing,
                                                                     std::make_shared<VLESSEncryptionSessions>(), clock),
                              defaults,
                              clock);
    tester.setTestURL(p.url());
    std::size_t most = 0;
    QObject::connect(&tester, &ProxyLatencyTester::changed, [&] { most = std::max(most, tester.testingIDs().size()); });
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    std::size_t measured = 0;
    for (auto _ : state) {
        tester.clearResults();
        const auto start = clock.continuousNow();
        auto all = [&]() -> asio::awaitable<int> {
            co_await tester.testEntries(ids);
            co_return 0;
        };
        blockOnExecutor(io.get_executor(), all());
        state.SetIterationTime(std::chrono::duration<double>(clock.continuousNow() - start).count());
        measured = 0;
        for (const auto& [id, result] : tester.results()) measured += result.latency ? 1 : 0;
    }
    guard.reset();
    thread.join();
    state.counters["mostOpen"] = double(most);
    state.counters["measured"] = double(measured);
}

// The reference: the one deadline, as a fixed time.
void BM_OneTestDeadline(benchmark::State& state) {
    for (auto _ : state) state.SetIterationTime(10.0);
}

BENCHMARK(BM_TestAllFiveHundred)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_OneTestDeadline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LatencyTestThroughDante)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);
BENCHMARK(BM_CurlTimeToFirstByteThroughDante)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);
BENCHMARK(BM_LatencyAgainstCurlInTurn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace
} // namespace muvelo::bench

int main(int argc, char** argv) {
    const muvelo::bench::Ratios ratios{{"BM_LatencyTestThroughDante/iterations:50/manual_time",
                                        "BM_CurlTimeToFirstByteThroughDante/iterations:50/manual_time"},
                                       {"BM_TestAllFiveHundred/iterations:3/manual_time",
                                        "BM_OneTestDeadline/iterations:1/manual_time"}};
    muvelo::bench::RatioReporter reporter(ratios);
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
