// The Rules page joined to the rule editor, offscreen on a virtual-time main actor over an in-memory
// store: Add opens the editor, a rule saved there becomes a row, and a row's Edit opens the editor with
// that rule.
#include "app/killswitch/KillSwitchShortfallViews.h"
#include "app/launch/AppGraph.h"
#include "app/launch/KillSwitchWiring.h"
#include "app/launch/RulePageWiring.h"
#include "app/rules/RuleFileDialogs.h"
#include "app/rules/RuleFormPresenter.h"
#include "app/rules/RuleFormView.h"
#include "app/rules/RuleListView.h"
#include "app/rules/RuleRescanService.h"
#include "app/rules/SignatureExtractor.h"
#include "app/rules/share/RuleShareService.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractButton>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>

namespace muvelo {
namespace {

using platform::store::ModelContext;

// Drives the rule list and the rule form as real widgets, with small doubles answering for
// signing, installed apps, scans and the content filter. The fixture is itself the
// EditingEnvironment, so what the form saves goes into the context of the same container the
// list's model reads. In the first test a click on Add leads through the sheets and the presenter
// to a form, whose saved rule comes back as a row. The second test builds a form directly and
// pushes filter states into it. Work on the virtual executor moves when a test runs it, so results
// are read after vt.runUntilIdle().
struct UnsignedTools final : ToolIdentitySource {
    // Completes without suspending and names no identifier, so the first test expects one built
    // from the path: "cli:" followed by the tool's full path.
    asio::awaitable<Answer> signingIdentifier(std::string) override { co_return Answer{}; }
};

struct NoInstalledApps final : InstalledAppLocator {
    std::optional<std::string> applicationPath(const std::string&) override { return std::nullopt; }
};

struct NoComponents final : RuleComponentScanning {
    asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string) override {
        co_return std::vector<ComponentScanner::ScannedComponent>{};
    }
};

struct NoOutbounds final : RuleFormOutbounds {
    std::vector<OutboundDirectory::Entry> entries() override { return {}; }
};

// SetUp copies the inserted configuration's id in here, so this reader and the store agree on
// which configuration is active.
struct ActiveWork final : ActiveConfigurationReading {
    std::optional<UUID> id;
    std::optional<UUID> activeConfigurationID() override { return id; }
};

// A filter that is not there: no state, no consent and null for both views, so a caller has to
// cope with having nothing to show.
struct NoKillSwitchFilter final : RuleKillSwitchFilter {
    bool extensionAvailable() override { return false; }
    std::optional<State> state() override { return std::nullopt; }
    bool hasConsent() override { return false; }
    // Calls back before returning, with an engaged optional that holds a null QString.
    // HeldKillSwitchFilter below passes nullopt instead, which is a different answer.
    void enableQuietly(std::function<void(std::optional<QString>)> done) override { done(QString()); }
    void openInstallSheet(QWidget*, const std::optional<QString>&, std::function<void()>) override {}
    void readAgain() override {}
    std::shared_ptr<void> followState(std::function<void()>) override { return nullptr; }
    QAbstractButton* makeShortfallMark(RuleKillSwitchShortfall, std::function<void()>, QWidget*) override { return nullptr; }
    QWidget* makeShortfallWarning(RuleKillSwitchShortfall, std::function<void()>, QWidget*) override { return nullptr; }
};

struct NoInstalledScripts final : ScriptPackageSource {
    asio::awaitable<std::vector<ScannedScript>> scanAll() override { co_return std::vector<ScannedScript>{}; }
};

// Members are built top to bottom and destroyed in reverse, and several take earlier ones as
// arguments, so their order matters. vt comes first and therefore outlives everything that was
// given its executor or clock.
struct JoinedRulePage : ::testing::Test, EditingEnvironment {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    // A reference into the container, valid for as long as the container lives.
    ModelContext& context = container->mainContext();
    testsupport::TempDir dir;
    std::unique_ptr<platform::defaults::UserDefaults> defaults;
    OutboundDirectorySource outbounds;
    UnsignedTools identities;
    NoInstalledApps locator;
    // Takes the two doubles declared just above. Moved before them, it would be handed objects
    // that are not constructed yet.
    AppResolver resolver{identities, locator, vt.clock()};
    NoComponents components;
    NoOutbounds outboundChoices;
    ActiveWork active;
    NoKillSwitchFilter filter;
    NoInstalledScripts scripts;
    // Filled in SetUp, after the store has its configuration. The sheets' callback reads this
    // pointer, and being declared later the sheets are destroyed first.
    std::unique_ptr<RuleFormPresenter> presenter;
    std::unique_ptr<RuleEditorSheets> sheets;
    UUID work = UUID::random();
    std::string tool;

