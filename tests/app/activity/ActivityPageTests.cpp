// The activity page offscreen: its filter and search, the export of what it lists, clearing, and the
// reload after each save of the activity log.
#include "app/activity/ActivityLogger.h"
#include "app/activity/ActivityView.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QToolButton>

#include <sqlite3.h>

#include <algorithm>
#include <regex>

namespace muvelo {
namespace {

// Fixture that shows the page over an in-memory log, with virtual time for the main actor and an
// export whose file panel, file writes and clock are replaced. Tests set chosen and writeFailure
// to steer the export, and read proposed and written to see what it did.
struct ActivityPage : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> store = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    std::vector<std::string> proposed;
    std::map<std::string, std::string> written;
    // An empty optional stands for a file panel that was cancelled.
    std::optional<std::string> chosen = std::string("/export/activity.txt");
    // When set, writing throws an error with this text, and nothing is added to written.
    std::optional<std::string> writeFailure;
    ActivityLogger logger;
    std::unique_ptr<ActivityView> page;

    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        logger.configure(store, {});
    }
    // The page goes first, as it was built on the logger. Work it left on the virtual executor
    // then runs out while that executor is still installed, and only after that are the logger
    // reset and the system's main actor put back.
    void TearDown() override {
        page.reset();
        vt.runUntilIdle();
        logger.reset();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }
    // Builds a fresh page and shows it. Tests that go through several languages call it once for
    // each, after setting the language, and drop the page in between.
    void open() {
        // The export's services: a redaction of one host, the chosen file, the written texts, version and clock.
        struct Services final : ActivityExportServices {
            ActivityPage& test;
            explicit Services(ActivityPage& test) : test(test) {}
            std::string redact(const std::string& text) override {
                return std::regex_replace(text, std::regex("tokyo\\.example"), "<proxy-host-1>");
            }
            std::string normalizeDetails(std::string_view details) override { return std::string(details); }
            std::optional<std::string> chooseFile(const std::string& name) override {
                test.proposed.push_back(name);
                return test.chosen;
            }
            void write(const std::string& path, const std::string& text) override {
                if (test.writeFailure) throw std::runtime_error(*test.writeFailure);
                test.written[path] = text;
            }
            std::optional<std::string> appVersion() override { return std::string("2.4.1"); }
            Date now() override { return test.vt.clock().wallNow(); }
        };
        // The page reads in the background on the real shared executor, not on vt. What depends on
        // such a read has to be waited for in real time, as the test of the long log does.
        page = std::make_unique<ActivityView>(logger, platform::runtime::Executor::shared().executor(), nullptr,
                                              std::make_shared<Services>(*this));
        page->resize(800, 500);
        page->show();
    }
    // Moves the clock two seconds before recording, so two calls never fall within the same second
    // and equal entries are not folded by accident.
    void record(ActivityLogLevel level, ActivityLogCategory category, const std::string& title,
                std::optional<std::string> details = std::nullopt, std::optional<ActivityLogMetadata> metadata = std::nullopt) {
        vt.advance(platform::runtime::Seconds(2));
        logger.record(level, category, title, std::move(details), vt.clock().wallNow(), std::move(metadata));
    }
    // Runs the waiting main-actor work first, so a reload set off by a save or a search has
    // reached the model before its rows are read.
    std::vector<std::string> listed() {
        vt.runUntilIdle();
        std::vector<std::string> titles;
        for (int i = 0; i < page->listModel().rowCount(); ++i) titles.push_back(page->listModel().row(i)->title.toStdString());
        return titles;
    }
    void search(const char* text) { page->searchField().setText(QString::fromUtf8(text)); }
};

