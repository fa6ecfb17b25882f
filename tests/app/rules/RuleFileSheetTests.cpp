// The rule export and import sheets offscreen, with scripted file choosers: the export's choice and
// its enabled states, the proposed name, a cancelled chooser and a failed write; the import's input
// and preview screens, the outbound, the failure alert; and a rule file written by the export sheet
// and read by the import sheet into another store gives the same rules.
#include "app/configuration/EditingEnvironment.h"
#include "app/rules/RuleExportSheet.h"
#include "app/rules/RuleImportSheet.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <QTest>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace muvelo {
namespace {

using platform::store::ModelContext;

struct SheetEditing final : EditingEnvironment {
    platform::runtime::testing::VirtualTimeExecutor& vt;
    std::vector<std::string> activity;
    std::vector<ExtensionPush::Kind> pushes;
    explicit SheetEditing(platform::runtime::testing::VirtualTimeExecutor& v) : vt(v) {}
    void save(ModelContext& context) override { context.save(); }
    // The separator is added only when there are details, so a comparison with the full line also
    // shows whether any were given.
    void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
        activity.push_back(title + (details ? " | " + *details : ""));
    }
    // Keeps just the kind of the push; the task handed back finishes without doing anything.
    PushTask startPush(ExtensionPush push, ModelContext&) override {
        pushes.push_back(push.kind);
        return PushTask::spawn(vt.executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return Date{800000000}; }
    void activeConfigurationEdited() override {}
};

struct ScriptedDialogs final : RuleFileDialogs {
    // Both start empty, and an empty answer is a cancelled chooser. A test that sets neither
    // therefore cancels each dialog.
    std::optional<std::string> saveAnswer, openAnswer;
    // The length of this list also tells how often the save chooser was asked.
    std::vector<QString> proposed;
    int opens = 0;
    std::optional<std::string> chooseSaveFile(QWidget*, const QString&, const QString& name) override {
        proposed.push_back(name);
        return saveAnswer;
    }
    std::optional<std::string> chooseOpenFile(QWidget*, const QString&) override {
        ++opens;
        return openAnswer;
    }
};

// Reads in binary so the bytes come back as written. A file that cannot be opened gives an empty
// string, which then fails at decoding.
std::string sheetFileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct RuleFileSheets : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    // Declared before the context reference, which is bound to this container's main context and
    // depends on it staying alive.
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();
    std::unique_ptr<SheetEditing> editing;
    ScriptedDialogs dialogs;
    testsupport::TempDir dir;
    // The home folder given here is what the export shortens: /home/ada/apps/Editor.app becomes
    // ~/apps/Editor.app, and the import expands it again.
    RuleShareService share{"/home/ada"};
    UUID configuration = UUID::random();
    UUID proxyID = UUID::random();

    // The Qt application has to exist before a widget is built. The main actor is moved to the
    // virtual executor, and the language is fixed because the tests compare English texts.
    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        AppLanguage::setStoredChoice("en");
        editing = std::make_unique<SheetEditing>(vt);
    }
    // Remaining tasks run while the store and dialogs still exist. The main actor then goes back
    // to the real queue, as the virtual executor is destroyed with the fixture and must not be
    // left installed.
    void TearDown() override {
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }
    // Inserts one rule and saves it at once, so other contexts can see it. A parent makes it a
    // helper without target hosts; a rule without one is an app with a host pattern.
    AppRule rule(ModelContext& in, const std::string& name, std::optional<UUID> parent = {}, ProxyMode mode = ProxyMode::direct,
                 std::optional<std::string> path = {}) {
        AppRule::Values values;
        values.bundleID = "org.example." + name;
        values.appName = name;
        values.configurationID = configuration;
        values.parentRuleID = parent;
        values.appType = parent ? AppType::helperApp : AppType::app;
        values.proxyMode = mode;
        // The proxy id is set for proxy mode alone; direct and block rules carry no target.
        if (mode == ProxyMode::proxy) values.targetProxyID = proxyID;
        values.appPath = path;
        values.targetHosts = parent ? std::nullopt : std::optional<std::string>("*.example.org");
        auto made = AppRule::insert(in, values);
        in.save();
        return made;
    }
    // Gives the groups an export sheet lists: rules without a parent, in AppRule's own sort order,
    // so that row numbers in the tests are predictable.
    std::vector<AppRule> topLevel(ModelContext& in) {
        std::vector<AppRule> rules;
        for (const AppRule& r : AppRule::fetchAll(in)) {
            if (!r.parentRuleID()) rules.push_back(r);
        }
        AppRule::sort(rules);
        return rules;
    }
};

