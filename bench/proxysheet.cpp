// The proxy sheet on Qt's offscreen platform, over a store of 1,000 proxies:
//   - open and first paint: the sheet made for a stored proxy, its on-appear steps (the stored entry,
//     the outbound directory the app keeps, the interfaces) and its first frame, against a bare QDialog
//     of the same size with as many plain fields, made, shown and drawn in the same run (goal: at most
//     2x); and the same with the sheet reading the directory from the store, once, and twice as it
//     did before its entries carried the front-proxy links;
//   - one keystroke: a character typed into the name field, the state's draft validated and the sheet
//     shown again; its 99th percentile is printed (goal: at most 1 ms).
#include "BenchSupport.h"

#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/ProxyFormView.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Executor.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QKeyEvent>

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

namespace {

using namespace muvelo;

constexpr int proxyCount = 1000;

QApplication& application() {
    static int argc = 3;
    static char name[] = "bench_proxysheet", option[] = "-platform", platform[] = "offscreen";
    static char* argv[] = {name, option, platform, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// A store of 1,000 proxies; the sheet's saves are never pressed here.
class BenchProxyServices final : public ProxyFormServices, public EditingEnvironment, public ProxyEditingService::Dependencies {
public:
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    std::vector<ProxyServerProfile> proxies;

    BenchProxyServices() {
        MainActorExecutor::install(&application());
        for (int i = 0; i < proxyCount; ++i) {
            ProxyServerProfile::Values values;
            values.name = "Proxy " + std::to_string(i);
            values.type = i % 2 ? ProxyType::socks5 : ProxyType::https;
            values.host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            values.port = 1080;
            proxies.push_back(ProxyServerProfile::insert(context(), values));
        }
        context().save();
        outbounds.attach(container);
    }

    // The directory the app keeps, handed to the sheet unless `readsOwnDirectory`.
    OutboundDirectorySource outbounds;
    bool readsOwnDirectory = false;
    const OutboundDirectory* outboundDirectory() override { return readsOwnDirectory ? nullptr : &outbounds.directory(); }

    platform::store::ModelContext& context() override { return container->mainContext(); }
    ProxyEditingService::Dependencies& editing() override { return *this; }
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft, std::optional<ProxyServerProfile>) override {
        co_return std::nullopt;
    }
    asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft, std::optional<ProxyServerProfile>) override {
        co_return ProxyFormHostKeyCheck::proceed();
    }
    // The bench's rows keep their passwords in the records.
    ProxyServerProfile::KeychainPasswordReader secretStorePasswords() override { return {}; }
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return MainActor::current().clock().wallNow(); }
    void activeConfigurationEdited() override {}
    EditingEnvironment& environment() override { return *this; }
    void savePassword(const std::string&, const ProxyServerProfile&) override {}
    void deletePassword(const UUID&) override {}
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    std::optional<std::string> readStoredPassword(const ProxyServerProfile&) override { return std::nullopt; }
    std::string entrySummary(const ProxyDraft&) override { return {}; }
    std::string changeSummary(const ProxyDraft&, const ProxyDraft&) override { return {}; }
};

BenchProxyServices& services() {
    static BenchProxyServices* shared = new BenchProxyServices();
    return *shared;
}

void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// The sheet of a stored proxy over the benchmark's services, as the presenter makes it.
std::unique_ptr<ProxyFormView> benchSheet(const ProxyServerProfile& proxy) {
    auto model = std::make_unique<ProxyFormModel>(ProxyFormState::Mode::edit(ProxyPageEntry::server(proxy)), services(),
                                                  platform::runtime::Executor::shared().executor());
    return std::make_unique<ProxyFormView>(std::move(model), KeyFileChooser::openPanel());
}

// How many input widgets the sheet has, so that the bare dialog gets as many.
int sheetFieldCount() {
    static const int count = [] {
        const auto sheet = benchSheet(services().proxies.front());
        return static_cast<int>(sheet->findChildren<QLineEdit*>().size() + sheet->findChildren<QComboBox*>().size() +
                                sheet->findChildren<QCheckBox*>().size());
    }();
    return count;
}

