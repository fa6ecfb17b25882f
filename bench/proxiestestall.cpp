// "Test All" pressed on the Proxies page over 500 stored SOCKS5 proxies, half through dante on
// 127.0.0.1 and half at ports nobody listens on, with the page's real latency tester on Qt's offscreen
// platform. A zero-interval timer beats on the GUI thread meanwhile; the figure is the longest gap
// between two beats, the longest the GUI thread was kept from its event loop (goal: 16 ms). The
// reference is the same page shown, the same heartbeat, an idle event loop over the same length of
// time in the same run.

#include "BenchSupport.h"
#include "PageBenchFixture.h"

#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/ProxyListView.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/testing/latency/ExchangeLatencyProbe.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/protocols/vless/VLESSEncryptionSessions.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TcpPeer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QToolButton>

#include <sys/socket.h>

#include <chrono>
#include <iostream>
#include <memory>

namespace {

using namespace muvelo;
namespace tt = transporttest;

constexpr int proxyCount = 500;

QApplication& application() { return bench::offscreenApplication("bench_proxiestestall"); }

// The page takes a deletion handler and editor sheets by reference; these do nothing, as the bench
// neither removes nor edits a row.
struct NoDeletion final : ProxyDeletion {
    void remove(const ProxyPageEntry&, platform::store::ModelContext&) override {}
};
struct NoSheets final : ProxyEditorSheets {
    void openForAdd(QWidget*) override {}
    void openForEdit(const UUID&, QWidget*) override {}
};
// Says the front is not serving, so latency tests have to take the direct dialer; a call to
// testProxy would mean a test went the wrong way, and it throws.
struct NothingServing final : FrontProxiedLatencyTests {
    bool isServing() override { return false; }
    asio::awaitable<ProxyTestOutcome> testProxy(ProxyTestRequest) override { throw std::logic_error("not serving"); }
};

// Each test reads its proxy from the store on the GUI thread, as the app's subjects do.
class StoreSubjects final : public ProxyLatencySubjects {
public:
    explicit StoreSubjects(std::shared_ptr<ModelContainer> store) : store_(std::move(store)) {}
    // An entry no longer in the store gives nullopt instead of a profile. Each lookup costs
    // GUI-thread time, so it is part of the block being measured.
    std::optional<ProxyProfileDTO> profile(const UUID& entry) override {
        auto proxy = ProxyServerProfile::fetch(store_->mainContext(), entry);
        if (!proxy) return std::nullopt;
        // The bench's rows keep their passwords in the records.
        return proxy->makeDTO({});
    }
    std::optional<DirectEntry> directEntry(const UUID&) override { return std::nullopt; }

private:
    std::shared_ptr<ModelContainer> store_;
};

// Not leaked as the page's fixture is: its destructor at exit stops dante and removes the folder.
struct Peers {
    // Declared before dante, which works in it: members are destroyed in reverse order, so dante
    // stops before its folder goes.
    tt::TempDir dir;
    tt::DanteServer dante{dir, false};
};

Peers& peers() {
    static Peers shared;
    return shared;
}

// Everything the page needs, built once and shared by both benchmarks. The members hold references
// to one another (the tester to the defaults, the page's model to the outbounds, tester and
// health), so the constructor makes them in order of dependence, the page last.
struct Fixture {
    tt::TempDir& dir = peers().dir;
    tt::DanteServer& dante = peers().dante;
    platform::net::test::TcpPeer web{platform::net::test::TcpPeer::answerEveryHeadWithNoContent, 1 << 20};
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    std::unique_ptr<platform::defaults::UserDefaults> defaults;
    OutboundDirectorySource outbounds;
    NoDeletion deletion;
    NoSheets sheets;
    NothingServing nothingServing;
    const std::unique_ptr<latency::ExchangeDialer> dialer = latency::ExchangeDialer::live(nullptr);
    ProxyHealthMonitor health;
    std::unique_ptr<StoreSubjects> subjects;
    std::unique_ptr<ProxyLatencyTester> latency;
    std::unique_ptr<ProxyListView> page;

    Fixture() {
        // application() makes the QApplication on its first call, which has to exist before any
        // widget does.
        MainActorExecutor::install(&application());
        defaults = std::make_unique<platform::defaults::UserDefaults>(dir.file("defaults.json"));
        auto& context = container->mainContext();
        for (int i = 0; i < proxyCount; ++i) {
            ProxyServerProfile::Values values;
            values.name = "Proxy " + std::to_string(i);
            values.type = ProxyType::socks5;
            values.host = "127.0.0.1";
            // Even rows go to dante and odd ones to a port that was free when asked for, so 250 of
            // the 500 can succeed and 250 should be refused.
            values.port = i % 2 == 0 ? dante.port : tt::freeTCPPort();
            values.sortOrder = i;
            ProxyServerProfile::insert(context, values);
        }
        context.save();
        outbounds.attach(container);
        subjects = std::make_unique<StoreSubjects>(container);
        latency = std::make_unique<ProxyLatencyTester>(
            std::make_shared<ExchangeLatencyProbe>(*subjects, *dialer, nothingServing,
                                                   std::make_shared<VLESSEncryptionSessions>(), platform::runtime::Clock::system()),
            *defaults);
        // The test address is the local web peer, so no run depends on an outside network.
        latency->setTestURL("http://127.0.0.1:" + std::to_string(web.port()) + "/generate_204");
        page = std::make_unique<ProxyListView>(
            std::make_unique<ProxyListModel>(container, outbounds, deletion, *latency, health, *defaults), sheets);
        page->resize(1200, 700);
        page->show();
        // Lets the first layout and paint finish here, so they do not count as a block in the
        // first run.
        bench::settle();
    }
};

// Never deleted, so no widget is destroyed after the QApplication at exit.
Fixture& fixture() {
    static Fixture* shared = new Fixture();
    return *shared;
}

// The longest gap between beats of a zero-interval timer while `until` has not said done, or until
// `limit` has passed.
struct Heartbeat {
    std::chrono::nanoseconds longest{0};
    std::chrono::nanoseconds spanned{0};

