#include "app/screenshots/BackupSheetScreenshots.h"

#include "app/backup/BackupImportSheet.h"
#include "app/screenshots/PictureSettling.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QWidget>

namespace muvelo {

namespace {

// An import that answers at once, or (held) not before the pictures are taken.
class PictureImporter final : public BackupImporting {
public:
    explicit PictureImporter(bool held) : held_(held) {}
    // Only the secrets still missing come from the plan; the other fields are fixed so that the
    // summary has notes of several kinds to show. The entered secrets are ignored, so typing one
    // would not change the result.
    asio::awaitable<BackupImportResult> importBackup(const BackupImportPlan& plan, std::map<UUID, std::string>) override {
        // One hour, far longer than the pictures take, so the sheet stays in its importing state.
        // The plan is a reference read after this wait, so it has to outlive the suspension.
        if (held_) co_await platform::runtime::sleepFor(platform::runtime::Seconds(3600));
        BackupImportResult result;
        result.secretsStillMissing = plan.secretsStillMissing();
        result.activeConfigurationName = "Home";
        result.subscriptionsStillNeedingLink = 1;
        result.entriesNotImported = 1;
        // Ports end at 65535, so 70000 is an example of one out of range.
        result.invalidRuleFilters = {{"Firefox", "", UUID::random(), HostPortMatcherError::portOutOfRange("70000")}};
        result.sameAppRules = {{"Editor", "Editor (work)"}};
        // Only text for the summary: no such file is made, and reveal() does nothing with it.
        result.previousConfiguration = "/home/user/.local/share/muvelo/muvelo-backup-before-import-20250620-213010.json";
        co_return result;
    }
    void reveal(const std::string&) override {}

private:
    bool held_;
};

// The lists are filled with blank entries because their length is what counts here: 3
// configurations and 12 rules. The proxy count of 8 is set on its own, and the backup's proxy list
// stays empty.
BackupImportPlan picturePlan() {
    BackupImportPlan plan;
    plan.backup.exportedAt = Date::fromTimeIntervalSince1970(1750455010);
    plan.backup.appVersion = "2.4.1";
    plan.backup.configuration.configurations.resize(3);
    plan.backup.configuration.rules.resize(12);
    plan.proxyCount = 8;
    plan.subscriptionCount = 1;
    plan.groupCount = 2;
    plan.activeConfigurationName = "Home";
    // One entry has a server address and one has none, so the sheet is pictured with both.
    plan.proxiesNeedingPassword = {{UUID::random(), "Tokyo", "tokyo.example.net:443", false},
                                   {UUID::random(), "Provider", "", true}};
    // What the computer holds now. Neither number is zero, so there is something for the import to
    // replace.
    plan.currentProxyCount = 5;
    plan.currentRuleCount = 4;
    return plan;
}

// An automatic file sealed under a key this computer does not have: a UUID and a ShadowTLS password to
// type, an SSH key to choose again after the import.
BackupImportPlan pictureSealedPlan() {
    BackupImportPlan plan = picturePlan();
    // Replaces the two entries of the base plan; it does not add to them.
    plan.proxiesNeedingPassword = {{UUID::random(), "Osaka", "osaka.example.net:443", false, true}};
    ConfigSnapshot::Proxy shadow;
    shadow.id = UUID::random();
    shadow.name = "Seoul";
    shadow.shadowsocks = ShadowsocksOptions{};
    shadow.shadowsocks->shadowTLS = ShadowTLSOptions{ShadowTLSVersion::v3, "cdn.example.org", ""};
    ConfigSnapshot::Proxy ssh;
    ssh.id = UUID::random();
    ssh.name = "Jump Host";
    ssh.ssh = SSHOptions{};
    plan.backup.configuration.proxies = {shadow, ssh};
    // The ids are those of the two proxies above, which ties each missing secret to its proxy;
    // fresh random ones would match nothing. The last field is true for the password that can be
    // typed and false for the key.
    plan.secretsNotCarried = {{shadow.id, shadow.name, "seoul.example.net:8388", "proxies.shadowsocks.shadowTLS.password", true},
                              {ssh.id, ssh.name, "jump.example.net:22", "proxies.ssh.privateKey", false}};
    return plan;
}

// Fits the sheet to its present content first, since the states differ in height. It does not show
// the sheet: each caller has done so before.
bool saveSheet(QWidget& sheet, const QDir& folder, const QString& name) {
    sheet.adjustSize();
    QApplication::processEvents();
    return saveSettledPicture(sheet, folder, name);
}

} // namespace

bool saveBackupSheetScreenshots(const QDir& folder, const QString& suffix) {
    bool allSaved = true;
    {
        PictureImporter held(true);
        BackupImportSheet sheet(picturePlan(), AppLanguage::localizedForCurrentChoice("Replace"),
                                BackupImportSheet::Completion::showSummary, {}, held);
        sheet.show();
        allSaved = saveSheet(sheet, folder, "sheet-backup-import" + suffix) && allSaved;
        sheet.startImport();
        allSaved = saveSheet(sheet, folder, "sheet-backup-importing" + suffix) && allSaved;
    }
    {
        PictureImporter quick(false);
        BackupImportSheet sheet(picturePlan(), AppLanguage::localizedForCurrentChoice("Replace"),
                                BackupImportSheet::Completion::showSummary, {}, quick);
        sheet.show();
        sheet.startImport();
        // The importer's answer reaches the sheet through the event loop, so the loop is run until
        // result() is filled. The limit of two seconds keeps a missing answer from hanging the
        // run.
        QElapsedTimer waited;
        waited.start();
        while (!sheet.result() && waited.elapsed() < 2000) QApplication::processEvents(QEventLoop::AllEvents, 20);
        allSaved = saveSheet(sheet, folder, "sheet-backup-summary" + suffix) && allSaved;
    }
    {
        PictureImporter quick(false);
        BackupImportSheet sheet(pictureSealedPlan(), AppLanguage::localizedForCurrentChoice("Replace"),
                                BackupImportSheet::Completion::showSummary, {}, quick);
        sheet.show();
        // Taken before the import starts, while the sheet still asks for the secrets.
        allSaved = saveSheet(sheet, folder, "sheet-backup-import-sealed" + suffix) && allSaved;
        sheet.startImport();
        QElapsedTimer waited;
        waited.start();
        while (!sheet.result() && waited.elapsed() < 2000) QApplication::processEvents(QEventLoop::AllEvents, 20);
        allSaved = saveSheet(sheet, folder, "sheet-backup-summary-sealed" + suffix) && allSaved;
    }
    return allSaved;
}

} // namespace muvelo
