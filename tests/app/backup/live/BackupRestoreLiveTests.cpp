// A backup exported from one store and imported into a fresh one, while MuveloCore runs with the fresh
// store's routing: the import's push makes the running MuveloCore send the restored rule's program
// through dante (with the password typed at the import, where dante can ask one), and nothing else.
#include "app/backup/ConfigBackupService.h"
#include "app/configuration/ActiveConfigurationPush.h"
#include "app/configuration/ExtensionPushClient.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/Task.h"
#include "platform/system/FileRead.h"
#include "tests/support/BackupServiceFakes.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::store::ModelContext;

// What the push reads besides the store: no program serves a proxy here, the passwords are the store's.
struct RestoreLivePushSources final : ActiveConfigurationPush::Sources {
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO>) override {
        co_return std::vector<std::string>{};
    }
    std::optional<std::string> readPassword(const ProxyServerProfile& proxy) override { return proxy.readPassword({}); }
    std::optional<SubscriptionSecrets> subscriptionSecrets(const UUID&) override { return std::nullopt; }
    ProxySettings proxySettings() override { return ProxySettings::defaultSettings(); }
};

// The work's result on the main actor, within a minute of events processed; rethrows its failure.
template <class T>
T restoreLiveRun(asio::awaitable<T> work) {
    auto out = std::make_shared<std::optional<T>>();
    auto failure = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    platform::runtime::Task<void>::spawn(MainActor::current().executor(),
                                         [out, failure, done, work = std::move(work)]() mutable -> asio::awaitable<void> {
                                             try {
                                                 *out = co_await std::move(work);
                                             } catch (...) {
                                                 *failure = std::current_exception();
                                             }
                                             *done = true;
                                         });
    if (!testsupport::eventuallyProcessingEvents([&] { return *done; }, std::chrono::seconds(60)))
        throw std::runtime_error("the work did not end within a minute");
    if (*failure) std::rethrow_exception(*failure);
    return std::move(**out);
}

asio::awaitable<bool> restoreLiveExport(ConfigBackupService& service, std::string path) {
    co_await service.exportBackup(path);
    co_return true;
}

// The import's push, which must reach the running MuveloCore.
asio::awaitable<void> restoreLivePush(const ActiveConfigurationPush& push, ModelContext& into) {
    const std::optional<std::int64_t> sent = co_await push.push(into);
    if (!sent) throw std::runtime_error("MuveloCore took no push");
}

const ConnectionLogDTO* restoreLiveRow(const std::vector<ConnectionLogDTO>& rows, const std::string& program) {
    const ConnectionLogDTO* found = nullptr;
    for (const auto& row : rows)
        if (row.appPath == program && row.protocolType == "TCP") found = &row;
    return found;
}