TEST_F(ActivityPage, TheLevelFilterAndTheSearchPickTheListedEntriesNewestFirst) {
    record(ActivityLogLevel::info, ActivityLogCategory::app, "App Started");
    record(ActivityLogLevel::warning, ActivityLogCategory::proxy, "Unreachable", std::string("timeout"));
    record(ActivityLogLevel::error, ActivityLogCategory::extension, "Extension Failed", std::string("via the PROXY path"));
    record(ActivityLogLevel::info, ActivityLogCategory::rule, "Rule Updated", std::nullopt,
           ActivityLogMetadata{{"proxyName", "Tokyo"}, {"bundleID", "com.example.editor"}});
    open();
    EXPECT_EQ(listed(), (std::vector<std::string>{"Rule Updated", "Extension Failed", "Unreachable", "App Started"}));

    // The picker's rows used in these tests are 0 for all levels, 2 for warnings and 3 for errors.
    page->levelPicker().setCurrentIndex(2);
    EXPECT_EQ(listed(), std::vector<std::string>{"Unreachable"}) << "Warning";
    page->levelPicker().setCurrentIndex(0);
    EXPECT_EQ(listed().size(), 4u) << "All";

    // Unreachable is found by its category word and Extension Failed by "PROXY" in its details.
    // Rule Updated stays out although it has a metadata key called proxyName: the search looks at
    // that key's value, not its name.
    search("proxy");
    EXPECT_EQ(listed(), (std::vector<std::string>{"Extension Failed", "Unreachable"}))
        << "the category word and the details, letter case aside";
    search("tokyo");
    EXPECT_EQ(listed(), std::vector<std::string>{"Rule Updated"}) << "found through the metadata the row does not show";
    // Three titles contain a space. Unreachable has none in its title, its category word or its
    // details, so it is the one left out.
    search(" ");
    EXPECT_EQ(listed().size(), 3u) << "a lone space is a search for a space";
    search("nothing like it");
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(page->showsEmptyState());
    EXPECT_FALSE(page->exportButton().isEnabled());
    search("");
    EXPECT_FALSE(page->showsEmptyState());

    // Set on the view model, past the text field, so the bound is shown to be kept by the model
    // itself.
    page->viewModel().setSearchText(QString(5000, 'x'));
    EXPECT_EQ(page->viewModel().searchText().size(), ActivityViewModel::maximumSearchLength) << "the search is bounded";
}

TEST_F(ActivityPage, TheExportWritesTheListedEntriesOldestFirstRedactedUnderAProposedName) {
    record(ActivityLogLevel::error, ActivityLogCategory::proxy, "First Error", std::string("tokyo.example:443 refused"));
    record(ActivityLogLevel::info, ActivityLogCategory::app, "Noise");
    record(ActivityLogLevel::error, ActivityLogCategory::proxy, "Second Error");
    open();
    // Leaves only errors listed. The export follows the list, so the info entry must be absent
    // from the file too.
    page->levelPicker().setCurrentIndex(3);
    page->exportButton().click();
    ASSERT_EQ(proposed.size(), 1u);
    // Only the shape of the name is checked, eight digits and then six, as the exact digits follow
    // the clock.
    EXPECT_TRUE(std::regex_match(proposed[0], std::regex("Muvelo_Logs_[0-9]{8}_[0-9]{6}\\.txt"))) << proposed[0];
    ASSERT_EQ(written.count("/export/activity.txt"), 1u);
    // A reference into the map. It ends with written.clear() below, so checks on text have to come
    // before that.
    const std::string& text = written["/export/activity.txt"];
    EXPECT_EQ(text.find("Noise"), std::string::npos);
    EXPECT_EQ(text.find("tokyo.example"), std::string::npos) << "redacted";
    EXPECT_NE(text.find("<proxy-host-1>:443 refused"), std::string::npos);
    // The bracket before each title picks the log lines. The bare titles also appear earlier, in
    // the list of top issues, where their order does not follow time.
    EXPECT_LT(text.find("] First Error"), text.find("] Second Error")) << "oldest first";
    EXPECT_EQ(text.rfind("Muvelo Activity Log (v2.4.1)\n", 0), 0u);

    EXPECT_FALSE(page->openAlert()) << "a written file needs no word";

    written.clear();
    chosen.reset();
    page->exportButton().click();
    EXPECT_TRUE(written.empty()) << "a cancelled panel writes nothing";
    EXPECT_FALSE(page->openAlert());

    // A file that cannot be written is not taken for an export: the page says why.
    chosen = std::string("/export/activity.txt");
    // The failed write must leave no file and must show its reason, unlike the cancelled panel
    // above, which is silent.
    writeFailure = "Permission denied";
    page->exportButton().click();
    EXPECT_TRUE(written.empty());
    ASSERT_TRUE(page->openAlert());
    EXPECT_EQ(page->openAlert()->text(), "Export Failed");
    EXPECT_EQ(page->openAlert()->informativeText(), "Permission denied");
}

