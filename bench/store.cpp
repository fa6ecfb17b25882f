// What the store adds over SQLite itself, on a store file of 10,000 rows: opening it and counting the
// rows (the launch's path: open, check the recorded version and columns, count), and fetching every
// row as objects; and the configuration store opened as the launch opens it (its plan of eleven
// versions built and checked, six tables' columns compared) with 10,000 rules counted; and fetching every
// row of a file whose host and payload are sealed, against the same fetch of the file without. The references,
// measured in the same run on the same files, are a bare SQLite open with a count, and a bare SELECT of
// every column; the ratios to them are printed at the end.

#include "bench/BenchSupport.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ValueSealer.h"
#include "tests/support/TempDir.h"

#include <sqlite3.h>

namespace muvelo {
namespace {

using namespace platform::store;

constexpr int kRows = 10000;

MigrationPlan plan(bool sealed = false) {
    VersionedSchema schema{{1, 0, 0},
                           {{"Item",
                             {{"id", PropertyType::uuid},
                              {"name", PropertyType::string},
                              {"isEnabled", PropertyType::boolean},
                              {"sortOrder", PropertyType::integer, true},
                              {"createdAt", PropertyType::date},
                              {"host", PropertyType::string, true},
                              {"payload", PropertyType::data, true}}}}};
    schema.entities[0].properties[5].sealed = sealed;
    schema.entities[0].properties[6].sealed = sealed;
    return MigrationPlan{{schema}};
}

ModelConfiguration sealedConfiguration(const std::string& path) {
    ModelConfiguration configuration = ModelConfiguration::file(path);
    configuration.sealer = std::make_shared<KeyedValueSealer>([] { return std::optional<Bytes>(Bytes(32, 7)); });
    return configuration;
}

// The rows written once per file: sealed or not.
std::string writeItems(const std::string& p, bool sealed) {
    {
        ModelContainer container(plan(sealed), sealed ? sealedConfiguration(p) : ModelConfiguration::file(p));
        auto& context = container.mainContext();
        for (int i = 0; i < kRows; ++i) {
            auto item = context.insert("Item");
            item->setValue("name", "item " + std::to_string(i));
            item->setValue("isEnabled", i % 3 == 0);
            item->setValue("sortOrder", std::int64_t{i});
            item->setValue("createdAt", Date{1000.0 + i});
            item->setValue("host", std::string("host") + std::to_string(i) + ".example");
            item->setValue("payload", Bytes(32, static_cast<uint8_t>(i)));
        }
        context.save();
    }
    return p;
}

const std::string& storePath() {
    static testsupport::TempDir dir;
    static const std::string path = writeItems(dir.file("Items.store"), false);
    return path;
}

const std::string& sealedStorePath() {
    static testsupport::TempDir dir;
    static const std::string path = writeItems(dir.file("Sealed.store"), true);
    return path;
}

// The reference: SQLite itself opens the file and counts a table's rows.
void bareOpenAndCount(benchmark::State& state, const std::string& path, const char* count) {
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, count, -1, &statement, nullptr);
        sqlite3_step(statement);
        benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
}

void BareOpenAndCount(benchmark::State& state) {
    bareOpenAndCount(state, storePath(), "SELECT count(*) FROM Item");
}
BENCHMARK(BareOpenAndCount)->Unit(benchmark::kMicrosecond);

void StoreOpenAndCount(benchmark::State& state) {
    const auto& path = storePath();
    for (auto _ : state) {
        ModelContainer container(plan(), ModelConfiguration::file(path));
        if (container.mainContext().fetchCount({"Item"}) != kRows) state.SkipWithError("wrong count");
    }
}
BENCHMARK(StoreOpenAndCount)->Unit(benchmark::kMicrosecond);

void BareSelectAll(benchmark::State& state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, name, isEnabled, sortOrder, createdAt, host, payload FROM Item", -1, &statement,
                           nullptr);
        std::size_t bytes = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int c = 0; c < 7; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, c));
        }
        benchmark::DoNotOptimize(bytes);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
}
BENCHMARK(BareSelectAll)->Unit(benchmark::kMillisecond);

void StoreFetchAll(benchmark::State& state) {
    ModelContainer container(plan(), ModelConfiguration::file(storePath()));
    for (auto _ : state) {
        // A fresh context each time: the objects are made, not found in the identity map.
        auto context = container.makeContext();
        if (context->fetch({"Item"}).size() != kRows) state.SkipWithError("wrong count");
    }
}
BENCHMARK(StoreFetchAll)->Unit(benchmark::kMillisecond);

void SealedStoreFetchAll(benchmark::State& state) {
    ModelContainer container(plan(true), sealedConfiguration(sealedStorePath()));
    for (auto _ : state) {
        auto context = container.makeContext();
        auto items = context->fetch({"Item"});
        if (items.size() != kRows || items[0]->isUnopened("host")) state.SkipWithError("not opened");
    }
}
BENCHMARK(SealedStoreFetchAll)->Unit(benchmark::kMillisecond);

// A configuration store at the current version holding 10,000 rules.
const std::string& configurationStorePath() {
    static testsupport::TempDir dir;
    static const std::string path = [] {
        const std::string p = dir.file("Configuration.store");
        ModelContainer container(ConfigurationMigrationPlan::plan(), ModelConfiguration::file(p));
        auto& context = container.mainContext();
        for (int i = 0; i < kRows; ++i) {
            auto rule = context.insert("AppRule");
            rule->setValue("bundleID", "com.example.app" + std::to_string(i));
            rule->setValue("appName", "App " + std::to_string(i));
            rule->setValue("isEnabled", true);
            rule->setValue("proxyMode", std::string("direct"));
            rule->setValue("appType", std::string("app"));
            rule->setValue("childrenInherit", false);
            rule->setValue("matchCount", std::int64_t{i});
            rule->setValue("createdAt", Date{1000.0 + i});
        }
        context.save();
        return p;
    }();
    return path;
}

void BareOpenAndCountRules(benchmark::State& state) {
    bareOpenAndCount(state, configurationStorePath(), "SELECT count(*) FROM AppRule");
}
BENCHMARK(BareOpenAndCountRules)->Unit(benchmark::kMicrosecond);

void ConfigurationStoreOpenAndCount(benchmark::State& state) {
    const auto& path = configurationStorePath();
    for (auto _ : state) {
        ModelContainer container(ConfigurationMigrationPlan::plan(), ModelConfiguration::file(path));
        if (container.mainContext().fetchCount({"AppRule"}) != kRows) state.SkipWithError("wrong count");
    }
}
BENCHMARK(ConfigurationStoreOpenAndCount)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter(
        {{"StoreOpenAndCount", "BareOpenAndCount"}, {"StoreFetchAll", "BareSelectAll"}, {"SealedStoreFetchAll", "StoreFetchAll"},
         {"ConfigurationStoreOpenAndCount", "BareOpenAndCountRules"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
