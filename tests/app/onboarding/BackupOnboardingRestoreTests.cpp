// The wizard's restore over the real backup service: a chosen backup file becomes the plan the import
// sheet confirms, its "~" paths expanded to this account's home; a file that is no backup, one that
// cannot be read and one over the size bound give the failure shown under the setup cards.
#include "app/onboarding/BackupOnboardingRestore.h"
#include "app/shell/AppLanguage.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/system/FileManager.h"
#include "shared/model/ProxySettings.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>

namespace muvelo {
namespace wizardrestoretest {

// A plan reads only the home folder and the secret store's presence answers: nothing is held.
struct PlanOnlySurroundings final : ConfigBackupDependencies {
    // Answers with default-constructed preferences and drops whatever is applied, so loading a
    // plan needs no user settings.
    struct NoPreferences final : BackupPreferencesStore {
        asio::awaitable<ConfigBackup::Preferences> currentPreferences() override { co_return ConfigBackup::Preferences{}; }
        asio::awaitable<void> apply(ConfigBackup::Preferences) override { co_return; }
    } prefs;
    struct NoHostLists final : HostListMigration::Environment {
        ProxySettings loadSettings() override { return ProxySettings::defaultSettings(); }
        void saveSettings(const ProxySettings&) override {}
        void record(const HostListMigration::Notice&) override {}
    } lists;
    // home() reads this at each call, so a test may set it after the fixture has built the
    // service. It has to be set before loadPlan runs, because that is where "~" is expanded.
    std::string homeFolder = "/usr";

    KeychainPasswordPresence passwordPresence(const UUID&) override { return KeychainPasswordPresence::absent; }
    void savePassword(const std::string&, const ProxyServerProfile&) override {}
    void deletePassword(const UUID&) override {}
    BackupPreferencesStore& preferences() override { return prefs; }
    std::optional<std::string> previousConfigurationDirectory() override { return std::nullopt; }
    asio::awaitable<void> adoptConfiguration(platform::store::ModelContext&) override { co_return; }
    void recordActivity(const std::string&, const std::string&) override {}
    std::string home() override { return homeFolder; }
    std::string appVersion() override { return "1.0"; }
    // A fixed moment keeps the result independent of the machine's clock.
    Date now() override { return Date::fromTimeIntervalSince1970(1'767'000'000); }
    KeychainPasswordPresence subscriptionLinkPresence(const UUID&) override { return KeychainPasswordPresence::absent; }
    void deleteSubscriptionSecrets(const UUID&) override {}
    void updateSubscriptions(platform::store::ModelContext&) override {}
    void moveStoredSecrets(platform::store::ModelContext&) override {}
    std::optional<std::string> keychainPassword(const UUID&) override { return std::nullopt; }
    std::optional<std::string> keychainSubscriptionLink(const UUID&) override { return std::nullopt; }
    HostListMigration::Environment& hostLists() override { return lists; }
};

// Members are built in the order they are declared and destroyed in reverse. The service takes the
// container's context and deps, and restore takes the service, so the container and deps must stay
// above the service and the service above restore.
struct WizardRestore : ::testing::Test {
    std::shared_ptr<platform::store::ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    PlanOnlySurroundings deps;
    ConfigBackupService service{container->mainContext(), deps};
    BackupOnboardingRestore restore{service};
    testsupport::TempDir dir;

    // Writes an encoded backup with one active configuration and one rule into the temporary
    // folder and returns its full path. The rule's paths start with "~" on purpose, so that a test
    // can tell an expanded path from one copied through.
    std::string backupFile() {
        ConfigBackup backup;
        ConfigSnapshot::Configuration c;
        c.id = *UUID::fromString("00000001-0000-0000-0000-000000000000");
        c.name = "Home";
        c.icon = "house";
        c.isActive = true;
        c.defaultMode = "direct";
        backup.configuration.configurations.push_back(c);
        ConfigSnapshot::Rule rule;
        rule.id = *UUID::fromString("00000002-0000-0000-0000-000000000000");
        rule.bundleID = "cli:~/bin/tool";
        rule.appName = "tool";
        rule.appPath = "~/bin/tool";
        rule.proxyMode = "direct";
        backup.configuration.rules.push_back(rule);
        dir.write("backup.json", ConfigBackup::encode(backup));
        return dir.file("backup.json");
    }
    // Turns both outcomes into text, so that a test can compare them in one line. Another kind of
    // exception is not caught here and fails the test by itself.
    std::string failure(const std::string& path) {
        try {
            (void)restore.loadPlan(path, container->mainContext());
        } catch (const OnboardingRestoreFailure& failed) {
            return failed.message;
        }
        // Stands for success. It is not empty, so a check for a non-empty message does not prove
        // that loading failed.
        return "<a plan>";
    }
};

TEST_F(WizardRestore, ABackupFileBecomesItsPlanWithHomePathsExpanded) {
    // With this home the rule's "~/bin/tool" must come out as "/home/someone/bin/tool". The value
    // differs from the fixture's default, so a stale home would show.
    deps.homeFolder = "/home/someone";
    const BackupImportPlan plan = restore.loadPlan(backupFile(), container->mainContext());
    EXPECT_EQ(plan.activeConfigurationName, std::optional<std::string>("Home"));
    // Asserted rather than expected, because front() on an empty vector is undefined.
    ASSERT_EQ(plan.backup.configuration.rules.size(), 1U);
    EXPECT_EQ(plan.backup.configuration.rules.front().appPath, std::optional<std::string>("/home/someone/bin/tool"));
    // Counts the rules in the store, which is empty, and not the one rule in the file.
    EXPECT_EQ(plan.currentRuleCount, 0);
}

TEST_F(WizardRestore, WhatIsNoBackupGivesTheTextShownUnderTheCards) {
    // The choice is kept outside the fixture, so the test sets it first and puts "system" back at
    // the end for the tests that follow.
    AppLanguage::setStoredChoice("en");
    dir.write("notes.json", "just some notes");
    EXPECT_FALSE(failure(dir.file("notes.json")).empty());
    // Needed beside the check above, which a successful load would pass as well.
    EXPECT_NE(failure(dir.file("notes.json")), "<a plan>");
    EXPECT_EQ(failure(dir.file("missing.json")), platform::system::errorText(ENOENT)) << "the system's words for a failed read";
    {
        // One byte over the bound is refused before it is decoded.
        std::ofstream large(dir.file("large.json"), std::ios::binary);
        // Seeking to offset fileLimit and writing one byte there gives a size of fileLimit + 1
        // without writing the rest. The enclosing block closes the stream, so the byte has reached
        // the file before it is loaded.
        large.seekp(static_cast<std::streamoff>(BackupOnboardingRestore::fileLimit));
        large.put('}');
    }
    // The text for EFBIG shows that the size was the reason. A file refused for its content would
    // give another message.
    EXPECT_EQ(failure(dir.file("large.json")), platform::system::errorText(EFBIG));
    AppLanguage::setStoredChoice("system");
}

} // namespace wizardrestoretest
} // namespace muvelo
