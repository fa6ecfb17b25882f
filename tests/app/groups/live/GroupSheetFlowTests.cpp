// A policy group made in the group sheet's own widgets reaches a running MuveloCore: the add sheet the
// dashboard opens, a fallback group of a proxy on a closed port and a SOCKS5 proxy to dante (in
// either order), saved into an in-memory store and handed to MuveloCore as the app's stored routing builds it, with a rule for curl to the
// group. A member test asked in the member picker marks dante up and the closed port down, the
// fallback follows dante, and curl's request is answered through it.
#include "app/activity/ActivityLogger.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/groups/ProxyGroupFormModel.h"
#include "app/groups/ProxyGroupFormView.h"
#include "app/groups/ProxyGroupListModel.h"
#include "app/groups/ProxyGroupListView.h"
#include "app/groups/ProxyGroupMemberTest.h"
#include "app/groups/ProxyGroupMembersModel.h"
#include "app/groups/ProxyGroupStatusStore.h"
#include "app/health/ExtensionSyncChannel.h"
#include "app/health/MatchCountSyncService.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/CurlRouting.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <filesystem>

namespace muvelo {
namespace {

namespace fs = std::filesystem;

// The sheet's store is the test's; its saves are kept, its activity and pushes dropped.
struct GroupFlowEditing final : EditingEnvironment {
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return MainActor::current().clock().wallNow(); }
    void activeConfigurationEdited() override {}
};

ProxyServerProfile groupFlowProxy(platform::store::ModelContext& context, const std::string& name, std::uint16_t port) {
    ProxyServerProfile::Values values;
    values.name = name;
    values.type = ProxyType::socks5;
    values.host = "127.0.0.1";
    values.port = port;
    return ProxyServerProfile::insert(context, values);
}

// Picks `name` from the sheet's "Add Member" menu.
void groupFlowAddMember(ProxyGroupFormView& sheet, const QString& name) {
    QMenu* menu = sheet.addMemberButton().menu();
    ASSERT_NE(menu, nullptr);
    emit menu->aboutToShow();
    QAction* chosen = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == name) chosen = action;
    ASSERT_NE(chosen, nullptr) << name.toStdString();
    chosen->trigger();
}

// Dante first, then the closed port first: the group carries the fetch through dante either way.
class GroupSheetFlow : public ::testing::TestWithParam<bool> {};