TEST_F(ActivityPage, ClearingDeletesEveryEntryAndEverySaveReloadsTheList) {
    record(ActivityLogLevel::info, ActivityLogCategory::app, "A");
    record(ActivityLogLevel::warning, ActivityLogCategory::app, "B");
    open();
    search("A");
    page->clearButton().click();
    EXPECT_TRUE(listed().empty());
    search("");
    EXPECT_TRUE(listed().empty()) << "entries hidden by the search are deleted too";
    EXPECT_TRUE(logger.entries().empty());

    // Recorded while the page is open and with no call to reload it, so C can appear only because
    // the page follows the logger's save.
    record(ActivityLogLevel::info, ActivityLogCategory::app, "C");
    EXPECT_EQ(listed(), std::vector<std::string>{"C"}) << "the logger's save reloads the visible page";
    page->hide();
    record(ActivityLogLevel::info, ActivityLogCategory::app, "D");
    EXPECT_EQ(listed(), std::vector<std::string>{"C"}) << "a hidden page follows no saves";
    // Showing the page again reloads it, which brings in D, saved while the page was hidden.
    page->show();
    EXPECT_EQ(listed(), (std::vector<std::string>{"D", "C"}));
}

// A clearing the store refuses is told with the store's reason, and every entry stays listed.
TEST_F(ActivityPage, AClearingTheStoreRefusesIsToldWithItsReason) {
    testsupport::TempDir dir;
    const std::string path = dir.file("activity.store");
    logger.reset();
    // A store in a file, so that a second SQLite connection can open the same database and change
    // how it behaves.
    store = std::make_shared<ModelContainer>(LogMigrationPlan::plan(), platform::store::ModelConfiguration::file(path));
    logger.configure(store, {});
    // One entry must exist before the clearing, because SQLite runs a delete trigger for each row
    // deleted and an empty table would never set it off.
    record(ActivityLogLevel::info, ActivityLogCategory::app, "A");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The trigger is part of the database's schema, so it outlives this connection and also stops
    // deletes made through the store's own. Its message is the reason looked for in the alert.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER refuse BEFORE DELETE ON \"ActivityLog\" BEGIN SELECT RAISE(ABORT, 'disk full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    open();
    EXPECT_EQ(listed(), std::vector<std::string>{"A"});
    page->clearButton().click();
    ASSERT_TRUE(page->openAlert());
    EXPECT_EQ(page->openAlert()->text(), "Logs Not Cleared");
    EXPECT_TRUE(page->openAlert()->informativeText().startsWith("The activity log was not cleared: "));
    EXPECT_TRUE(page->openAlert()->informativeText().contains("disk full")) << page->openAlert()->informativeText().toStdString();
    // The refused delete must leave the list as it was, not emptied ahead of the store's answer.
    EXPECT_EQ(listed(), std::vector<std::string>{"A"});
}

TEST_F(ActivityPage, ALongLogShowsItsNewestEntriesAtOnceAndTheRestOnceReadInTheBackground) {
    auto& context = store->mainContext();
    // Three times the first portion, so two thirds of the log are left for the background read.
    const int total = static_cast<int>(ActivityViewModel::firstRows) * 3;
    // Inserted directly and saved once, with times one second apart, so E0 is the oldest and the
    // last one made is the newest.
    for (int i = 0; i < total; ++i) {
        ActivityLog::insert(context, ActivityLogLevel::info, ActivityLogCategory::app, "E" + std::to_string(i), std::nullopt,
                            std::nullopt, Date{1000.0 + i});
    }
    context.save();
    open();
    // Checked straight after opening, before vt runs anything, so only the first portion is there.
    EXPECT_EQ(page->viewModel().logs().size(), static_cast<std::size_t>(ActivityViewModel::firstRows));
    EXPECT_EQ(page->viewModel().logs().front().title, QString("E%1").arg(total - 1)) << "the newest first";
    // The read happens on real threads, but its result arrives through the virtual main executor.
    // Each try therefore runs that executor and then looks at the count again.
    EXPECT_TRUE(testsupport::eventually([&] {
        vt.runUntilIdle();
        return page->viewModel().logs().size() == static_cast<std::size_t>(total);
    }));
    EXPECT_FALSE(page->viewModel().isLoading());
    search("E1");
    // 1 + 10 + 100 = 111. This holds while the total lies between 200 and 1000: a smaller log
    // lacks part of E100 to E199, and a larger one adds E1000.
    EXPECT_EQ(page->listModel().rowCount(), 111) << "E1, E10-E19, E100-E199 of the whole log";
}

