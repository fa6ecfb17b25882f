// End to end: a running MuveloCore with a rule that sends curl to dante; curl's fetch shows on the
// connections page as a row with the rule, the outbound and the explanation.
#include "app/connections/ConnectionsView.h"
#include "app/connections/ConnectionsViewModel.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/extension/UnwatchedStart.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/ExtensionWiring.h"
#include "app/launch/MuveloApp.h"
#include "app/shell/MainActor.h"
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

#include <filesystem>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::runtime::Task;

// MuveloCore's side of the page over the app's manager and IPC client, as the running app has it.
struct ManagerCore final : ConnectionsViewModel::Core {
    // Only a reference, while the model shares ownership of this object, so the manager has to
    // outlive the model too.
    ExtensionManager& manager;
    explicit ManagerCore(ExtensionManager& manager) : manager(manager) {}
    bool isRunning() const override { return manager.state() == ExtensionState::running; }
    // Every row MuveloCore handed over, also those the page leaves out (a fetch drains them).
    std::vector<ConnectionLogDTO> fetched;
    // Counted before the IPC call is awaited, so a fetch that fails is included. The second test
    // prints it when its rows do not arrive.
    int fetches = 0;
    // The rows are copied into fetched before they go on to the model. A fetch empties the core's
    // list, so a test could not ask the core for them a second time.
    asio::awaitable<std::vector<ConnectionLogDTO>> fetchLogs() override {
        ++fetches;
        std::vector<ConnectionLogDTO> logs = co_await manager.ipc().getLogs();
        fetched.insert(fetched.end(), logs.begin(), logs.end());
        co_return logs;
    }
    // Passes the client's awaitable straight through. Unlike fetchLogs() it has nothing to do with
    // the result and need not be a coroutine itself.
    asio::awaitable<void> setLogging(bool enabled) override { return manager.ipc().setLogging(enabled); }
    bool acceptsPushes() const override { return manager.acceptsPushes(); }
    asio::awaitable<void> setDiscoveryMode(bool enabled, std::optional<OutboundReference> fallback,
                                           std::optional<Date> expiresAt) override {
        return manager.ipc().setDiscoveryMode(enabled, std::move(fallback), expiresAt);
    }
};
// Logging reads as switched on and no Discovery fallback is remembered. The setters drop what they
// get, so a run leaves no settings behind.
struct OnSettings final : ConnectionsViewModel::Settings {
    std::optional<bool> loggingEnabled() const override { return true; }
    void setLoggingEnabled(bool) override {}
    std::optional<std::string> discoveryFallbackKind() const override { return std::nullopt; }
    std::optional<std::string> discoveryFallbackProxyID() const override { return std::nullopt; }
    void setDiscoveryFallback(const std::string&, const std::optional<std::string>&) override {}
};
// Resolves no app for any identifier, so the rows do not depend on what is installed on the
// machine.
struct PlainSources final : ConnectionAppLabel::Sources {
    std::optional<ResolvedApp> resolveApp(const std::string&) override { return std::nullopt; }
    ConnectionAppLabel::PathKind pathKind(const std::string&) override { return {}; }
};
// Hands out a copy of list. The first test fills it so that the details can name the rule; the
// second leaves it empty, since it recognises curl's row by the rule ID in the log.
struct OneRule final : ConnectionRuleCatalog {
    std::vector<Rule> list;
    std::vector<Rule> rules() override { return list; }
};

// Neither test turns the Discovery switch, so the alert is never asked. It is a member because
// confirmation() returns a reference, which needs an object that lives as long as this one.
struct BlockDefault final : ConnectionDiscoveryFallbacks {
    DiscoveryFallbackSheet::AlertConfirmation alert;
    std::vector<DiscoveryFallbackChoice::Proxy> offeredProxies() override { return {}; }
    bool defaultLeadsToDirect() override { return false; }
    std::optional<std::string> entryName(const UUID&) override { return std::nullopt; }
    DiscoveryFallbackSheet::Confirmation& confirmation() override { return alert; }
};

// The opening's dante as a stored SOCKS5 proxy that blocks when it fails.
ProxyProfileDTO liveDanteProxy(testsupport::LiveOpening& opening) {
    ProxyProfileDTO proxy;
    // Each call makes a new ID. The rule and the routing must therefore be built from one and the
    // same returned proxy, which is why the tests keep it in a local.
    proxy.id = UUID::random();
    proxy.name = "Dante";
    proxy.type = ProxyType::socks5;
    proxy.host = "127.0.0.1";
    proxy.port = opening.dante().port;
    proxy.isEnabled = true;
    // A failing dante then shows up as a failed fetch instead of a connection made some other way.
    proxy.failureBehavior = ProxyFailureBehavior::block;
    return proxy;
}

struct NoAdding final : ConnectionRuleAdding {
    void addRule(QWidget*, const std::string&, const std::optional<std::string>&) override {}
};

