// A cold start of the app with a long-time user's library (500 proxies, 2,000 rules, a month of
// traffic) to its first main window shown and drawn, on Qt's offscreen platform: each iteration starts
// a fresh process of this program, which runs the launch main() runs (without MuveloCore) in the
// run's home and reports, once the dashboard is drawn, the time since it was started and its resident
// memory. The reference in the same run: a bare QMainWindow program of the same build, started and
// measured the same way. Goal: 1.5 s and 150 MB; it prints both times and sizes and their ratios.
//
//   bench_appcoldstart                        the benchmarks and their ratios
//   bench_appcoldstart --launch app|bare NS   one start (what each iteration runs; NS is when it was started)
#include "AppHomeFixture.h"
#include "BenchSupport.h"

#include "app/dashboard/DashboardView.h"
#include "app/launch/AppScenes.h"
#include "platform/system/ProcessRunner.h"

#include <QMainWindow>
#include <QTimer>

#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

using namespace muvelo;

std::int64_t monotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Once `window` has been shown, `ready` holds and the window has been drawn: prints the time since
// `startedAt`, the resident and peak resident sizes and the proxies and rules `library` counts (read after the
// rest), then ends the event loop.
void reportWhenDrawn(QWidget& window, std::int64_t startedAt, std::function<bool()> ready, std::function<std::pair<std::size_t, std::size_t>()> library) {
    struct Watcher : QObject {
        QWidget* window;
        std::int64_t startedAt;
        std::function<bool()> ready;
        std::function<std::pair<std::size_t, std::size_t>()> library;
        bool shown = false;
        void report() {
            if (!ready()) {
                QTimer::singleShot(1, this, [this] { report(); });
                return;
            }
            (void)window->grab();
            const double milliseconds = static_cast<double>(monotonicNanoseconds() - startedAt) / 1e6;
            const std::int64_t resident = bench::statusKiB(::getpid(), "VmRSS:"), peak = bench::statusKiB(::getpid(), "VmHWM:");
            const auto [proxies, rules] = library();
            std::cout << milliseconds << " " << resident << " " << peak << " " << proxies << " " << rules << std::endl;
            QCoreApplication::exit(0);
        }
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Show && !shown) {
                shown = true;
                QTimer::singleShot(0, this, [this] { report(); });
            }
            return false;
        }
    };
    auto* watcher = new Watcher;
    watcher->window = &window;
    watcher->startedAt = startedAt;
    watcher->ready = std::move(ready);
    watcher->library = std::move(library);
    watcher->setParent(&window);
    window.installEventFilter(watcher);
}

int launch(const std::string& what, std::int64_t startedAt) {
    bench::OffscreenAppApplication made;
    if (what == "bare") {
        QMainWindow window;
        window.resize(860, 646);
        reportWhenDrawn(window, startedAt, [] { return true; }, [] {
            return std::pair<std::size_t, std::size_t>(bench::homeProxies, bench::homeRules);
        });
        window.show();
        return QApplication::exec();
    }
    std::unique_ptr<AppLaunch> launch = bench::launchApp(made.application(), "/nonexistent/MuveloCore");
    // The first window counts once it holds the dashboard (the root view makes it as the store opens).
    QWidget& window = launch->scenes().mainWindow();
    reportWhenDrawn(window, startedAt, [&window] { return window.findChild<DashboardView*>() != nullptr; }, [&launch] {
        const auto& store = launch->configuration().switches().modelContainer();
        if (!store) return std::pair<std::size_t, std::size_t>(0, 0);
        return std::pair(ProxyServerProfile::fetchAll(store->mainContext()).size(), AppRule::fetchAll(store->mainContext()).size());
    });
    launch->openForUse();
    const int status = QApplication::exec();
    launch->terminate();
    platform::runtime::stopSharedExecutors();
    return status;
}

// Each start's resident size and peak resident size in MB, by what started ("app", "bare").
std::map<std::string, std::vector<double>> residentMB, peakMB;

void coldStart(benchmark::State& state, const char* what) {
    const std::string self = platform::system::ownExecutablePath();
    std::vector<double> resident, peak;
    for (auto _ : state) {
        auto result = platform::system::ProcessRunner::run(self, {"--launch", what, std::to_string(monotonicNanoseconds())},
                                                           platform::system::CapturedStream::standardOutput,
                                                           std::chrono::seconds(120));
        std::istringstream reported(std::string(result.output.begin(), result.output.end()));
        double milliseconds = 0, rss = 0, hwm = 0;
        std::size_t proxies = 0, rules = 0;
        if (result.exitCode != 0 || !(reported >> milliseconds >> rss >> hwm >> proxies >> rules)) {
            state.SkipWithError("the start did not report its window");
            return;
        }
        if (proxies != bench::homeProxies || rules != bench::homeRules) {
            state.SkipWithError("the start did not find the library");
            return;
        }
        state.SetIterationTime(milliseconds / 1e3);
        resident.push_back(rss / 1024);
        peak.push_back(hwm / 1024);
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    state.counters["resident_MB"] = median(resident);
    state.counters["peak_resident_MB"] = median(peak);
    residentMB[what] = resident;
    peakMB[what] = peak;
}

void BM_AppColdStartWithLibrary(benchmark::State& state) { coldStart(state, "app"); }
void BM_BareQtWindowColdStart(benchmark::State& state) { coldStart(state, "bare"); }

BENCHMARK(BM_AppColdStartWithLibrary)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_BareQtWindowColdStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--launch") == 0) return launch(argv[2], std::atoll(argv[3]));
    if (argc == 2 && std::strcmp(argv[1], "--fill") == 0) return muvelo::bench::fillAppHome();
    const std::string home = bench::makeAppHome("muvelo-bench-coldstart");
    {
        // The library is filled once, by a process of its own; every start after opens what it left.
        auto filled = platform::system::ProcessRunner::run(platform::system::ownExecutablePath(), {"--fill"},
                                                           platform::system::CapturedStream::standardOutput,
                                                           std::chrono::seconds(600));
        if (filled.exitCode != 0) {
            std::cerr << "the home could not be filled\n";
            std::filesystem::remove_all(home);
            return 1;
        }
    }
    const std::string app = "BM_AppColdStartWithLibrary/iterations:10/manual_time";
    const std::string bare = "BM_BareQtWindowColdStart/iterations:10/manual_time";
    muvelo::bench::RatioReporter reporter(muvelo::bench::Ratios{{app, bare}}, [&](const auto&) {
        for (auto* sizes : {&residentMB, &peakMB}) {
            std::map<std::string, double> medians;
            for (auto& [name, values] : *sizes) {
                std::sort(values.begin(), values.end());
                if (!values.empty()) medians[name] = values[values.size() / 2];
            }
            muvelo::bench::printRatios(medians, {{"app", "bare"}}, sizes == &residentMB ? " (resident)" : " (peak resident)");
            for (const auto& [name, value] : medians) std::cout << name << (sizes == &residentMB ? " resident MB: " : " peak resident MB: ") << value << "\n";
        }
    });
    const int status = muvelo::bench::runBenchmarks(argc, argv, &reporter);
    std::filesystem::remove_all(home);
    return status;
}