// The field looked like an empty text box: the page's search field is drawn as one (the glass, the clear
// button) and a screen reader hears its name in the chosen language.
TEST_F(ActivityPage, TheSearchFieldIsDrawnAsOneAndNamedInTheChosenLanguage) {
    for (const auto& [language, name] : {std::pair{"en", "Search Logs"}, std::pair{"zh-Hans", "搜索日志"}}) {
        SCOPED_TRACE(language);
        AppLanguage::setStoredChoice(language);
        AppLanguage::applyToApplication();
        open();
        QLineEdit& field = page->searchField();
        EXPECT_EQ(field.accessibleName().toStdString(), name);
        EXPECT_TRUE(field.isClearButtonEnabled());
        const QList<QAction*> actions = field.actions();
        // An icon on one of the field's actions is enough, whichever action carries it.
        EXPECT_TRUE(std::any_of(actions.begin(), actions.end(), [](QAction* a) { return !a->icon().isNull(); }))
            << "the glass that marks a search field";
        // Trimmed before the check, so a placeholder made of blanks passes, as it shows no words.
        EXPECT_TRUE(field.placeholderText().trimmed().isEmpty()) << "no visible placeholder";
        page.reset();
    }
    // The language choice outlasts the fixture, so it is set back for the tests that follow.
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
}

TEST_F(ActivityPage, ARowReadsToAScreenReaderWithItsLevelCategoryCountAndDetails) {
    record(ActivityLogLevel::error, ActivityLogCategory::proxy, "Proxy Failed", std::string("Tokyo did not answer"));
    record(ActivityLogLevel::warning, ActivityLogCategory::rule, "Rule Skipped");
    // The same entry within its second is folded into a repeat count.
    logger.record(ActivityLogLevel::warning, ActivityLogCategory::rule, "Rule Skipped", std::nullopt, vt.clock().wallNow());
    record(ActivityLogLevel::info, ActivityLogCategory::app, "App Started");
    for (const char* language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        AppLanguage::setStoredChoice(language);
        AppLanguage::applyToApplication();
        open();
        ASSERT_EQ(listed().size(), 3u);
        // Expected words go through the same translation as the page, so the cases below hold in
        // either language.
        const auto word = [](auto value) { return AppLanguage::localizedForCurrentChoice(displayWord(value)); };
        struct Case {
            int row;
            ActivityLogLevel level;
            ActivityLogCategory category;
            QString title;
            QString rest;
        };
        // Rows run newest first, the reverse of the recording order. An empty rest asks for
        // nothing more, since a text always contains the empty text.
        for (const Case& c : {Case{0, ActivityLogLevel::info, ActivityLogCategory::app, "App Started", ""},
                              Case{1, ActivityLogLevel::warning, ActivityLogCategory::rule, "Rule Skipped", QStringLiteral("\u00D72")},
                              Case{2, ActivityLogLevel::error, ActivityLogCategory::proxy, "Proxy Failed", "Tokyo did not answer"}}) {
            SCOPED_TRACE(c.title.toStdString());
            const QModelIndex index = page->listModel().index(c.row);
            const QString read = index.data(Qt::AccessibleTextRole).toString();
            const ActivityRow& row = *page->listModel().row(c.row);
            for (const QString& part : {word(c.level), ActivityRowView::timeText(row.timestamp), word(c.category), c.title, c.rest}) {
                EXPECT_TRUE(read.contains(part)) << read.toStdString() << " lacks " << part.toStdString();
            }
            // The extra words belong to the accessible role alone and must not leak into the
            // displayed text.
            EXPECT_EQ(index.data(Qt::DisplayRole).toString(), c.title) << "what is shown stays the title";
        }
        page.reset();
    }
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
}

// A row's title and details can be taken away, as the row shows them selectable: the copy key takes the
// current row's whole title and details, cut in the row or not.
TEST_F(ActivityPage, TheCopyKeyTakesTheCurrentRowsTitleAndDetails) {
    const std::string longDetails(400, 'd');
    record(ActivityLogLevel::error, ActivityLogCategory::proxy, "Proxy Failed", longDetails);
    record(ActivityLogLevel::info, ActivityLogCategory::app, "App Started");
    open();
    ASSERT_EQ(listed().size(), 2u);
    // A known text, so a copy key that does nothing fails the comparison instead of passing on an
    // old clipboard.
    QGuiApplication::clipboard()->setText("before");
    struct Case {
        int row;
        QString copied;
    };
    // An entry without details copies its title alone, with no line break after it. The other
    // gives the title, a line break and the full 400 characters.
    for (const Case& c : {Case{0, "App Started"}, Case{1, QString("Proxy Failed\n") + QString::fromStdString(longDetails)}}) {
        SCOPED_TRACE(c.row);
        page->list().setCurrentIndex(page->listModel().index(c.row));
        QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, "c");
        // Stops here if this key press is not the platform's copy shortcut, as the results below
        // would then say nothing about the page.
        ASSERT_TRUE(copy.matches(QKeySequence::Copy));
        // Sent straight to the list, so the test does not depend on which widget has the keyboard
        // focus.
        QCoreApplication::sendEvent(&page->list(), &copy);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.copied);
    }
}

