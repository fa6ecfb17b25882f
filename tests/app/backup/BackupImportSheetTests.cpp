// The import sheet offscreen, over a scripted import service in virtual time: which rows and notes
// show, what the import is handed, a failure that keeps the typed texts, the two completions, and a
// sheet that neither closes nor acts while an import runs.
#include "app/backup/BackupImportSheet.h"
#include "app/shell/AppLanguage.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace muvelo {
namespace {

// Stands in for the import service. It notes the passwords at once, waits one virtual second, and
// then either throws the scripted error or returns the scripted result, so a test can look at the
// sheet while the import is under way.
struct ScriptedImporter final : BackupImporting {
    // Must be set before an import starts, since the wait dereferences it. The fixture's
    // constructor does that.
    platform::runtime::Clock* clock = nullptr;
    std::vector<std::map<UUID, std::string>> handed;
    std::optional<ConfigBackupError> refuse;
    BackupImportResult result;
    std::vector<std::string> revealed;
    asio::awaitable<BackupImportResult> importBackup(const BackupImportPlan&, std::map<UUID, std::string> passwords) override {
        handed.push_back(passwords);
        co_await platform::runtime::sleepFor(platform::runtime::Seconds(1), platform::runtime::ClockKind::continuous, *clock);
        // Both refuse and result are read after the wait, so what counts is their value when the
        // second is over.
        if (refuse) throw *refuse;
        co_return result;
    }
    void reveal(const std::string& path) override { revealed.push_back(path); }
};


// The same number gives the same identifier, 2 giving 00000002-0000-..., so a test can rebuild an
// entry to find its field by name. The text has 36 characters and fits the buffer with its
// terminator.
BackupImportPlan::ProxyNeedingPassword sheetEntry(int n, bool subscription) {
    char id[40];
    std::snprintf(id, sizeof id, "%08X-0000-0000-0000-000000000000", n);
    return {*UUID::fromString(id), "Entry " + std::to_string(n), "h" + std::to_string(n) + ".example.net:443", subscription};
}

// The application is fetched first because widgets need one to exist. The executor and the
// importer belong to the fixture and so outlive the sheets, which are locals of the tests.
struct ImportSheetTest : ::testing::Test {
    QApplication& app = testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    ScriptedImporter importer;
    int imported = 0;

    ImportSheetTest() { importer.clock = &vt.clock(); }