    // The Qt application comes before any widget, and the virtual main actor before the presenter
    // and sheets are made. The language is fixed so that a run does not depend on the machine's
    // choice.
    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        AppLanguage::setStoredChoice("en");
        defaults = std::make_unique<platform::defaults::UserDefaults>(dir.file("defaults.json"));
        AppConfiguration::Values values;
        values.id = work;
        values.name = "Work";
        values.isActive = true;
        values.sortOrder = 0;
        AppConfiguration::insert(context, values);
        active.id = work;
        // Saved before the presenter exists, so the page and the form start from a store that
        // already has its active configuration.
        context.save();
        tool = dir.file("fetcher");
        // A real executable under a known file name: the row is later expected to be called
        // "fetcher" after it.
        std::filesystem::copy_file("/bin/true", tool);
        presenter = std::make_unique<RuleFormPresenter>(
            RuleFormEnvironment{context, *this, resolver, components, vt.clock(), true}, outboundChoices);
        // The callback fetches the presenter at the moment it is asked, so the presenter must be
        // alive whenever an editor is opened.
        sheets = presentedRuleEditorSheets([this] { return presenter.get(); });
    }
    void TearDown() override {
        // No event loop runs in these tests, so widgets waiting for deferred deletion are
        // destroyed by hand here, while the fixture parts they may refer to still exist. The
        // virtual work left over is run next, before the outbounds are detached and the real main
        // queue takes over.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        vt.runUntilIdle();
        outbounds.detach();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
        AppLanguage::setStoredChoice("system");
    }

