// The import of a backup of 5,000 proxies and 2,000 rules into an empty store: decoding and checking
// the file, the plan and the whole import, against parsing the same bytes with nlohmann alone. The
// ratio printed at the end is the import's cost over the plain parse.
#include "app/backup/ConfigBackupService.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/snapshot/SnapshotBuilding.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"

#include "bench/BenchSupport.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <nlohmann/json.hpp>

namespace muvelo {
namespace {

class BenchPreferences final : public BackupPreferencesStore {
public:
    asio::awaitable<ConfigBackup::Preferences> currentPreferences() override { co_return ConfigBackup::Preferences{}; }
    asio::awaitable<void> apply(ConfigBackup::Preferences) override { co_return; }
};

class BenchHostLists final : public HostListMigration::Environment {
public:
    ProxySettings loadSettings() override { return ProxySettings::defaultSettings(); }
    void saveSettings(const ProxySettings&) override {}
    void record(const HostListMigration::Notice&) override {}
};

// Nothing outside the store: no secret store, no safety copy, no extension.
class BenchSurroundings final : public ConfigBackupDependencies {
public:
    KeychainPasswordPresence passwordPresence(const UUID&) override { return KeychainPasswordPresence::absent; }
    void savePassword(const std::string&, const ProxyServerProfile&) override {}
    void deletePassword(const UUID&) override {}
    BackupPreferencesStore& preferences() override { return preferences_; }
    std::optional<std::string> previousConfigurationDirectory() override { return std::nullopt; }
    asio::awaitable<void> adoptConfiguration(platform::store::ModelContext&) override { co_return; }
    void recordActivity(const std::string&, const std::string&) override {}
    std::string home() override { return "/home/bench"; }
    std::string appVersion() override { return "1.0"; }
    Date now() override { return Date{8e8}; }
    KeychainPasswordPresence subscriptionLinkPresence(const UUID&) override { return KeychainPasswordPresence::absent; }
    void deleteSubscriptionSecrets(const UUID&) override {}
    void updateSubscriptions(platform::store::ModelContext&) override {}
    void moveStoredSecrets(platform::store::ModelContext&) override {}
    std::optional<std::string> keychainPassword(const UUID&) override { return std::nullopt; }
    std::optional<std::string> keychainSubscriptionLink(const UUID&) override { return std::nullopt; }
    HostListMigration::Environment& hostLists() override { return hostLists_; }

private:
    BenchPreferences preferences_;
    BenchHostLists hostLists_;
};

const std::string& benchBackupBytes() {
    static const std::string bytes = [] {
        auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
        auto& context = container->mainContext();
        AppConfiguration::Values home;
        home.name = "Home";
        home.isActive = true;
        const UUID homeID = AppConfiguration::insert(context, home).id();
        for (int i = 0; i < 5000; ++i) {
            ProxyServerProfile::Values v;
            v.name = "proxy " + std::to_string(i);
            v.type = i % 2 ? ProxyType::trojan : ProxyType::socks5;
            v.host = "host" + std::to_string(i) + ".example.net";
            v.port = 1000 + i;
            v.createdAt = v.updatedAt = Date{7.5e8 + i};
            ProxyServerProfile::insert(context, v).setPassword("secret " + std::to_string(i));
        }
        for (int i = 0; i < 2000; ++i) {
            AppRule::Values r;
            r.bundleID = "org.example.app" + std::to_string(i);
            r.appName = "App " + std::to_string(i);
            r.createdAt = Date{7.5e8 + i};
            r.targetHosts = "*.example.com";
            r.configurationID = homeID;
            AppRule::insert(context, r);
        }
        context.save();
        ConfigBackup backup;
        backup.exportedAt = Date{8e8};
        backup.appVersion = "1.0";
        backup.configuration = SnapshotBuilding::makeSnapshot(context, "1.0", Date{8e8});
        backup.formatVersion = ConfigBackup::requiredFormatVersion(backup.configuration);
        return ConfigBackup::encode(backup);
    }();
    return bytes;
}

void ImportBackup(benchmark::State& state) {
    const std::string& bytes = benchBackupBytes();
    BenchSurroundings surroundings;
    for (auto _ : state) {
        auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
        ConfigBackupService service(container->mainContext(), surroundings);
        asio::io_context io;
        BackupImportResult result;
        std::string failure;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                try {
                    const BackupImportPlan plan = service.makePlan(ConfigBackup::decodeValidated(bytes).expandingHomePaths("/home/bench"));
                    result = co_await service.importBackup(plan, {});
                } catch (const ConfigBackupError& e) {
                    failure = e.errorDescription(AppLanguage::english).toStdString();
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            },
            asio::detached);
        io.run();
        // A failed import would time nothing worth knowing.
        if (result.proxyCount != 5000) {
            state.SkipWithError(("the import did not bring every proxy: " + failure).c_str());
            break;
        }
        benchmark::DoNotOptimize(result.proxyCount);
    }
}
BENCHMARK(ImportBackup)->Unit(benchmark::kMillisecond);

void ParsePlainJSON(benchmark::State& state) {
    const std::string& bytes = benchBackupBytes();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bytes));
}
BENCHMARK(ParsePlainJSON)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter(muvelo::bench::RatioReporter::Ratios{{"ImportBackup", "ParsePlainJSON"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