TEST(ConnectionsLive, CurlThroughDanteShowsAsARowWithTheRuleTheOutboundAndTheExplanation) {
    testsupport::LiveOpening opening("muvelo-connections-live");
    // A machine that cannot run the live setup skips the test; a setup that should have worked but
    // did not fails it.
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;
    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);

    const ProxyProfileDTO proxy = liveDanteProxy(opening);
    const std::string& curl = opening.curl;
    const AppRuleDTO rule = testsupport::curlRuleTo(curl, proxy.id);
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, testsupport::curlOnlyRouting(proxy, rule));
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    ASSERT_TRUE(testsupport::runLiveCore(manager));

    auto core = std::make_shared<ManagerCore>(manager);
    OnSettings settings;
    PlainSources sources;
    OneRule rules;
    // Carries the ID of the rule in the routing, the same ID curlRow looks for in matchedRuleID.
    // The second "curl" and the proxy mode are what the details are expected to show as the rule
    // and its action.
    rules.list = {ConnectionRuleCatalog::Rule{rule.id, {rule.bundleID, rule.appName, std::nullopt, rule.appType}, std::nullopt,
                                              {"curl", AppType::cli, ConnectionMatchedRule::Mode::proxy, curl}}};
    MainActor actor = MainActor::current();
    EncryptedDNSDetector detector(actor.clock());
    ConnectionsViewModel model(core, settings, sources, detector, actor.executor(), actor.executor(), actor.clock(), "com.ravik.Muvelo");
    // Shared with the coroutine below, which may still be waiting when a failed ASSERT leaves the
    // test body. A plain local would be gone by then.
    auto logging = std::make_shared<bool>(false);
    Task<void>::spawn(actor.executor(), [logging, &manager]() -> asio::awaitable<void> {
        co_await manager.ipc().setLogging(true);
        *logging = true;
    });
    // Logging has to be on in the core before curl connects, or its flow might leave no row. The
    // coroutine runs on this thread's executor, so the wait must process events; simply blocking
    // would keep it from ever finishing.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return *logging; }, std::chrono::seconds(30)));
    NoAdding adding;
    BlockDefault fallbacks;
    ConnectionsView page(model, rules, adding, fallbacks);
    page.resize(1000, 600);
    page.show();

    testsupport::LiveWebPeer web(opening.address, "ok");
    // curl talks to the core's local port, not to dante. With --socks5-hostname it sends the host
    // name unresolved, so the name is looked up beyond curl. -sS hides the progress meter but
    // keeps error messages, which then show in the comparison with "ok".
    const auto got = testsupport::runCommand({curl, "-sS", "--max-time", "60", "--socks5-hostname",
                                              "127.0.0.1:" + std::to_string(liveCore.localPort),
                                              "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/"},
                                             true);
    EXPECT_EQ(got.output, "ok");
    // Searches afresh on each call, because a poll can add rows and shift the index. Gives -1
    // while the row has not come.
    auto curlRow = [&]() -> int {
        const auto& entries = model.filteredEntries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].log.matchedRuleID == rule.id) return static_cast<int>(i);
        }
        return -1;
    };
    // curl has already finished at this point; what is awaited is a later poll that brings its row
    // to the page. Events must run meanwhile for that poll to happen.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return curlRow() >= 0; }, std::chrono::seconds(60)))
        << "rows: " << model.connections().size();
    const int at = curlRow();
    // A reference into the model's list. The test runs no event loop between taking the index and
    // reading the row, so no poll started by it can move the entry.
    const ConnectionDisplayEntry& entry = model.filteredEntries().at(at);
    EXPECT_EQ(entry.log.action, ConnectionLogDTO::ConnectionAction::proxy);
    EXPECT_EQ(entry.log.proxyName, std::optional<std::string>("Dante"));
    // The page's rows use the same index as the model's filtered entries, so one number serves for
    // both and for openDetails().
    const ConnectionRowPresentation& row = page.entries().presentation(at);
    EXPECT_EQ(row.action.text, "Dante") << "the outbound";
    EXPECT_TRUE(row.marker) << "the match level's marker";
    ConnectionDetailsView* details = page.openDetails(at);
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(details->sectionNames().contains("decision"));
    const QStringList texts = details->texts();
    EXPECT_TRUE(texts.contains("curl")) << "the rule: " << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("Proxy")) << "its action";

    // The order is stop, uninstall, delete, with a wait after each of the first two because they
    // complete through events. The waits are EXPECTs, not ASSERTs, so that a step that times out
    // does not keep the remaining ones from running.
    manager.startStop().stop(false);
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::installed; },
                                                        std::chrono::seconds(90)));
    manager.requests().requestUninstall(ExtensionManager::PendingAction::uninstall);
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::notInstalled; },
                                                        std::chrono::seconds(90)));
    // Last, since the running core works with files under this directory.
    fs::remove_all(liveCore.root);
}

