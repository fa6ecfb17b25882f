// The proxies page over 5,000 stored proxies, on Qt's offscreen platform, against a plain QTableView
// over the same rows' texts measured in the same run:
//   - first paint: the page made, its entries read and its first frame drawn, against a standard item
//     model made from the rows' texts and its table's first frame;
//   - a search keystroke: the page's search and the frame after it, against a filter proxy's fixed
//     string and its frame.
// Goal: at most 2x the plain table for both. It also times the outbound directory's rebuild after a
// save of the store: a whole read, and the directory source following the save from the records it
// keeps (goal: at most 5 ms for 5,000 entries), and prints them.
#include "BenchSupport.h"
#include "PageBenchFixture.h"

#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/ProxyListView.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/defaults/UserDefaults.h"

#include <QApplication>

#include <chrono>
#include <iostream>
#include <memory>
#include <string_view>

namespace {

using namespace muvelo;

constexpr int proxyCount = 5000;

QApplication& application() { return bench::offscreenApplication("bench_proxiespage"); }

struct NoDeletion final : ProxyDeletion {
    void remove(const ProxyPageEntry&, platform::store::ModelContext&) override {}
};
struct NoSheets final : ProxyEditorSheets {
    void openForAdd(QWidget*) override {}
    void openForEdit(const UUID&, QWidget*) override {}
};
struct NoProbe final : ProxyLatencyTester::Probe {
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override {
        co_return ProxyLatencyTester::LatencyResult{};
    }
};

struct Store {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    std::string defaultsPath = "/tmp/bench_proxiespage_defaults.json";
    std::unique_ptr<platform::defaults::UserDefaults> defaults;
    OutboundDirectorySource outbounds;
    NoDeletion deletion;
    NoSheets sheets;
    ProxyHealthMonitor health;
    std::unique_ptr<ProxyLatencyTester> latency;
    std::vector<std::vector<QString>> rows; // the page's visible texts, for the plain table

    Store() {
        MainActorExecutor::install(&application());
        defaults = std::make_unique<platform::defaults::UserDefaults>(defaultsPath);
        latency = std::make_unique<ProxyLatencyTester>(std::make_shared<NoProbe>(), *defaults);
        auto& context = container->mainContext();
        const ProxyType kinds[] = {ProxyType::vless, ProxyType::trojan, ProxyType::socks5, ProxyType::shadowsocks, ProxyType::hysteria2};
        const char* cities[] = {"Tokyo", "Osaka", "Paris", "London", "Berlin"};
        for (int i = 0; i < proxyCount; ++i) {
            ProxyServerProfile::Values values;
            values.name = std::string(cities[i % 5]) + " " + std::to_string(i);
            values.type = kinds[i % 5];
            values.host = "node" + std::to_string(i) + ".example.net";
            values.port = 443;
            values.sortOrder = i;
            ProxyServerProfile::insert(context, values);
            rows.push_back({QString::fromStdString(values.name), QString::fromStdString(values.host + ":443"),
                            QString::fromUtf8(displayName(values.type).data()), {}, {}, {}, {}, {}, {}, {}});
        }
        context.save();
        outbounds.attach(container);
    }
    std::unique_ptr<ProxyListView> page() {
        return std::make_unique<ProxyListView>(
            std::make_unique<ProxyListModel>(container, outbounds, deletion, *latency, health, *defaults), sheets);
    }
};

Store& store() {
    static Store* shared = new Store();
    return *shared;
}

void BM_ProxiesPageFirstPaint(benchmark::State& state) {
    store();
    bench::timeFirstPaint(state, 1200, 700, [] { return store().page(); }, [](QWidget&) {});
}

void BM_PlainTableFirstPaint(benchmark::State& state) { bench::plainTableFirstPaint(state, store().rows, 10); }

void BM_ProxiesPageSearchKeystroke(benchmark::State& state) {
    auto page = store().page();
    page->resize(1200, 700);
    page->show();
    bench::settle();
    // What the field hands on at each keystroke.
    bench::timeKeystrokes(state, *page, QStringLiteral("tok"), QStringLiteral("toky"),
                          [&](const QString& text) { page->model().setSearchText(text); });
}

void BM_PlainTableSearchKeystroke(benchmark::State& state) {
    bench::plainTableSearchKeystroke(state, store().rows, 10, QStringLiteral("tok"), QStringLiteral("toky"));
}

// A rename saved, and the directory read again from the store, as every save of the store does.
void BM_DirectoryRebuildAfterSave(benchmark::State& state) {
    auto& context = store().container->mainContext();
    auto first = ProxyServerProfile::fetchAll(context).front();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        first.setName("Renamed " + std::to_string(n++));
        context.save();
        state.ResumeTiming();
        benchmark::DoNotOptimize(OutboundDirectory::fetch(context));
    }
}

// The same rename, and the directory source following it: the whole read it made before, and the
// rebuild from the records it keeps with only the saved record read again.
void BM_DirectorySourceRereadAfterSave(benchmark::State& state) {
    auto& context = store().container->mainContext();
    auto first = ProxyServerProfile::fetchAll(context).front();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        first.setName("Reread " + std::to_string(n++));
        context.save();
        state.ResumeTiming();
        store().outbounds.reload();
    }
}

void BM_DirectorySourceFollowsASave(benchmark::State& state) {
    auto& context = store().container->mainContext();
    auto first = ProxyServerProfile::fetchAll(context).front();
    platform::store::StoreDidSave saved;
    saved.updated = std::vector<platform::store::ObjectReference>{{ConfigurationModel::proxyServerProfile, first.id()}};
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        first.setName("Followed " + std::to_string(n++));
        context.save();
        state.ResumeTiming();
        store().outbounds.follow(&saved);
    }
    if (store().outbounds.directory().proxies.size() != static_cast<std::size_t>(proxyCount)) state.SkipWithError("entries lost");
}

BENCHMARK(BM_ProxiesPageFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainTableFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProxiesPageSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PlainTableSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DirectoryRebuildAfterSave)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DirectorySourceRereadAfterSave)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DirectorySourceFollowsASave)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv) {
    bench::RatioReporter reporter({{"BM_ProxiesPageFirstPaint/iterations:5", "BM_PlainTableFirstPaint/iterations:5"},
                                   {"BM_ProxiesPageSearchKeystroke/iterations:20", "BM_PlainTableSearchKeystroke/iterations:20"}},
                                  [](const bench::RatioReporter::Nanoseconds& runs) {
                                      for (const char* name : {"BM_DirectoryRebuildAfterSave/iterations:20",
                                                               "BM_DirectorySourceRereadAfterSave/iterations:20",
                                                               "BM_DirectorySourceFollowsASave/iterations:20"}) {
                                          const auto found = runs.find(name);
                                          if (found == runs.end()) continue;
                                          // Only the source's rebuild has the goal; the whole reads show what it saves.
                                          const bool follows = std::string_view(name).starts_with("BM_DirectorySourceFollows");
                                          std::cout << name << ", " << proxyCount << " entries: " << found->second / 1e6
                                                    << (follows ? " ms (goal <= 5 ms)\n" : " ms (a whole read, no goal)\n");
                                      }
                                  });
    return bench::runBenchmarks(argc, argv, &reporter);
}