void BM_ProxySheetOpenAndFirstPaint(benchmark::State& state) {
    services();
    for (auto _ : state) {
        auto sheet = benchSheet(services().proxies[500]);
        sheet->show();
        settle();
        benchmark::DoNotOptimize(sheet->grab());
        state.PauseTiming();
        sheet.reset();
        state.ResumeTiming();
    }
}

// The sheet reading the directory itself; and, as it opened before, also reading every proxy and group
// a second time for the front-proxy links the directory's entries now carry.
void sheetOpenReading(benchmark::State& state, bool secondRead) {
    services();
    services().readsOwnDirectory = true;
    for (auto _ : state) {
        auto sheet = benchSheet(services().proxies[500]);
        if (secondRead) {
            benchmark::DoNotOptimize(ProxyServerProfile::fetchAll(services().context()));
            benchmark::DoNotOptimize(ProxyGroupProfile::fetchAll(services().context()));
        }
        sheet->show();
        settle();
        benchmark::DoNotOptimize(sheet->grab());
        state.PauseTiming();
        sheet.reset();
        state.ResumeTiming();
    }
    services().readsOwnDirectory = false;
}
void BM_ProxySheetOpenReadingTheStore(benchmark::State& state) { sheetOpenReading(state, false); }
void BM_ProxySheetOpenReadingTheStoreTwice(benchmark::State& state) { sheetOpenReading(state, true); }

void BM_BareDialogFirstPaint(benchmark::State& state) {
    const int fields = sheetFieldCount();
    for (auto _ : state) {
        auto dialog = std::make_unique<QDialog>();
        dialog->setFixedSize(440, 440);
        auto* outer = new QVBoxLayout(dialog.get());
        auto* scroll = new QScrollArea(dialog.get());
        scroll->setWidgetResizable(true);
        auto* body = new QWidget(scroll);
        auto* form = new QFormLayout(body);
        for (int i = 0; i < fields; ++i) form->addRow(QStringLiteral("Field %1").arg(i), new QLineEdit(body));
        scroll->setWidget(body);
        outer->addWidget(scroll);
        dialog->show();
        settle();
        benchmark::DoNotOptimize(dialog->grab());
        state.PauseTiming();
        dialog.reset();
        state.ResumeTiming();
    }
}

// One keystroke: a character typed (or taken back) in the name field and the sheet shown again.
void BM_ProxySheetKeystroke(benchmark::State& state) {
    const auto owned = benchSheet(services().proxies[500]);
    ProxyFormView& sheet = *owned;
    sheet.show();
    settle();
    bool flip = false;
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = platform::runtime::ContinuousClock::now();
        QKeyEvent press(QEvent::KeyPress, flip ? Qt::Key_Backspace : Qt::Key_A, Qt::NoModifier, flip ? QString() : QStringLiteral("a"));
        QApplication::sendEvent(&sheet.nameField(), &press);
        samples.push_back(std::chrono::duration<double, std::micro>(platform::runtime::ContinuousClock::now() - start).count());
        flip = !flip;
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        const auto p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
        std::cout << "keystroke on a " << proxyCount << "-proxy store: p99 " << p99 << " us, median "
                  << samples[samples.size() / 2] << " us (goal: p99 at most 1000 us)\n";
    }
}

BENCHMARK(BM_ProxySheetOpenAndFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ProxySheetOpenReadingTheStore)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ProxySheetOpenReadingTheStoreTwice)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BareDialogFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ProxySheetKeystroke)->Unit(benchmark::kMicrosecond)->Iterations(1000);

} // namespace

int main(int argc, char** argv) {
    bench::RatioReporter reporter(
        {{"BM_ProxySheetOpenAndFirstPaint/iterations:20", "BM_BareDialogFirstPaint/iterations:20"},
         {"BM_ProxySheetOpenReadingTheStore/iterations:20", "BM_BareDialogFirstPaint/iterations:20"},
         {"BM_ProxySheetOpenReadingTheStoreTwice/iterations:20", "BM_BareDialogFirstPaint/iterations:20"}});
    return bench::runBenchmarks(argc, argv, &reporter);
}
