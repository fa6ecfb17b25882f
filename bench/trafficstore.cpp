// The traffic statistics store: a day of traffic for 200 apps and 200 hosts each, taken in as the
// extension hands it over (24 hourly batches), against bare SQLite inserts of the same rows into the
// same file layout (goal: at most 2x); a month report over a month of day records (goal: 50 ms); and
// the Traffic page's reload over a store of 208,000 count records (the overview by outcome with its day
// series and the table by rule, for the last 30 days), against the same two GROUP BY statements run
// on the same file with bare SQLite (goal: at most 1.5x), with the records read one by one beside them.
#include "app/traffic/TrafficBreakdown.h"
#include "app/traffic/TrafficSchema.h"
#include "app/traffic/TrafficStore.h"
#include "bench/BenchSupport.h"
#include "platform/store/ModelConfiguration.h"

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace muvelo {
namespace {

constexpr int apps = 200;
constexpr int hostsPerApp = 200;
constexpr int64_t firstHour = 499248;  // 2026-12-15 00:00 UTC

const UUID ruleID = *UUID::fromString("11111111-1111-1111-1111-111111111111");
const UUID proxyID = *UUID::fromString("22222222-2222-2222-2222-222222222222");

std::vector<TrafficBatch> dayOfTraffic() {
    std::vector<TrafficBatch> batches;
    for (int h = 0; h < 24; ++h) {
        TrafficBatch batch;
        batch.seq = static_cast<uint64_t>(h + 1);
        for (int a = 0; a < apps; ++a) {
            TrafficAttribution attribution;
            attribution.process = "app" + std::to_string(a);
            attribution.ruleID = ruleID;
            attribution.ruleKind = TrafficRuleKind::rule;
            attribution.outcome = TrafficOutcome::proxied;
            attribution.targetID = proxyID;
            attribution.exitID = proxyID;
            batch.rows.push_back({firstHour + h, attribution, {1000, 5000, 3}});
            // Each app reaches its 200 hosts over the day.
            for (int k = h; k < hostsPerApp; k += 24) {
                batch.hosts.push_back({firstHour + h, attribution.process, ruleID, proxyID,
                                       "www.host" + std::to_string(k) + ".example", {10, 50, 1}});
            }
        }
        batches.push_back(std::move(batch));
    }
    return batches;
}

std::string benchFile(const char* name) {
    return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()) + ".store");
}

void removeBenchFile(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

void BM_TrafficStoreIngestDay(benchmark::State& state) {
    const auto batches = dayOfTraffic();
    const TrafficCalendar utc("UTC");
    const PublicSuffixRules rules = PublicSuffixRules::load(PublicSuffixRules::systemListPath);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = benchFile("traffic-ingest");
        removeBenchFile(path);
        {
            platform::store::ModelContainer container(TrafficMigrationPlan::plan(), platform::store::ModelConfiguration::file(path));
            TrafficStoreCore store(container, rules);
            state.ResumeTiming();
            for (const TrafficBatch& batch : batches) {
                store.ingest({UUID{}, {batch}, false}, utc, Date{0}, {});
                store.save();
            }
            state.PauseTiming();
        }
        removeBenchFile(path);
        state.ResumeTiming();
    }
}

