// A subscription's Shadowsocks node carries a program's fetch through a running MuveloCore. With
// MuveloCore running, a subscription is added in the form from a list that a local HTTP server of the
// test serves, naming the test's ss-server; the real updater fetches it and the app pushes its nodes.
// A policy group over the subscription's nodes is made through the group editing service, and a rule
// sends a copy of curl to the group; every edit is pushed through the app's own editing environment.
// The copy's fetch is answered through ss-server, and not once ss-server is gone.
#include "app/activity/ActivityLogger.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/groups/ProxyGroupEditingService.h"
#include "app/proxies/OutboundInterfacePicker.h"
#include "app/rules/RuleEditingService.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/subscriptions/SubscriptionFetching.h"
#include "app/subscriptions/SubscriptionListView.h"
#include "app/subscriptions/SubscriptionSheetViews.h"
#include "app/subscriptions/SubscriptionUpdater.h"
#include "app/testing/ProxyHealthMonitor.h"
#include "app/testing/ProxyLatencyTester.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/LivePushes.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <filesystem>

namespace muvelo {
namespace {

namespace fs = std::filesystem;

// Nothing here asks for a latency test.
struct NoLatencyProbe final : ProxyLatencyTester::Probe {
    // The tester must be given a probe, so this one completes without awaiting anything and
    // returns a result in which just the id is filled in.
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID& entry, const std::string&) override {
        ProxyLatencyTester::LatencyResult result;
        result.proxyID = entry;
        co_return result;
    }
};

// Builds the choices from `lo` alone, so the form is not offered a list that varies with the
// network interfaces of the machine running the test.
struct LoopbackOnly final : OutboundInterfaceChoiceSource {
    std::vector<OutboundInterfaceChoice> choices(const std::optional<OutboundInterface>& current) override {
        return OutboundInterfaceChoices::makeChoices({{"lo", "Loopback"}}, {"lo"}, current);
    }
};

TEST(SubscriptionNodeFlow, ANodeOfASubscriptionAddedInTheFormCarriesAProgramsFetchThroughItsGroup) {
    testsupport::LiveFetchPeers fetchPeers(testsupport::LiveDante::none);
    if (fetchPeers.unavailable) GTEST_SKIP() << *fetchPeers.unavailable;
    transporttest::TempDir ssDir;
    transporttest::ShadowsocksLibevServer ss(ssDir, "aes-256-gcm", "node-secret");
    // A server that is not installed skips the test, while one that was started but is not running
    // fails it below, with its output as the message.
    if (!ss.process) GTEST_SKIP() << "ss-server is not installed (scripts/setup installs shadowsocks-libev)";
    ASSERT_TRUE(ss.running) << transporttest::readFile(ssDir.file("ss-server-aes-256-gcm.out"));
    // The entry must agree with the server started above: same cipher, same password, and the port
    // that server reports. It holds a single node, which is why the page is later expected to show
    // a node count of 1.
    testsupport::LiveWebPeer list(in_addr{htonl(INADDR_LOOPBACK)},
                                  "proxies:\n"
                                  "  - name: Local SS\n"
                                  "    type: ss\n"
                                  "    server: 127.0.0.1\n"
                                  "    port: " + std::to_string(ss.port) + "\n"
                                  "    cipher: aes-256-gcm\n"
                                  "    password: node-secret\n");
    const std::string listURL = "http://127.0.0.1:" + std::to_string(list.port()) + "/list.yaml";

    const testsupport::LiveCoreStart liveCore("muvelo-subscription-flow");

    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    AppLanguage::setStoredChoice("en");
    auto activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    appConfiguration.activity().configure(activity, ActivityLogger::Limits{});
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    AppConfiguration::Values configuration;
    configuration.name = "Default";
    configuration.isActive = true;
    // With a direct default, a fetch that missed the rule could still be answered. The answer
    // alone therefore proves little, and the log row and the second fetch at the end are what show
    // that the node was used.
    configuration.defaultTarget = OutboundReference::direct();
    const AppConfiguration active = AppConfiguration::insert(context, configuration);
    context.save();

    const std::string& curl = fetchPeers.curl;
    const fs::path programs = liveCore.root / "programs";
    fs::create_directories(programs);
    const std::string program = (programs / "curl-via-node").string();
    // The copy has a path of its own, so a rule on that path leaves the installed curl alone.
    // `copy_file` throws if the target already exists, so the folder must not hold an earlier
    // copy.
    fs::copy_file(curl, program);

    ExtensionManager& manager = appConfiguration.extensionManager();
    const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
    const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(stored.has_value());
    // The manager starts from routing stored before there is any subscription, group or rule.
    // Those can reach the core just through the pushes made later.
    testsupport::managerStartingWith(*appConfiguration, stored->routingConfiguration({}));
    if (!testsupport::runLiveCore(manager)) return;

    // Lives outside the block below because the group and the rule are pushed through it after the
    // page is gone.
    testsupport::LivePushes editing(manager);
    const auto secrets = keychainSubscriptionSecretStore(editing.keychain());
    {
        // These objects refer to one another, and reverse destruction keeps that valid: the page
        // goes first, then the sheets, and the updater and its fetcher after them.
        SubscriptionFetcherFetching fetching;
        SubscriptionImportReading reading(platform::runtime::Executor::shared().executor());
        SubscriptionUpdater updater({{editing, *secrets}, fetching, reading, MainActor::current().clock(), MainActor::current().executor()});
        UpdaterSubscriptionUpdates updates(updater);
        OutboundDirectorySource outbounds;
        // Paired with `detach` at the end of the block, which runs while the page and the source
        // still exist.
        outbounds.attach(container);
        testsupport::TempDir folder;
        platform::defaults::UserDefaults defaults{folder.file("defaults.json")};
        LoopbackOnly interfaces;
        ProxyLatencyTester latency{std::make_shared<NoLatencyProbe>(), defaults, MainActor::current().clock()};
        ProxyHealthMonitor health;
        PresentedSubscriptionSheets sheets(context, editing, *secrets, updates, latency, health, interfaces);
        SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, editing, *secrets, defaults), sheets);
        page.resize(900, 500);
        page.show();