// The app's own traffic is left off its Connections page though MuveloCore names it by its program's
// path, not by the app's identifier; another program's flow through the same core is listed.
TEST(ConnectionsLiveOwnFlow, TheAppsOwnFlowIsLeftOutWhileAnotherProgramsIsListed) {
    testsupport::LiveOpening opening("muvelo-connections-own");
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;
    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);

    const ProxyProfileDTO proxy = liveDanteProxy(opening);
    const std::string& curl = opening.curl;
    const AppRuleDTO rule = testsupport::curlRuleTo(curl, proxy.id);
    // Other programs go through dante by default, a flow that writes its row, as the app's own would.
    RoutingConfiguration routing = testsupport::curlOnlyRouting(proxy, rule);
    // The rule is made for curl's own path, so the copy made below matches no rule and this
    // default decides where its flow goes.
    routing.defaultTarget = OutboundReference::entry(proxy.id);
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, routing);
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    ASSERT_TRUE(testsupport::runLiveCore(manager));

    auto core = std::make_shared<ManagerCore>(manager);
    OnSettings settings;
    PlainSources sources;
    MainActor actor = MainActor::current();
    EncryptedDNSDetector detector(actor.clock());
    // A copy of curl named as the app stands for it: the page is told its path as the app's wiring
    // tells it the app's own executable.
    const std::string ownPath = (liveCore.root / "muvelo").string();
    // The same program under another path: the two flows then differ by path and rule, not by how
    // they connect. copy_file throws if the target exists or the copy fails, which ends the test.
    fs::copy_file(curl, ownPath);
    // Replaces the permission bits with read, write and execute for the owner, so the copy can be
    // started.
    fs::permissions(ownPath, fs::perms::owner_all);
    // The last argument, left out in the first test, is the path whose flows the model leaves off
    // the page.
    ConnectionsViewModel model(core, settings, sources, detector, actor.executor(), actor.executor(), actor.clock(),
                               "com.ravik.Muvelo", ownPath);
    auto logging = std::make_shared<bool>(false);
    Task<void>::spawn(actor.executor(), [logging, &manager]() -> asio::awaitable<void> {
        co_await manager.ipc().setLogging(true);
        *logging = true;
    });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return *logging; }, std::chrono::seconds(30)));
    // Stays empty: the checks below go by the rule ID in the log and need no rule names.
    OneRule rules;
    NoAdding adding;
    BlockDefault fallbacks;
    ConnectionsView page(model, rules, adding, fallbacks);
    page.resize(1000, 600);
    page.show();

    testsupport::LiveWebPeer web(opening.address, "ok");
    // The copy goes first. Once curl's later flow is listed, a row for the copy would have had its
    // chance to appear as well.
    for (const std::string& program : {ownPath, curl}) {
        const auto got = testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                                  "127.0.0.1:" + std::to_string(liveCore.localPort),
                                                  "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/"},
                                                 true);
        EXPECT_EQ(got.output, "ok") << program;
    }

    // MuveloCore handed over both flows, the app's named by its path.
    const auto handedOver = [&] {
        // Looks at the rows as the core delivered them, before the model leaves any out. Without
        // this, the absence checked below would also be met by a flow that was never logged.
        return std::any_of(core->fetched.begin(), core->fetched.end(), [&](const ConnectionLogDTO& log) { return log.appPath == ownPath; });
    };
    // Asks the model's whole list; the filtered entries the page shows are gone through separately
    // below.
    const auto listed = [&](const auto& matches) {
        return std::any_of(model.connections().begin(), model.connections().end(), matches);
    };
    // Both conditions must hold in the same look: the copy's row was delivered and curl's is
    // listed. Only then does a missing row for the copy mean that it was left out.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents(
        [&] { return handedOver() && listed([&](const ConnectionLogDTO& log) { return log.matchedRuleID == rule.id; }); },
        std::chrono::seconds(60)))
        << "rows: " << model.connections().size() << ", handed over: " << core->fetched.size() << " in " << core->fetches
        << " fetches, the app's among them: " << handedOver() << "; " << manager.state().description();
    // Checks both fields, since a command line program's path can stand as its identifier too.
    EXPECT_FALSE(listed([&](const ConnectionLogDTO& log) { return log.appPath == ownPath || log.bundleID == ownPath; }));
    for (std::size_t i = 0; i < model.filteredEntries().size(); ++i) {
        EXPECT_NE(model.filteredEntries()[i].log.appPath, ownPath);
        // Checks the name as displayed as well, here "muvelo", the file name of the copy.
        EXPECT_NE(page.entries().presentation(static_cast<int>(i)).name.toStdString(), fs::path(ownPath).filename().string());
    }

    // Same order as in the first test: the core is stopped and uninstalled before its directory,
    // which also holds the copy of curl, is removed.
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
