// The settings' backup row: which file opens the import sheet and with which confirm title, which
// failures end in the alert, and what a cancelled or failed export does; its model without widgets.
#include "app/backup/BackupSectionModel.h"
#include "app/backup/BackupSettingsSection.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "tests/support/BackupServiceFakes.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace backuptest;

// Drives the settings' backup row with real widgets but without file dialogs: AnsweringPanels
// hands back a preset path and records what it was asked with. SectionTest joins it to a
// ConfigBackupService over an in-memory store and fake surroundings. Planning an import answers at
// once, with a sheet or with a failure and its alert, while an export and the import itself are
// awaited by draining the virtual executor. The last test walks the same paths on
// BackupSectionModel alone.
struct AnsweringPanels final : BackupFilePanels {
    // Unset stands for a chooser the user cancelled, and both start that way.
    std::optional<std::string> destination, source;
    QString title, message;
    std::string suggested;
    int exports = 0;
    std::optional<std::string> exportDestination(QWidget*, const QString& t, const QString& m, const std::string& name) override {
        ++exports;
        title = t;
        message = m;
        suggested = name;
        return destination;
    }
    std::optional<std::string> importSource(QWidget*) override { return source; }
};

struct SectionTest : ::testing::Test {
    // Qt needs its application object before any widget is built, so this stays ahead of section.
    QApplication& app = testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    // The service works on this container's main context, so the container is declared before it
    // and destroyed after it.
    std::shared_ptr<platform::store::ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    FakeSurroundings deps;
    ConfigBackupService service{container->mainContext(), deps};
    AnsweringPanels panels;
    testsupport::TempDir dir;
    BackupSettingsSection section{service, panels, MainActor(vt.executor(), vt.clock())};

    // Writes a backup with one active configuration, one rule and no proxies, and returns its
    // path. The patch is merged into the encoded JSON key by key, where a null would remove a key:
    // {"formatVersion": 23} changes that one number and leaves the rest as encoded.
    std::string backupFile(const std::string& name, nlohmann::json patch = nlohmann::json::object()) {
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
        rule.proxyMode = "direct";
        backup.configuration.rules.push_back(rule);
        nlohmann::json json = nlohmann::json::parse(ConfigBackup::encode(backup));
        json.merge_patch(patch);
        dir.write(name, json.dump());
        return dir.file(name);
    }
    // Needs an open sheet, and finds the button by its object name, so that name is part of what
    // the tests rely on.
    QString confirmTitle() { return section.sheet()->findChild<QPushButton*>(QStringLiteral("confirm"))->text(); }
};

TEST_F(SectionTest, TheConfirmTitleSaysReplaceOnlyWhenProxiesOrRulesAreHere) {
    panels.source = backupFile("b.json");
    section.chooseImport();
    ASSERT_TRUE(section.sheet());
    EXPECT_EQ(confirmTitle(), QStringLiteral("Import")) << "configurations alone do not count";
    // Closed so that the sheet looked at next is the one the second plan opens.
    section.sheet()->close();

    // The file stays the same and only the store changes, so the new title comes from what would
    // be replaced. The rule inside the file did not count the first time either.
    ProxyServerProfile::insert(container->mainContext(), {.name = "One"});
    container->mainContext().save();
    section.planImport(*panels.source);
    ASSERT_TRUE(section.sheet());
    EXPECT_EQ(confirmTitle(), QStringLiteral("Replace"));
    EXPECT_FALSE(section.failure());
}

// The tab around the section shows the preferences an import brings: it hears of each import done.
TEST_F(SectionTest, AnImportTheSheetCarriesOutIsAnnounced) {
    QSignalSpy imported(&section, &BackupSettingsSection::imported);
    // The patch adds a preference because a backup without any applies none, and the applied count
    // below would stay at 0.
    panels.source = backupFile("b.json", {{"preferences", {{"startProxyOnLaunch", true}}}});
    section.chooseImport();
    ASSERT_TRUE(section.sheet());
    section.sheet()->startImport();
    // The import is a coroutine on vt, so its result and the signal are looked at only after this
    // drain.
    vt.runUntilIdle();
    ASSERT_TRUE(section.sheet()->result());
    EXPECT_EQ(deps.prefs.applied.size(), 1u);
    EXPECT_EQ(imported.count(), 1);
    section.sheet()->close();
    // The same file opens a second sheet, which is left without startImport(), so the count stays
    // at the 1 of the first import.
    section.chooseImport();
    section.sheet()->reject();
    EXPECT_EQ(imported.count(), 1) << "a cancelled sheet imports nothing";
}

