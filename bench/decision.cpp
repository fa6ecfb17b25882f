// A new flow's whole decision through the flow decision engine: the sender's identity from the
// identifier's cache, the match among the shared fixture's 1,000 per-app rules whose Target Hosts
// hold 10,000 patterns, the route, the routing-loop test and the match count, with info and debug
// logging off. Each flow is timed on its own (p50, p99); the reference is one hash lookup of the
// app's label timed the same way, and the ratios to it are printed. Allocations per decision are
// counted through the fixture's operator new. The mix (two thirds of the rules send their flows to a
// proxy, misses go to the proxy default) is measured whole, then only the flows whose rule sends
// them direct within its Target Hosts.
#include "bench/BenchSupport.h"
#include "bench/RuleBenchFixture.h"
#include "extension/engine/FlowDecisionEngine.h"
#include "extension/engine/RoutingLoopGuard.h"
#include "extension/identity/AppIdentifier.h"
#include "extension/identity/SenderIdentity.h"
#include "extension/rules/RuleStore.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/Executor.h"
#include "platform/system/AuditToken.h"
#include "platform/system/testing/FakeProcessTable.h"
#include "platform/runtime/Task.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <iostream>
#include <new>
#include <unordered_map>

namespace muvelo {
namespace {

using bench::ruleCount;
using Clock = std::chrono::steady_clock;
using platform::system::ProcessID;

constexpr int processCount = 200;
constexpr int timedFlows = 20000;

struct DecisionBenchBundles final : platform::system::BundleSource {
    std::map<std::string, std::string> executables;
    std::optional<platform::system::Bundle> openAppBundle(const std::string&) const override { return std::nullopt; }
    std::optional<platform::system::Bundle> bundleOfExecutable(ProcessID, const std::string& path) const override {
        auto it = executables.find(path);
        if (it == executables.end()) return std::nullopt;
        return platform::system::Bundle{path, it->second};
    }
};

struct DecisionBench {
    platform::system::testing::FakeProcessTable fake;
    DecisionBenchBundles bundles;
    std::shared_ptr<bench::QuietEnvironment> environment = std::make_shared<bench::QuietEnvironment>();
    RuleStore store{environment};
    std::unique_ptr<SenderIdentity> sender;
    std::unique_ptr<AppIdentifier> identifier;
    std::unique_ptr<RoutingLoopGuard> guard;
    std::unique_ptr<FlowDecisionEngine> engine;
    platform::provider::testing::TestFlowDriver driver;
    std::vector<std::shared_ptr<platform::provider::AppProxyFlow>> flows;
    std::vector<std::shared_ptr<platform::provider::AppProxyFlow>> directFlows;
    std::vector<std::string> labels;