        page.addButton().click();
        // Looked up with no polling, so the click must have created the form as a child of the
        // page before it returned.
        auto* form = page.findChild<SubscriptionFormView*>();
        ASSERT_NE(form, nullptr);
        form->nameField().setText("Provider");
        form->linkField().setText(QString::fromStdString(listURL));
        // Clicking a disabled button does nothing in Qt, so without this check a rejected name or
        // link would show up as a 60-second wait for a row.
        ASSERT_TRUE(form->saveButton().isEnabled());
        form->saveButton().click();
        // The row can be there before its fetch has finished, hence the node count and the
        // `updating` flag as well. The size test comes first and guards `rows()[0]`; the failure
        // message checks for an empty list for the same reason.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
            return page.model().rows().size() == 1 && page.model().rows()[0].nodes == 1 && !page.model().rows()[0].updating;
        }, std::chrono::seconds(60))) << (page.model().rows().empty() ? "no row" : page.model().rows()[0].status.toStdString());
        EXPECT_TRUE(page.model().rows()[0].failureTitle.isEmpty()) << page.model().rows()[0].failureTitle.toStdString();
        // A lower bound, so a repeated request for the list does not fail the test.
        EXPECT_GE(list.requests(), 1);
        ASSERT_TRUE(editing.settled()) << "the fetched nodes are pushed";
        outbounds.detach();
    }

    const auto subscriptions = context.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile));
    // The form created the profile, so its id has to be read back from the store. Stopping here on
    // any other count also keeps `front()` from being called on an empty result.
    ASSERT_EQ(subscriptions.size(), 1u);
    const SubscriptionProfile subscription(subscriptions.front());
    ProxyGroupDraft draft;
    draft.name = "Provider Nodes";
    draft.settings.kind = ProxyGroupKind::select;
    // The group names the subscription and not the node, so "Local SS" has to be found through the
    // fetched nodes.
    draft.settings.subscriptionSources = {subscription.id()};
    const auto made = ProxyGroupEditingService::create(draft, ChangeOrigin::window, context, editing);
    RuleDraft rule;
    // Identifier and path are both built from `program`, giving "cli:" followed by the path of the
    // copy. The same string is compared with the logged path further down.
    rule.bundleID = "cli:" + program;
    rule.appName = "curl-via-node";
    rule.appPath = program;
    rule.appType = AppType::cli;
    rule.proxyMode = ProxyMode::proxy;
    // The group must exist before the rule, since the rule points at its id. The chain is then
    // program, rule, group, subscription, node.
    rule.targetProxyID = made.group.id();
    (void)RuleEditingService::create(rule, {active.id()}, {}, ChangeOrigin::window, context, editing);
    // Fetching before the rule has arrived could send the request by the direct default and still
    // get the right answer.
    ASSERT_TRUE(editing.settled()) << "the group and the rule are pushed";

    testsupport::LiveWebPeer web(fetchPeers.address, "through the node\r\n");
    const std::string url = "http://" + fetchPeers.hostName + ":" + std::to_string(web.port()) + "/";
    // Runs the copy against the core's local SOCKS port. `--socks5-hostname` leaves resolving the
    // host name to the proxy, and `--max-time` ends the fetch after 60 seconds even if nothing
    // answers, which matters for the second call.
    const auto fetch = [&] {
        return testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                        "127.0.0.1:" + std::to_string(liveCore.localPort), url});
    };
    EXPECT_EQ(fetch().output, "through the node\r\n");
    // Asked of the running core over IPC, so this has to happen before it is ended.
    const auto logs = testsupport::liveCoreLogs(manager.ipc());
    const ConnectionLogDTO* row = nullptr;
    std::string seen;
    for (const auto& logged : logs) {
        seen += logged.appPath.value_or("-") + " " + std::string(rawValue(logged.action)) + " " + logged.proxyName.value_or("-") + "\n";
        // Keeps the last TCP row of the copy; the pointer stays valid because `logs` is not
        // changed afterwards. Rows that do not match still go into `seen`, which the failure
        // messages print.
        if (logged.appPath == program && logged.protocolType == "TCP") row = &logged;
    }
    ASSERT_NE(row, nullptr) << seen;
    EXPECT_EQ(row->action, ConnectionLogDTO::ConnectionAction::proxy) << seen;
    // Searches for the node's name within the logged name, so extra text around it is accepted,
    // while a missing name becomes "" and fails.
    EXPECT_NE(row->proxyName.value_or("").find("Local SS"), std::string::npos) << seen;

    // The answer came through ss-server: without it the copy's fetch is not answered.
    ss.process.reset();
    EXPECT_NE(fetch().exitCode, 0);
    // Still 1 after two fetches: the second never reached the web server. A fallback to the direct
    // route would have made it 2.
    EXPECT_EQ(web.requests(), 1);

    // The core is ended before the activity log is reset and before its folder, which also holds
    // the copied program, is removed.
    testsupport::endLiveCore(manager, liveCore.socket);
    appConfiguration.activity().reset();
    AppLanguage::setStoredChoice("system");
    fs::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
