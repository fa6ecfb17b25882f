// A policy group's member picker over 10,000 subscription nodes, on Qt's offscreen platform, against a
// plain QTableView over the same rows' texts measured in the same run:
//   - first paint: the picker made, its members read and its first frame drawn, against a standard
//     item model made from the rows' texts and its table's first frame;
//   - a search keystroke: the picker's search and the frame after it, against a filter proxy's fixed
//     string and its frame.
// Goal: at most 2x the plain table for both.
#include "BenchSupport.h"
#include "PageBenchFixture.h"

#include "app/configuration/EditingEnvironment.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/SubscriptionPool.h"
#include "app/groups/ProxyGroupMembersView.h"
#include "app/groups/ProxyGroupStatusStore.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"

#include <QApplication>

#include <memory>
#include <string>

namespace {

using namespace muvelo;

constexpr int nodeCount = 10000;

QApplication& application() { return bench::offscreenApplication("bench_grouppicker"); }

// The picker's model needs an editing environment, so this one commits saves to the in-memory
// store, drops activity records and keeps the clock fixed.
struct NoEditing final : EditingEnvironment {
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        // The coroutine returns at once, so a caller gets a real task to hold or await while no
        // push takes place.
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return Date{}; }
    void activeConfigurationEdited() override {}
};

struct Picker {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    UUID subscription = UUID::random();
    SubscriptionPools pools;
    OutboundDirectory directory;
    ProxyGroupStatusStore statuses;
    NoEditing editing;
    std::optional<ProxyGroupProfile> group;
    bench::TextRows rows; // the picker's visible texts, for the plain table

    Picker() {
        // The member initialisers have run by now, so the container exists before the executor is
        // installed; the main context is first asked for after it.
        MainActorExecutor::install(&application());
        SubscriptionContent content;
        const char* regions[] = {"HK", "JP", "SG", "US", "DE"};
        // Node 7, for example, is "SG 7", a trojan node on port 10007. Ports end at 19999, inside
        // the valid range.
        for (int i = 0; i < nodeCount; ++i) {
            SubscriptionNode node;
            node.name = std::string(regions[i % 5]) + " " + std::to_string(i);
            node.type = i % 2 ? ProxyType::trojan : ProxyType::shadowsocks;
            node.host = "node-" + std::to_string(i) + ".provider-example.net";
            node.port = 10000 + i;
            content.nodes.push_back(node);
            // The third cell stays empty: the plain table is drawn with three columns, and its
            // rows keep the order of the nodes.
            rows.push_back({QString::fromStdString(node.name), QString::fromUtf8(displayName(node.type).data()), {}});
        }
        // The pool's key must be the id listed in the group's subscriptionSources below, since
        // that id is all that ties the group to these nodes.
        pools.emplace(subscription, SubscriptionPool(content, SubscriptionSettings{}, subscription));
        auto& context = container->mainContext();
        ProxyGroupProfile::Values values;
        values.name = "Nodes";
        group = ProxyGroupProfile::insert(context, values);
        ProxyGroupSettings settings;
        settings.kind = ProxyGroupKind::select;
        settings.subscriptionSources = {subscription};
        group->setSettings(settings);
        context.save();
        // Fetched last, once the group has its settings and the context is saved, so that the
        // directory is read from the finished store.
        directory = OutboundDirectory::fetch(context);
    }
    // Each call makes a new model and view over the shared data, so a first-paint run pays for
    // reading the members again but not for making the nodes.
    std::unique_ptr<ProxyGroupMembersView> view() {
        return std::make_unique<ProxyGroupMembersView>(std::make_unique<ProxyGroupMembersModel>(
            *group, pools, container->mainContext(), directory, statuses, editing));
    }
};

// Built on first use and never deleted, so no store or Qt teardown runs during static destruction,
// and what the views were given stays alive.
Picker& picker() {
    static Picker* shared = new Picker();
    return *shared;
}

void BM_MemberPickerFirstPaint(benchmark::State& state) {
    // Builds the fixture before the timing starts; otherwise the first of three iterations would
    // also pay for making 10,000 nodes.
    picker();
    bench::timeFirstPaint(state, 640, 560, [] { return picker().view(); }, [](QWidget&) {});
}

// Evaluating picker() as an argument also sets up the application before the table, a widget, is
// made, even when this benchmark runs alone.
void BM_PlainTableFirstPaint(benchmark::State& state) { bench::plainTableFirstPaint(state, picker().rows, 3); }

void BM_MemberPickerSearchKeystroke(benchmark::State& state) {
    auto view = picker().view();
    view->show();
    // The first frame is drawn here, before the timing, so that it is not charged to the first
    // keystroke.
    bench::settle();
    // 2,000 names begin with "HK" (every fifth node) and 222 of them with "HK 1": 2 of two digits,
    // 20 of three and 200 of four. The two texts thus leave result lists of very different length.
    bench::timeKeystrokes(state, *view, QStringLiteral("hk"), QStringLiteral("hk 1"),
                          [&](const QString& text) { view->model().setSearch(text); });
}

void BM_PlainTableSearchKeystroke(benchmark::State& state) {
    bench::plainTableSearchKeystroke(state, picker().rows, 3, QStringLiteral("hk"), QStringLiteral("hk 1"));
}

BENCHMARK(BM_MemberPickerFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainTableFirstPaint)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MemberPickerSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_PlainTableSearchKeystroke)->Unit(benchmark::kMillisecond)->Iterations(6);

} // namespace

int main(int argc, char** argv) {
    // Runs are paired by their full names, which include the iteration count. Changing an
    // Iterations() value above means changing the string here too, or the pair is no longer found.
    bench::RatioReporter reporter({{"BM_MemberPickerFirstPaint/iterations:3", "BM_PlainTableFirstPaint/iterations:3"},
                                   {"BM_MemberPickerSearchKeystroke/iterations:6", "BM_PlainTableSearchKeystroke/iterations:6"}},
                                  [](const bench::RatioReporter::Nanoseconds&) {});
    return bench::runBenchmarks(argc, argv, &reporter);
}
