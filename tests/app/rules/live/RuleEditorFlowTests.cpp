// Rules made in the rule editor's own widgets reach a running MuveloCore: two copies of curl in a
// folder of the test, one ruled to a SOCKS5 proxy to dante and one to block, typed into the editor
// with the live resolver and saved into an in-memory store whose routing the app's stored-routing
// builder hands to MuveloCore. The first copy's fetch goes through dante, the second is refused, and
// curl itself, under no rule, goes direct.
#include "app/activity/ActivityLogger.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/rules/AppResolver.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "tests/app/rules/live/RuleFlow.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace muvelo {
namespace {

namespace fs = std::filesystem;

struct RuleFlowEditing final : EditingEnvironment {
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return MainActor::current().clock().wallNow(); }
    void activeConfigurationEdited() override {}
};

using ruleflowtest::NoRuleComponents;

TEST(RuleEditorFlow, EachProgramCopyTakesTheRouteItsRuleGivesAndAnotherProgramGoesDirect) {
    testsupport::LiveOpening opening("muvelo-rule-flow");
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;

    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    AppLanguage::setStoredChoice("en");
    auto activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    appConfiguration.activity().configure(activity, ActivityLogger::Limits{});
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    AppConfiguration::Values configuration;
    configuration.name = "Default";
    configuration.isActive = true;
    configuration.defaultTarget = OutboundReference::direct();
    AppConfiguration::insert(context, configuration);
    ProxyServerProfile::Values values;
    values.name = "Dante";
    values.type = ProxyType::socks5;
    values.host = "127.0.0.1";
    values.port = opening.dante().port;
    const ProxyServerProfile proxy = ProxyServerProfile::insert(context, values);
    context.save();

    // Two copies of curl, each a program of its own.
    const std::string& curl = opening.curl;
    const fs::path programs = liveCore.root / "programs";
    fs::create_directories(programs);
    const std::string viaDante = (programs / "curl-dante").string(), blocked = (programs / "curl-blocked").string();
    fs::copy_file(curl, viaDante);
    fs::copy_file(curl, blocked);

    RuleFlowEditing editing;
    NoRuleComponents components;
    const auto identities = ToolIdentitySource::live();
    const auto locator = InstalledAppLocator::live();
    AppResolver resolver(*identities, *locator, MainActor::current().clock());
    const RuleFormEnvironment environment{context, editing, resolver, components, MainActor::current().clock()};
    const OutboundDirectory directory = OutboundDirectory::fetch(context);
    std::vector<OutboundDirectory::Entry> outbounds = directory.groups;
    outbounds.insert(outbounds.end(), directory.proxies.begin(), directory.proxies.end());
    ruleflowtest::makeRule(environment, outbounds, viaDante, ProxyMode::proxy, "Dante");
    if (HasFatalFailure()) return;
    ruleflowtest::makeRule(environment, outbounds, blocked, ProxyMode::block, {});
    if (HasFatalFailure()) return;
    const auto rules = AppRule::fetchAll(context);
    ASSERT_EQ(rules.size(), 2u);

    const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
    const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->rules.size(), 2u);
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, stored->routingConfiguration({}));
    if (testsupport::runLiveCore(manager)) {
        testsupport::LiveWebPeer web(opening.address, "answered\r\n");
        const std::string url = "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/";
        const auto fetch = [&](const std::string& program) {
            return testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                            "127.0.0.1:" + std::to_string(liveCore.localPort), url});
        };
        EXPECT_EQ(fetch(viaDante).output, "answered\r\n");
        const auto refused = fetch(blocked);
        EXPECT_NE(refused.exitCode, 0) << "the blocked copy's request is refused";
        EXPECT_EQ(refused.output, "");

        // Each copy's row in MuveloCore's connection log names the route its rule gave.
        const auto logs = testsupport::liveCoreLogs(manager.ipc());
        const auto rowOf = [&](const std::string& program) -> const ConnectionLogDTO* {
            for (const auto& row : logs)
                if (row.appPath == program && row.protocolType == "TCP") return &row;
            return nullptr;
        };
        std::string seen;
        for (const auto& row : logs)
            seen += row.bundleID + " " + row.appPath.value_or("-") + " " + std::string(rawValue(row.action)) + "\n";
        const ConnectionLogDTO* proxied = rowOf(viaDante);
        const ConnectionLogDTO* refusedRow = rowOf(blocked);
        ASSERT_NE(proxied, nullptr) << seen;
        ASSERT_NE(refusedRow, nullptr) << seen;
        EXPECT_EQ(proxied->action, ConnectionLogDTO::ConnectionAction::proxy);
        EXPECT_EQ(proxied->proxyName, std::optional<std::string>("Dante"));
        EXPECT_EQ(refusedRow->action, ConnectionLogDTO::ConnectionAction::block);

        // With dante gone, curl under no rule is still answered (the default, direct), and the copy
        // ruled to dante is not: its answer came through dante.
        opening.dante().process.reset();
        EXPECT_EQ(fetch(curl).output, "answered\r\n");
        EXPECT_NE(fetch(viaDante).exitCode, 0);
        EXPECT_EQ(web.requests(), 2);
        testsupport::endLiveCore(manager, liveCore.socket);
    }
    (void)proxy;
    appConfiguration.activity().reset();
    AppLanguage::setStoredChoice("system");
    fs::remove_all(liveCore.root);
}