TEST_F(SectionTest, AFileThatIsNoUsableBackupEndsInTheAlert) {
    struct Row {
        const char* what;
        std::string path;
        QString reason;
    };
    // Reasons are compared as prefixes, so the text about a newer version may go on after the part
    // given here. The missing file must show the system's own text for ENOENT.
    const std::vector<Row> rows = {
        {"newer", backupFile("n.json", {{"formatVersion", 23}}),
         QStringLiteral("This backup was made by a newer version of Muvelo")},
        {"missing", dir.file("absent.json"), QString::fromStdString(platform::system::errorText(ENOENT))},
    };
    for (const Row& row : rows) {
        section.planImport(row.path);
        ASSERT_TRUE(section.failure()) << row.what;
        EXPECT_EQ(section.failure()->title, "Import Failed");
        EXPECT_TRUE(section.failure()->reason.startsWith(row.reason)) << row.what;
        EXPECT_FALSE(section.sheet()) << row.what;
        ASSERT_TRUE(section.alert());
        EXPECT_EQ(section.alert()->informativeText(), section.failure()->reason);
        EXPECT_EQ(section.alert()->windowTitle(), QStringLiteral("Import Failed"));
        // Clicking the button clears the failure, so the next row starts without one and cannot
        // pass on what this row left behind.
        section.alert()->buttons().front()->click();
        EXPECT_FALSE(section.failure()) << "OK clears it";
    }
    // With no source the chooser returns no path, so there is nothing to plan and nothing to fail.
    panels.source.reset();
    section.chooseImport();
    EXPECT_FALSE(section.failure()) << "a cancelled chooser is silent";
}

TEST_F(SectionTest, ExportWritesWhereTheUserChoseAndACancelDoesNothing) {
    // No destination is set yet: the panel is asked once, with the title, message and name checked
    // below, and then nothing is written or logged.
    section.chooseExport();
    vt.runUntilIdle();
    EXPECT_EQ(panels.exports, 1);
    EXPECT_EQ(panels.title, QStringLiteral("Export Configuration"));
    EXPECT_EQ(panels.message, QStringLiteral("The backup includes proxy servers, user names and passwords.\n"
                                             "The file holds the passwords and subscription links in plain text: keep it safe."));
    // Only the prefix is fixed, because the rest of the name is made of the time.
    EXPECT_TRUE(panels.suggested.starts_with("muvelo-backup-"));
    EXPECT_TRUE(deps.activity.empty());

    panels.destination = dir.file("out.json");
    section.chooseExport();
    vt.runUntilIdle();
    EXPECT_TRUE(platform::system::pathExists(*panels.destination));
    // The cancelled attempt left no entry, so this export's entry stands alone.
    EXPECT_EQ(deps.activity.size(), 1u);

    // A plain file in the place of a folder makes the path below it impossible to create, whatever
    // rights the test runs with. A folder without write permission would not stop a privileged
    // user.
    dir.write("file", "x");
    panels.destination = dir.file("file/out.json");
    section.chooseExport();
    vt.runUntilIdle();
    ASSERT_TRUE(section.failure());
    EXPECT_EQ(section.failure()->title, "Export Failed");
}

// The section's model without its widgets: the plan and whether it replaces, each failure kept with
// its title and told once, the export where it was told to write.
TEST_F(SectionTest, TheModelPlansAndExportsAndKeepsEachFailure) {
    // Built directly over the service; the fixture's own section takes no part in this test.
    BackupSectionModel model(service, MainActor(vt.executor(), vt.clock()));
    int failures = 0;
    QObject::connect(&model, &BackupSectionModel::failed, [&failures] { ++failures; });
    const std::string file = backupFile("m.json");
    // Answers without a drain of vt. Its replaces flag follows the same rule as the confirm title:
    // false over an empty store, true once a proxy is there.
    std::optional<BackupSectionModel::PlannedImport> planned = model.planImport(file);
    ASSERT_TRUE(planned);
    EXPECT_FALSE(planned->replaces);
    ProxyServerProfile::insert(container->mainContext(), {.name = "One"});
    container->mainContext().save();
    planned = model.planImport(file);
    ASSERT_TRUE(planned);
    EXPECT_TRUE(planned->replaces);
    EXPECT_EQ(failures, 0);

    // A failed plan returns nothing, emits failed once and stays in failure() until it is
    // dismissed. The two plans before it emitted nothing.
    EXPECT_FALSE(model.planImport(dir.file("absent.json")));
    EXPECT_EQ(failures, 1);
    ASSERT_TRUE(model.failure());
    EXPECT_EQ(model.failure()->title, "Import Failed");
    EXPECT_EQ(model.failure()->reason, QString::fromStdString(platform::system::errorText(ENOENT)));
    model.dismissFailure();
    EXPECT_FALSE(model.failure());

    EXPECT_TRUE(model.suggestedExportName().starts_with("muvelo-backup-"));
    // The export that succeeds leaves the count at 1; the one below, aimed beneath a plain file,
    // brings it to 2 and replaces the title with the export's.
    model.exportTo(dir.file("out.json"));
    vt.runUntilIdle();
    EXPECT_TRUE(platform::system::pathExists(dir.file("out.json")));
    EXPECT_EQ(failures, 1);
    dir.write("file", "x");
    model.exportTo(dir.file("file/out.json"));
    vt.runUntilIdle();
    EXPECT_EQ(failures, 2);
    ASSERT_TRUE(model.failure());
    EXPECT_EQ(model.failure()->title, "Export Failed");
}

} // namespace
} // namespace muvelo