TEST_F(RuleFileSheets, ExportOffersTheGroupsAndWritesOnlyTheChosenWithTheirDirectChildren) {
    const AppRule editor = rule(context, "Editor", {}, ProxyMode::proxy, std::string("/home/ada/apps/Editor.app"));
    rule(context, "Helper", editor.id());
    // This second group with its own helper is never part of the final selection, so either of
    // them in the file would mean too much was exported.
    const AppRule other = rule(context, "Other");
    rule(context, "OtherHelper", other.id());
    RuleExportSheet sheet(topLevel(context), AppRule::fetchAll(context), share, dialogs, *editing);
    sheet.show();
    EXPECT_EQ(sheet.size(), QSize(480, 460));
    // Four rules are stored but two rows are shown; children do not get rows of their own.
    EXPECT_EQ(sheet.list().count(), 2);
    EXPECT_TRUE(sheet.selectAllButton().isEnabled());
    EXPECT_FALSE(sheet.deselectAllButton().isEnabled());
    EXPECT_FALSE(sheet.exportButton().isEnabled());
    EXPECT_TRUE(sheet.countLabel().isHidden()) << "no zero count";
    // Row 0 is Editor. Checking the row by hand must update the selection and the count, just as
    // the button does.
    sheet.list().item(0)->setCheckState(Qt::Checked);
    EXPECT_EQ(sheet.selected(), (std::set<UUID>{editor.id()}));
    EXPECT_EQ(sheet.countLabel().text(), "1 selected");
    sheet.selectAll();
    EXPECT_FALSE(sheet.selectAllButton().isEnabled());
    // Leaves Editor alone selected, which is the choice that the export attempts below work with.
    sheet.list().item(1)->setCheckState(Qt::Unchecked);
    EXPECT_TRUE(sheet.selectAllButton().isEnabled());

    // A cancelled chooser leaves the sheet as it was.
    EXPECT_FALSE(sheet.exportRules());
    // No answer has been scripted yet, so the export was cancelled at the chooser.
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(sheet.selected().size(), 1u);
    ASSERT_EQ(dialogs.proposed.size(), 1u);
    // Eight digits for the date and six for the time, with nothing before or after.
    EXPECT_TRUE(QRegularExpression("^muvelo-rules-\\d{8}-\\d{6}\\.json$").match(dialogs.proposed.front()).hasMatch()) << dialogs.proposed.front().toStdString();

    // A write that fails says so and keeps the sheet.
    dialogs.saveAnswer = dir.path(); // a folder
    // The answer is an existing folder, which cannot be opened as a file for writing, so the
    // attempt fails after the chooser and not in it.
    EXPECT_FALSE(sheet.exportRules());
    ASSERT_TRUE(sheet.errorAlert());
    EXPECT_EQ(sheet.errorAlert()->text(), "Export Failed");
    EXPECT_FALSE(sheet.errorAlert()->informativeText().isEmpty());
    EXPECT_TRUE(sheet.isVisible());

    // The same sheet is used again with its selection intact; after a successful write it closes
    // itself.
    dialogs.saveAnswer = dir.file("rules.json");
    EXPECT_TRUE(sheet.exportRules());
    EXPECT_FALSE(sheet.isVisible());
    auto read = share.decodePayload(sheetFileText(dir.file("rules.json")));
    // Decoding gives either a payload or something else, so the alternative is asserted before
    // std::get, which would throw on the wrong one.
    ASSERT_TRUE(std::holds_alternative<RuleSharePayload>(read));
    const auto& payload = std::get<RuleSharePayload>(read);
    ASSERT_EQ(payload.groups.size(), 1u);
    EXPECT_EQ(payload.groups[0].name, "Editor");
    EXPECT_EQ(payload.groups[0].appPath, "~/apps/Editor.app");
    // Helper was never ticked; it comes along because its parent was.
    ASSERT_EQ(payload.groups[0].children.size(), 1u);
    EXPECT_EQ(payload.groups[0].children[0].name, "Helper");
    EXPECT_TRUE(editing->activity.empty()) << "an export records nothing";
    EXPECT_TRUE(editing->pushes.empty());
}

