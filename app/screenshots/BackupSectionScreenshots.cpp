#include "app/screenshots/BackupSectionScreenshots.h"

#include "app/backup/BackupSettingsSection.h"
#include "app/screenshots/PictureSettling.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>

#include <stdexcept>

namespace muvelo {

namespace {

// Surroundings that are never reached: the picture only shows the row.
class PictureSectionSurroundings final : public ConfigBackupDependencies {
public:
    // Each keychain question gets "absent" or nothing and each change to a secret is dropped, so
    // no real password or link is read, written or deleted for a picture.
    KeychainPasswordPresence passwordPresence(const UUID&) override { return KeychainPasswordPresence::absent; }
    void savePassword(const std::string&, const ProxyServerProfile&) override {}
    void deletePassword(const UUID&) override {}
    BackupPreferencesStore& preferences() override { return preferences_; }
    std::optional<std::string> previousConfigurationDirectory() override { return std::nullopt; }
    asio::awaitable<void> adoptConfiguration(platform::store::ModelContext&) override { co_return; }
    void recordActivity(const std::string&, const std::string&) override {}
    std::string home() override { return "/"; }
    std::string appVersion() override { return "unknown"; }
    // A fixed instant, so the file name suggested in the export panel is the same at every run.
    Date now() override { return Date::fromTimeIntervalSince1970(1750455010); }
    KeychainPasswordPresence subscriptionLinkPresence(const UUID&) override { return KeychainPasswordPresence::absent; }
    void deleteSubscriptionSecrets(const UUID&) override {}
    void updateSubscriptions(platform::store::ModelContext&) override {}
    void moveStoredSecrets(platform::store::ModelContext&) override {}
    std::optional<std::string> keychainPassword(const UUID&) override { return std::nullopt; }
    std::optional<std::string> keychainSubscriptionLink(const UUID&) override { return std::nullopt; }
    // Refers to a member, so the result is valid only as long as these surroundings are.
    HostListMigration::Environment& hostLists() override { return hostLists_; }
    // An export then fails as a full disk would fail it.
    void failExports() { preferences_.failing = true; }

private:
    class Preferences final : public BackupPreferencesStore {
    public:
        bool failing = false;
        asio::awaitable<ConfigBackup::Preferences> currentPreferences() override {
            // This is a coroutine, so the exception does not leave the call itself: it surfaces
            // where the awaitable is awaited, in the midst of the export.
            if (failing) throw std::runtime_error("The disk is full");
            co_return ConfigBackup::Preferences{};
        }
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

// The export's destination is answered at once; the import's chooser is never opened.
class PicturePanels final : public BackupFilePanels {
public:
    explicit PicturePanels(std::string destination) : destination_(std::move(destination)) {}
    std::optional<std::string> exportDestination(QWidget*, const QString&, const QString&, const std::string&) override {
        return destination_;
    }
    std::optional<std::string> importSource(QWidget*) override { return std::nullopt; }

private:
    std::string destination_;
};

// The file system's root and none of its entries: the export panel's picture shows the panel, the same on
// every machine, not what a folder holds or a temporary folder's name.
class RootAlone final : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    // Accepts a row only if it has no parent. In a model whose top row is "/", that row passes,
    // while "/home" has "/" as its parent and is left out.
    bool filterAcceptsRow(int, const QModelIndex& sourceParent) const override { return !sourceParent.isValid(); }
};

// The failure alert the section opens, once it is open (within 10 s).
QMessageBox* openedFailure(const BackupSettingsSection& section) {
    // Events are processed during the wait because the alert comes up from work queued on this
    // loop; a plain sleep would hold it back.
    QElapsedTimer waited;
    waited.start();
    while (section.alert() == nullptr && waited.elapsed() < 10'000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Null if the time ran out, which both callers count as a picture not saved.
    return section.alert();
}

// The row's two failures: an export the disk refused, and an import of a file that is no backup.
bool saveBackupFailureAlerts(const QDir& folder, const QString& suffix) {
    const QTemporaryDir scratch;
    // Without the folder there is no export destination and no place for the file to import, so
    // neither alert is attempted.
    if (!scratch.isValid()) return false;
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    PictureSectionSurroundings surroundings;
    // Has to come before chooseExport(), which reads the preferences on its way. The import
    // further down is refused for its file's content instead.
    surroundings.failExports();
    ConfigBackupService service(container->mainContext(), surroundings);
    // Lies in the scratch folder, so anything an export might leave there is removed with it.
    PicturePanels panels((scratch.path() + "/Muvelo.json").toStdString());
    bool allSaved = true;
    {
        BackupSettingsSection section(service, panels);
        section.chooseExport();
        QMessageBox* box = openedFailure(section);
        allSaved = box != nullptr && saveShownPicture(*box, folder, "alert-backup-export-failed" + suffix);
        if (box != nullptr) box->close();
    }
    {
        const QString notABackup = scratch.path() + "/notes.json";
        QFile file(notABackup);
        // Well-formed JSON, but a list of numbers and no backup, so the file can be read and is
        // refused for what it holds. write() returns -1 on an error, hence the test for a negative
        // count.
        if (!file.open(QIODevice::WriteOnly) || file.write("[1, 2, 3]") < 0) return false;
        // Closing flushes the buffered bytes; without it the import could find an empty file.
        file.close();
        // A fresh section has no alert yet. With the first one reused, openedFailure() could
        // return the export's alert at once.
        BackupSettingsSection section(service, panels);
        section.planImport(notABackup.toStdString());
        QMessageBox* box = openedFailure(section);
        allSaved = box != nullptr && saveShownPicture(*box, folder, "alert-backup-import-failed" + suffix) && allSaved;
        if (box != nullptr) box->close();
    }
    return allSaved;
}

} // namespace

bool saveBackupSectionScreenshots(const QDir& folder, const QString& suffix) {
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    PictureSectionSurroundings surroundings;
    ConfigBackupService service(container->mainContext(), surroundings);
    // The section needs panels to be built, but nothing here asks it to open one; the export panel
    // is made separately below.
    LiveBackupFilePanels panels;
    BackupSettingsSection section(service, panels);
    section.resize(560, section.sizeHint().height());
    section.show();
    QApplication::processEvents();
    bool allSaved = saveSettledPicture(section, folder, "section-backup" + suffix);
    // Title, message and file name are taken from the section and the service, so the picture
    // follows a change of their wording. There is no parent widget, so the unique_ptr is the
    // panel's only owner.
    const std::unique_ptr<QFileDialog> panel = LiveBackupFilePanels::exportPanel(
        nullptr, BackupSettingsSection::exportTitle(), BackupSettingsSection::exportMessage(),
        ConfigBackupService::suggestedFileName(surroundings.now()));
    // The panel is the proxy model's parent and deletes it.
    panel->setProxyModel(new RootAlone(panel.get()));
    // Everything inside the root has a valid parent and is filtered out, so the list looks the
    // same whatever the machine holds.
    panel->setDirectory(QDir::rootPath());
    allSaved = saveShownPicture(*panel, folder, "sheet-backup-export" + suffix) && allSaved;
    // The call stands left of the &&, so the alerts are pictured even when an earlier picture
    // failed.
    return saveBackupFailureAlerts(folder, suffix) && allSaved;
}

} // namespace muvelo
