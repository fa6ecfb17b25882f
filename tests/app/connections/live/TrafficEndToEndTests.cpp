// End to end: a running MuveloCore carries a large download for two programs, one sent to dante by a
// rule and one sent direct by a rule through a group whose member is direct (a plain direct route is
// the system's own and not counted); after a collection, one reload of the Traffic page's model shows
// both by app, by rule and by proxy, with the bytes the programs moved.
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/extension/UnwatchedStart.h"
#include "app/launch/LiveTrafficCollector.h"
#include "app/launch/MuveloApp.h"
#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "app/traffic/TrafficPageModel.h"
#include "app/traffic/TrafficSchema.h"
#include "platform/runtime/Task.h"
#include "tests/support/Commands.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/CurlRouting.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::runtime::Task;

// The page's statistics as the app's page has them: the app's one collector.
struct CollectorStatistics final : TrafficPageModel::Dependencies {
    // Only a reference to the collector is kept, so the app's graph that owns it has to outlive
    // this object and the page model built on it.
    explicit CollectorStatistics(TrafficCollector& collector) : collector(collector) {}
    asio::awaitable<TrafficReport> report(TrafficQuery query) override { return traffic().report(std::move(query)); }
    asio::awaitable<TrafficLive> live() override { return traffic().live(); }
    asio::awaitable<void> reset() override { return traffic().clearAll(TrafficCollector::clearedDetails); }
    TrafficCollector& traffic() { return collector; }
    TrafficCollector& collector;
    Date now() override { return Date::now(); }
    TrafficCalendar calendar() override { return TrafficCalendar::current(); }
};

// Runs `work` on the main actor and processes events until it has ended.
bool ranOnMainActor(std::function<asio::awaitable<void>()> work) {
    // The flag is shared with the task, so a task that goes on after the 120 seconds still has
    // something valid to write to. It is set after `work` has returned; work that ends by an
    // exception leaves it false, and the caller gets false.
    auto done = std::make_shared<bool>(false);
    Task<void>::spawn(MainActor::current().executor(), [done, work = std::move(work)]() -> asio::awaitable<void> {
        co_await work();
        *done = true;
    });
    return testsupport::eventuallyProcessingEvents([&] { return *done; }, std::chrono::seconds(120));
}

// Gives the first match, or null if there is none. The pointer leads into the caller's vector and
// is good only until that vector changes or goes, as the model's table may at the next load.
const TrafficReportRow* rowWhere(const std::vector<TrafficReportRow>& rows, const std::function<bool(const TrafficReportRow&)>& test) {
    for (const TrafficReportRow& row : rows) {
        if (test(row)) return &row;
    }
    return nullptr;
}

// For failure messages: "no report" means that nothing was loaded, while an empty text means a
// report without rows.
std::string describe(const std::optional<TrafficReport>& report) {
    std::ostringstream out;
    if (!report) return "no report";
    for (const TrafficReportRow& row : report->rows) {
        out << "[" << row.kind << " " << row.key << " up=" << row.counts.up << " down=" << row.counts.down
            << " connections=" << row.counts.connections << "] ";
    }
    return out.str();
}

// Both values become doubles before the subtraction, because an unsigned difference would wrap
// when less was counted than moved. For a body of 52428800 bytes the allowed difference is 524288
// either way; for zero bytes moved, only zero passes.
bool withinOnePercent(std::uint64_t counted, std::uint64_t moved) {
    const double difference = static_cast<double>(counted) - static_cast<double>(moved);
    return std::abs(difference) <= static_cast<double>(moved) / 100;
}