    // Runs a nested event loop on the calling thread. A zero-interval timer fires again as soon as
    // the loop is free, so anything that holds the thread widens the gap to the next beat. The
    // limit is looked at on beats only, so a long block can overrun it.
    template <class Until>
    static Heartbeat over(std::chrono::milliseconds limit, Until until) {
        Heartbeat beat;
        QEventLoop loop;
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(0);
        QElapsedTimer clock;
        clock.start();
        qint64 last = clock.nsecsElapsed();
        QObject::connect(&timer, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            beat.longest = std::max(beat.longest, std::chrono::nanoseconds(now - last));
            // Set before until() runs, so the work until() does falls in the next gap: a beat at
            // 10 ms whose until() takes 25 ms puts the next one at 35 ms or later, a gap of at
            // least 25 ms.
            last = now;
            if (until() || std::chrono::nanoseconds(now) >= limit) loop.quit();
        });
        timer.start();
        loop.exec();
        beat.spanned = std::chrono::nanoseconds(clock.nsecsElapsed());
        return beat;
    }
};

// Written by the Test All benchmark and read by the idle one, which therefore has to be registered
// after it. The idle run lasts 1 s if Test All never ran.
double lastRunSeconds = 1.0;

void BM_TestAllLongestGUIBlock(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.dante.running) return state.SkipWithError("dante is not running");
    std::size_t measured = 0;
    for (auto _ : state) {
        // Results left from the repetition before would satisfy the finish check below at once.
        f.latency->clearResults();
        bench::settle();
        // A click on a disabled button does nothing, and the wait would then last the full 60 s.
        if (!f.page->testAllButton().isEnabled()) return state.SkipWithError("Test All is not enabled");
        bool pressed = false;
        const Heartbeat beat = Heartbeat::over(std::chrono::seconds(60), [&] {
            // Pressed from inside a beat, not before the loop starts, so the work the click does
            // at once is measured too.
            if (!pressed) {
                pressed = true;
                f.page->testAllButton().click();
                return false;
            }
            // A failed test counts as finished as well: its result is there without a latency.
            // Both conditions are needed, as no test is under way before the first one starts
            // either.
            return f.latency->testingIDs().empty() && f.latency->results().size() == std::size_t(proxyCount);
        });
        // The longest gap is reported as the iteration's time, in place of the time the run took.
        state.SetIterationTime(std::chrono::duration<double>(beat.longest).count());
        lastRunSeconds = std::chrono::duration<double>(beat.spanned).count();
        measured = 0;
        // Counts only the proxies that gave a latency; 250 means the whole dante half was reached.
        for (const auto& [id, result] : f.latency->results()) measured += result.latency ? 1 : 0;
        if (f.latency->results().size() != std::size_t(proxyCount)) state.SkipWithError("Test All did not finish in 60 s");
    }
    state.counters["runSeconds"] = lastRunSeconds;
    state.counters["measured"] = double(measured);
}

void BM_IdlePageLongestGUIBlock(benchmark::State& state) {
    // Makes and shows the page even when a filter runs this benchmark alone.
    fixture();
    for (auto _ : state) {
        // The condition never holds, so only the limit ends the loop: 2.3456 s becomes 2345 ms.
        const Heartbeat beat = Heartbeat::over(
            std::chrono::milliseconds(static_cast<long>(lastRunSeconds * 1000)), [] { return false; });
        state.SetIterationTime(std::chrono::duration<double>(beat.longest).count());
    }
}

// One iteration per repetition, as several would average their longest gaps. These settings become
// part of the benchmark's name, so the names in main have to change with them.
BENCHMARK(BM_TestAllLongestGUIBlock)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_IdlePageLongestGUIBlock)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3);

} // namespace

int main(int argc, char** argv) {
    bench::RatioReporter reporter({{"BM_TestAllLongestGUIBlock/iterations:1/repeats:3/manual_time",
                                    "BM_IdlePageLongestGUIBlock/iterations:1/repeats:3/manual_time"}},
                                  [](const bench::RatioReporter::Nanoseconds& runs) {
                                      const auto found = runs.find("BM_TestAllLongestGUIBlock/iterations:1/repeats:3/manual_time");
                                      // A filter may have left the benchmark out; there is then no
                                      // figure to print.
                                      if (found == runs.end()) return;
                                      // Nanoseconds to milliseconds: 12,500,000 prints as 12.5 ms.
                                      std::cout << "Longest GUI-thread block during Test All on " << proxyCount
                                                << " proxies: " << found->second / 1e6 << " ms (goal <= 16 ms)\n";
                                  });
    return bench::runBenchmarks(argc, argv, &reporter);
}