    // A backup with two configurations, two groups and no proxies. The counts of what this
    // computer holds are left alone, so by default there is nothing to replace and no warning.
    static BackupImportPlan plan() {
        BackupImportPlan p;
        p.backup.exportedAt = Date::fromTimeIntervalSince1970(1750455010);
        p.backup.appVersion = "2.4";
        p.backup.configuration.configurations.resize(2);
        p.proxyCount = 0;
        p.groupCount = 2;
        return p;
    }
    // The sheet is not shown yet. Tests that check visibility, closing or key presses call show
    // themselves. The callback counts finished imports, whichever completion was chosen.
    std::unique_ptr<BackupImportSheet> sheet(BackupImportPlan p, BackupImportSheet::Completion completion) {
        return std::make_unique<BackupImportSheet>(std::move(p), QStringLiteral("Import"), completion,
                                                   [this](const BackupImportResult&) { ++imported; }, importer,
                                                   MainActor(vt.executor(), vt.clock()));
    }
    // Gives null when no child has the name, which is how the tests check that a row or note is
    // absent.
    template <class T = QLabel>
    static T* find(QWidget& in, const QString& name) { return in.findChild<T*>(name); }
};

TEST_F(ImportSheetTest, ThePlanShowsItsCountsEntriesAndWarningAsThePlanSays) {
    auto s = sheet(plan(), BackupImportSheet::Completion::showSummary);
    // These four rows appear even when the count is zero, as the proxies show. The rows for
    // subscriptions and the active configuration are left out when there is nothing to say.
    for (const char* shown : {"Proxies", "Policy Groups", "Configurations", "Rules"}) {
        EXPECT_TRUE(find(*s, QStringLiteral("count:") + shown)) << shown;
    }
    EXPECT_EQ(find(*s, QStringLiteral("value:Proxies"))->text(), QStringLiteral("0"));
    EXPECT_EQ(find(*s, QStringLiteral("value:Configurations"))->text(), QStringLiteral("2"));
    EXPECT_FALSE(find(*s, QStringLiteral("count:Subscriptions")));
    EXPECT_FALSE(find(*s, QStringLiteral("count:Active configuration")));
    EXPECT_FALSE(find(*s, QStringLiteral("explanation")));
    EXPECT_FALSE(find(*s, QStringLiteral("warning"))) << "nothing on this computer yet";

    struct Row {
        int entries;
        bool subscription;
        bool scrolls;
        const char* explanationStart;
    };
    // The two rows sit on either side of the limit for scrolling: three entries are laid out
    // directly, four go into a scroll area. The second row also has one subscription among its
    // entries, which changes the wording of the explanation.
    for (const Row& row : {Row{3, false, false, "These proxies had a password, which"}, Row{4, true, true, "These proxies had a password, and"}}) {
        BackupImportPlan p = plan();
        // Index 1 is entry 2, the one looked up below as the subscription.
        for (int i = 0; i < row.entries; ++i) p.proxiesNeedingPassword.push_back(sheetEntry(i + 1, row.subscription && i == 1));
        // A single rule and no proxy is enough to bring up the warning that something would be
        // replaced.
        p.currentRuleCount = 1;
        p.activeConfigurationName = "Home";
        auto withEntries = sheet(p, BackupImportSheet::Completion::showSummary);
        EXPECT_TRUE(find(*withEntries, QStringLiteral("explanation"))->text().startsWith(row.explanationStart)) << row.entries;
        EXPECT_EQ(find<QScrollArea>(*withEntries, QStringLiteral("entriesScroll")) != nullptr, row.scrolls) << row.entries;
        EXPECT_EQ(withEntries->findChildren<QLineEdit*>().size(), qsizetype(row.entries));
        EXPECT_TRUE(find(*withEntries, QStringLiteral("warning"))) << "a rule is enough";
        EXPECT_FALSE(find(*withEntries, QStringLiteral("lockedWarning")));
        EXPECT_EQ(find(*withEntries, QStringLiteral("value:Active configuration"))->text(), QStringLiteral("Home"));
        if (row.subscription) {
            auto* field = find<QLineEdit>(*withEntries, QStringLiteral("secret:") + QString::fromStdString(sheetEntry(2, true).id.uuidString()));
            EXPECT_EQ(field->placeholderText(), QStringLiteral("Subscription Link"));
            // A link is hidden while typed, just as a password is, though the placeholder differs.
            EXPECT_EQ(field->echoMode(), QLineEdit::Password);
        }
    }
}

// The date is written as the other dialogs write a backup's or a snapshot's: the abbreviated date and
// the short time, in each language, in the wizard's sheet as in the settings' (both are this sheet).
TEST_F(ImportSheetTest, TheExportDateIsTheAbbreviatedDateAndShortTimeInEachLanguage) {
    // Fixes the time zone for this test, as the expected texts hold a clock time. The destructor
    // puts the old zone back, also when an assertion leaves the test early.
    struct Zone {
        std::optional<std::string> saved;
        Zone() {
            // Copied into a string because the pointer from getenv may no longer be valid once
            // setenv has run.
            if (const char* tz = std::getenv("TZ")) saved = tz;
            setenv("TZ", "UTC", 1);
            // The C library keeps its own copy of the zone, so it has to reread the variable after
            // a change.
            tzset();
        }
        ~Zone() {
            if (saved) setenv("TZ", saved->c_str(), 1);
            else unsetenv("TZ");
            tzset();
        }
    } utc;
    // 2025-06-20 21:30:10 UTC.
    for (const char* choice : {"en", "zh-Hans"}) {
        SCOPED_TRACE(choice);
        // The language is applied before the sheet is built, so that the sheet's texts are made in
        // it.
        AppLanguage::setStoredChoice(choice);
        AppLanguage::applyToApplication();
        auto s = sheet(plan(), BackupImportSheet::Completion::showSummary);
        const QString shown = find(*s, QStringLiteral("exported"))->text();
        const QDateTime when = QDateTime::fromSecsSinceEpoch(1750455010).toLocalTime();
        EXPECT_TRUE(shown.contains(AppLanguage::abbreviatedDateTime(when))) << shown.toStdString();
        EXPECT_FALSE(shown.contains(QStringLiteral("6/20/25"))) << "not the numeric short date";
        if (std::string(choice) == "en") {
            // 21:30 UTC shows as 9:30 on a twelve-hour clock. The comparison ends there, so it
            // does not depend on the seconds, which the short time leaves out, or on how the half
            // of the day is written.
            EXPECT_TRUE(shown.startsWith(QStringLiteral("Exported Jun 20, 2025 9:30"))) << shown.toStdString();
        } else {
            EXPECT_TRUE(shown.contains(QStringLiteral("2025年6月20日"))) << shown.toStdString();
        }
    }
    // The choice is stored and applies to the whole application, so it is put back for the tests
    // that follow.
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
}

// Secrets locked in the secret store are replaced with the rest, and the copy saved first cannot hold them.
TEST_F(ImportSheetTest, LockedSecretsThatTheImportWouldReplaceAreNamedBeforeTheConfirm) {
    BackupImportPlan p = plan();
    // The locked note concerns secrets that would be replaced, so the plan also says that this
    // computer holds a proxy.
    p.currentProxyCount = 1;
    p.currentSecretsLocked = true;
    auto s = sheet(p, BackupImportSheet::Completion::showSummary);
    auto* locked = find(*s, QStringLiteral("lockedWarning"));
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->text(), QStringLiteral("\u26A0 Some passwords and links on this computer are locked in the secret store: "
                                             "the copy saved first cannot hold them, and the import replaces them. Unlock the "
                                             "secret store first to keep them."));
}