TEST_F(ActivityPage, ARowCutsItsTitleOnlyWhenTheRowHasNoRoomForItInBothLanguages) {
    const QString longTitle = "Proxy Start Notice Dismissed Until the Next Launch of the App";
    const QString longDetails = QString("Tokyo, Frankfurt and Singapore did not answer within 10 seconds; ").repeated(4);
    record(ActivityLogLevel::info, ActivityLogCategory::proxy, longTitle.toStdString());
    record(ActivityLogLevel::info, ActivityLogCategory::app, "Configuration Deleted", std::string("\"Work\" with 5 rules"));
    record(ActivityLogLevel::warning, ActivityLogCategory::extension, "Extension Start Failed", longDetails.toStdString());
    record(ActivityLogLevel::error, ActivityLogCategory::settings, (longTitle + " " + longTitle).toStdString(),
           longDetails.toStdString());
    for (const char* language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        AppLanguage::setStoredChoice(language);
        AppLanguage::applyToApplication();
        open();
        // As wide as the main window's detail column at the window's first size (860 less the sidebar).
        page->resize(700, 500);
        // Lets the resize reach the list before row rectangles are read from it.
        QApplication::processEvents();
        ASSERT_EQ(listed().size(), 4u);
        // Keyed by title, which works because the four titles differ.
        std::map<QString, ActivityRowView::Layout> rows;
        std::map<QString, QRect> rects;
        for (int i = 0; i < page->listModel().rowCount(); ++i) {
            const ActivityRow& row = *page->listModel().row(i);
            const QRect rect = page->list().visualRect(page->listModel().index(i));
            // Makes sure that the list has taken its new width. In a narrower row even titles that
            // should stay whole could be cut.
            ASSERT_GT(rect.width(), 600);
            // The layout is computed from the row, its rectangle and the font, without painting,
            // so texts and positions can be compared exactly.
            rows[row.title] = ActivityRowView::layout(row, rect, page->list().font());
            rects[row.title] = rect;
            const ActivityRowView::Layout& shown = rows[row.title];
            EXPECT_EQ(shown.badgeText.toStdString(), AppLanguage::localizedForCurrentChoice(displayWord(row.category)).toStdString());
            EXPECT_LE(shown.title.right(), rect.right());
            if (row.details) {
                EXPECT_GT(shown.details.left(), shown.title.right()) << "the details follow the title";
                EXPECT_LE(shown.details.right(), rect.right());
            }
        }
        EXPECT_EQ(rows[longTitle].titleText.toStdString(), longTitle.toStdString()) << "a title the row has room for is shown whole";
        EXPECT_EQ(rows["Configuration Deleted"].titleText.toStdString(), "Configuration Deleted");
        EXPECT_EQ(rows["Configuration Deleted"].detailsText.toStdString(), "\"Work\" with 5 rules");
        const ActivityRowView::Layout& failed = rows["Extension Start Failed"];
        EXPECT_EQ(failed.titleText.toStdString(), "Extension Start Failed") << "long details do not cut a short title";
        // U+2026 is the ellipsis, the sign that a text was cut to fit.
        EXPECT_TRUE(failed.detailsText.endsWith(QChar(0x2026)));
        // Two texts too long for the row share it: neither takes less than half of what both have.
        const QString both = longTitle + " " + longTitle;
        const ActivityRowView::Layout& crowded = rows[both];
        // The width the two texts share: from the title's left edge to the row's right edge, less
        // 8 and 12. With a title starting at 200 and a row ending at 680 that is 460.
        const int shared = rects[both].right() - 8 - crowded.title.left() - 12;
        EXPECT_TRUE(crowded.titleText.endsWith(QChar(0x2026)));
        EXPECT_TRUE(crowded.detailsText.endsWith(QChar(0x2026)));
        // Half of 460 is 230, and the check allows 229, one less for rounding. Neither text may be
        // squeezed below that for the benefit of the other.
        EXPECT_GE(crowded.title.width(), shared / 2 - 1);
        EXPECT_GE(crowded.details.width(), shared / 2 - 1);
        // The next pass needs a page built under its own language, so this one goes first.
        page.reset();
    }
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
}

} // namespace
} // namespace muvelo