    // ---- EditingEnvironment: saves through the context, pushes nothing ----
    void save(ModelContext& c) override { c.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    // Gives the form a genuine task whose coroutine ends at once. It is spawned on the virtual
    // executor, so it finishes when the test next runs vt.
    PushTask startPush(ExtensionPush, ModelContext&) override {
        return PushTask::spawn(vt.executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return Date{500}; }
    void activeConfigurationEdited() override {}

    // Answers nullopt to both questions, as when no file is chosen, so no dialog can block a test.
    struct NoChosenRuleFiles final : RuleFileDialogs {
        std::optional<std::string> chooseSaveFile(QWidget*, const QString&, const QString&) override { return std::nullopt; }
        std::optional<std::string> chooseOpenFile(QWidget*, const QString&) override { return std::nullopt; }
    };
    RuleShareService ruleShare{"/home/ada"};
    SignatureExtractor ruleSignatures{SignatureExtractor::Identities{}};
    // Built on the extractor above and used by the rescan service below, so the three keep this
    // order. It gets the process-wide executor, not vt: running vt would not move work posted
    // there.
    ComponentScanner ruleScanner{ruleSignatures, platform::runtime::Executor::shared().executor()};
    RuleRescanService ruleRescan{ruleScanner};
    NoChosenRuleFiles ruleFiles;

    // The outbounds are attached before the list model is built over them. The caller owns the
    // view, and in the test it is a local, so it is gone before TearDown detaches the outbounds.
    std::unique_ptr<RuleListView> page() {
        outbounds.attach(container);
        auto view = std::make_unique<RuleListView>(
            std::make_unique<RuleListModel>(container, outbounds, *this, active, filter, *defaults), *sheets,
            scripts, RuleSheetServices{ruleShare, ruleRescan, ruleFiles});
        // The size is fixed and the view shown so that the table has column widths to compute a
        // press position from.
        view->resize(1200, 600);
        view->show();
        return view;
    }
    // Takes the last form among the view's descendants, because an earlier one may still be a
    // child while it waits for deletion. Returns null when there is none, which callers assert on.
    static RuleFormView* openEditor(RuleListView& view) {
        const auto editors = view.findChildren<RuleFormView*>();
        return editors.isEmpty() ? nullptr : editors.back();
    }
    // Reads names from the model, not from painted cells, and covers top-level rules.
    static std::vector<std::string> rows(RuleListView& view) {
        std::vector<std::string> names;
        for (const auto& rule : view.model().topLevelRules()) names.push_back(rule.displayName());
        return names;
    }
};

TEST_F(JoinedRulePage, AddOpensTheEditorASavedRuleBecomesARowAndItsEditOpensTheEditorWithIt) {
    auto view = page();
    EXPECT_TRUE(rows(*view).empty());
    view->addButton().click();
    // A QPointer turns null when the form is destroyed, which makes the check after saving
    // possible without touching freed memory.
    QPointer<RuleFormView> editor = openEditor(*view);
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(editor->model().isAddMode());
    QTest::keyClicks(editor->pathField(), QString::fromStdString(tool));
    // Return commits the typed path. The identifier is looked up asynchronously, so vt has to run
    // before it is read.
    QTest::keyClick(editor->pathField(), Qt::Key_Return);
    vt.runUntilIdle();
    EXPECT_EQ(editor->model().bundleID(), "cli:" + tool);
    // A rule needs an action before it is saved. The button's state is asserted next because
    // click() on a disabled button does nothing.
    editor->actionButton(ProxyMode::direct)->click();
    ASSERT_TRUE(editor->saveButton()->isEnabled());
    editor->saveButton()->click();
    vt.runUntilIdle();
    // The form may delete itself after saving. Delivering the deletion now leaves two good
    // outcomes: the form is gone, or it is still there and closed as accepted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(!editor || editor->result() == QDialog::Accepted);
    ASSERT_EQ(rows(*view), std::vector<std::string>{"fetcher"});
    // Kept to prove below that Edit opens this very rule and not merely one with the same name.
    const UUID saved = view->model().topLevelRules().front().id();

    // The row's Edit button (with one configuration, no Copy: Edit left of Delete, both centred in the
    // last column's 110 points, 16 from its right edge) opens the editor on that rule.
    const int actions = view->table().model()->columnCount() - 1;
    // The x is counted from the column's left edge: minus 16 and 55 gives the centre of the button
    // area, and 17 more to the left lands on Edit. A column 200 wide gives 200 - 16 - 55 - 17 =
    // 112.
    view->pressCell(0, actions, view->table().columnWidth(actions) - 16 - 55 - 17);
    RuleFormView* edit = openEditor(*view);
    ASSERT_TRUE(edit);
    // vt is not run between the press and these reads, so the rule and its identifier must already
    // be in the form when it opens.
    EXPECT_FALSE(edit->model().isAddMode());
    ASSERT_TRUE(edit->model().editedRule());
    EXPECT_EQ(edit->model().editedRule()->id(), saved);
    EXPECT_EQ(edit->model().bundleID(), "cli:" + tool);
    edit->reject();
}

// The content filter as the app reads it, held at a chosen state; the views come from the app's own kill
// switch, as the running editor gets them.
struct HeldKillSwitchFilter final : RuleKillSwitchFilter {
    // Keeps a reference to the app's filter, which must outlive this object because both view
    // factories forward to it.
    explicit HeldKillSwitchFilter(RuleKillSwitchFilter& app) : app(app) {}
    RuleKillSwitchFilter& app;
    std::optional<State> current = State::enabled;
    // Holds one callback: a later followState replaces the earlier one. The returned handle is
    // null, so dropping it does not unsubscribe, and the form must not be notified after its
    // destruction.
    std::function<void()> follower;
    // What the fix buttons asked for, in order, compared with each row's fixDoes.
    std::vector<std::string> calls;
    bool extensionAvailable() override { return true; }
    std::optional<State> state() override { return current; }
    bool hasConsent() override { return true; }
    void enableQuietly(std::function<void(std::optional<QString>)> done) override { done(std::nullopt); }
    void openInstallSheet(QWidget*, const std::optional<QString>&, std::function<void()>) override { calls.push_back("sheet"); }
    void readAgain() override { calls.push_back("read again"); }
    std::shared_ptr<void> followState(std::function<void()> changed) override {
        follower = std::move(changed);
        return nullptr;
    }
    QAbstractButton* makeShortfallMark(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) override {
        return app.makeShortfallMark(shortfall, std::move(onFix), parent);
    }
    QWidget* makeShortfallWarning(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) override {
        return app.makeShortfallWarning(shortfall, std::move(onFix), parent);
    }
    // Stores the state before notifying, so a follower that calls state() from its callback sees
    // the new value.
    void moved(State now) {
        current = now;
        if (follower) follower();
    }
};

// The warning under a kill switch the filter does not enforce is the kill switch's own view, the one the
// rule list's mark explains itself with: its triangle, the cause's sentence and fix in both languages,
// and a fix that mends what the cause needs.
TEST_F(JoinedRulePage, TheEditorsKillSwitchWarningIsTheKillSwitchsOwnInBothLanguages) {
    // Comes before the app configuration is built, so that its parts find the test's own user
    // folders.
    testsupport::isolateUserFolders();
    // The app's parts start their work on a main actor of their own, never run: only their views are
    // asked for, and the editor's actor runs on after they are gone.
    platform::runtime::testing::VirtualTimeExecutor appTime;
    // Remembered because the configuration is built from the current actor. It is put back before
    // the form is made, so the form works on the fixture's clock.
    const MainActor editorActor = MainActor::current();
    MainActor::install(MainActor(appTime.executor(), appTime.clock()));
    // Declared before held and the editor, hence destroyed after both: held refers to its kill
    // switch, and the warnings shown come from it.
    testsupport::TestConfiguration app(MainActor::current());
    MainActor::install(editorActor);
    HeldKillSwitchFilter held(app->killSwitch());
    RuleFormEnvironment environment{context, *this, resolver, components, vt.clock(), true, &held};
    // Built without a rule to edit, and never shown. Visibility is therefore asked relative to the
    // form with isVisibleTo, since isVisible would be false throughout.
    RuleFormView editor(std::make_unique<RuleFormModel>(environment, std::nullopt, outboundChoices.entries()));
    editor.actionButton(ProxyMode::proxy)->click();
    editor.killSwitchToggle()->click();
    ASSERT_TRUE(editor.model().killSwitchIsOn());
    EXPECT_EQ(editor.killSwitchShortfallWarning(), nullptr) << "in effect: nothing to say";
    struct Row {
        RuleKillSwitchFilter::State state;
        KillSwitchShortfall::Cause cause;
        const char* english;
        const char* fix;
        const char* chinese;
        const char* chineseFix;
        const char* fixDoes;
    };
    // A filter that is off or missing leads to the install sheet, while an unanswered state leads
    // to another read, because there the state itself is what is unknown.
    const Row rows[] = {
        {RuleKillSwitchFilter::State::disabled, KillSwitchShortfall::Cause::filterOff,
         "The content filter is turned off: while the proxy is not running, this app can still connect.", "Re-enable",
         "内容过滤器已关闭：代理未运行时，此应用仍可联网。", "重新启用", "sheet"},
        {RuleKillSwitchFilter::State::notInstalled, KillSwitchShortfall::Cause::filterMissing,
         "The content filter is not installed: while the proxy is not running, this app can still connect.", "Install",
         "内容过滤器未安装：代理未运行时，此应用仍可联网。", "安装", "sheet"},
        {RuleKillSwitchFilter::State::unconfirmed, KillSwitchShortfall::Cause::unanswered,
         "MuveloCore is not answering: nothing confirms that the content filter holds this app while the proxy is not running.",
         "Try Again", "MuveloCore 无响应：无法确认代理未运行时内容过滤器会拦住此应用。", "重试", "read again"},
    };
    // What a switch of the interface language sends every widget (a test runs no event loop).
    const auto speak = [&](const char* language) {
        // Storing the choice is not enough for this form: the event, delivered before sendEvent
        // returns, is what tells it to take its texts again.
        AppLanguage::setStoredChoice(language);
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(&editor, &change);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.english);
        // The previous row ended in Chinese, so English is restored before the new state is sent.
        speak("en");
        held.moved(row.state);
        // Looked up after the state has moved, since the warning can differ for each state. The
        // cast gives null for a missing warning and for a widget of another type.
        auto* warning = qobject_cast<KillSwitchShortfallWarning*>(editor.killSwitchShortfallWarning());
        ASSERT_NE(warning, nullptr) << "the kill switch's own warning";
        EXPECT_TRUE(warning->isVisibleTo(&editor));
        EXPECT_EQ(warning->cause(), row.cause);
        auto* sentence = warning->findChild<QLabel*>("killSwitchShortfallSentence");
        auto* fix = warning->findChild<QPushButton*>("killSwitchShortfallFix");
        ASSERT_TRUE(sentence && fix);
        EXPECT_NE(warning->findChild<QLabel*>("killSwitchShortfallGlyph"), nullptr) << "its orange triangle";
        EXPECT_EQ(sentence->text(), row.english);
        EXPECT_EQ(fix->text(), row.fix);
        // The same label and button are read again after the switch, so the warning has to change
        // its texts in place and not be rebuilt.
        speak("zh-Hans");
        EXPECT_EQ(sentence->text(), QString::fromUtf8(row.chinese));
        EXPECT_EQ(fix->text(), QString::fromUtf8(row.chineseFix));
        // Emptied so that the comparison below covers this one click.
        held.calls.clear();
        fix->click();
        EXPECT_EQ(held.calls, std::vector<std::string>{row.fixDoes});
    }
    // Back in force, the warning must go away again and not linger from the last row.
    held.moved(RuleKillSwitchFilter::State::enabled);
    EXPECT_EQ(editor.killSwitchShortfallWarning(), nullptr);
    EXPECT_FALSE(editor.killSwitchWarning()->isVisibleTo(&editor));
}

} // namespace
} // namespace muvelo
