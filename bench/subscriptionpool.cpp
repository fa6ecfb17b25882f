// Building a subscription's pool from 10,000 nodes (filters, prefix, the member limit, name-based ids),
// against copying the same nodes into a list: the least work a pool of them must do.
#include "app/entities/SubscriptionPool.h"

#include "bench/BenchSupport.h"

namespace muvelo {
namespace {

// Built on the first call and shared by both benchmarks, so they work on identical nodes. The
// remainder of i by 3 picks the name: 0 gives "HK 0", 1 gives "JP 1", 2 gives "Expire 2". That
// makes 6,667 names with HK or JP and 3,333 with the excluded word.
const SubscriptionContent& tenThousandNodes() {
    static const SubscriptionContent content = [] {
        SubscriptionContent made;
        for (int i = 0; i < 10000; ++i) {
            SubscriptionNode node;
            node.name = (i % 3 == 0 ? "HK " : i % 3 == 1 ? "JP " : "Expire ") + std::to_string(i) + " \u9999\u6e2f";
            node.type = i % 2 ? ProxyType::trojan : ProxyType::shadowsocks;
            node.host = "node-" + std::to_string(i) + ".provider-example.net";
            node.port = 10000 + i;
            node.statedUDP = i % 2 == 0;
            made.nodes.push_back(std::move(node));
        }
        return made;
    }();
    return content;
}

// One id for the whole run, so each rebuild starts from the same input.
const UUID subscription = UUID::random();

void BM_PoolRebuild(benchmark::State& state) {
    SubscriptionSettings settings;
    settings.includeFilter = "HK|JP";
    settings.excludeFilter = "Expire";
    settings.namePrefix = "[A] ";
    // Copied before the loop, which keeps this copy out of the measured time.
    const auto content = std::optional(tenThousandNodes());
    for (auto _ : state) {
        // The pool is also destroyed within the iteration, as the copied list is in the reference,
        // so both times include the release.
        SubscriptionPool pool(content, settings, subscription);
        benchmark::DoNotOptimize(pool);
    }
}
BENCHMARK(BM_PoolRebuild)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_CopyNodes(benchmark::State& state) {
    const auto& content = tenThousandNodes();
    for (auto _ : state) {
        std::vector<SubscriptionNode> copy = content.nodes;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyNodes)->Unit(benchmark::kMillisecond)->Repetitions(5);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    // These strings have to follow the benchmark functions' names when those are renamed.
    muvelo::bench::RatioReporter reporter(muvelo::bench::Ratios{{"BM_PoolRebuild", "BM_CopyNodes"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