void BM_BareSQLiteInsertDay(benchmark::State& state) {
    const auto batches = dayOfTraffic();
    for (auto _ : state) {
        state.PauseTiming();
        const std::string path = benchFile("traffic-bare");
        removeBenchFile(path);
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode = WAL; CREATE TABLE c (id BLOB UNIQUE, key TEXT, periodStart REAL, up INTEGER, "
                     "down INTEGER, connections INTEGER); CREATE TABLE h (id BLOB UNIQUE, key TEXT, dayStart REAL, "
                     "domain TEXT, up INTEGER, down INTEGER, connections INTEGER); CREATE INDEX ci ON c(periodStart); "
                     "CREATE INDEX hi ON h(dayStart)",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* count = nullptr;
        sqlite3_stmt* host = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO c VALUES (randomblob(16), ?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET "
                           "up = up + ?3",
                           -1, &count, nullptr);
        sqlite3_prepare_v2(db, "INSERT INTO h VALUES (randomblob(16), ?1, ?2, ?3, ?4, ?5, ?6)", -1, &host, nullptr);
        state.ResumeTiming();
        for (const TrafficBatch& batch : batches) {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (const TrafficRow& row : batch.rows) {
                std::string key = row.attribution.process + std::to_string(row.hour);
                sqlite3_bind_text(count, 1, key.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_double(count, 2, static_cast<double>(row.hour) * 3600);
                sqlite3_bind_int64(count, 3, static_cast<int64_t>(row.counts.up));
                sqlite3_bind_int64(count, 4, static_cast<int64_t>(row.counts.down));
                sqlite3_bind_int64(count, 5, static_cast<int64_t>(row.counts.connections));
                sqlite3_step(count);
                sqlite3_reset(count);
            }
            for (const TrafficHostRow& row : batch.hosts) {
                std::string key = row.process + row.host;
                sqlite3_bind_text(host, 1, key.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_double(host, 2, static_cast<double>(row.hour / 24 * 24) * 3600);
                sqlite3_bind_text(host, 3, row.host.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(host, 4, static_cast<int64_t>(row.counts.up));
                sqlite3_bind_int64(host, 5, static_cast<int64_t>(row.counts.down));
                sqlite3_bind_int64(host, 6, static_cast<int64_t>(row.counts.connections));
                sqlite3_step(host);
                sqlite3_reset(host);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        state.PauseTiming();
        sqlite3_finalize(count);
        sqlite3_finalize(host);
        sqlite3_close(db);
        removeBenchFile(path);
        state.ResumeTiming();
    }
}

// A month of day records for 200 apps (6,000 records), reported by rule with a day series.
void BM_TrafficStoreMonthReport(benchmark::State& state) {
    const std::string path = benchFile("traffic-month");
    removeBenchFile(path);
    const TrafficCalendar utc("UTC");
    const PublicSuffixRules rules = PublicSuffixRules::none();
    {
        platform::store::ModelContainer container(TrafficMigrationPlan::plan(), platform::store::ModelConfiguration::file(path));
        TrafficStoreCore store(container, rules);
        for (int day = 0; day < 30; ++day) {
            TrafficBatch batch{static_cast<uint64_t>(day + 1), {}, {}, std::nullopt};
            for (int a = 0; a < apps; ++a) {
                TrafficAttribution attribution;
                attribution.process = "app" + std::to_string(a);
                attribution.ruleID = ruleID;
                batch.rows.push_back({firstHour - 24 * 40 + day * 24, attribution, {1000, 5000, 3}});
            }
            store.ingest({UUID{}, {batch}, false}, utc, Date{0}, {});
        }
        store.save();
        // Folded into day records, as a month past the seven-day line is kept.
        store.compact(Date::fromTimeIntervalSince1970(static_cast<double>(firstHour) * 3600), utc);
    }
    platform::store::ModelContainer container(TrafficMigrationPlan::plan(), platform::store::ModelConfiguration::file(path));
    TrafficStoreCore store(container, rules);
    const Date end = Date::fromTimeIntervalSince1970(static_cast<double>(firstHour) * 3600);
    const TrafficQuery query{{end.addingTimeInterval(-45 * 86400), end}, TrafficDimension::rule, std::nullopt,
                             TrafficQuery::Series{TrafficSeriesStep::day, utc}};
    for (auto _ : state) benchmark::DoNotOptimize(store.report(query));
    removeBenchFile(path);
}

// 1,000 attributions (50 rules of 20 apps, every third app direct): hourly records for the 7 days
// before `reloadNow` and day records for the 40 days before those, 208,000 records in all.
constexpr int reloadRules = 50;
constexpr int reloadAppsPerRule = 20;
constexpr int hourlyDays = 7;
constexpr int dailyDays = 40;
const Date reloadNow = Date::fromTimeIntervalSince1970(static_cast<double>(firstHour) * 3600 + 1800);

UUID reloadRuleID(int r) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-0002-%012d", r);
    return *UUID::fromString(text);
}

TrafficAttribution reloadAttribution(int r, int a) {
    TrafficAttribution attribution;
    attribution.process = "com.example.app" + std::to_string(a);
    attribution.ruleID = reloadRuleID(r);
    attribution.ruleKind = TrafficRuleKind::rule;
    attribution.outcome = a % 3 == 0 ? TrafficOutcome::direct : TrafficOutcome::proxied;
    if (attribution.outcome == TrafficOutcome::proxied) attribution.targetID = attribution.exitID = proxyID;
    return attribution;
}

// Made on first use, and removed when the program ends.
std::optional<std::string> madeReloadStore;

const std::string& reloadStore() {
    static const std::string path = [] {
        const std::string made = benchFile("traffic-reload");
        madeReloadStore = made;
        removeBenchFile(made);
        const TrafficCalendar utc("UTC");
        const PublicSuffixRules rules = PublicSuffixRules::none();
        platform::store::ModelContainer container(TrafficMigrationPlan::plan(), platform::store::ModelConfiguration::file(made));
        TrafficStoreCore store(container, rules);
        uint64_t seq = 0;
        auto add = [&](int64_t hour) {
            TrafficBatch batch{++seq, {}, {}, std::nullopt};
            for (int r = 0; r < reloadRules; ++r) {
                for (int a = 0; a < reloadAppsPerRule; ++a) {
                    batch.rows.push_back({hour, reloadAttribution(r, a), {uint64_t(1000 + a), uint64_t(5000 + r), 3}});
                }
            }
            store.ingest({UUID{}, {batch}, false}, utc, Date{0}, {});
            store.save();
        };
        // One record a day for the older days, which the compaction below keeps as day records.
        for (int d = hourlyDays + dailyDays; d > hourlyDays; --d) add(firstHour - 24 * d);
        store.compact(reloadNow, utc);
        for (int h = 24 * hourlyDays; h > 0; --h) add(firstHour - h);
        return made;
    }();
    return path;
}

// The page's two queries of a reload over the last 30 days of every configuration.
std::pair<TrafficQuery, TrafficQuery> reloadQueries() {
    const TrafficCalendar utc("UTC");
    const DateInterval range = interval(TrafficRange::last30Days, reloadNow, utc);
    return {TrafficQuery{range, TrafficDimension::outcome, std::nullopt, TrafficQuery::Series{TrafficSeriesStep::day, utc}},
            TrafficQuery{range, TrafficDimension::rule, std::nullopt, std::nullopt}};
}

void BM_TrafficPageReloadStore(benchmark::State& state) {
    const std::string& path = reloadStore();
    const PublicSuffixRules rules = PublicSuffixRules::none();
    platform::store::ModelContainer container(TrafficMigrationPlan::plan(), platform::store::ModelConfiguration::file(path));
    TrafficStoreCore store(container, rules);
    const auto [overview, table] = reloadQueries();
    std::size_t rows = 0;
    for (auto _ : state) {
        const TrafficReport shown = store.report(overview);
        const TrafficReport listed = store.report(table);
        rows = shown.series.size() + listed.rows.size();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["lines"] = double(rows);
}

// The same reports from every record read as an object and summed one by one.
void BM_TrafficPageReloadPerRecord(benchmark::State& state) {
    const std::string& path = reloadStore();
    const PublicSuffixRules rules = PublicSuffixRules::none();
    platform::store::ModelContainer container(TrafficMigrationPlan::plan(), platform::store::ModelConfiguration::file(path));
    TrafficStoreCore store(container, rules);
    const auto [overview, table] = reloadQueries();
    for (auto _ : state) {
        const TrafficSubjects known = store.subjects();
        for (const TrafficQuery* query : {&overview, &table}) {
            std::vector<TrafficBreakdown::Counted> items;
            std::vector<std::pair<Date, TrafficCounts>> pairs;
            for (const TrafficRecord& record : store.periodRecords(query->interval.start, query->interval.end, std::nullopt)) {
                items.push_back({recordAttribution(*record), recordCounts(*record)});
                if (query->series) pairs.emplace_back(std::get<Date>(record->value("periodStart")), items.back().counts);
            }
            benchmark::DoNotOptimize(TrafficBreakdown::rows(items, query->dimension, known));
            if (query->series) {
                benchmark::DoNotOptimize(
                    TrafficSeriesPoint::series(pairs, query->interval, query->series->step, query->series->calendar));
            }
        }
    }
}

// The two GROUP BY statements over the same file, every line stepped through and read.
void BM_PlainGroupByReload(benchmark::State& state) {
    const std::string& path = reloadStore();
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const auto [overview, table] = reloadQueries();
    const char* texts[] = {
        "SELECT outcome, periodStart, sum(up), sum(down), sum(connections), count(*) FROM TrafficCountRecord "
        "WHERE periodStart >= ?1 AND periodStart < ?2 GROUP BY outcome, periodStart",
        "SELECT ruleID, ruleKind, process, sum(up), sum(down), sum(connections), count(*) FROM TrafficCountRecord "
        "WHERE periodStart >= ?1 AND periodStart < ?2 GROUP BY ruleID, ruleKind, process"};
    std::vector<sqlite3_stmt*> statements;
    for (const char* text : texts) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, text, -1, &statement, nullptr);
        statements.push_back(statement);
    }
    std::size_t lines = 0;
    for (auto _ : state) {
        lines = 0;
        for (sqlite3_stmt* statement : statements) {
            sqlite3_bind_double(statement, 1, overview.interval.start.timeIntervalSinceReferenceDate);
            sqlite3_bind_double(statement, 2, overview.interval.end.timeIntervalSinceReferenceDate);
            const int columns = sqlite3_column_count(statement);
            while (sqlite3_step(statement) == SQLITE_ROW) {
                for (int c = 0; c < columns; ++c) {
                    if (sqlite3_column_type(statement, c) == SQLITE_TEXT) benchmark::DoNotOptimize(sqlite3_column_text(statement, c));
                    else benchmark::DoNotOptimize(sqlite3_column_int64(statement, c));
                }
                ++lines;
            }
            sqlite3_reset(statement);
        }
    }
    for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
    sqlite3_close(db);
    state.counters["lines"] = double(lines);
}

BENCHMARK(BM_TrafficStoreIngestDay)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);
BENCHMARK(BM_BareSQLiteInsertDay)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);
BENCHMARK(BM_TrafficStoreMonthReport)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_TrafficPageReloadStore)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_TrafficPageReloadPerRecord)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(1);
BENCHMARK(BM_PlainGroupByReload)->Unit(benchmark::kMillisecond)->Repetitions(3);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter(muvelo::bench::Ratios{
        {"BM_TrafficStoreIngestDay/iterations:1/repeats:3", "BM_BareSQLiteInsertDay/iterations:1/repeats:3"},
        {"BM_TrafficPageReloadStore/repeats:3", "BM_PlainGroupByReload/repeats:3"},
        {"BM_TrafficPageReloadPerRecord/iterations:1/repeats:3", "BM_PlainGroupByReload/repeats:3"}});
    const int status = muvelo::bench::runBenchmarks(argc, argv, &reporter);
    if (muvelo::madeReloadStore) muvelo::removeBenchFile(*muvelo::madeReloadStore);
    return status;
}