TEST_F(ImportSheetTest, AFailedImportKeepsTheTypedTextsAndTheNextConfirmClearsIt) {
    BackupImportPlan p = plan();
    p.proxiesNeedingPassword = {sheetEntry(1, false), sheetEntry(2, false)};
    p.currentProxyCount = 3;
    auto s = sheet(p, BackupImportSheet::Completion::showSummary);
    // Shown because isVisible further down could not otherwise tell a refused close from a sheet
    // that was never open.
    s->show();
    auto* field = find<QLineEdit>(*s, QStringLiteral("secret:") + QString::fromStdString(sheetEntry(1, false).id.uuidString()));
    QTest::keyClicks(field, "hunter2");
    importer.refuse = ConfigBackupError{ConfigBackupError::Kind::noConfiguration, std::nullopt};

    s->startImport();
    // Runs the import up to its wait without moving the clock, which leaves it under way for the
    // checks that follow.
    vt.runUntilIdle();
    EXPECT_TRUE(s->isImporting());
    EXPECT_FALSE(find<QPushButton>(*s, QStringLiteral("confirm"))->isEnabled());
    EXPECT_FALSE(find<QPushButton>(*s, QStringLiteral("cancel"))->isEnabled());
    // Escape and close are two separate ways out, and the sheet has to refuse both while the
    // import runs.
    QTest::keyClick(s.get(), Qt::Key_Escape);
    s->close();
    EXPECT_TRUE(s->isVisible()) << "no way out while the import runs";

    // The second is over, so the importer throws its error. The sheet turns it into text, keeps
    // what was typed and does not call the completion callback.
    vt.advance(platform::runtime::Seconds(1));
    EXPECT_FALSE(s->isImporting());
    ASSERT_TRUE(s->failure());
    EXPECT_EQ(*s->failure(), QStringLiteral("This backup contains no configuration."));
    // Asks whether the label would show within the sheet. The label exists all along and is hidden
    // again by the next attempt, so finding it is not enough.
    EXPECT_TRUE(find(*s, QStringLiteral("failure"))->isVisibleTo(s.get()));
    EXPECT_EQ(field->text(), QStringLiteral("hunter2"));
    EXPECT_EQ(imported, 0);

    importer.refuse.reset();
    // Starts again with no new typing. The failure has to go at once, before the second attempt
    // has an outcome.
    s->startImport();
    EXPECT_FALSE(s->failure()) << "cleared at once";
    EXPECT_FALSE(find(*s, QStringLiteral("failure"))->isVisibleTo(s.get()));
    vt.advance(platform::runtime::Seconds(1));
    ASSERT_EQ(importer.handed.size(), 2u);
    // Index 1 is the second attempt. Entry 2 was left untouched, so it is missing from the map and
    // not passed as an empty password.
    EXPECT_EQ(importer.handed[1], (std::map<UUID, std::string>{{sheetEntry(1, false).id, "hunter2"}})) << "only what was edited";
    EXPECT_EQ(imported, 1);
    ASSERT_TRUE(s->result());
    EXPECT_TRUE(find(*s, QStringLiteral("summaryTitle")));
}

// Return in a password field must not replace what this computer holds; into an empty one it imports.
TEST_F(ImportSheetTest, ReturnStartsAnImportOnlyWhenNothingWouldBeReplaced) {
    struct Case {
        int currentProxies, currentRules;
        bool returnImports;
    };
    // With no proxies and no rules, Return starts the import. Two proxies or a single rule are
    // enough to stop it, because the confirm button is then not the default one.
    for (const Case& c : {Case{0, 0, true}, Case{2, 0, false}, Case{0, 1, false}}) {
        // The importer is shared by the cases, so what the previous one handed over has to go
        // before the count below.
        importer.handed.clear();
        BackupImportPlan p = plan();
        p.proxiesNeedingPassword = {sheetEntry(1, false)};
        p.currentProxyCount = c.currentProxies;
        p.currentRuleCount = c.currentRules;
        auto s = sheet(p, BackupImportSheet::Completion::showSummary);
        s->show();
        auto* field = find<QLineEdit>(*s, QStringLiteral("secret:") + QString::fromStdString(sheetEntry(1, false).id.uuidString()));
        // The key press has to come from inside the password field, since that is where a user
        // would press Return by habit.
        field->setFocus();
        QTest::keyClicks(field, "hunter2");
        QTest::keyClick(field, Qt::Key_Return);
        vt.runUntilIdle();
        EXPECT_EQ(s->isImporting(), c.returnImports) << c.currentProxies << " " << c.currentRules;
        EXPECT_EQ(find<QPushButton>(*s, QStringLiteral("confirm"))->isDefault(), c.returnImports);
        // A Return that starts nothing must not close the sheet either.
        EXPECT_TRUE(s->isVisible());
        // Ends a running import before the sheet is destroyed at the end of the case. For the
        // other cases it shows that none starts late.
        vt.advance(platform::runtime::Seconds(1));
        EXPECT_EQ(importer.handed.size(), c.returnImports ? 1u : 0u);
    }
}