TEST_P(GroupSheetFlow, AFallbackGroupMadeInTheSheetCarriesCurlThroughItsLiveMemberAndItsTestMarksBoth) {
    const bool downFirst = GetParam();
    testsupport::LiveOpening opening("muvelo-group-flow");
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;
    // Nothing listens on it: a member that is down.
    const std::uint16_t closedPort = transporttest::freeTCPPort();

    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    auto activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    appConfiguration.activity().configure(activity, ActivityLogger::Limits{});
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    AppConfiguration::Values configuration;
    configuration.name = "Default";
    configuration.isActive = true;
    configuration.defaultTarget = OutboundReference::block();
    AppConfiguration::insert(context, configuration);
    const ProxyServerProfile closed = groupFlowProxy(context, "Closed", closedPort);
    const ProxyServerProfile live = groupFlowProxy(context, "Dante", opening.dante().port);
    context.save();

    testsupport::LiveWebPeer web(opening.address, "via group\r\n");
    const std::string testURL = "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/check";

    OutboundDirectorySource outbounds;
    outbounds.setDirectory(OutboundDirectory::fetch(context));
    ProxyGroupStatusStore statuses;
    GroupFlowEditing editing;
    ExtensionManager& manager = appConfiguration.extensionManager();
    // The refreshes go through the statistics poller, as in the app; this run collects no traffic.
    struct NoTraffic final : MatchCountSyncService::TrafficCue {
        bool collectsOnPoll() const override { return false; }
        void collect() override {}
    } noTraffic;
    ManagerSyncChannel channel(manager);
    MatchCountSyncService poller(channel, noTraffic, MainActor::current());
    const auto coreTest = ProxyGroupMemberTest::over(manager, poller);
    ProxyGroupMemberTest memberTest(*coreTest, MainActor::current().clock());
    platform::defaults::UserDefaults defaults(opening.danteDir.file("defaults.json"));
    ProxyGroupListView view(std::make_unique<ProxyGroupListModel>(container, outbounds, statuses, editing, nullptr, &memberTest), defaults,
                            "http://placeholder.invalid/");
    ProxyGroupListModel& page = view.model();
    view.show();
    ASSERT_TRUE(view.showsEmptyState());

    // The group, typed into the add sheet the dashboard opens; with the closed port first, only falling
    // back reaches dante.
    {
        ProxyGroupFormView sheet(std::make_unique<ProxyGroupFormModel>(std::nullopt, context, outbounds.directory(), editing, nullptr,
                                                                       &statuses),
                                 "http://placeholder.invalid/");
        sheet.show();
        QTest::keyClicks(&sheet.nameField(), "Fallback");
        const int kind = sheet.kindPicker().findText("Fallback");
        ASSERT_GE(kind, 0);
        sheet.kindPicker().setCurrentIndex(kind);
        emit sheet.kindPicker().activated(kind);
        const QStringList order = downFirst ? QStringList{"Closed", "Dante"} : QStringList{"Dante", "Closed"};
        for (const QString& name : order) groupFlowAddMember(sheet, name);
        ASSERT_EQ(sheet.memberRows(), order);
        QLineEdit* urlField = nullptr;
        for (auto* field : sheet.findChildren<QLineEdit*>())
            if (field->placeholderText() == "http://placeholder.invalid/") urlField = field;
        ASSERT_NE(urlField, nullptr);
        QTest::keyClicks(urlField, QString::fromStdString(testURL));
        ASSERT_TRUE(sheet.saveButton().isEnabled()) << sheet.messageLabel().text().toStdString();
        QTest::mouseClick(&sheet.saveButton(), Qt::LeftButton);
        ASSERT_EQ(sheet.result(), QDialog::Accepted) << sheet.messageLabel().text().toStdString();
    }
    const auto groups = ProxyGroupProfile::fetchAll(context);
    ASSERT_EQ(groups.size(), 1u);
    const ProxyGroupProfile group = groups.front();

    // MuveloCore runs with the stored routing as the app builds it, and a rule for curl to the group.
    const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
    const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->proxyGroups.size(), 1u);
    std::vector<OutboundReference> members{OutboundReference::entry(closed.id()), OutboundReference::entry(live.id())};
    if (!downFirst) std::swap(members[0], members[1]);
    EXPECT_EQ(stored->proxyGroups.front().members, members);
    const std::size_t liveRow = downFirst ? 1 : 0, closedRow = 1 - liveRow;
    RoutingConfiguration routing = stored->routingConfiguration({});
    const std::string& curl = opening.curl;
    const AppRuleDTO rule = testsupport::curlRuleTo(curl, group.id());
    routing.rules = {rule};
    testsupport::managerStartingWith(*appConfiguration, routing);
    statuses.start(manager.ipc(), manager);
    if (testsupport::runLiveCore(manager)) {
        // The member picker's "Test All" asks MuveloCore; the statuses its statistics bring mark each
        // member, and the fallback moves past the member that is down.
        const auto picker = page.makeMembers(group);
        ASSERT_TRUE(picker->canTestAll());
        picker->testAll();
        const std::string liveKey = OutboundReference::entry(live.id()).text();
        const std::string closedKey = OutboundReference::entry(closed.id()).text();
        const auto settled = [&] {
            const auto found = statuses.statuses().find(group.id());
            if (found == statuses.statuses().end()) return false;
            const auto& results = found->second.results;
            const auto up = results.find(liveKey), down = results.find(closedKey);
            return up != results.end() && up->second.milliseconds && down != results.end() && down->second.failure &&
                   found->second.current == liveKey;
        };
        // Statistics asked again now and then, beside the two the member test asks, bring the choice
        // MuveloCore makes once the results are in.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!settled() && std::chrono::steady_clock::now() < giveUp)
            if (!testsupport::eventuallyProcessingEvents(settled, std::chrono::seconds(3))) (void)testsupport::liveCoreStats(manager.ipc());
        const auto found = statuses.statuses().find(group.id());
        ASSERT_NE(found, statuses.statuses().end()) << "no status for the group";
        ASSERT_TRUE(found->second.results.contains(liveKey) && found->second.results.contains(closedKey));
        EXPECT_TRUE(found->second.results.at(liveKey).milliseconds.has_value()) << "dante is up";
        EXPECT_FALSE(found->second.results.at(closedKey).milliseconds.has_value()) << "the closed port is down";
        EXPECT_TRUE(found->second.results.at(closedKey).failure.has_value());
        EXPECT_EQ(found->second.current, std::optional<std::string>(liveKey)) << "the fallback follows the live member";
        const auto shown = picker->members();
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_FALSE(shown[closedRow].inUse);
        EXPECT_TRUE(shown[liveRow].inUse) << "the picker shows dante in use";
        EXPECT_TRUE(shown[closedRow].latency && shown[closedRow].latency->failure) << "the picker shows the closed port failed";
        EXPECT_TRUE(shown[liveRow].latency && shown[liveRow].latency->milliseconds) << "the picker shows dante's time";

        const auto got = testsupport::runCommand({curl, "-sS", "--max-time", "60", "--socks5-hostname",
                                                  "127.0.0.1:" + std::to_string(liveCore.localPort),
                                                  "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/"},
                                                 true);
        EXPECT_EQ(got.output, "via group\r\n") << "the default blocks, the closed port carries nothing: only dante answers";
        const auto stats = testsupport::liveCoreStats(manager.ipc());
        ASSERT_TRUE(stats.has_value());
        EXPECT_GE(stats->ruleMatchCounts.contains(rule.id.uuidString()) ? stats->ruleMatchCounts.at(rule.id.uuidString()) : 0, 1);
        testsupport::endLiveCore(manager, liveCore.socket);
    }
    appConfiguration.activity().reset();
    fs::remove_all(liveCore.root);
}

INSTANTIATE_TEST_SUITE_P(Orders, GroupSheetFlow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("ClosedPortFirst") : std::string("DanteFirst"); });

} // namespace
} // namespace muvelo