TEST_F(RuleFileSheets, BothSheetsOpenWithTheirTitleCaptionAndACancelThatRejects) {
    rule(context, "Editor");
    // Finds a label by its exact text and gives null when there is none, so a changed wording
    // shows up as a missing widget.
    const auto labelled = [](QDialog& sheet, const QString& text) -> QWidget* {
        for (auto* label : sheet.findChildren<QLabel*>())
            if (label->text() == text) return label;
        return nullptr;
    };
    // Holds a factory instead of a finished sheet, so each one is built, shown and destroyed
    // within its own pass of the loop.
    struct Row {
        const char* name;
        std::function<std::unique_ptr<QDialog>()> make;
        QString title;
        QString detail;
    };
    const Row rows[] = {
        {"export",
         [&] { return std::make_unique<RuleExportSheet>(topLevel(context), AppRule::fetchAll(context), share, dialogs, *editing); },
         "Export Rules", "Select the rule groups to export. Children are included automatically."},
        {"import",
         [&] {
             // Showing this sheet opens the file chooser, which is cancelled here for want of an
             // answer, so the input screen with its caption stays up.
             return std::make_unique<RuleImportSheet>(std::vector<OutboundDirectory::Entry>{}, AppRule::fetchAll(context),
                                                      configuration, std::nullopt, share, *container, dialogs, *editing);
         },
         "Import Rules", "Select a rule file to import, or paste JSON below."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<QDialog> sheet = r.make();
        sheet->show();
        // Lets the layout and other queued work finish, since the positions are read right after.
        QCoreApplication::processEvents();
        QWidget* title = labelled(*sheet, r.title);
        QWidget* detail = labelled(*sheet, r.detail);
        QPushButton* cancel = nullptr;
        for (auto* button : sheet->findChildren<QPushButton*>())
            if (button->text() == "Cancel") cancel = button;
        // The checks below go through these three pointers, so a missing widget has to end the
        // test here.
        ASSERT_TRUE(title && detail && cancel);
        // The title row 16 points in from the sheet's edges: the caption under the title, Cancel at the end.
        EXPECT_EQ(title->geometry().topLeft(), QPoint(16, 16));
        EXPECT_EQ(detail->x(), 16);
        EXPECT_GT(detail->y(), title->geometry().bottom());
        // In Qt right() is the last pixel column inside the rectangle, hence the extra 1. In a
        // sheet 520 wide, Cancel ends at column 503, leaving 16 columns free.
        EXPECT_EQ(cancel->geometry().right(), sheet->width() - 1 - 16);
        EXPECT_GT(title->font().pointSizeF(), detail->font().pointSizeF());
        // Push buttons in a dialog are auto-default unless told otherwise, and then Enter could
        // trigger Cancel.
        EXPECT_FALSE(cancel->autoDefault());
        cancel->click();
        EXPECT_EQ(sheet->result(), QDialog::Rejected);
        EXPECT_FALSE(sheet->isVisible());
    }
}

TEST(RuleExportName, TheProposedNameIsLocalTimeInASCIIDigits) {
    // The name uses local time, so its digits depend on the time zone of the machine. The length
    // does not, and that is what is compared.
    EXPECT_EQ(RuleExportSheet::proposedFileName(Date{0}).size(), std::string("muvelo-rules-20010101-000000.json").size());
    // The fraction is cut off, not rounded: 5.9 still belongs to second 5.
    EXPECT_EQ(RuleExportSheet::proposedFileName(Date{5}), RuleExportSheet::proposedFileName(Date{5.9})) << "the same second, the same name";
}

TEST_F(RuleFileSheets, ImportParsesPreviewsBindsAndReportsEachStep) {
    const UUID other = UUID::random();
    // Tokyo, the default, is placed second on purpose for the check: a sheet that just took the
    // first entry would select Osaka.
    std::vector<OutboundDirectory::Entry> proxies{
        OutboundDirectory::Entry::named(other, "Osaka", ProxyEntryKind{ProxyEntryKind::proxy}),
        OutboundDirectory::Entry::named(proxyID, "Tokyo", ProxyEntryKind{ProxyEntryKind::proxy})};
    const AppRule there = rule(context, "There");
    RuleImportSheet sheet(proxies, AppRule::fetchAll(context), configuration, proxyID, share, *container, dialogs, *editing);
    sheet.show();
    // The chooser is opened from the event loop after the sheet is shown, so the events must be
    // processed before it is counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialogs.opens, 1) << "the chooser opens as the sheet appears";
    EXPECT_EQ(sheet.size(), QSize(520, 480));
    EXPECT_EQ(sheet.selectedProxyID(), proxyID) << "the configuration's default proxy";
    EXPECT_FALSE(sheet.parseButton().isEnabled());
    // Text made of white space alone counts as empty and keeps Parse disabled.
    sheet.setJsonText(" \n\t");
    EXPECT_FALSE(sheet.parseButton().isEnabled());

    // Tab leaves the editor for the next control, as in every other field: the keyboard reaches Parse.
    sheet.setJsonText("{}");
    sheet.editor().setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(sheet.editor().hasFocus());
    // A plain text edit normally inserts a tab character here, so both the unchanged text and the
    // lost focus are checked.
    QTest::keyClick(&sheet.editor(), Qt::Key_Tab);
    EXPECT_EQ(sheet.jsonText(), "{}") << "no tab typed into the rule text";
    EXPECT_FALSE(sheet.editor().hasFocus());

    sheet.setJsonText("{not json");
    // Broken JSON stays on the input screen and shows an error that begins with a fixed sentence
    // followed by the cause.
    sheet.parse();
    ASSERT_TRUE(sheet.parseError());
    EXPECT_TRUE(sheet.parseError()->startsWith("Muvelo could not read this rule file: ")) << sheet.parseError()->toStdString();
    EXPECT_FALSE(sheet.showsPreview());
    // This is well-formed JSON with a version that is not supported, and it gets a message of its
    // own that names the version.
    sheet.setJsonText(R"({"schemaVersion":"9.0","exportedAt":"2026-01-01T00:00:00Z","groups":[]})");
    sheet.parse();
    EXPECT_EQ(sheet.parseError(), QString("This rule file uses unsupported version 9.0."));

    // A file that is not UTF-8 changes nothing.
    const std::string bad = dir.file("bad.json");
    // The bytes ff and fe cannot occur in UTF-8, so the file is rejected before its text reaches
    // the editor.
    std::ofstream(bad, std::ios::binary) << "\xff\xfe{}";
    sheet.loadFile(bad);
    EXPECT_EQ(sheet.jsonText().toStdString(), R"({"schemaVersion":"9.0","exportedAt":"2026-01-01T00:00:00Z","groups":[]})");

    // Three groups for three outcomes: New is to be imported, Again repeats its identifier within
    // the file, and There matches a rule already stored. That gives 1 to import and 2 skipped.
    const std::string text = R"({"schemaVersion":"1.1","exportedAt":"2026-01-01T00:00:00Z","groups":[
        {"name":"New","bundleID":"org.example.New","appType":"app","proxyMode":"proxy","children":[]},
        {"name":"Again","bundleID":"org.example.New","appType":"app","proxyMode":"direct","children":[]},
        {"name":"There","bundleID":"org.example.There","appType":"app","proxyMode":"direct","children":[]}]})";
    sheet.setJsonText(QString::fromStdString(text));
    sheet.parse();
    ASSERT_TRUE(sheet.showsPreview());
    EXPECT_EQ(sheet.toImport().size(), 1u);
    EXPECT_EQ(sheet.existing().size(), 2u) << "a second group with the same identifier is already there";
    // Headings are rows of the same list: row 0 is the first heading, row 1 the group New and row
    // 2 the second heading.
    EXPECT_EQ(sheet.preview().item(0)->text(), "To Import (1)");
    EXPECT_EQ(sheet.preview().item(2)->text(), QString("Already Exist \u2014 Skipped (2)"));
    // New is a proxy rule, so an outbound has to be chosen. The file itself names none.
    EXPECT_TRUE(sheet.needsProxy());
    EXPECT_EQ(sheet.importButton().text(), "Import 1 Rules");
    EXPECT_TRUE(sheet.allExistLabel().isHidden());

    sheet.goBack();
    EXPECT_FALSE(sheet.showsPreview());
    EXPECT_FALSE(sheet.parseError());
    EXPECT_EQ(sheet.jsonText().toStdString(), text);
    // Going back kept the text, so parsing again leads to the same preview.
    sheet.parse();

    // Switches away from the default, so the check on the stored rule proves that the choice made
    // in the sheet is used.
    sheet.setSelectedProxyID(other);
    EXPECT_TRUE(sheet.performImport());
    EXPECT_FALSE(sheet.isVisible());
    // One entry sums up the import, with the skipped groups counted in it, and one push of the
    // rules follows.
    EXPECT_EQ(editing->activity, (std::vector<std::string>{"Rules Imported | 1 imported, 2 already there"}));
    EXPECT_EQ(editing->pushes, (std::vector<ExtensionPush::Kind>{ExtensionPush::Kind::rules}));
    bool found = false;
    for (const AppRule& r : AppRule::fetchAll(*container->makeContext())) {
        if (r.appName() != "New") continue;
        found = true;
        EXPECT_EQ(r.outboundReference(), OutboundReference::entry(other));
        EXPECT_EQ(r.configurationID(), configuration);
    }
    // Without this the loop would pass even if no rule named New had been stored.
    EXPECT_TRUE(found);
    (void)there;
}

