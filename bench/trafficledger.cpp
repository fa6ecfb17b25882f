// The traffic ledger's memory: heap bytes per live flow (a registered meter with its attribution), per
// hourly row and per host row taken in from finished flows, and per row once sealed into batches. The
// references, measured in the same run: bare std::unordered_maps of the same keys and values (an
// attribution per flow; (hour, attribution) to counts; the host key to counts). 10,000 flows each; the
// ratios to the references are printed at the end.

#include "bench/BenchSupport.h"
#include "bench/LoopbackSockets.h"
#include "bench/TrafficBenchFixture.h"

#include "shared/traffic/FlowTrafficMeter.h"
#include "shared/traffic/TrafficLedger.h"
#include "shared/traffic/TrafficHashing.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

using namespace muvelo;

namespace {

constexpr std::size_t kFlows = 10000;
std::map<std::string, double> gBytes;

const Date kNow = Date::fromTimeIntervalSince1970(1'800'000'000.0);

using bench::flowAttribution;
using bench::hostOf;

struct Keys {
    std::vector<UUID> rules{UUID::random(), UUID::random(), UUID::random()};
    UUID exit = UUID::random();
};

// Live flows: meters registered with the ledger, each with its own attribution.
void BM_LedgerLiveFlows(benchmark::State& state) {
    Keys keys;
    for (auto _ : state) {
        TrafficLedger ledger([] { return kNow; }, {}, false);
        const double before = bench::heapBytes();
        std::vector<std::shared_ptr<FlowTrafficMeter>> meters;
        meters.reserve(kFlows);
        for (std::size_t i = 0; i < kFlows; ++i) {
            meters.push_back(std::make_shared<FlowTrafficMeter>(flowAttribution(i, keys.rules, keys.exit), hostOf(i), true,
                                                                ledger));
            ledger.registerMeter(meters.back());
            meters.back()->addUp(100);
        }
        gBytes["LiveFlows"] = (bench::heapBytes() - before) / kFlows;
        for (auto& meter : meters) ledger.finish(*meter);
    }
    state.counters["bytes_per_flow"] = gBytes["LiveFlows"];
}

void BM_Reference_AttributionPerFlow(benchmark::State& state) {
    Keys keys;
    for (auto _ : state) {
        const double before = bench::heapBytes();
        std::unordered_map<std::size_t, TrafficAttribution> flows;
        for (std::size_t i = 0; i < kFlows; ++i) flows.emplace(i, flowAttribution(i, keys.rules, keys.exit));
        gBytes["Reference_AttributionPerFlow"] = (bench::heapBytes() - before) / kFlows;
        benchmark::DoNotOptimize(flows);
    }
    state.counters["bytes_per_flow"] = gBytes["Reference_AttributionPerFlow"];
}

// Finished flows taken into the hour: one row and one host row each, before and after sealing. The
// ledger also remembers each host key admitted in the hour, which the reference does not.
void BM_LedgerRowsAndHostRows(benchmark::State& state) {
    Keys keys;
    TrafficLedger::Limits limits;
    limits.hostsPerHour = kFlows;  // every host its own row, as in the reference
    limits.keptRows = kFlows;
    limits.keptHostRows = kFlows;
    for (auto _ : state) {
        TrafficLedger ledger([] { return kNow; }, limits, false);
        const double before = bench::heapBytes();
        for (std::size_t i = 0; i < kFlows; ++i) {
            auto meter = std::make_shared<FlowTrafficMeter>(flowAttribution(i, keys.rules, keys.exit), hostOf(i), true,
                                                            ledger);
            ledger.registerMeter(meter);
            meter->addUp(100);
            ledger.finish(*meter);
        }
        gBytes["RowAndHostRow"] = (bench::heapBytes() - before) / kFlows;
        ledger.seal();
        gBytes["SealedRowAndHostRow"] = (bench::heapBytes() - before) / kFlows;
    }
    state.counters["bytes_per_row_and_host_row"] = gBytes["RowAndHostRow"];
    state.counters["sealed_bytes_per_row_and_host_row"] = gBytes["SealedRowAndHostRow"];
}

struct ReferenceRowKey {
    std::int64_t hour = 0;
    TrafficAttribution attribution;
    friend bool operator==(const ReferenceRowKey&, const ReferenceRowKey&) = default;
};
struct ReferenceRowHash {
    std::size_t operator()(const ReferenceRowKey& key) const noexcept {
        std::size_t seed = 0;
        traffic_hash::combineValue(seed, key.hour);
        traffic_hash::combineValue(seed, key.attribution);
        return seed;
    }
};
struct ReferenceHostKey {
    std::int64_t hour = 0;
    std::string process;
    std::optional<UUID> ruleID;
    std::optional<UUID> exitID;
    std::string host;
    friend bool operator==(const ReferenceHostKey&, const ReferenceHostKey&) = default;
};
struct ReferenceHostHash {
    std::size_t operator()(const ReferenceHostKey& key) const noexcept {
        std::size_t seed = 0;
        traffic_hash::combineValue(seed, key.hour);
        traffic_hash::combineValue(seed, key.process);
        traffic_hash::combineValue(seed, key.host);
        return seed;
    }
};

void BM_Reference_RowAndHostRowMaps(benchmark::State& state) {
    Keys keys;
    for (auto _ : state) {
        const double before = bench::heapBytes();
        std::unordered_map<ReferenceRowKey, TrafficCounts, ReferenceRowHash> rows;
        std::unordered_map<ReferenceHostKey, TrafficCounts, ReferenceHostHash> hosts;
        for (std::size_t i = 0; i < kFlows; ++i) {
            const TrafficAttribution attribution = flowAttribution(i, keys.rules, keys.exit);
            rows[ReferenceRowKey{500'000, attribution}].up += 100;
            hosts[ReferenceHostKey{500'000, attribution.process, attribution.ruleID, attribution.exitID, hostOf(i)}].up += 100;
        }
        gBytes["Reference_RowAndHostRowMaps"] = (bench::heapBytes() - before) / kFlows;
        benchmark::DoNotOptimize(rows);
        benchmark::DoNotOptimize(hosts);
    }
    state.counters["bytes_per_row_and_host_row"] = gBytes["Reference_RowAndHostRowMaps"];
}

BENCHMARK(BM_Reference_AttributionPerFlow)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerLiveFlows)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_RowAndHostRowMaps)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerRowsAndHostRows)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    bench::RatioReporter reporter({}, [](const bench::RatioReporter::Nanoseconds&) {
        for (const auto& [name, bytes] : gBytes) std::cout << name << ": " << bytes << " heap bytes each\n";
        bench::printRatios(gBytes,
                           {{"LiveFlows", "Reference_AttributionPerFlow"},
                            {"RowAndHostRow", "Reference_RowAndHostRowMaps"},
                            {"SealedRowAndHostRow", "Reference_RowAndHostRowMaps"}},
                           " (heap bytes)");
    });
    return bench::runBenchmarks(argc, argv, &reporter);
}