    DecisionBench() {
        store.perform([](RuleStore& s) { s.replaceConfiguration(bench::rulesConfiguration()); });
        SenderIdentity::Sources s;
        s.table = &fake.table();
        s.sockets = [] { return platform::system::SocketTable(); };
        sender = std::make_unique<SenderIdentity>(s);
        AppIdentifier::Sources a;
        a.table = &fake.table();
        a.bundles = &bundles;
        a.sender = sender.get();
        a.signingIdentifierOfPID = [](std::int32_t) { return std::optional<std::string>(); };
        a.guestCodeStatus = [](const Bytes&) { return platform::system::errSecCSUnsigned; };
        a.holderScan.table = &fake.table();
        a.holderScan.sockets = [] { return platform::system::SocketTable(); };
        a.holderScan.uptimeNanoseconds = [] { return std::uint64_t{0}; };
        a.ownPID = 1;
        identifier = std::make_unique<AppIdentifier>(a, platform::runtime::Executor::shared().executor());
        RoutingLoopGuard::Sources g;
        g.sender = sender.get();
        guard = std::make_unique<RoutingLoopGuard>(g);
        engine = std::make_unique<FlowDecisionEngine>(*identifier, store, *guard, nullptr, &environment->snapshot());
        for (int i = 0; i < processCount; ++i) {
            const int rule = (i * 37) % ruleCount;
            const auto pid = static_cast<ProcessID>(1000 + i);
            platform::system::testing::FakeProcess p;
            p.pid = pid;
            p.executable = "/opt/b/app" + std::to_string(rule);
            p.parent = 1;
            fake.add(p);
            labels.push_back("com.bench.app" + std::to_string(rule));
            bundles.executables[p.executable] = labels.back();
            Bytes token(32, 0);
            platform::system::auditToken::setWord(token, platform::system::auditToken::processID,
                                                  static_cast<std::uint32_t>(pid));
            platform::system::auditToken::setWord(token, platform::system::auditToken::generation, 1);
            platform::provider::testing::TestFlowOptions options;
            options.metaData.sourceAppAuditToken = token;
            // Rule hits through a listed name, suffix hits and misses to the default route.
            const std::string host = i % 3 == 0 ? "host4.app" + std::to_string(rule) + ".example"
                                     : i % 3 == 1 ? "a.svc" + std::to_string(rule) + "-3.example"
                                                  : "unlisted.example.org";
            options.remoteEndpoint = platform::provider::HostEndpoint{host, "443"};
            flows.push_back(driver.tcp(options).flow);
            if (rule % 3 == 0 && i % 3 != 2) directFlows.push_back(flows.back());
        }
    }
};

DecisionBench& decisionBench() {
    static DecisionBench* shared = new DecisionBench();
    return *shared;
}

// Runs a decision batch as a task on the shared executor and waits for it.
std::vector<double> decisionBenchBlockOn(asio::awaitable<std::vector<double>> batch) {
    auto promise = std::make_shared<std::promise<std::vector<double>>>();
    auto future = promise->get_future();
    auto held = std::make_shared<asio::awaitable<std::vector<double>>>(std::move(batch));
    platform::runtime::Task<>::spawn(platform::runtime::Executor::shared().executor(),
                                     [promise, held]() -> asio::awaitable<void> {
                                         promise->set_value(co_await std::move(*held));
                                     });
    return future.get();
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};
Percentiles percentilesOf(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

std::map<std::string, Percentiles> decisionBenchResults;
double decisionBenchAllocationsPerFlow = 0;
double decisionBenchDirectAllocationsPerFlow = 0;

void Reference_LabelLookup(benchmark::State& state) {
    std::unordered_map<std::string, int> table;
    for (int i = 0; i < ruleCount; ++i) table.emplace("com.bench.app" + std::to_string(i), i);
    const auto& labels = decisionBench().labels;
    std::vector<double> samples;
    samples.reserve(timedFlows);
    for (auto _ : state) {
        samples.clear();
        for (int i = 0; i < timedFlows; ++i) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(table.find(labels[static_cast<std::size_t>(i) % labels.size()]));
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    auto p = percentilesOf(samples);
    decisionBenchResults["reference"] = p;
    state.counters["p50_us"] = p.p50;
    state.counters["p99_us"] = p.p99;
}
BENCHMARK(Reference_LabelLookup)->Iterations(1)->Unit(benchmark::kMillisecond);

asio::awaitable<std::vector<double>> decisionBenchRun(DecisionBench& bench, int count, std::uint64_t* allocations,
                                                      bool directOnly = false) {
    const auto& flows = directOnly ? bench.directFlows : bench.flows;
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(count));
    const std::uint64_t before = bench::ruleBenchAllocations.load();
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        FlowDecision decision = co_await bench.engine->decide(flows[static_cast<std::size_t>(i) % flows.size()], {});
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(decision);
    }
    if (allocations) *allocations = bench::ruleBenchAllocations.load() - before;
    co_return samples;
}

void FlowDecisionThroughEngine(benchmark::State& state) {
    DecisionBench& bench = decisionBench();
    // Warm: every process identified and cached, the store's caches filled.
    decisionBenchBlockOn(decisionBenchRun(bench, processCount * 2, nullptr));
    std::vector<double> samples;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        samples = decisionBenchBlockOn(decisionBenchRun(bench, timedFlows, &allocations));
    }
    auto p = percentilesOf(samples);
    decisionBenchResults["decision"] = p;
    decisionBenchAllocationsPerFlow = static_cast<double>(allocations) / timedFlows;
    state.counters["p50_us"] = p.p50;
    state.counters["p99_us"] = p.p99;
    state.counters["allocs_per_flow"] = decisionBenchAllocationsPerFlow;
}
BENCHMARK(FlowDecisionThroughEngine)->Iterations(1)->Unit(benchmark::kMillisecond);

void DirectRuleDecisionThroughEngine(benchmark::State& state) {
    DecisionBench& bench = decisionBench();
    decisionBenchBlockOn(decisionBenchRun(bench, processCount * 2, nullptr, true));
    std::vector<double> samples;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        samples = decisionBenchBlockOn(decisionBenchRun(bench, timedFlows, &allocations, true));
    }
    auto p = percentilesOf(samples);
    decisionBenchResults["direct"] = p;
    decisionBenchDirectAllocationsPerFlow = static_cast<double>(allocations) / timedFlows;
    state.counters["p50_us"] = p.p50;
    state.counters["p99_us"] = p.p99;
    state.counters["allocs_per_flow"] = decisionBenchDirectAllocationsPerFlow;
}
BENCHMARK(DirectRuleDecisionThroughEngine)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    // Decision lines are info and debug lines: off, as they are unless asked for.
    muvelo::platform::log::testing::ScopedLogLevels quiet("default");
    const int status = muvelo::bench::runBenchmarks(argc, argv);
    auto& results = muvelo::decisionBenchResults;
    std::map<std::string, double> p50, p99;
    for (const auto& [name, p] : results) {
        p50[name] = p.p50;
        p99[name] = p.p99;
    }
    const muvelo::bench::Ratios ratios = {{"decision", "reference"}, {"direct", "reference"}};
    muvelo::bench::printRatios(p50, ratios, " (p50)");
    muvelo::bench::printRatios(p99, ratios, " (p99)");
    for (const auto& [name, p] : results)
        std::cout << name << ": p50 " << p.p50 << " us, p99 " << p.p99 << " us" << (name == "reference" ? "" : " (goal p99 <= 3 us)")
                  << "\n";
    std::cout << "Allocations per decision with logging off: mix " << muvelo::decisionBenchAllocationsPerFlow
              << ", direct rules " << muvelo::decisionBenchDirectAllocationsPerFlow << "\n";
    return status;
}