TEST_F(RuleFileSheets, WithoutOutboundsAProxyRuleCannotBeImportedAndEveryGroupThereDisablesImport) {
    rule(context, "There");
    // The empty list means there is no outbound to bind a proxy rule to.
    RuleImportSheet sheet({}, AppRule::fetchAll(context), configuration, std::nullopt, share, *container, dialogs, *editing);
    sheet.show();
    QCoreApplication::processEvents();
    sheet.setJsonText(R"({"schemaVersion":"1.1","exportedAt":"2026-01-01T00:00:00Z","groups":[
        {"name":"New","bundleID":"org.example.New","appType":"app","proxyMode":"proxy","children":[]}]})");
    sheet.parse();
    ASSERT_TRUE(sheet.showsPreview());
    EXPECT_FALSE(sheet.noProxiesLabel().isHidden());
    EXPECT_FALSE(sheet.importButton().isEnabled());
    // The method refuses by itself too, so the disabled button is not the only thing that prevents
    // the import.
    EXPECT_FALSE(sheet.performImport());

    sheet.goBack();
    sheet.setJsonText(R"({"schemaVersion":"1.1","exportedAt":"2026-01-01T00:00:00Z","groups":[
        {"name":"There","bundleID":"org.example.There","appType":"app","proxyMode":"proxy","children":[]}]})");
    // There is a proxy rule as well, but it is skipped as already stored. Nothing is left to
    // import, and that alone disables the button.
    sheet.parse();
    EXPECT_FALSE(sheet.allExistLabel().isHidden());
    EXPECT_EQ(sheet.importButton().text(), "Import 0 Rules");
    EXPECT_FALSE(sheet.importButton().isEnabled());
}

