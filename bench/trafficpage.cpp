// One reload of the Traffic page over a month of data, on Qt's offscreen platform: the work on the GUI
// thread from the model taking both reports (the overview by outcome with a series of 31 days, the
// table of 400 rules with 20 apps under each) to the page drawn, against a plain QTableView given the
// same rows' texts in the same run. Every reload brings other counts, so the table has lines to redo.
// Goal: one reload within 16 ms; it prints both times and their ratio.
#include "BenchSupport.h"
#include "PageBenchFixture.h"

#include "app/shell/MainActor.h"
#include "app/traffic/TrafficPageModel.h"
#include "app/traffic/TrafficPageView.h"
#include "app/traffic/TrafficTableRows.h"
#include "platform/runtime/Task.h"

#include <QApplication>
#include <QTableView>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace muvelo;

constexpr int rules = 400;
constexpr int appsPerRule = 20;
constexpr int days = 31;

// The app's main actor: queued calls on the GUI thread, run by the event loop.
QApplication& application() {
    static QApplication& app = [] () -> QApplication& {
        QApplication& made = bench::offscreenApplication("bench_trafficpage");
        MainActorExecutor::install(&made);
        return made;
    }();
    return app;
}

// 1 March 2027, 00:00 UTC, and the month after it.
Date monthStart() { return Date::fromTimeIntervalSince1970(1803859200); }

UUID ruleID(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-0001-%012d", i);
    return *UUID::fromString(text);
}

// The two reports of one load, their counts moved by `round`, made before the timed part: the store
// makes them off the GUI thread.
struct MonthOfTraffic final : TrafficPageModel::Dependencies {
    std::uint64_t round = 0;
    std::vector<std::pair<TrafficQuery, TrafficReport>> prepared;
    void prepare(const TrafficPageModel& model) {
        prepared.clear();
        for (const TrafficQuery& query : {model.overviewQuery(), model.tableQuery()}) prepared.emplace_back(query, make(query));
    }
    asio::awaitable<TrafficReport> report(TrafficQuery query) override {
        for (auto& [asked, made] : prepared) {
            if (asked == query) co_return std::move(made);
        }
        co_return make(query);
    }
    TrafficReport make(const TrafficQuery& query) {
        TrafficReport report;
        report.from = query.interval.start;
        report.to = query.interval.end;
        report.dimension = query.dimension;
        report.configurationID = query.configurationID;
        report.lastCollectedAt = now();
        if (query.dimension == TrafficDimension::outcome) {
            for (const char* outcome : {"proxied", "direct", "rejected"}) {
                TrafficReportRow row;
                row.key = outcome;
                row.kind = "outcome";
                row.counts = {1'000'000 + round, 9'000'000 + round, 300};
                report.rows.push_back(row);
            }
            for (int d = 0; d < days; ++d) {
                report.series.push_back({Date{monthStart().timeIntervalSinceReferenceDate + d * 86400.0},
                                         std::uint64_t(d) * 1000 + round, std::uint64_t(d) * 9000 + round});
            }
        } else {
            for (int r = 0; r < rules; ++r) {
                TrafficReportRow row;
                row.key = ruleID(r).uuidString();
                row.kind = "rule";
                for (int a = 0; a < appsPerRule; ++a) {
                    TrafficReportRow app;
                    app.key = "com.example.app" + std::to_string(a);
                    app.kind = "app";
                    app.counts = {std::uint64_t(a + 1) * 1000 + round, std::uint64_t(a + 1) * 5000 + round, 10};
                    row.counts.up += app.counts.up;
                    row.counts.down += app.counts.down;
                    row.counts.connections += app.counts.connections;
                    row.children.push_back(std::move(app));
                }
                report.rows.push_back(std::move(row));
            }
        }
        for (const auto& row : report.rows) {
            report.total.up += row.counts.up;
            report.total.down += row.counts.down;
            report.total.connections += row.counts.connections;
        }
        return report;
    }
    asio::awaitable<TrafficLive> live() override { co_return TrafficLive{}; }
    asio::awaitable<void> reset() override { co_return; }
    Date now() override { return Date{monthStart().timeIntervalSinceReferenceDate + 20 * 86400.0}; }
    TrafficCalendar calendar() override { return TrafficCalendar("GMT"); }
};

struct NamedRules final : TrafficPageSources {
    std::optional<UUID> activeConfigurationID() override { return std::nullopt; }
    std::vector<TrafficRuleSummary> ruleSummaries() override {
        std::vector<TrafficRuleSummary> summaries;
        for (int r = 0; r < rules; ++r) summaries.push_back({ruleID(r), "Rule " + std::to_string(r)});
        return summaries;
    }
    std::vector<TrafficProxySummary> proxySummaries() override { return {}; }
    std::optional<App> resolvedApp(const std::string&) override { return std::nullopt; }
};

// Runs one load on the main actor to its end, the page's handling of its reports included.
void reloadOnce(TrafficPageModel& model) {
    bool done = false;
    auto task = platform::runtime::Task<void>::spawn(MainActor::current().executor(), [&]() -> asio::awaitable<void> {
        co_await model.load();
        done = true;
    });
    while (!done) QApplication::processEvents();
}

double pageMilliseconds = 0;

void BM_TrafficPageReload(benchmark::State& state) {
    application();
    MonthOfTraffic traffic;
    NamedRules sources;
    TrafficPageModel model(traffic, MainActor::current().executor(), MainActor::current().clock());
    model.setScope(TrafficPageModel::Scope::allConfigurations);
    model.setRange(TrafficRange::thisMonth);
    TrafficPageView page(model, sources);
    page.resize(1200, 900);
    page.show();
    reloadOnce(model);
    bench::settle();
    std::vector<double> times;
    for (auto _ : state) {
        ++traffic.round;
        traffic.prepare(model);
        const auto begun = std::chrono::steady_clock::now();
        reloadOnce(model);
        page.repaint();
        times.push_back(bench::secondsSince(begun));
    }
    double sum = 0;
    for (double t : times) sum += t;
    pageMilliseconds = times.empty() ? 0 : sum / double(times.size()) * 1000;
    state.counters["reload_ms"] = pageMilliseconds;
}
BENCHMARK(BM_TrafficPageReload)->Iterations(50)->Unit(benchmark::kMillisecond);

// The same rows' texts, set into a plain table's model and drawn.
void BM_PlainTableReload(benchmark::State& state) {
    application();
    QTableView view;
    view.resize(1200, 900);
    view.show();
    bench::settle();
    std::uint64_t round = 0;
    std::vector<double> times;
    for (auto _ : state) {
        ++round;
        bench::TextRows rows;
        for (int r = 0; r < rules; ++r) {
            rows.push_back({QStringLiteral("Rule %1").arg(r), QString::number(5000 * appsPerRule + round),
                            QString::number(25000 * appsPerRule + round), QString::number(10 * appsPerRule)});
        }
        const auto begun = std::chrono::steady_clock::now();
        auto model = bench::plainTableModel(rows, 4);
        view.setModel(model.get());
        view.repaint();
        times.push_back(bench::secondsSince(begun));
        view.setModel(nullptr);
    }
    double sum = 0;
    for (double t : times) sum += t;
    const double plain = times.empty() ? 0 : sum / double(times.size()) * 1000;
    state.counters["reload_ms"] = plain;
    if (plain > 0) std::cout << "page reload " << pageMilliseconds << " ms, plain table " << plain << " ms, ratio "
                             << pageMilliseconds / plain << "\n";
}
BENCHMARK(BM_PlainTableReload)->Iterations(50)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return muvelo::bench::runBenchmarks(argc, argv); }