TEST(TrafficEndToEnd, TwoProgramsOneDirectOneThroughDanteShowByAppRuleAndProxyWithTheirBytes) {
    testsupport::LiveOpening opening("muvelo-traffic-live");
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;
    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);

    ProxyProfileDTO proxy;
    proxy.id = UUID::random();
    proxy.name = "Dante";
    proxy.type = ProxyType::socks5;
    proxy.host = "127.0.0.1";
    proxy.port = opening.dante().port;
    proxy.isEnabled = true;
    proxy.failureBehavior = ProxyFailureBehavior::block;
    const std::string& curl = opening.curl;
    // The second program: the same client under another path, which no rule names.
    const fs::path direct = liveCore.root / "direct-fetch";
    fs::copy_file(curl, direct);
    // The owner gets full rights on the copy, so it can be executed whatever mode it was copied
    // with.
    fs::permissions(direct, fs::perms::owner_all);
    const AppRuleDTO rule = testsupport::curlRuleTo(curl, proxy.id);
    ProxyGroupDTO group;
    group.id = UUID::random();
    group.name = "Direct Group";
    group.members = {OutboundReference::direct()};
    group.selection = OutboundReference::direct();
    AppRuleDTO directRule = testsupport::curlRuleTo(direct.string(), group.id);
    // The helper built the rule for the copied program's path; the name is set here so that the
    // two rules carry different ones.
    directRule.appName = "direct-fetch";
    RoutingConfiguration routing = testsupport::curlOnlyRouting(proxy, rule);
    routing.rules.push_back(directRule);
    routing.proxyGroups.wrappedValue = {group};
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, routing);
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    // The collector writes to a store in memory, so the counts come from this run alone and none
    // stay behind. It has to be attached before the first collection below.
    appConfiguration->traffic().attach(PersistenceStack::inMemoryContainer(TrafficMigrationPlan::plan()));
    ASSERT_TRUE(testsupport::runLiveCore(manager));

    // 50 MiB for each program: 100 MiB carried in all.
    constexpr std::uint64_t body = 50ull << 20;
    testsupport::LiveWebPeer web(opening.address, std::string(body, 'x'));
    const std::string url = "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/";
    const std::string socks = "127.0.0.1:" + std::to_string(liveCore.localPort);
    for (const std::string& program : {curl, direct.string()}) {
        // The body goes to /dev/null and -w prints the number of bytes received, so the output is
        // just that number: 52428800 for a complete download. Anything shorter ends the test
        // before the counts are looked at.
        const auto got = testsupport::runCommand({program, "-sS", "--max-time", "240", "--socks5-hostname", socks, "-o",
                                                  "/dev/null", "-w", "%{size_download}", url},
                                                 true);
        ASSERT_EQ(got.output, std::to_string(body)) << program;
    }

    MainActor actor = MainActor::current();
    CollectorStatistics statistics(appConfiguration->traffic());
    TrafficPageModel model(statistics, actor.executor(), actor.clock());
    model.setScope(TrafficPageModel::Scope::allConfigurations);
    model.setDimension(TrafficDimension::app);
    // Matches a row by the end of its key, so a path ending in "direct-fetch" finds its row
    // whatever stands before the name. The name is captured by value, because the returned test
    // outlives this call.
    const auto program = [](const std::string& path) {
        return [name = fs::path(path).filename().string()](const TrafficReportRow& row) { return row.key.ends_with(name); };
    };
    // False while there is no table or no fitting row, so the loop below can use it to ask whether
    // the bytes have been booked yet.
    const auto carried = [&](const std::optional<TrafficReport>& table, const std::function<bool(const TrafficReportRow&)>& which) {
        if (!table) return false;
        const TrafficReportRow* row = rowWhere(table->rows, which);
        return row && withinOnePercent(row->counts.down, body);
    };
    // A collection seals what MuveloCore counted; MuveloCore books a connection's bytes as it ends, so
    // collections are repeated until both are booked, and the reload after that collection shows them.
    bool shown = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        // The order inside matters: the collection has to be complete before the model loads, or
        // the table would still show the state before it.
        ASSERT_TRUE(ranOnMainActor([&]() -> asio::awaitable<void> {
            (void)co_await manager.ipc().getStats();
            (void)co_await appConfiguration->traffic().collect();
            co_await model.load();
        }));
        shown = carried(model.table(), program(curl)) && carried(model.table(), program(direct.string()));
        // The condition is never true, so this is a pause of half a second in which events go on
        // being processed.
        if (!shown) (void)testsupport::eventuallyProcessingEvents([] { return false; }, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(shown) << describe(model.table()) << " failure: " << model.failure().value_or("");
    for (const std::string& path : {curl, direct.string()}) {
        // The row can't be null here, since `shown` required a fitting row for both programs in
        // this same table.
        const TrafficReportRow* row = rowWhere(model.table()->rows, program(path));
        EXPECT_GE(row->counts.connections, 1u) << path;
        EXPECT_LT(row->counts.up, body / 100) << "the requests are small: " << path;
    }
    ASSERT_TRUE(model.overview());
    // Both downloads together make 104857600 bytes, so the total may be off by 1048576. A download
    // counted twice or left out would be far outside that.
    EXPECT_TRUE(withinOnePercent(model.overview()->total.down, 2 * body)) << model.overview()->total.down;

    // The same counts by rule and by proxy, each in the first reload after the choice.
    const auto keyed = [](const UUID& id) {
        return [key = id.uuidString()](const TrafficReportRow& row) { return row.key == key; };
    };
    // The choice shows in the table only after a load, so each change of dimension is followed by
    // one. Rules and proxies are keyed by their UUID text, which `keyed` compares in full, unlike
    // the apps' keys above.
    model.setDimension(TrafficDimension::rule);
    ASSERT_TRUE(ranOnMainActor([&]() -> asio::awaitable<void> { co_await model.load(); }));
    EXPECT_TRUE(carried(model.table(), keyed(rule.id))) << describe(model.table());
    EXPECT_TRUE(carried(model.table(), keyed(directRule.id))) << describe(model.table());
    model.setDimension(TrafficDimension::proxy);
    ASSERT_TRUE(ranOnMainActor([&]() -> asio::awaitable<void> { co_await model.load(); }));
    EXPECT_TRUE(carried(model.table(), keyed(proxy.id))) << describe(model.table());
    // The direct download is found under the group's ID, because its rule leads to the group and
    // not straight to the direct route.
    EXPECT_TRUE(carried(model.table(), keyed(group.id))) << describe(model.table());

    // Stopping and uninstalling are two steps, each waited for: the uninstall is requested once
    // the manager is back to `installed`, and the working folder is removed after the wait for
    // `notInstalled`.
    manager.startStop().stop(false);
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::installed; },
                                                        std::chrono::seconds(90)));
    manager.requests().requestUninstall(ExtensionManager::PendingAction::uninstall);
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::notInstalled; },
                                                        std::chrono::seconds(90)));
    fs::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