TEST_F(RuleFileSheets, ARuleFileExportedAndImportedAgainGivesTheSameRules) {
    // The rules mix proxy, block and direct modes, with and without a path, and a group with two
    // children next to one with none, so the round trip covers these differences.
    const AppRule editor = rule(context, "Editor", {}, ProxyMode::proxy, std::string("/home/ada/apps/Editor.app"));
    rule(context, "Helper", editor.id(), ProxyMode::block, std::string("/home/ada/apps/Editor.app/Contents/Helper"));
    rule(context, "Renderer", editor.id(), ProxyMode::direct);
    rule(context, "Tool", {}, ProxyMode::direct, std::string("/usr/bin/tool"));
    {
        RuleExportSheet sheet(topLevel(context), AppRule::fetchAll(context), share, dialogs, *editing);
        // The sheet is never shown here; selecting and exporting work without it being visible.
        sheet.selectAll();
        dialogs.saveAnswer = dir.file("round.json");
        ASSERT_TRUE(sheet.exportRules());
    }
    // Starts empty and gets a configuration id of its own, so what is found there later can only
    // have come from the file.
    auto second = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    const UUID target = UUID::random();
    {
        dialogs.openAnswer = dir.file("round.json");
        std::vector<OutboundDirectory::Entry> proxies{OutboundDirectory::Entry::named(proxyID, "Tokyo", ProxyEntryKind{ProxyEntryKind::proxy})};
        // The list of existing rules is empty, so both groups are to be imported. The outbound has
        // the same id as in the first store.
        RuleImportSheet sheet(proxies, {}, target, proxyID, share, *second, dialogs, *editing);
        // Called directly, since the sheet is not shown. The scripted answer is loaded and parsed
        // in one go, which leads straight to the preview.
        sheet.prepare();
        ASSERT_TRUE(sheet.showsPreview());
        EXPECT_EQ(sheet.toImport().size(), 2u);
        ASSERT_TRUE(sheet.performImport());
    }
    // Read back from the second store, and written again, the file says the same.
    auto& other = second->mainContext();
    // Built from the second store's rules, so this export depends on what the import saved and not
    // on the first store.
    RuleExportSheet again(topLevel(other), AppRule::fetchAll(other), share, dialogs, *editing);
    again.selectAll();
    dialogs.saveAnswer = dir.file("again.json");
    ASSERT_TRUE(again.exportRules());
    const auto first = std::get<RuleSharePayload>(share.decodePayload(sheetFileText(dir.file("round.json"))));
    const auto back = std::get<RuleSharePayload>(share.decodePayload(sheetFileText(dir.file("again.json"))));
    // Only the groups are compared, not the version and the export time that the file also
    // carries.
    EXPECT_EQ(first.groups, back.groups);
    EXPECT_EQ(first.groups.size(), 2u);
    // Imported rules, children included, belong to the configuration given to the import sheet,
    // not to the one they were exported from.
    for (const AppRule& r : AppRule::fetchAll(other)) EXPECT_EQ(r.configurationID(), target);
}

} // namespace
} // namespace muvelo
