#include "app/screenshots/BackupSectionScreenshots.h"

#include "app/backup/BackupSettingsSection.h"
#include "app/screenshots/Screenshots.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

namespace muvelo {

namespace {

// Surroundings that are never reached: the picture only shows the row.
class PictureSectionSurroundings final : public ConfigBackupDependencies {
public:
    KeychainPasswordPresence passwordPresence(const UUID&) override { return KeychainPasswordPresence::absent; }
    void savePassword(const std::string&, const ProxyServerProfile&) override {}
    void deletePassword(const UUID&) override {}
    BackupPreferencesStore& preferences() override { return preferences_; }
    std::optional<std::string> previousConfigurationDirectory() override { return std::nullopt; }
    asio::awaitable<void> adoptConfiguration(platform::store::ModelContext&) override { co_return; }
    void recordActivity(const std::string&, const std::string&) override {}
    std::string home() override { return "/"; }
    std::string appVersion() override { return "unknown"; }
    Date now() override { return Date::fromTimeIntervalSince1970(1750455010); }
    KeychainPasswordPresence subscriptionLinkPresence(const UUID&) override { return KeychainPasswordPresence::absent; }
    void deleteSubscriptionSecrets(const UUID&) override {}
    void updateSubscriptions(platform::store::ModelContext&) override {}
    void moveStoredSecrets(platform::store::ModelContext&) override {}
    std::optional<std::string> keychainPassword(const UUID&) override { return std::nullopt; }
    std::optional<std::string> keychainSubscriptionLink(const UUID&) override { return std::nullopt; }
    HostListMigration::Environment& hostLists() override { return hostLists_; }

private:
    class Preferences final : public BackupPreferencesStore {
    public:
        asio::awaitable<ConfigBackup::Preferences> currentPreferences() override { co_return ConfigBackup::Preferences{}; }
        asio::awaitable<void> apply(ConfigBackup::Preferences) override { co_return; }
    };
    class HostLists final : public HostListMigration::Environment {
    public:
        ProxySettings loadSettings() override { return ProxySettings::defaultSettings(); }
        void saveSettings(const ProxySettings&) override {}
        void record(const HostListMigration::Notice&) override {}
    };
    Preferences preferences_;
    HostLists hostLists_;
};

} // namespace

bool saveBackupSectionScreenshots(const QDir& folder, const QString& suffix) {
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    PictureSectionSurroundings surroundings;
    ConfigBackupService service(container->mainContext(), surroundings);
    LiveBackupFilePanels panels;
    BackupSettingsSection section(service, panels);
    section.resize(560, section.sizeHint().height());
    section.show();
    QApplication::processEvents();
    bool allSaved = section.grab().save(folder.filePath("section-backup" + suffix + ".png"), "PNG");
    const std::unique_ptr<QFileDialog> panel = LiveBackupFilePanels::exportPanel(
        nullptr, BackupSettingsSection::exportTitle(), BackupSettingsSection::exportMessage(),
        ConfigBackupService::suggestedFileName(surroundings.now()));
    // An empty folder of its own: the picture shows the panel, not what some folder holds.
    const QTemporaryDir empty;
    panel->setDirectory(empty.path());
    return saveShownPicture(*panel, folder, "sheet-backup-export" + suffix) && allSaved;
}

} // namespace muvelo
