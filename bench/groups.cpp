// Member choice for one flow in a 50-member policy group: a load-balance pick by consistent hashing,
// round robin and a sticky hit, and the url-test choice of the fastest member. Each choice is timed
// alone for its p99, and operator new is counted for allocations per choice. The reference is one
// hash lookup of a host name; the ratios printed at the end are each over that lookup.
#include "bench/BenchSupport.h"
#include "bench/RuleBenchFixture.h"
#include "shared/groups/ProxyGroupBalancer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo {
namespace {

constexpr int memberCount = 50;
constexpr int hostCount = 1024;

struct GroupBench {
    std::vector<OutboundReference> members;
    std::vector<std::string> hosts;
    std::unordered_map<OutboundReference, std::int64_t> latencies;

    GroupBench() {
        for (int i = 0; i < memberCount; ++i) {
            members.push_back(OutboundReference::entry(UUID::random()));
            latencies.emplace(members.back(), 40 + (i * 37) % 200);
        }
        for (int i = 0; i < hostCount; ++i) hosts.push_back("host" + std::to_string(i) + ".example.org");
    }
};

const GroupBench& groupBench() {
    static const GroupBench bench;
    return bench;
}

ProxyGroupDTO benchGroup(ProxyGroupBalanceStrategy strategy) {
    ProxyGroupDTO group;
    group.id = UUID::random();
    group.kind = ProxyGroupKind::loadBalance;
    group.balanceStrategy = strategy;
    return group;
}

// Times each choice alone; the sample list is reserved before allocations are counted.
template <class Choose>
void timedChoices(benchmark::State& state, Choose choose) {
    std::vector<double> samples;
    samples.reserve(1 << 20);
    const auto allocationsAtStart = bench::ruleBenchAllocations.load(std::memory_order_relaxed);
    std::size_t flow = 0;
    for (auto _ : state) {
        const auto begun = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(choose(flow++ % hostCount));
        const double nanoseconds = bench::secondsSince(begun) * 1e9;
        if (samples.size() < samples.capacity()) samples.push_back(nanoseconds);
    }
    const auto allocations = bench::ruleBenchAllocations.load(std::memory_order_relaxed) - allocationsAtStart;
    state.SetItemsProcessed(state.iterations());
    if (samples.empty()) return;
    auto p99 = samples.begin() + static_cast<std::ptrdiff_t>(0.99 * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), p99, samples.end());
    state.counters["p99_ns"] = *p99;
    state.counters["allocs_per_choice"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void Reference_HostLookup(benchmark::State& state) {
    const auto& bench = groupBench();
    std::unordered_map<std::string, int> known;
    for (int i = 0; i < hostCount; ++i) known.emplace(bench.hosts[i], i);
    timedChoices(state, [&](std::size_t flow) { return known.find(bench.hosts[flow]) != known.end(); });
}
BENCHMARK(Reference_HostLookup);

void Pick(benchmark::State& state, ProxyGroupBalanceStrategy strategy) {
    const auto& bench = groupBench();
    const ProxyGroupDTO group = benchGroup(strategy);
    ProxyGroupBalancer balancer;
    const auto now = ProxyGroupBalancer::Instant{} + std::chrono::seconds(1);
    const auto first = [](std::size_t) -> std::size_t { return 0; };
    // Sticky choices are made once, so that the timed picks are the hits a busy app makes.
    for (const auto& host : bench.hosts) balancer.pick(group, bench.members, "com.bench.app", host, now, first);
    timedChoices(state, [&](std::size_t flow) {
        return balancer.pick(group, bench.members, "com.bench.app", bench.hosts[flow], now, first);
    });
}
BENCHMARK_CAPTURE(Pick, ConsistentHashing, ProxyGroupBalanceStrategy::consistentHashing);
BENCHMARK_CAPTURE(Pick, RoundRobin, ProxyGroupBalanceStrategy::roundRobin);
BENCHMARK_CAPTURE(Pick, StickyHit, ProxyGroupBalanceStrategy::stickySessions);

void FastestMember(benchmark::State& state) {
    const auto& bench = groupBench();
    const auto latency = [&](const OutboundReference& member) -> std::optional<std::int64_t> {
        auto found = bench.latencies.find(member);
        if (found == bench.latencies.end()) return std::nullopt;
        return found->second;
    };
    timedChoices(state, [&](std::size_t flow) {
        return ProxyGroupBalancer::fastestMember(bench.members, bench.members[flow % memberCount], 100, latency);
    });
}
BENCHMARK(FastestMember);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    muvelo::bench::Ratios ratios;
    for (const char* measured : {"Pick/ConsistentHashing", "Pick/RoundRobin", "Pick/StickyHit", "FastestMember"})
        ratios.emplace_back(measured, "Reference_HostLookup");
    muvelo::bench::RatioReporter reporter(std::move(ratios));
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
