// The activity page over an activity log of 100,000 entries, on Qt's offscreen platform, against a plain
// QListView over the same strings measured in the same run:
//   - first paint: the page made, its entries read from the store and its first frame drawn, against a
//     string list model made from the entries' texts in memory and its list view's first frame;
//   - a search keystroke: the page's search and the frame after it, against a filter proxy's fixed
//     string and its frame.
// Goal: at most 2x the plain list for both. It also prints the memory each listed entry costs the page
// (the view model's rows) against the plain list's strings.
#include "BenchSupport.h"
#include "PageBenchFixture.h"

#include "app/activity/ActivityLogger.h"
#include "app/activity/ActivityView.h"
#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/Executor.h"

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QStringListModel>

#include <malloc.h>
#include <iostream>
#include <memory>

namespace {

using namespace muvelo;

constexpr int entryCount = 100000;

QApplication& application() { return bench::offscreenApplication("bench_activitypage"); }

struct Log {
    std::shared_ptr<ModelContainer> store = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    ActivityLogger logger;
    QStringList texts;

    Log() {
        // The app's main actor: queued calls on the GUI thread, run by the event loop.
        MainActorExecutor::install(&application());
        logger.configure(store, {36500, 1000000, 1000000000});
        auto& context = store->mainContext();
        const char* proxies[] = {"Tokyo", "Osaka", "Paris", "London", "Berlin"};
        for (int i = 0; i < entryCount; ++i) {
            const auto level = static_cast<ActivityLogLevel>(i % 3);
            const auto category = static_cast<ActivityLogCategory>(i % 6);
            const std::string title = "Event " + std::to_string(i % 97) + " of " + proxies[i % 5];
            const std::string details = "connection " + std::to_string(i) + " ended after " + std::to_string(i % 60) + " s";
            ActivityLog::insert(context, level, category, title, details, std::nullopt, Date{1e8 + i});
            texts << QString::fromStdString(title + "  " + details);
        }
        context.save();
    }
};

Log& log() {
    static Log* shared = new Log();
    return *shared;
}

// The page's export is never used here: only the clock answers.
class BenchExportServices final : public ActivityExportServices {
public:
    std::string redact(const std::string& text) override { return text; }
    std::string normalizeDetails(std::string_view details) override { return std::string(details); }
    std::optional<std::string> chooseFile(const std::string&) override { return std::nullopt; }
    void write(const std::string&, const std::string&) override {}
    std::optional<std::string> appVersion() override { return std::nullopt; }
    Date now() override { return Date::now(); }
};

std::shared_ptr<ActivityExportServices> benchDependencies() { return std::make_shared<BenchExportServices>(); }

// Until the page's background read of the whole log has come in.
void untilLoaded(ActivityView& page) {
    while (page.viewModel().isLoading()) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Each first paint times the page or list made, shown and drawn; what follows (the page's read of the
// rest of the log, taking either down) is outside the time.
void BM_ActivityPageFirstPaint(benchmark::State& state) {
    log();
    bench::timeFirstPaint(state, 900, 600,
                          [] {
                              return std::make_unique<ActivityView>(log().logger, platform::runtime::Executor::shared().executor(),
                                                                    nullptr, benchDependencies());
                          },
                          [](ActivityView& page) { untilLoaded(page); });
}

// For information: the page shown until the whole log is listed.
void BM_ActivityPageWholeLogListed(benchmark::State& state) {
    log();
    for (auto _ : state) {
        ActivityView page(log().logger, platform::runtime::Executor::shared().executor(), nullptr, benchDependencies());
        page.resize(900, 600);
        page.show();
        bench::settle();
        untilLoaded(page);
        benchmark::DoNotOptimize(page.grab());
    }
}

void BM_PlainListFirstPaint(benchmark::State& state) {
    const QStringList& texts = log().texts;
    for (auto _ : state) {
        auto model = std::make_unique<QStringListModel>(texts);
        auto view = std::make_unique<QListView>();
        view->setUniformItemSizes(true);
        view->setModel(model.get());
        view->resize(900, 600);
        view->show();
        bench::settle();
        benchmark::DoNotOptimize(view->grab());
        state.PauseTiming();
        view.reset();
        model.reset();
        state.ResumeTiming();
    }
}

void BM_ActivityPageSearchKeystroke(benchmark::State& state) {
    log();
    ActivityView page(log().logger, platform::runtime::Executor::shared().executor(), nullptr, benchDependencies());
    page.resize(900, 600);
    page.show();
    bench::settle();
    untilLoaded(page);
    bench::timeKeystrokes(state, page, QStringLiteral("tok"), QStringLiteral("toky"),
                          [&](const QString& text) { page.searchField().setText(text); });
}

void BM_PlainListSearchKeystroke(benchmark::State& state) {
    QStringListModel model(log().texts);
    QSortFilterProxyModel filter;
    filter.setSourceModel(&model);
    filter.setFilterCaseSensitivity(Qt::CaseInsensitive);
    QListView view;
    view.setUniformItemSizes(true);
    view.setModel(&filter);
    view.resize(900, 600);
    view.show();
    bench::settle();
    bench::timeKeystrokes(state, view, QStringLiteral("tok"), QStringLiteral("toky"),
                          [&](const QString& text) { filter.setFilterFixedString(text); });
}

BENCHMARK(BM_ActivityPageFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainListFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ActivityPageWholeLogListed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ActivityPageSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PlainListSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20);

// Bytes each entry costs: the page's rows, against the plain list's strings (heap in use, before and after).
void printMemory() {
    log();
    const auto inUse = [] { return static_cast<double>(mallinfo2().uordblks); };
    const double before = inUse();
    auto model = std::make_unique<ActivityViewModel>(log().logger, platform::runtime::Executor::shared().executor(), benchDependencies());
    model->attach(&log().store->mainContext());
    model->load();
    while (model->isLoading()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    const double pagePerEntry = (inUse() - before) / entryCount;
    const double beforeStrings = inUse();
    auto strings = std::make_unique<QStringList>();
    for (const QString& text : log().texts) strings->append(QString(text.constData(), text.size()));
    const double stringsPerEntry = (inUse() - beforeStrings) / entryCount;
    std::cout << "memory per entry: page " << pagePerEntry << " bytes, plain list strings " << stringsPerEntry
              << " bytes, ratio " << (stringsPerEntry > 0 ? pagePerEntry / stringsPerEntry : 0) << "\n";
}

} // namespace

int main(int argc, char** argv) {
    bench::RatioReporter reporter({{"BM_ActivityPageFirstPaint/iterations:5", "BM_PlainListFirstPaint/iterations:5"},
                                   {"BM_ActivityPageSearchKeystroke/iterations:20", "BM_PlainListSearchKeystroke/iterations:20"}},
                                  [](const bench::RatioReporter::Nanoseconds&) { printMemory(); });
    return bench::runBenchmarks(argc, argv, &reporter);
}
