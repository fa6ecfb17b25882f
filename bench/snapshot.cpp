// The configuration snapshot of a store holding 5,000 proxies and 2,000 rules: building it from the
// store and writing its bytes, against dumping the same document with nlohmann directly (no store, no
// records). The ratio printed at the end is the snapshot's cost over the plain dump.
#include "app/entities/AppRule.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/snapshot/SnapshotBuilding.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"

#include "bench/BenchSupport.h"

#include <nlohmann/json.hpp>

namespace muvelo {
namespace {

// Times two ways of producing one configuration document. The first benchmark to run builds a
// shared in-memory store, and both read from its main context. One rebuilds and encodes the
// snapshot from the records on every iteration; the other makes it once, parses it into a JSON
// tree and times only the serializing of that tree. The main function runs both and has their
// times compared by name.
struct SnapshotStore {
    std::shared_ptr<platform::store::ModelContainer> container =
        PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    SnapshotStore() {
        auto& context = container->mainContext();
        for (int i = 0; i < 5000; ++i) {
            ProxyServerProfile::Values v;
            v.name = "proxy " + std::to_string(i);
            v.type = i % 2 ? ProxyType::trojan : ProxyType::socks5;
            v.host = "host" + std::to_string(i) + ".example.net";
            // Ports run from 1000 to 5999, so each proxy has its own and all fit in 16 bits.
            v.port = 1000 + i;
            v.createdAt = v.updatedAt = Date{7.5e8 + i};
            ProxyServerProfile p = ProxyServerProfile::insert(context, v);
            p.setPassword("secret " + std::to_string(i));
        }
        for (int i = 0; i < 2000; ++i) {
            AppRule::Values r;
            r.bundleID = "org.example.app" + std::to_string(i);
            r.appName = "App " + std::to_string(i);
            r.createdAt = Date{7.5e8 + i};
            r.targetHosts = "*.example.com";
            AppRule::insert(context, r);
        }
        context.save();
    }
    // Built on the first call and kept until exit. Both benchmarks call this before their timed
    // loop, so filling the store is never measured.
    static SnapshotStore& shared() {
        static SnapshotStore store;
        return store;
    }
};

void WriteSnapshot(benchmark::State& state) {
    auto& context = SnapshotStore::shared().container->mainContext();
    for (auto _ : state) {
        // The fixed version and date match those in DumpPlainJSON, so both work on the same
        // document.
        const ConfigSnapshot snapshot = SnapshotBuilding::makeSnapshot(context, "1.0", Date{8e8});
        benchmark::DoNotOptimize(ConfigSnapshot::encodeWithFingerprint(snapshot));
    }
}
BENCHMARK(WriteSnapshot)->Unit(benchmark::kMillisecond);

void DumpPlainJSON(benchmark::State& state) {
    auto& context = SnapshotStore::shared().container->mainContext();
    const nlohmann::json document =
        nlohmann::json::parse(ConfigSnapshot::encode(SnapshotBuilding::makeSnapshot(context, "1.0", Date{8e8})));
    for (auto _ : state) {
        benchmark::DoNotOptimize(document.dump(2));
        benchmark::DoNotOptimize(document.dump(2));
    }
}
BENCHMARK(DumpPlainJSON)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    // These strings must equal the registered function names; renaming a benchmark means changing
    // its entry here.
    muvelo::bench::RatioReporter reporter(muvelo::bench::RatioReporter::Ratios{{"WriteSnapshot", "DumpPlainJSON"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
