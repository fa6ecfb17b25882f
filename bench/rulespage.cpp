// The rules page over 2,000 stored rules of one configuration, on Qt's offscreen platform, against a
// plain QTableView over the same rows' texts measured in the same run:
//   - first paint: the page made, its rules read and ordered and its first frame drawn, against a
//     standard item model made from the rows' texts and its table's first frame;
//   - a search keystroke: the page's search and the frame after it, against a filter proxy's fixed
//     string and its frame.
// Goal: at most 2x the plain table for both.
#include "BenchSupport.h"
#include "PageBenchFixture.h"

#include "app/entities/AppConfiguration.h"
#include "app/rules/ComponentScanner.h"
#include "app/rules/RuleFileDialogs.h"
#include "app/rules/RuleListView.h"
#include "app/rules/RuleRescanService.h"
#include "app/rules/ScriptPackageSource.h"
#include "app/rules/SignatureExtractor.h"
#include "app/rules/share/RuleShareService.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"

#include <QApplication>

#include <memory>

namespace {

using namespace muvelo;

constexpr int ruleCount = 2000;

QApplication& application() { return bench::offscreenApplication("bench_rulespage"); }

struct QuietEditing final : EditingEnvironment {
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return {}; }
    void activeConfigurationEdited() override {}
};
struct FixedActive final : ActiveConfigurationReading {
    std::optional<UUID> id;
    std::optional<UUID> activeConfigurationID() override { return id; }
};
struct EnabledFilter final : RuleKillSwitchFilter {
    bool extensionAvailable() override { return true; }
    std::optional<State> state() override { return State::enabled; }
    bool hasConsent() override { return true; }
    void enableQuietly(std::function<void(std::optional<QString>)> done) override { done(std::nullopt); }
    void openInstallSheet(QWidget*, const std::optional<QString>&, std::function<void()>) override {}
    // An enabled filter never changes and falls short of nothing: nothing to follow, ask again or mark.
    void readAgain() override {}
    std::shared_ptr<void> followState(std::function<void()>) override { return nullptr; }
    QAbstractButton* makeShortfallMark(RuleKillSwitchShortfall, std::function<void()>, QWidget*) override { return nullptr; }
    QWidget* makeShortfallWarning(RuleKillSwitchShortfall, std::function<void()>, QWidget*) override { return nullptr; }
};
struct NoSheets final : RuleEditorSheets {
    void openForAdd(QWidget*, const std::optional<std::string>&, const std::optional<std::string>&) override {}
    void openForEdit(const UUID&, QWidget*) override {}
};
struct NoScripts final : ScriptPackageSource {
    asio::awaitable<std::vector<ScannedScript>> scanAll() override { co_return std::vector<ScannedScript>{}; }
};

struct Store {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    std::string defaultsPath = "/tmp/bench_rulespage_defaults.json";
    std::unique_ptr<platform::defaults::UserDefaults> defaults;
    OutboundDirectorySource outbounds;
    QuietEditing editing;
    FixedActive active;
    EnabledFilter filter;
    NoSheets sheets;
    NoScripts scripts;
    struct NoRuleFiles final : RuleFileDialogs {
        std::optional<std::string> chooseSaveFile(QWidget*, const QString&, const QString&) override { return std::nullopt; }
        std::optional<std::string> chooseOpenFile(QWidget*, const QString&) override { return std::nullopt; }
    } dialogs;
    RuleShareService share{"/home/bench"};
    SignatureExtractor signatures{SignatureExtractor::Identities{}};
    ComponentScanner scanner{signatures, platform::runtime::Executor::shared().executor()};
    RuleRescanService rescan{scanner};
    std::vector<std::vector<QString>> rows; // the page's visible texts, for the plain table

    Store() {
        MainActorExecutor::install(&application());
        defaults = std::make_unique<platform::defaults::UserDefaults>(defaultsPath);
        auto& context = container->mainContext();
        AppConfiguration::Values configuration;
        configuration.name = "Home";
        configuration.isActive = true;
        active.id = AppConfiguration::insert(context, configuration).id();
        const char* names[] = {"Firefox", "Telegram", "curl", "Steam", "Thunderbird"};
        const ProxyMode modes[] = {ProxyMode::direct, ProxyMode::block, ProxyMode::direct, ProxyMode::block, ProxyMode::direct};
        for (int i = 0; i < ruleCount; ++i) {
            AppRule::Values values;
            values.appName = std::string(names[i % 5]) + " " + std::to_string(i);
            values.bundleID = "org.example.app" + std::to_string(i);
            values.appPath = "/opt/example/app" + std::to_string(i);
            values.appType = AppType::app;
            values.proxyMode = modes[i % 5];
            values.configurationID = active.id;
            values.sortOrder = i;
            AppRule::insert(context, values);
            rows.push_back({{}, QString::fromStdString(values.appName), QStringLiteral("App"),
                            modes[i % 5] == ProxyMode::direct ? QStringLiteral("Direct") : QStringLiteral("Block"), {}, {}, {}, {}});
        }
        context.save();
        outbounds.attach(container);
    }
    std::unique_ptr<RuleListView> page() {
        return std::make_unique<RuleListView>(std::make_unique<RuleListModel>(container, outbounds, editing, active, filter, *defaults),
                                              sheets, scripts, RuleSheetServices{share, rescan, dialogs});
    }
};

Store& store() {
    static Store* shared = new Store();
    return *shared;
}

void BM_RulesPageFirstPaint(benchmark::State& state) {
    store();
    bench::timeFirstPaint(state, 1200, 700, [] { return store().page(); }, [](QWidget&) {});
}

void BM_PlainTableFirstPaint(benchmark::State& state) { bench::plainTableFirstPaint(state, store().rows, 8); }

void BM_RulesPageSearchKeystroke(benchmark::State& state) {
    auto page = store().page();
    page->resize(1200, 700);
    page->show();
    bench::settle();
    // What the field hands on at each keystroke.
    bench::timeKeystrokes(state, *page, QStringLiteral("fire"), QStringLiteral("firef"),
                          [&](const QString& text) { page->model().setSearchText(text); });
}

void BM_PlainTableSearchKeystroke(benchmark::State& state) {
    bench::plainTableSearchKeystroke(state, store().rows, 8, QStringLiteral("fire"), QStringLiteral("firef"));
}

BENCHMARK(BM_RulesPageFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainTableFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RulesPageSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PlainTableSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv) {
    bench::RatioReporter reporter({{"BM_RulesPageFirstPaint/iterations:5", "BM_PlainTableFirstPaint/iterations:5"},
                                   {"BM_RulesPageSearchKeystroke/iterations:20", "BM_PlainTableSearchKeystroke/iterations:20"}});
    return bench::runBenchmarks(argc, argv, &reporter);
}