// A rule made for a desktop entry of the user's own applications folder routes the program its Exec
// line starts, as a rule for the program's path does.
TEST(RuleEditorFlow, ARuleForADesktopEntryRoutesTheProgramItStarts) {
    testsupport::LiveOpening opening("muvelo-rule-entry");
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;

    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    AppLanguage::setStoredChoice("en");
    auto activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    appConfiguration.activity().configure(activity, ActivityLogger::Limits{});
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    AppConfiguration::Values configuration;
    configuration.name = "Default";
    configuration.isActive = true;
    configuration.defaultTarget = OutboundReference::direct();
    AppConfiguration::insert(context, configuration);
    ProxyServerProfile::Values values;
    values.name = "Dante";
    values.type = ProxyType::socks5;
    values.host = "127.0.0.1";
    values.port = opening.dante().port;
    ProxyServerProfile::insert(context, values);
    context.save();

    const fs::path programs = liveCore.root / "programs";
    fs::create_directories(programs);
    const std::string tool = (programs / "mytool").string();
    fs::copy_file(opening.curl, tool);
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(dataHome, nullptr);
    const fs::path applications = fs::path(dataHome) / "applications";
    fs::create_directories(applications);
    const std::string entry = (applications / "mytool.desktop").string();
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=My Tool\nExec=" << tool << " %U\n";

    RuleFlowEditing editing;
    NoRuleComponents components;
    const auto identities = ToolIdentitySource::live();
    const auto locator = InstalledAppLocator::live();
    AppResolver resolver(*identities, *locator, MainActor::current().clock());
    const RuleFormEnvironment environment{context, editing, resolver, components, MainActor::current().clock()};
    const OutboundDirectory directory = OutboundDirectory::fetch(context);
    ruleflowtest::makeRule(environment, directory.proxies, entry, ProxyMode::proxy, "Dante");
    if (HasFatalFailure()) return;
    const auto rules = AppRule::fetchAll(context);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules.front().bundleID(), "mytool");

    const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
    const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(stored.has_value());
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, stored->routingConfiguration({}));
    if (testsupport::runLiveCore(manager)) {
        testsupport::LiveWebPeer web(opening.address, "answered\r\n");
        const std::string url = "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/";
        const auto fetch = [&](const std::string& program) {
            return testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                            "127.0.0.1:" + std::to_string(liveCore.localPort), url});
        };
        EXPECT_EQ(fetch(tool).output, "answered\r\n");
        std::string seen;
        // With dante gone the program's request fails: its answer came through dante.
        opening.dante().process.reset();
        EXPECT_NE(fetch(tool).exitCode, 0);
        EXPECT_EQ(web.requests(), 1);
        std::optional<ConnectionLogDTO> proxied;
        for (const auto& row : testsupport::liveCoreLogs(manager.ipc())) {
            seen += row.bundleID + " " + row.appPath.value_or("-") + " " + std::string(rawValue(row.action)) + "\n";
            if (row.appPath == tool && row.protocolType == "TCP" && !proxied) proxied = row;
        }
        ASSERT_TRUE(proxied.has_value()) << seen;
        EXPECT_EQ(proxied->bundleID, "mytool") << seen;
        EXPECT_EQ(proxied->action, ConnectionLogDTO::ConnectionAction::proxy) << seen;
        EXPECT_EQ(proxied->proxyName, std::optional<std::string>("Dante")) << seen;
        testsupport::endLiveCore(manager, liveCore.socket);
    }
    appConfiguration.activity().reset();
    AppLanguage::setStoredChoice("system");
    fs::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
