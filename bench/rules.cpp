// Flow decisions of the rule store: 1,000 per-app rules whose Target Hosts hold 10,000 patterns in all,
// decided for a mix of flows (rule hits, filter hits through names and addresses, filter misses,
// prefix rules, apps without a rule), once with executable paths (a quarter of the rules name an
// app path, and flows of other apps come from deep paths no rule holds) and once without. Each
// decision is timed alone for its p50 and p99, and operator new is counted for allocations per
// decision. Decisions are read from the snapshot on the calling thread, from the store with the
// caller standing in for its actor, and through a hop onto the actor. The reference is one hash
// lookup of the app's label; the ratios printed at the end are each over that lookup.
#include "bench/BenchSupport.h"
#include "bench/RuleBenchFixture.h"
#include "extension/rules/RuleStore.h"
#include "platform/log/testing/MemoryLogSink.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <new>
#include <unordered_map>

namespace muvelo {
namespace {

using bench::numbered;
using bench::QuietEnvironment;
using bench::ruleCount;

struct Flow {
    std::string label;
    std::optional<std::string> executable;
    std::string host;
};

// The names the DNS attribution gives for an address destination (the environment's answer).
const std::vector<std::string>& attributedNames() {
    static const std::vector<std::string> names = {"cdn.svc7-3.example", "other.example"};
    return names;
}

std::vector<Flow> flows(bool withPaths) {
    std::vector<Flow> list;
    for (int i = 0; i < 200; ++i) {
        int rule = (i * 37) % ruleCount;
        std::string label = "com.bench.app" + std::to_string(rule);
        std::optional<std::string> exe;
        if (withPaths)
            exe = rule % 4 == 0 ? "/opt/bench/App" + std::to_string(rule) + ".app/Contents/MacOS/App"
                                : "/usr/lib/bench/vendor" + std::to_string(rule) + "/libexec/tools/bin/helper";
        switch (i % 5) {
        case 0: list.push_back({label, exe, "host4.app" + std::to_string(rule) + ".example"}); break;  // exact hit
        case 1: list.push_back({label, exe, "a.b.svc" + std::to_string(rule) + "-3.example"}); break;   // suffix hit
        case 2: list.push_back({label, exe, "unlisted.example.org"}); break;                            // miss
        case 3: list.push_back({label, exe, "203.0.113.7"}); break;                                      // via names
        default: list.push_back({i % 2 ? "org.family.tool" : "com.unruled.app", exe, "example.com"}); break;
        }
    }
    return list;
}

struct Setup {
    std::shared_ptr<QuietEnvironment> environment = std::make_shared<QuietEnvironment>(attributedNames());
    RuleStore store{environment};
    std::vector<Flow> withPaths = flows(true);
    std::vector<Flow> withoutPaths = flows(false);
    Setup() {
        store.perform([](RuleStore& s) { s.replaceConfiguration(bench::rulesConfiguration()); });
    }
};

Setup& setup() {
    static Setup* shared = new Setup();
    return *shared;
}

bool isAddress(const std::string& host) { return !host.empty() && host.front() >= '0' && host.front() <= '9'; }

// Times each call of `decide` alone and counts allocations over the run.
template <class Decide>
void timedDecisions(benchmark::State& state, const std::vector<Flow>& list, Decide decide) {
    std::vector<double> nanoseconds;
    nanoseconds.reserve(1 << 20);
    std::size_t next = 0;
    std::uint64_t allocationsBefore = bench::ruleBenchAllocations.load(std::memory_order_relaxed);
    std::uint64_t samples = 0;
    for (auto _ : state) {
        const Flow& flow = list[next];
        auto start = std::chrono::steady_clock::now();
        decide(flow);
        double taken = bench::secondsSince(start) * 1e9;
        if (nanoseconds.size() < nanoseconds.capacity()) nanoseconds.push_back(taken);
        ++samples;
        next = (next + 1) % list.size();
    }
    std::uint64_t allocations = bench::ruleBenchAllocations.load(std::memory_order_relaxed) - allocationsBefore;
    state.SetItemsProcessed(state.iterations());
    if (nanoseconds.empty()) return;
    auto percentile = [&](double q) {
        auto at = nanoseconds.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(nanoseconds.size() - 1));
        std::nth_element(nanoseconds.begin(), at, nanoseconds.end());
        return *at;
    };
    state.counters["p50_ns"] = percentile(0.50);
    state.counters["p99_ns"] = percentile(0.99);
    // The sample vector was reserved before counting began, so every allocation here is a decision's.
    state.counters["allocs_per_decision"] = static_cast<double>(allocations) / static_cast<double>(samples);
}

void Reference_LabelLookup(benchmark::State& state) {
    std::unordered_map<std::string, int> labels;
    for (int i = 0; i < ruleCount; ++i) labels.emplace("com.bench.app" + std::to_string(i), i);
    const auto& list = setup().withPaths;
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(labels.find(list[next].label));
        next = (next + 1) % list.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Reference_LabelLookup);

// From the published snapshot on the calling thread: the rule, the Target Hosts, the fallback.
void snapshotDecisions(benchmark::State& state, const std::vector<Flow>& list) {
    const RuleStoreSnapshot& snapshot = setup().environment->snapshot();
    std::span<const std::string> none;
    timedDecisions(state, list, [&](const Flow& flow) {
        SnapshotState current = snapshot.state();
        std::optional<std::string_view> exe;
        if (flow.executable) exe = *flow.executable;
        auto names = isAddress(flow.host) ? std::span<const std::string>(attributedNames()) : none;
        benchmark::DoNotOptimize(
            current.decide(flow.label, exe, std::nullopt, std::nullopt, flow.host, std::uint16_t{443}, names));
    });
}
void SnapshotDecisions_AppPaths(benchmark::State& state) { snapshotDecisions(state, setup().withPaths); }
void SnapshotDecisions_NoAppPaths(benchmark::State& state) { snapshotDecisions(state, setup().withoutPaths); }
BENCHMARK(SnapshotDecisions_AppPaths);
BENCHMARK(SnapshotDecisions_NoAppPaths);

// The store's whole decision (route resolved, log-ready record); the store's own thread is idle
// and the benchmark thread stands in for its actor.
void storeDecisions(benchmark::State& state, const std::vector<Flow>& list) {
    RuleStore& store = setup().store;
    timedDecisions(state, list, [&](const Flow& flow) {
        std::optional<std::string_view> exe;
        if (flow.executable) exe = *flow.executable;
        benchmark::DoNotOptimize(
            store.matchHostFilters(flow.label, exe, std::nullopt, std::nullopt, flow.host, std::uint16_t{443}, std::nullopt));
    });
}
void StoreDecisions_AppPaths(benchmark::State& state) { storeDecisions(state, setup().withPaths); }
void StoreDecisions_NoAppPaths(benchmark::State& state) { storeDecisions(state, setup().withoutPaths); }
BENCHMARK(StoreDecisions_AppPaths);
BENCHMARK(StoreDecisions_NoAppPaths);

// The same through a hop onto the store's actor and back, as callers without the snapshot do.
void ActorHopDecisions_AppPaths(benchmark::State& state) {
    RuleStore& store = setup().store;
    timedDecisions(state, setup().withPaths, [&](const Flow& flow) {
        std::optional<std::string_view> exe;
        if (flow.executable) exe = *flow.executable;
        benchmark::DoNotOptimize(store.perform([&](RuleStore& s) {
            return s.matchHostFilters(flow.label, exe, std::nullopt, std::nullopt, flow.host, std::uint16_t{443},
                                      std::nullopt);
        }));
    });
}
BENCHMARK(ActorHopDecisions_AppPaths);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    // Decisions write info and debug lines only when asked for.
    muvelo::platform::log::testing::ScopedLogLevels quiet("default");
    muvelo::bench::Ratios ratios;
    for (const char* measured : {"ActorHopDecisions_AppPaths", "SnapshotDecisions_AppPaths", "SnapshotDecisions_NoAppPaths",
                                 "StoreDecisions_AppPaths", "StoreDecisions_NoAppPaths"})
        ratios.emplace_back(measured, "Reference_LabelLookup");
    muvelo::bench::RatioReporter reporter(std::move(ratios));
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
