// The connections page taking polls of 10,000 connections each while a search is active, on Qt's
// offscreen platform, against a plain QListView over a filtered string list given the same 10,000 rows
// as text in the same run. Each poll brings 9,700 new connections and 300 updates of shown ones (every
// tenth with another proxy), as a busy log does; the page keeps its newest 1,000. What counts is how long
// the GUI thread is held at once: the longest single event the loop delivers from the poll's arrival to
// the page drawn with its result. Goal: that longest block under 16 ms (a frame) at p99, and memory flat
// over the polls; it prints the p50 and p99 of both, their ratio, and the heap in use before and after.
#include "BenchSupport.h"
#include "PageBenchFixture.h"

#include "app/connections/ConnectionsView.h"
#include "app/connections/ConnectionsViewModel.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Executor.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QStringListModel>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>
#include <vector>

namespace {

using namespace muvelo;

constexpr int rowsPerPoll = 10000;
constexpr int newPerPoll = 9700;
constexpr int polls = 300;

// Times every event the GUI thread delivers from its event loop (nested deliveries count in theirs).
class TimedApplication final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        const auto begun = std::chrono::steady_clock::now();
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        longest_ = std::max(longest_, bench::secondsSince(begun));
        return handled;
    }
    // The longest delivery since the last call.
    double takeLongest() { return std::exchange(longest_, 0.0); }

private:
    int depth_ = 0;
    double longest_ = 0;
};

TimedApplication& application() {
    static int argc = 3;
    static char name[] = "bench_connectionspage", option[] = "-platform", platform[] = "offscreen";
    static char* argv[] = {name, option, platform, nullptr};
    static TimedApplication* app = [] {
        auto* made = new TimedApplication(argc, argv);
        MainActorExecutor::install(made);
        return made;
    }();
    return *app;
}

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
    std::optional<std::string> entryName(const UUID&) override { return std::nullopt; }
    DiscoveryFallbackSheet::AlertConfirmation alert;
};

ConnectionLogDTO connection(int serial) {
    static const char* apps[] = {"org.mozilla.firefox", "curl", "com.spotify.Client", "wget", "org.telegram.desktop"};
    ConnectionLogDTO log;
    log.id = UUID::random();
    log.timestamp = Date{1e8 + serial * 0.1};
    log.bundleID = apps[serial % 5];
    log.protocolType = serial % 3 ? "TCP" : "UDP";
    log.destination = "203.0." + std::to_string(serial % 250) + "." + std::to_string(serial / 250 % 250) + ":443";
    log.sniHostname = "host" + std::to_string(serial % 40) + ".example.org";
    log.action = ConnectionLogDTO::ConnectionAction::proxy;
    log.proxyName = "dante";
    log.matchLevel = "Level 5";
    return log;
}

// The polls one after another: each brings its new connections (oldest first, as the log hands them
// over) and updates of the 1,000 newest before it, every tenth update with another proxy.
class Polls {
public:
    std::vector<ConnectionLogDTO> next() {
        std::vector<ConnectionLogDTO> rows;
        rows.reserve(rowsPerPoll);
        for (int i = 0; i < rowsPerPoll - newPerPoll && !recent_.empty(); ++i) {
            ConnectionLogDTO update = recent_[std::size_t(i) % recent_.size()];
            if (i % 10 == 0) update.proxyName = "dante-" + std::to_string(poll_ % 7);
            rows.push_back(std::move(update));
        }
        for (int i = 0; i < newPerPoll; ++i) {
            rows.push_back(connection(serial_++));
            recent_.push_front(rows.back());
        }
        while (recent_.size() > ConnectionsViewModel::maxEntries) recent_.pop_back();
        ++poll_;
        return rows;
    }

private:
    std::deque<ConnectionLogDTO> recent_;
    int serial_ = 0;
    int poll_ = 0;
};

QString rowText(const ConnectionLogDTO& log) {
    return QString::fromStdString(log.bundleID + " " + log.destination + " " + log.sniHostname.value_or("") + " " +
                                  log.proxyName.value_or(""));
}

double percentile(std::vector<double> samples, int percent) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[std::min(samples.size() - 1, samples.size() * std::size_t(percent) / 100)];
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

// Runs `arrive` as one event of the GUI thread, then the loop until `settled` holds and the window has
// been drawn; the longest event delivered meanwhile, in seconds.
template <class Arrive, class Settled>
double longestBlock(TimedApplication& app, QWidget& window, Arrive arrive, Settled settled) {
    QApplication::processEvents();
    app.takeLongest();
    QMetaObject::invokeMethod(&window, arrive, Qt::QueuedConnection);
    QApplication::processEvents();
    while (!settled()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    window.update();
    QApplication::processEvents();
    return app.takeLongest();
}

double pageP50 = 0, pageP99 = 0;

void BM_ConnectionsPagePoll(benchmark::State& state) {
    TimedApplication& app = application();
    MainActor actor = MainActor::current();
    auto core = std::make_shared<IdleCore>();
    FixedSettings settings;
    NamedSources sources;
    NoRules rules;
    EncryptedDNSDetector detector(actor.clock());
    ConnectionsViewModel model(core, settings, sources, detector, actor.executor(), platform::runtime::Executor::background().executor(), actor.clock(), "com.ravik.Muvelo");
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
    Polls source;
    std::vector<double> blocks;
    std::size_t before = 0, after = 0;
    for (auto _ : state) {
        for (int p = 0; p < polls; ++p) {
            if (p == 30) before = heapInUse();
            std::vector<ConnectionLogDTO> rows = source.next();
            blocks.push_back(longestBlock(
                app, page, [&] { model.takeBatch(std::move(rows)); },
                [&] { return !model.isBuilding() && page.entries().isCurrent(); }));
        }
        after = heapInUse();
    }
    pageP50 = percentile(blocks, 50) * 1000;
    pageP99 = percentile(blocks, 99) * 1000;
    state.counters["p50_ms"] = pageP50;
    state.counters["p99_ms"] = pageP99;
    state.counters["shown"] = page.entries().rowCount();
    state.counters["heap_growth_kb"] = (static_cast<double>(after) - static_cast<double>(before)) / 1024;
}
BENCHMARK(BM_ConnectionsPagePoll)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlainFilteredListPoll(benchmark::State& state) {
    TimedApplication& app = application();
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
    Polls source;
    std::vector<double> blocks;
    for (auto _ : state) {
        for (int p = 0; p < polls; ++p) {
            QStringList texts;
            for (const auto& log : source.next()) texts << rowText(log);
            blocks.push_back(longestBlock(
                app, list, [&] { strings.setStringList(texts); }, [] { return true; }));
        }
    }
    const double p50 = percentile(blocks, 50) * 1000, p99 = percentile(blocks, 99) * 1000;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    if (p99 > 0 && pageP99 > 0) {
        std::cout << "longest block per poll: page p50 " << pageP50 << " ms, p99 " << pageP99 << " ms; plain list p50 " << p50
                  << " ms, p99 " << p99 << " ms; p99 ratio " << pageP99 / p99 << " (goal: page p99 under 16 ms)\n";
    }
}
BENCHMARK(BM_PlainFilteredListPoll)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return muvelo::bench::runBenchmarks(argc, argv); }