TEST_F(ImportSheetTest, DismissClosesWithoutTheSummaryAndTheSummaryListsWhatNeedsAttention) {
    // With dismiss, the sheet calls the callback and closes itself without building a summary.
    auto quick = sheet(plan(), BackupImportSheet::Completion::dismiss);
    quick->show();
    quick->startImport();
    vt.advance(platform::runtime::Seconds(1));
    EXPECT_EQ(imported, 1);
    EXPECT_FALSE(quick->isVisible());
    EXPECT_FALSE(find(*quick, QStringLiteral("summaryTitle")));

    // Set before the second import starts. The first one has already returned an empty result, so
    // none of this reaches it.
    importer.result.activeConfigurationName = "Home";
    importer.result.entriesNotImported = 2;
    // One subscription lacks its link and no password count is set, so the note on links appears
    // and the one on passwords does not.
    importer.result.subscriptionsStillNeedingLink = 1;
    importer.result.previousConfiguration = "/tmp/muvelo-backup-before-import-20250620-213010.json";
    importer.result.sameAppRules = {{"Editor", "Other editor"}};
    importer.result.warnings = {"The imported passwords and links were not all settled: locked"};
    // Apart from the rule's name and random identifier, the two differ in the error. The port out
    // of range is reported under Target Ports and the empty token under Target Hosts.
    importer.result.invalidRuleFilters = {{"Ports", "", UUID::random(), HostPortMatcherError::portOutOfRange("70000")},
                                          {"Hosts", "", UUID::random(), HostPortMatcherError::emptyToken()}};
    auto s = sheet(plan(), BackupImportSheet::Completion::showSummary);
    s->show();
    s->startImport();
    vt.advance(platform::runtime::Seconds(1));
    EXPECT_EQ(find(*s, QStringLiteral("activeConfiguration"))->text(), QStringLiteral("Active configuration: Home"));
    EXPECT_TRUE(find(*s, QStringLiteral("noteLinks")));
    EXPECT_FALSE(find(*s, QStringLiteral("notePasswords")));
    EXPECT_EQ(find(*s, QStringLiteral("noteWarning"))->text(), QStringLiteral("The imported passwords and links were not all settled: locked"));
    EXPECT_TRUE(find(*s, QStringLiteral("noteNotImported"))->text().startsWith(QStringLiteral("2 entries were not imported")));
    const QStringList messages = BackupImportSheet::ruleMessages(*s->result());
    // Two filters and one pair of rules for the same app make three messages, with the filters
    // first.
    ASSERT_EQ(messages.size(), 3);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Rule \u201cPorts\u201d was restored with an invalid Target Ports entry: ")));
    EXPECT_TRUE(messages[1].startsWith(QStringLiteral("Rule \u201cHosts\u201d was restored with an invalid Target Hosts entry: ")));
    EXPECT_EQ(messages[2], QStringLiteral("Rules \u201cEditor\u201d and \u201cOther editor\u201d are for the same app; only the first one "
                                          "on the Rules page applies. Delete the other one."));
    // The message labels share one object name, so they are counted together and not looked up
    // singly.
    EXPECT_EQ(s->findChildren<QLabel*>(QStringLiteral("ruleMessage")).size(), 3);
    // Reveal passes on the path of the copy saved before the import, exactly as the result gave
    // it.
    find<QPushButton>(*s, QStringLiteral("reveal"))->click();
    EXPECT_EQ(importer.revealed, std::vector<std::string>{*importer.result.previousConfiguration});
    find<QPushButton>(*s, QStringLiteral("done"))->click();
    EXPECT_FALSE(s->isVisible());
    // One for the dismissed sheet and one for this one. The callback ran when the import ended, so
    // closing the summary does not add another.
    EXPECT_EQ(imported, 2);
}

} // namespace
} // namespace muvelo
