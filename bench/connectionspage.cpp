// The connections page taking the busiest log a poll brings (1,000 new rows a second) while a search is
// active, on Qt's offscreen platform, against a plain QListView over a filtered string list given the
// same rows as text in the same run: each frame is one second's batch merged, labelled, filtered and
// drawn. Goal: frame time under 16 ms at p99, and memory flat over 10 minutes of simulated rows (600
// frames); it prints both p99 figures, their ratio, and the heap in use before and after.
#include "BenchSupport.h"
#include "PageBenchFixture.h"

#include "app/connections/ConnectionsView.h"
#include "app/connections/ConnectionsViewModel.h"
#include "app/shell/MainActor.h"

#include <QApplication>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QStringListModel>

#include <malloc.h>

#include <algorithm>
#include <iostream>
#include <vector>

namespace {

using namespace muvelo;

constexpr int rowsPerFrame = 1000;
constexpr int frames = 600;

QApplication& application() { return bench::offscreenApplication("bench_connectionspage"); }

struct IdleCore final : ConnectionsViewModel::Core {
    bool isRunning() const override { return false; }
    asio::awaitable<std::vector<ConnectionLogDTO>> fetchLogs() override { co_return std::vector<ConnectionLogDTO>{}; }
    asio::awaitable<void> setLogging(bool) override { co_return; }
    asio::awaitable<void> setDiscoveryMode(bool, std::optional<OutboundReference>, std::optional<Date>) override { co_return; }
};
struct FixedSettings final : ConnectionsViewModel::Settings {
    std::optional<bool> loggingEnabled() const override { return true; }
    void setLoggingEnabled(bool) override {}
    std::optional<std::string> discoveryFallbackKind() const override { return std::nullopt; }
    std::optional<std::string> discoveryFallbackProxyID() const override { return std::nullopt; }
    void setDiscoveryFallback(const std::string&, const std::optional<std::string>&) override {}
};
struct NamedSources final : ConnectionAppLabel::Sources {
    std::optional<ResolvedApp> resolveApp(const std::string&) override { return std::nullopt; }
    ConnectionAppLabel::PathKind pathKind(const std::string&) override { return {}; }
};
struct NoRules final : ConnectionRuleCatalog {
    std::vector<Rule> rules() override { return {}; }
};

struct NoAdding final : ConnectionRuleAdding {
    void addRule(QWidget*, const std::string&, const std::optional<std::string>&) override {}
};
// Discovery never starts in the bench: no fallback is asked for.
struct NoFallbacks final : ConnectionDiscoveryFallbacks {
    std::vector<DiscoveryFallbackChoice::Proxy> offeredProxies() override { return {}; }
    bool defaultLeadsToDirect() override { return false; }
    DiscoveryFallbackSheet::Confirmation& confirmation() override { return alert; }
    DiscoveryFallbackSheet::AlertConfirmation alert;
};

std::vector<ConnectionLogDTO> batch(int frame) {
    static const char* apps[] = {"org.mozilla.firefox", "curl", "com.spotify.Client", "wget", "org.telegram.desktop"};
    std::vector<ConnectionLogDTO> rows;
    rows.reserve(rowsPerFrame);
    for (int i = 0; i < rowsPerFrame; ++i) {
        ConnectionLogDTO log;
        log.id = UUID::random();
        log.timestamp = Date{1e8 + frame + i / 1000.0};
        log.bundleID = apps[i % 5];
        log.protocolType = i % 3 ? "TCP" : "UDP";
        log.destination = "203.0." + std::to_string(i % 250) + "." + std::to_string(frame % 250) + ":443";
        log.sniHostname = "host" + std::to_string(i % 40) + ".example.org";
        log.action = ConnectionLogDTO::ConnectionAction::proxy;
        log.proxyName = "dante";
        log.matchLevel = "Level 5";
        rows.push_back(std::move(log));
    }
    return rows;
}

QString rowText(const ConnectionLogDTO& log) {
    return QString::fromStdString(log.bundleID + " " + log.destination + " " + log.sniHostname.value_or("") + " " +
                                  log.proxyName.value_or(""));
}

double p99(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

void BM_ConnectionsPageFrame(benchmark::State& state) {
    application();
    MainActor actor = MainActor::current();
    auto core = std::make_shared<IdleCore>();
    FixedSettings settings;
    NamedSources sources;
    NoRules rules;
    EncryptedDNSDetector detector(actor.clock());
    ConnectionsViewModel model(core, settings, sources, detector, actor.executor(), actor.clock(), "com.ravik.Muvelo");
    NoAdding adding;
    NoFallbacks fallbacks;
    ConnectionsView page(model, rules, adding, fallbacks);
    page.resize(1000, 700);
    page.show();
    ConnectionSearchFilters filters;
    filters.commit("example");
    filters.nextKind = ConnectionSearchTerm::Kind::doesNotContain;
    filters.commit("wget");
    model.setFilters(filters);
    bench::settle();
    std::vector<std::vector<ConnectionLogDTO>> batches;
    for (int f = 0; f < frames; ++f) batches.push_back(batch(f));
    std::vector<double> times;
    std::size_t before = 0, after = 0;
    for (auto _ : state) {
        times.clear();
        for (int f = 0; f < frames; ++f) {
            if (f == 60) before = heapInUse();
            const auto begun = std::chrono::steady_clock::now();
            model.takeBatch(batches[f]);
            page.list().viewport()->repaint();
            times.push_back(bench::secondsSince(begun));
        }
        after = heapInUse();
    }
    state.counters["p99_ms"] = p99(times) * 1000;
    state.counters["heap_growth_kb"] = (static_cast<double>(after) - static_cast<double>(before)) / 1024;
}
BENCHMARK(BM_ConnectionsPageFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlainFilteredListFrame(benchmark::State& state) {
    application();
    QStringListModel strings;
    QSortFilterProxyModel filtered;
    filtered.setSourceModel(&strings);
    filtered.setFilterCaseSensitivity(Qt::CaseInsensitive);
    filtered.setFilterFixedString("example");
    QListView list;
    list.setUniformItemSizes(true);
    list.setModel(&filtered);
    list.resize(1000, 640);
    list.show();
    bench::settle();
    std::vector<QStringList> batches;
    for (int f = 0; f < frames; ++f) {
        QStringList texts;
        for (const auto& log : batch(f)) texts << rowText(log);
        batches.push_back(texts);
    }
    std::vector<double> times;
    for (auto _ : state) {
        times.clear();
        for (int f = 0; f < frames; ++f) {
            const auto begun = std::chrono::steady_clock::now();
            QStringList shown = batches[f];
            shown.append(strings.stringList().mid(0, 1000 - rowsPerFrame));
            strings.setStringList(shown);
            list.viewport()->repaint();
            times.push_back(bench::secondsSince(begun));
        }
    }
    state.counters["p99_ms"] = p99(times) * 1000;
}
BENCHMARK(BM_PlainFilteredListFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return muvelo::bench::runBenchmarks(argc, argv); }