TEST(BackupRestoreLive, TheRunningCoreCarriesTheRuleRestoredFromAnExportedBackup) {
    // Where dante may keep an account of its own, the proxy asks a password the backup does not carry.
    testsupport::LiveOpening opening("muvelo-backup-restore", testsupport::LiveDante::withAccountWherePossible);
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;
    const bool withPassword = opening.danteAsksPassword;

    const testsupport::LiveCoreStart& liveCore = opening.core();
    const std::string& curl = opening.curl;
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    const fs::path programs = liveCore.root / "programs";
    fs::create_directories(programs);
    const std::string viaDante = (programs / "curl-restored").string();
    fs::copy_file(curl, viaDante);

    // The store the backup is exported from: one configuration, dante, and the copy's rule to it.
    auto source = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& from = source->mainContext();
    backuptest::FakeSurroundings exporting;
    AppConfiguration::Values home;
    home.name = "Home";
    home.isActive = true;
    AppConfiguration::insert(from, home);
    ProxyServerProfile::Values proxy;
    proxy.name = "Dante";
    proxy.host = "127.0.0.1";
    proxy.port = opening.dante().port;
    if (withPassword) {
        proxy.username = std::string(transporttest::interopUser);
        proxy.passwordKeychainMigrated = true;
        exporting.keychain[proxy.id] = transporttest::interopPassword;
    }
    ProxyServerProfile::insert(from, proxy);
    AppRule::Values rule;
    rule.bundleID = "cli:" + viaDante;
    rule.appName = "curl-restored";
    rule.appPath = viaDante;
    rule.appType = AppType::cli;
    rule.proxyMode = ProxyMode::proxy;
    rule.targetProxyID = proxy.id;
    rule.configurationID = home.id;
    AppRule::insert(from, rule);
    from.save();
    ConfigBackupService exporter(from, exporting);
    const std::string backupFile = (liveCore.root / "backup.json").string();
    ASSERT_TRUE(restoreLiveRun(restoreLiveExport(exporter, backupFile)));

    // The fresh store MuveloCore starts with: everything direct.
    auto fresh = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = fresh->mainContext();
    AppConfiguration::Values plain;
    plain.name = "Default";
    plain.isActive = true;
    AppConfiguration::insert(context, plain);
    context.save();
    const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
    const auto noPrograms = [](const std::string&) { return std::vector<std::string>{}; };
    const auto started = StoredActiveRouting::load(context, noSecrets, noPrograms);
    ASSERT_TRUE(started.has_value());
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, started->routingConfiguration({}));
    if (!testsupport::runLiveCore(manager)) return;

    testsupport::LiveWebPeer web(opening.address, "answered\r\n");
    const std::string url = "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/";
    const auto fetch = [&](const std::string& program) {
        return testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                        "127.0.0.1:" + std::to_string(liveCore.localPort), url});
    };
    EXPECT_EQ(fetch(viaDante).output, "answered\r\n");
    const auto before = testsupport::liveCoreLogs(manager.ipc());
    const ConnectionLogDTO* unruled = restoreLiveRow(before, viaDante);
    EXPECT_TRUE(!unruled || unruled->action != ConnectionLogDTO::ConnectionAction::proxy) << "no rule before the import";

    // The import, with its push to the running MuveloCore.
    backuptest::FakeSurroundings importing;
    std::shared_ptr<ExtensionPushClient> client = ExtensionPushClient::over(manager);
    RestoreLivePushSources pushSources;
    ActiveConfigurationPush push(*client, pushSources);
    importing.adopt = [&push](ModelContext& into) { return restoreLivePush(push, into); };
    ConfigBackupService importer(context, importing);
    const auto bytes = platform::system::readFile(backupFile, 1 << 22);
    ASSERT_TRUE(bytes);
    const BackupImportPlan plan = importer.makePlan(ConfigBackup::decodeValidated(*bytes.value).expandingHomePaths(importing.home()));
    ASSERT_EQ(plan.proxiesNeedingPassword.size(), withPassword ? 1u : 0u) << "the password stayed in the other secret store";
    std::map<UUID, std::string> typed;
    if (withPassword) typed[proxy.id] = transporttest::interopPassword;
    const BackupImportResult result = restoreLiveRun(importer.importBackup(plan, typed));
    EXPECT_TRUE(result.warnings.empty()) << result.warnings.front();
    EXPECT_EQ(result.proxiesStillNeedingPassword, 0);
    EXPECT_EQ(importing.pushes, 1);

    EXPECT_EQ(fetch(viaDante).output, "answered\r\n");
    const auto after = testsupport::liveCoreLogs(manager.ipc());
    const ConnectionLogDTO* proxied = restoreLiveRow(after, viaDante);
    ASSERT_NE(proxied, nullptr);
    EXPECT_EQ(proxied->action, ConnectionLogDTO::ConnectionAction::proxy);
    EXPECT_EQ(proxied->proxyName, std::optional<std::string>("Dante"));
    // With dante gone the copy is no longer answered, while curl under no rule still is (direct).
    opening.dante().process.reset();
    EXPECT_NE(fetch(viaDante).exitCode, 0);
    EXPECT_EQ(fetch(curl).output, "answered\r\n");
    EXPECT_EQ(web.requests(), 3);

    testsupport::endLiveCore(manager, liveCore.socket);
    fs::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
