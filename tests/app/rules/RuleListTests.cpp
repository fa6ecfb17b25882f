// The rules page: its columns and the stored-filter mark, its model over an in-memory store on a
// virtual-time main actor (the configuration picker, the rule order, the search, the switches, the
// delete with child rules, the reorder that is saved and pushed), and the page offscreen.
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppConfiguration.h"
#include "app/rules/ChildRuleRow.h"
#include "app/rules/ChildRulesWindow.h"
#include "app/rules/CopyRuleToConfigSheet.h"
#include "app/rules/RuleColumn.h"
#include "app/rules/RuleEditingService.h"
#include "app/rules/RuleExportSheet.h"
#include "app/rules/RuleFileDialogs.h"
#include "app/rules/RuleImportSheet.h"
#include "app/rules/RuleListView.h"
#include "app/rules/RuleRescanService.h"
#include "app/rules/RuleTableCells.h"
#include "app/rules/ScriptPackageSource.h"
#include "app/rules/SignatureExtractor.h"
#include "app/rules/share/RuleShareService.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/PageSearchField.h"
#include "app/window/MainNavigationView.h"
#include "app/window/RootView.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/Eventually.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"
#include "tests/support/TempDir.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace muvelo {
namespace {

using platform::store::ModelContext;
using platform::store::Value;

// ---- columns ----

TEST(RuleColumns, RawValuesRoundTripAndTheTableKeepsItsOrderAndBounds) {
    // The order of the specs is the left-to-right order of the table, so the test compares
    // position by position. An added or moved column has to be entered in the list below at the
    // same place.
    const auto& specs = RuleColumns::allSpecs();
    // This has to stop the test rather than only report: the loop runs to specs.size() but reads
    // from the nine-entry list, so a tenth spec would index past its end.
    ASSERT_EQ(specs.size(), 9u);
    const std::vector<std::string> order{"enabled", "application", "type", "action", "proxy", "killSwitch", "lastMatch", "childRules", "actions"};
    for (std::size_t i = 0; i < specs.size(); ++i) {
        EXPECT_EQ(specs[i].id, order[i]);
        // Stops before the next line dereferences an empty optional. The two lines together prove
        // the round trip: text to column and back to the very same text, which the stored choice
        // of columns and columnOf below rely on.
        ASSERT_TRUE(ruleColumnFromRawValue(order[i]));
        EXPECT_EQ(rawValue(*ruleColumnFromRawValue(order[i])), order[i]);
    }
    EXPECT_FALSE(ruleColumnFromRawValue("KillSwitch")) << "letter case counts";
    EXPECT_FALSE(ruleColumnFromRawValue("name"));
    for (const auto& spec : specs) {
        // The expected traits are worked out from the id, so a column named in none of these lists
        // is expected to be resizable, optional and titled on one line. "proxy" is such a column,
        // while "enabled" is fixed and required.
        const bool fixed = spec.id == "enabled" || spec.id == "killSwitch" || spec.id == "childRules" || spec.id == "actions";
        EXPECT_EQ(spec.isResizable(), !fixed) << spec.id;
        EXPECT_EQ(spec.isRequired, spec.id == "enabled" || spec.id == "application" || spec.id == "actions") << spec.id;
        EXPECT_EQ(spec.titleLineLimit, spec.id == "killSwitch" ? 2 : 1) << spec.id;
    }
    // The flag tells whether the configuration has child rules to show. Without it one of the nine
    // specs, Child Rules, is left out altogether, which differs from a column that is offered but
    // not chosen.
    EXPECT_EQ(RuleColumns::specs(false).size(), 8u);
    EXPECT_EQ(RuleColumns::specs(true).size(), 9u);
}

TEST(RuleColumns, ANarrowTableDropsTheChosenColumnsToTheRightFirst) {
    std::set<std::string> every;
    // Nine columns less the three required ones leave six choices: type, action, proxy,
    // killSwitch, lastMatch and childRules. The last is chosen although specs(false) does not
    // offer it, so the fit must ignore a choice that has no spec.
    for (const auto& spec : RuleColumns::allSpecs()) {
        if (!spec.isRequired) every.insert(spec.id);
    }
    // The fit gets the space that is left of 732 points, not the 732 points themselves. Of the
    // eight offered columns killSwitch and lastMatch give way, being the rightmost optional ones;
    // "actions" stands further right still but stays because it is required.
    const auto fit = ListColumnFit::make(RuleColumns::specs(false), every, {}, false, ListColumnFit::availableWidth(732));
    std::vector<std::string> shown;
    for (const auto& column : fit.columns) shown.push_back(column.id);
    EXPECT_EQ(shown, (std::vector<std::string>{"enabled", "application", "type", "action", "proxy", "actions"}));
    EXPECT_EQ(fit.width("proxy"), 160);
    // A table narrower than what availableWidth takes off must give zero and not a negative width,
    // which the fit would otherwise have to share out among the required columns.
    EXPECT_EQ(ListColumnFit::availableWidth(20), 0);
}

// ---- the page's model and the page ----

struct Recorded final : EditingEnvironment {
    // Held by reference, so the executor has to outlive this object. In the fixture it does: vt is
    // the first member and is therefore destroyed last.
    platform::runtime::testing::VirtualTimeExecutor& vt;
    std::vector<std::string> activity;
    std::vector<ExtensionPush::Kind> pushes;
    // When set, save throws before it reaches the context. The edits are then still pending there,
    // so a test that finds the old values again has proved that the caller rolled them back.
    bool saveFails = false;
    explicit Recorded(platform::runtime::testing::VirtualTimeExecutor& v) : vt(v) {}
    void save(ModelContext& context) override {
        // The text of the exception travels into the alerts, where the tests look for it: "... was
        // not turned on: disk full". Changing it here means changing those expectations too.
        if (saveFails) throw std::runtime_error("disk full");
        context.save();
    }
    void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
        // Title and details become one string, for example "Rule \"Editor\" Copied: Copied to 2
        // configurations". Without details the title stands alone, with no colon after it.
        activity.push_back(title + (details ? ": " + *details : ""));
    }
    PushTask startPush(ExtensionPush push, ModelContext&) override {
        // The kind is noted when the push is started, not when its task runs, so a test can check
        // the pushes right after an edit without driving the virtual clock.
        pushes.push_back(push.kind);
        // The task finishes as soon as the virtual-time executor runs it. Its lambda captures
        // nothing, so the coroutine cannot refer to a closure that is already gone by the time it
        // is resumed.
        return PushTask::spawn(vt.executor(), []() -> asio::awaitable<void> { co_return; });
    }
    // One constant moment, so nothing written with a time depends on when the test runs.
    Date now() override { return Date{500}; }
    void activeConfigurationEdited() override {}
};

struct FixedActive final : ActiveConfigurationReading {
    // Empty until configuration() inserts one that is active. Nothing the page does writes here,
    // which is why a test can check that picking another configuration has left this value alone.
    std::optional<UUID> id;
    std::optional<UUID> activeConfigurationID() override { return id; }
};

struct ScriptedFilter final : RuleKillSwitchFilter {
    bool available = true;
    // An empty value means that the state is not known, which the model must treat differently
    // from each of the known states.
    std::optional<State> filter = State::enabled;
    bool consent = false;
    std::optional<QString> installFailure;
    int quietInstalls = 0;
    std::vector<std::optional<QString>> sheets;
    std::function<void()> installed;
    bool extensionAvailable() override { return available; }
    std::optional<State> state() override { return filter; }
    bool hasConsent() override { return consent; }
    void enableQuietly(std::function<void(std::optional<QString>)> done) override {
        ++quietInstalls;
        // The answer comes before enableQuietly returns, so the outcome can be checked on the line
        // after the toggle. An empty failure stands for success, a text for the reason the filter
        // could not be turned on.
        done(installFailure);
    }
    void openInstallSheet(QWidget*, const std::optional<QString>& failure, std::function<void()> onInstalled) override {
        // One entry for each opening of the sheet. The entry is empty when the sheet was opened
        // straight away and holds a text when a quiet install had failed first, so size and
        // content answer two separate questions.
        sheets.push_back(failure);
        // Kept and not called: the install is still open at this point. A test finishes it by
        // calling installed() itself, and can look at the stored value before and after.
        installed = std::move(onInstalled);
    }
    int readings = 0;
    void readAgain() override { ++readings; }
    // A stand-in for the kill switch's mark: a button that runs its fix at once.
    QAbstractButton* makeShortfallMark(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) override {
        auto* mark = new QToolButton(parent);
        // The cause is part of the name so that a test can tell a mark drawn for the present cause
        // from one left over from the cause before, for example "mark: unconfirmed" from "mark:
        // filterOff".
        mark->setAccessibleName(QString("mark: ") + ruleKillSwitchShortfallName(shortfall));
        // The fix is moved into the connection and lives as long as the button does, so it stays
        // callable after makeShortfallMark has returned.
        QObject::connect(mark, &QToolButton::clicked, [onFix = std::move(onFix)] { onFix(); });
        return mark;
    }
    // The list shows no warning line.
    QWidget* makeShortfallWarning(RuleKillSwitchShortfall, std::function<void()>, QWidget*) override { return nullptr; }
    std::function<void()> follower;
    std::shared_ptr<void> followState(std::function<void()> changed) override {
        // The callback is stored for the test to call, and the null holder returned below ends
        // nothing when it is dropped. It may therefore be called only while the page that passed
        // it in is still alive.
        follower = std::move(changed);
        return nullptr;
    }
};

struct CountingRuleSheets final : RuleEditorSheets {
    int adds = 0;
    std::vector<UUID> edits;
    void openForAdd(QWidget*, const std::optional<std::string>&, const std::optional<std::string>&) override { ++adds; }
    void openForEdit(const UUID& rule, QWidget*) override { edits.push_back(rule); }
};

struct NoScripts final : ScriptPackageSource {
    asio::awaitable<std::vector<ScannedScript>> scanAll() override { co_return std::vector<ScannedScript>{}; }
};

struct NoRuleFiles final : RuleFileDialogs {
    // An empty result stands for a dialog closed without choosing, so no test writes or reads a
    // rule file through the dialogs.
    std::optional<std::string> chooseSaveFile(QWidget*, const QString&, const QString&) override { return std::nullopt; }
    std::optional<std::string> chooseOpenFile(QWidget*, const QString&) override { return std::nullopt; }
};

struct RulePage : ::testing::Test {
    // First on purpose: members are destroyed in reverse order, and the editing environment below
    // refers to this executor.
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    // A reference into the container, not a context of its own. It is the context in which the
    // page edits as well, so a test sees the page's unsaved changes through it; what has really
    // been saved is read with stored().
    ModelContext& context = container->mainContext();
    testsupport::TempDir dir;
    // Made in SetUp, because it needs a file path inside the temporary folder. Each test gets a
    // new folder, so chosen columns do not carry over from one test to the next.
    std::unique_ptr<platform::defaults::UserDefaults> defaults;
    OutboundDirectorySource outbounds;
    std::unique_ptr<Recorded> editing;
    FixedActive active;
    ScriptedFilter filter;
    CountingRuleSheets sheets;
    NoScripts scripts;
    RuleShareService share{"/home/ada"};
    SignatureExtractor signatures{SignatureExtractor::Identities{}};
    // The scanner gets the shared real executor and not vt, so advancing the virtual clock does
    // not drive work posted there.
    ComponentScanner scanner{signatures, platform::runtime::Executor::shared().executor()};
    RuleRescanService rescan{scanner};
    NoRuleFiles dialogs;
    // Only the identifiers exist from the start. The configurations themselves are inserted by
    // configuration() or twoConfigurations(), which lets some tests run with one of them or with
    // none.
    UUID work = UUID::random(), home = UUID::random();

    void SetUp() override {
        // Qt needs its application object before the first widget is made, so this comes ahead of
        // everything that could build one.
        testsupport::qtApplication();
        // From here on the work of the main actor is queued on the virtual-time executor and runs
        // only when a test drives vt. A test that changes the store behind the page's back
        // therefore calls vt.runUntilIdle() before it looks at the page.
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        // The expected texts in these tests are English, whatever language the machine uses or an
        // earlier test had chosen.
        AppLanguage::setStoredChoice("en");
        defaults = std::make_unique<platform::defaults::UserDefaults>(dir.file("defaults.json"));
        editing = std::make_unique<Recorded>(vt);
    }
    void TearDown() override {
        // Runs what is still queued while the fixture's members exist. Afterwards the outbounds
        // let go of the container and the real main queue is put back, so that no later test posts
        // work to an executor that has been destroyed.
        vt.runUntilIdle();
        outbounds.detach();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Inserts without saving; page() saves what has gathered. An active configuration is entered
    // in two places, the store and the reading the page asks, and these must agree or the picker
    // and the rules would follow different ones.
    void configuration(const UUID& id, const std::string& name, bool isActive, std::int64_t order) {
        AppConfiguration::Values values;
        values.id = id;
        values.name = name;
        values.isActive = isActive;
        values.sortOrder = order;
        AppConfiguration::insert(context, values);
        if (isActive) active.id = id;
    }
    // The identifier is built from the name, so two rules of the same name share one, which the
    // copy tests use to make a rule count as already there. Leaving out the order makes a rule
    // without a position. Nothing is saved here.
    AppRule rule(const std::string& name, const UUID& configuration, std::optional<std::int64_t> order = {},
                 std::optional<UUID> parent = {}, ProxyMode mode = ProxyMode::direct) {
        AppRule::Values values;
        values.bundleID = "org.example." + name;
        values.appName = name;
        values.configurationID = configuration;
        values.parentRuleID = parent;
        values.sortOrder = order;
        values.appType = AppType::app;
        values.proxyMode = mode;
        return AppRule::insert(context, values);
    }
    // A direct rule for a program or an app in the first configuration, made as the editor makes it,
    // with the components its scan found as child rules.
    AppRule directRuleAsTheEditorMakesIt(const std::string& path, AppType type, const std::vector<ComponentScanner::ScannedComponent>& found) {
        RuleDraft draft;
        // The prefix gives the kind and the rest is the whole path: a tool at /x/bin/tool becomes
        // "cli:/x/bin/tool", a desktop entry gets "app:" instead.
        draft.bundleID = (type == AppType::cli ? "cli:" : "app:") + path;
        // The file name without folder and extension becomes the rule's name: "editor.desktop"
        // gives "editor" and "Tools/one" gives "one". The tests look rows up by these names.
        draft.appName = std::filesystem::path(path).stem().string();
        draft.appPath = path;
        draft.appType = type;
        draft.proxyMode = ProxyMode::direct;
        // The rule is made for one configuration only, so the first result is the rule itself.
        // Children made from the scanned components are not returned here; a test fetches them by
        // the rule's identifier.
        return RuleEditingService::create(draft, {work}, found, ChangeOrigin::window, context, *editing).front();
    }
    void twoConfigurations() {
        configuration(work, "Work", true, 0);
        configuration(home, "Home", false, 1);
    }

    // Builds a new model and view over the shared container at each call, so a test can drop one
    // page and open another to see what a reopened page shows. Everything a test inserted before
    // the call is saved first.
    std::unique_ptr<RuleListView> page() {
        // Comes before the model is built, since stored() and other contexts see only saved rows.
        // It also clears pending changes, so hasChanges() in a test speaks only of edits made
        // after the page opened.
        context.save();
        outbounds.attach(container);
        auto view = std::make_unique<RuleListView>(
            std::make_unique<RuleListModel>(container, outbounds, *editing, active, filter, *defaults), sheets, scripts,
            RuleSheetServices{share, rescan, dialogs});
        // Wide enough for every column except Child Rules, which the column test counts as eight.
        // On a narrower page columnOf would return -1 for the columns that had to give way.
        view->resize(1200, 600);
        view->show();
        return view;
    }
    static std::vector<std::string> names(const std::vector<AppRule>& rules) {
        std::vector<std::string> shown;
        for (const auto& rule : rules) shown.push_back(rule.displayName());
        return shown;
    }
    // The stored value, as another context reads it.
    std::optional<Value> stored(const UUID& id, const std::string& property) {
        // A new context holds no pending edits, so it returns only what has been saved; asking the
        // page's own context would also pass for a change that was never written. An empty result
        // means there is no such rule, while Value() means that the property is stored without a
        // value.
        auto fresh = container->makeContext();
        auto found = fresh->fetch(platform::store::FetchDescriptor(ConfigurationModel::appRule, platform::store::Predicate::equal("id", id), {}, 1));
        if (found.empty()) return std::nullopt;
        return found.front()->value(property);
    }
    // The position is worked out afresh for the page's present width, because columns come and go
    // with it. A column that is not shown gives -1, so ask again after resizing or after child
    // rules appear.
    int columnOf(RuleListView& view, RuleColumn column) {
        const auto fit = view.model().fit(double(view.width()));
        for (std::size_t i = 0; i < fit.columns.size(); ++i) {
            if (fit.columns[i].id == rawValue(column)) return int(i);
        }
        return -1;
    }
    // Turns whatever the role returns into text. A role without a value gives an empty string,
    // which is how the tests express that a cell has no mark or no switch.
    QString cell(RuleListView& view, int row, RuleColumn column, int role = Qt::DisplayRole) {
        return view.table().model()->data(view.table().model()->index(row, columnOf(view, column)), role).toString();
    }
};

TEST_F(RulePage, RulesAreInTheRuleOrderWithNumbersInNamesComparedByValue) {
    twoConfigurations();
    // Both tools share position 5 and the one numbered 10 is inserted first, so neither the
    // position nor the order of insertion can put them right. Compared as text "Tool 10" would
    // also come first; compared by number 2 goes before 10.
    rule("Tool 10", work, 5);
    rule("Tool 2", work, 5);
    // A rule without a position comes after all those that have one.
    rule("Unnumbered", work);
    rule("First", work, 1);
    // Position 0 would put this rule at the head of the list if rules of other configurations were
    // not filtered out.
    rule("Elsewhere", home, 0);
    auto view = page();
    EXPECT_EQ(names(view->model().topLevelRules()), (std::vector<std::string>{"First", "Tool 2", "Tool 10", "Unnumbered"}));
    EXPECT_EQ(cell(*view, 1, RuleColumn::application), "Tool 2");
}

TEST_F(RulePage, ThePickerShowsAnotherConfigurationWithoutSwitchingAndFallsBackWhenItIsGone) {
    configuration(work, "Work", true, 0);
    rule("A", work);
    {
        // The block ends this page before the second configuration is inserted, so the menu
        // checked further down belongs to a page that had two configurations from the beginning.
        auto view = page();
        EXPECT_TRUE(view->configurationCapsule().isVisible()) << "one configuration: a capsule, not a menu";
        EXPECT_FALSE(view->configurationMenu().isVisible());
        EXPECT_EQ(view->configurationCapsule().text(), "Work");
    }
    configuration(home, "Home", false, 1);
    rule("B", home);
    auto view = page();
    ASSERT_TRUE(view->configurationMenu().isVisible());
    EXPECT_EQ(view->configurationMenu().text(), QString::fromUtf8("Work \u00b7 Active"));
    // Named "Configuration" for a screen reader, which also hears the configuration it looks at.
    EXPECT_EQ(view->configurationMenu().accessibleName(), "Configuration");
    EXPECT_EQ(view->configurationMenu().accessibleDescription(), QString::fromUtf8("Work \u00b7 Active"));
    EXPECT_FALSE(view->model().isViewingInactiveConfiguration());
    // The entries follow the sort order of the configurations, Work at 0 and Home at 1, so
    // actions[1] is Home.
    const auto actions = view->configurationMenu().menu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[1]->text(), QString::fromUtf8("Home \u00b7 Inactive"));
    // Picking an entry changes only what this page looks at. The checks below compare three
    // places: the page's own choice, the active identifier and the flags in the store.
    actions[1]->trigger();
    EXPECT_EQ(names(view->model().topLevelRules()), (std::vector<std::string>{"B"}));
    EXPECT_TRUE(view->model().isViewingInactiveConfiguration()) << "the picker is tinted";
    EXPECT_EQ(view->configurationMenu().accessibleDescription(), QString::fromUtf8("Home \u00b7 Inactive"));
    EXPECT_EQ(active.id, work) << "the active configuration stays";
    EXPECT_TRUE(AppConfiguration::fetch(context, work)->isActive());
    EXPECT_FALSE(AppConfiguration::fetch(context, home)->isActive());
    // Home deleted meanwhile: the page shows the active one again.
    auto gone = AppConfiguration::fetch(context, home);
    context.remove(gone->object());
    context.save();
    // The page learns of the deletion through the store, and that notice waits on the main actor.
    // Until the virtual executor runs, the page would still point at the removed configuration.
    vt.runUntilIdle();
    EXPECT_EQ(view->model().effectiveConfigID(), work);
    EXPECT_EQ(names(view->model().topLevelRules()), (std::vector<std::string>{"A"}));
}

TEST_F(RulePage, WithNoConfigurationEveryRuleIsListedUnderDefault) {
    // Each rule points at a configuration that does not exist. With no configuration at all the
    // page does not filter, so both rules show; filtering by either identifier would have shown
    // one.
    rule("A", UUID::random());
    rule("B", UUID::random());
    auto view = page();
    EXPECT_EQ(view->configurationCapsule().text(), "Default");
    EXPECT_EQ(view->model().topLevelRules().size(), 2u);
    EXPECT_FALSE(view->importButton().isEnabled()) << "no configuration to import into";
}

TEST_F(RulePage, TheEmptyStateAndAConfigurationOfOnlyChildRules) {
    twoConfigurations();
    // The parent is an identifier that no rule has. Having a parent is what keeps a rule out of
    // the top-level list, whether or not that parent can be found, so Home ends up with one rule
    // and no rows.
    rule("Orphan", home, {}, UUID::random());
    auto view = page();
    // The page opens on Work, the active configuration, which has no rules of any kind. Home, with
    // only a child rule, must not count as empty when it is viewed below.
    EXPECT_EQ(view->currentBody(), view->emptyBody());
    EXPECT_FALSE(view->exportButton().isEnabled());
    view->emptyAddButton().click();
    view->addButton().click();
    EXPECT_EQ(sheets.adds, 2);
    view->model().viewConfiguration(home);
    EXPECT_NE(view->currentBody(), view->emptyBody()) << "child rules only: the table, with no rows";
    EXPECT_EQ(view->table().model()->rowCount(), 0);
}

TEST_F(RulePage, TheEnableSwitchIsSavedRecordedAndPushedAndAFailedSavePutsItBack) {
    twoConfigurations();
    AppRule a = rule("A", work);
    auto view = page();
    const int column = columnOf(*view, RuleColumn::enabled);
    // The horizontal position inside the cell, 26 points in, falls on the switch. The press goes
    // through the same path as a click, so saving, recording and pushing are all covered.
    view->pressCell(0, column, 16 + 10);
    EXPECT_EQ(stored(a.id(), "isEnabled"), Value(false));
    EXPECT_EQ(editing->activity, (std::vector<std::string>{"Rule \"A\" Disabled"}));
    EXPECT_EQ(editing->pushes, (std::vector<ExtensionPush::Kind>{ExtensionPush::Kind::rules}));

    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    // Installed before the failing press, so that the log line it writes is caught, and removed
    // when the test leaves its scope.
    platform::log::testing::ScopedLogSink scoped{sink};
    editing->saveFails = true;
    // The rule is off after the first press, so this one tries to turn it on. The save throws and
    // the value must return to false, which is why the alert says "not turned on" and not "not
    // turned off".
    view->pressCell(0, column, 16 + 10);
    EXPECT_FALSE(a.isEnabled()) << "the old value is back";
    EXPECT_EQ(stored(a.id(), "isEnabled"), Value(false));
    // The single entry is the one from the first press. Recording and pushing come only after a
    // successful save, so a failed one adds to neither list.
    EXPECT_EQ(editing->activity.size(), 1u) << "nothing recorded";
    EXPECT_EQ(editing->pushes.size(), 1u) << "nothing pushed";
    bool logged = false;
    for (const auto& text : sink->texts()) logged = logged || text.find("Failed to save rule toggle for A: ") != std::string::npos;
    EXPECT_TRUE(logged);
    ASSERT_TRUE(view->openAlert()) << "the window says the change was not saved";
    EXPECT_EQ(view->openAlert()->informativeText().toStdString(), "\u201cA\u201d was not turned on: disk full");
    view->openAlert()->reject();
}

TEST_F(RulePage, TheKillSwitchIsStoredAloneOnceTheFilterIsInEffect) {
    twoConfigurations();
    // The first rule blocks its app, which gives it a kill switch. The second one is direct and
    // takes part only as a rule with an edit that must not be saved along.
    AppRule a = rule("A", work, 0, {}, ProxyMode::block);
    AppRule b = rule("B", work, 1);
    auto view = page();
    // An edit left pending in the page's context. Storing the kill switch by saving that whole
    // context would write this name too, so the two checks after the toggle ask that the name is
    // neither stored nor thrown away.
    b.setCustomName(std::string("Unsaved"));
    view->model().toggleKillSwitch(a, true);
    EXPECT_EQ(stored(a.id(), "killSwitch"), Value(true));
    EXPECT_EQ(stored(b.id(), "customName"), Value()) << "another edit in the page's context stays unsaved";
    EXPECT_TRUE(context.hasChanges());
    EXPECT_TRUE(filter.sheets.empty());

    struct Case {
        const char* what;
        bool available;
        std::optional<RuleKillSwitchFilter::State> state;
        bool consent;
        std::optional<QString> failure;
        bool storedAtOnce;
        int quiet;
        std::size_t sheets;
    };
    using S = RuleKillSwitchFilter::State;
    // An unavailable extension, an unknown state or missing consent leads straight to the sheet,
    // with no quiet attempt. With consent a missing filter is installed quietly and the switch
    // stored at once. When the quiet attempt fails both counts are 1: the attempt, then the sheet
    // that explains it.
    const std::vector<Case> cases{
        {"extension not available", false, S::enabled, true, {}, false, 0, 1},
        {"state not known", true, std::nullopt, true, {}, false, 0, 1},
        {"no consent", true, S::notInstalled, false, {}, false, 0, 1},
        {"consent: quiet install", true, S::notInstalled, true, {}, true, 1, 0},
        {"consent: quiet re-enable fails", true, S::disabled, true, QString("refused"), false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a stored false. Without this the true left by the case before
        // would hide a toggle that stored nothing.
        view->model().setKillSwitch(a, false);
        filter.available = c.available;
        filter.filter = c.state;
        filter.consent = c.consent;
        filter.installFailure = c.failure;
        filter.quietInstalls = 0;
        filter.sheets.clear();
        // No queue needs to run after this call, because the filter answers the quiet install
        // before it returns.
        view->model().toggleKillSwitch(a, true);
        EXPECT_EQ(stored(a.id(), "killSwitch"), Value(c.storedAtOnce));
        EXPECT_EQ(filter.quietInstalls, c.quiet);
        ASSERT_EQ(filter.sheets.size(), c.sheets);
        if (c.sheets == 1) {
            EXPECT_EQ(filter.sheets.front(), c.failure) << "the sheet shows the quiet install's failure";
            // Plays the part of the sheet reporting success. Up to here the store still said
            // false, so the switch is written only by this callback.
            filter.installed();
            EXPECT_EQ(stored(a.id(), "killSwitch"), Value(true)) << "stored once installed";
        }
    }
    // The last case ended with the rule's kill switch stored as on, and the rows below depend on
    // that: a rule whose switch is off has no cause to show.
    filter.filter = S::disabled;
    EXPECT_EQ(view->model().filterShortfall(), RuleListModel::Shortfall::filterOff);
    EXPECT_EQ(cell(*view, 0, RuleColumn::killSwitch, Qt::UserRole + 2), "filterOff");
    filter.filter = S::notInstalled;
    EXPECT_EQ(cell(*view, 0, RuleColumn::killSwitch, Qt::UserRole + 2), "filterMissing");

    // MuveloCore stops answering: the rows are drawn again with the filter's mark for that cause, in its
    // slot beside the switch, and its fix asks MuveloCore again rather than offer an install.
    int redrawn = 0;
    QObject::connect(&view->model(), &RuleListModel::rulesChanged, [&] { ++redrawn; });
    filter.filter = S::unconfirmed;
    // Calling an empty function would throw, so the test stops here if the page never asked to
    // follow the filter.
    ASSERT_TRUE(filter.follower);
    filter.follower();
    EXPECT_EQ(redrawn, 1) << "the marks follow the filter";
    EXPECT_EQ(cell(*view, 0, RuleColumn::killSwitch, Qt::UserRole + 2), "unconfirmed");
    EXPECT_EQ(cell(*view, 0, RuleColumn::killSwitch, Qt::ToolTipRole).toStdString(),
              "MuveloCore is not answering: nothing confirms that the content filter holds this app while the proxy is not running.");
    const int column = columnOf(*view, RuleColumn::killSwitch);
    // Marks are placed while Qt handles events, so the search repeats until one with the wanted
    // name stands in the cell. Its final comparison turns a mark of another cause into null, so a
    // stale mark cannot pass for the new one.
    const auto markOf = [&](int row, const QString& cause) {
        QAbstractButton* shown = nullptr;
        testsupport::eventuallyProcessingEvents([&] {
            shown = qobject_cast<QAbstractButton*>(view->table().indexWidget(view->rows().index(row, column)));
            return shown != nullptr && shown->accessibleName() == "mark: " + cause;
        });
        return shown != nullptr && shown->accessibleName() == "mark: " + cause ? shown : nullptr;
    };
    QAbstractButton* mark = markOf(0, "unconfirmed");
    ASSERT_TRUE(mark);
    const QRect cellRect = view->table().visualRect(view->rows().index(0, column));
    // The expected place comes from the same two functions the rows use to draw, the content box
    // of the cell and then the mark's slot in it. The mark is a child of the table's viewport, so
    // both rectangles are in viewport coordinates.
    EXPECT_EQ(mark->geometry(), ruleShortfallMarkRect(view->rows().contentBox(cellRect, column))) << "in the slot beside the switch";
    const std::size_t sheetsBefore = filter.sheets.size();
    mark->click();
    EXPECT_EQ(filter.readings, 1);
    EXPECT_EQ(filter.sheets.size(), sheetsBefore);
    // The state is changed before the callback runs, because the callback carries no state with
    // it: it only says that something has changed, and the page reads the filter again.
    filter.filter = S::disabled;
    filter.follower();
    mark = markOf(0, "filterOff");
    ASSERT_TRUE(mark) << "a mark of the new cause";
    mark->click();
    EXPECT_EQ(filter.sheets.size(), sheetsBefore + 1) << "a filter turned off is mended through the sheet";
    EXPECT_EQ(view->table().indexWidget(view->rows().index(1, column)), nullptr) << "no mark on a rule whose kill switch is off";
    // The kill switch itself stays stored as on; only the rule is turned off. The mark needs both,
    // and the filter must also fall short.
    a.setEnabled(false);
    EXPECT_EQ(cell(*view, 0, RuleColumn::killSwitch, Qt::UserRole + 2), "") << "no mark on a disabled rule";
}

// A row's controls, in the order it shows them, for the keyboard and screen readers: the switch named
// by its rule and the kill switch, each with its position; the filter's mark itself; the buttons with the
// names and tool tips they show to the pointer. While reordering none of them can be pressed, and the
// pointer is an open hand over the row but an arrow over its switches and buttons.
TEST_F(RulePage, TheRowsSwitchesMarkAndButtonsAreNamedControlsAndRestWhileReordering) {
    twoConfigurations();
    AppRule held = rule("Held", work, 0, {}, ProxyMode::block);
    held.setKillSwitch(true);
    // The name the user gave takes the place of the app's name, so the switch is expected to be
    // called "Mail" and not "Held".
    held.setCustomName(std::string("Mail"));
    rule("Other", work, 1);
    filter.filter = RuleKillSwitchFilter::State::disabled;
    auto view = page();
    view->table().setCurrentIndex(view->rows().index(0, 0));
    const int killColumn = columnOf(*view, RuleColumn::killSwitch);
    // The mark is a real widget that appears while events are handled. Reading the row's actions
    // earlier could give a list whose third entry has no control to compare with the one in the
    // cell.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return view->table().indexWidget(view->rows().index(0, killColumn)) != nullptr; }));
    const std::vector<RowAction> actions = view->rowActions(0);
    struct Expected {
        QString name;
        QString toolTip;
        // Empty for plain buttons, which have no position to read out. For a switch it must be
        // there even when the switch is off.
        std::optional<bool> checked;
        bool joinsTheMark;
    };
    const std::vector<Expected> expected{
        {"Mail", "", true, false},
        {"Kill Switch", "", true, false},
        {"mark: filterOff", "", std::nullopt, true},
        {"Copy to another configuration", "Copy to another configuration", std::nullopt, false},
        {"Edit", "Edit", std::nullopt, false},
        {"Delete", "Delete", std::nullopt, false},
    };
    ASSERT_EQ(actions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name.toStdString());
        EXPECT_EQ(actions[i].name, expected[i].name);
        EXPECT_EQ(actions[i].toolTip, expected[i].toolTip);
        EXPECT_EQ(actions[i].checked, expected[i].checked);
        // Compares two yes-or-no answers, so it checks both directions: the mark's action must be
        // the very widget in the kill switch cell, and no other action may claim that widget.
        EXPECT_EQ(actions[i].control.data() == view->table().indexWidget(view->rows().index(0, killColumn)), expected[i].joinsTheMark);
    }
    // Over another row's painted buttons the pointer still shows their tool tips.
    const int actionsColumn = columnOf(*view, RuleColumn::actions);
    // Row 1 is not the current row, so its buttons are painted and are not widgets. Their tool
    // tips have to be found from the pointer's position.
    const QRect otherCell = view->table().visualRect(view->rows().index(1, actionsColumn));
    const auto kinds = ruleRowActions(view->model().offersChildComponents(), view->model().canCopyToConfig());
    // The place of the copy button depends on which actions the page offers, so it is looked up in
    // the same list the rows are drawn from. The number of actions matters too, since it decides
    // where each button lies.
    const auto copyAt = std::find(kinds.begin(), kinds.end(), RuleRowAction::copy);
    ASSERT_NE(copyAt, kinds.end());
    const QPoint copy = ruleActionRect(view->rows().contentBox(otherCell, actionsColumn), kinds.size(), std::size_t(copyAt - kinds.begin()))
                            .center()
                            .toPoint();
    // A tool tip event carries the position twice, in the widget and on the screen. It is sent to
    // the viewport, because that is where the table receives pointer events.
    QHelpEvent help(QEvent::ToolTip, copy, view->table().viewport()->mapToGlobal(copy));
    QApplication::sendEvent(view->table().viewport(), &help);
    EXPECT_EQ(QToolTip::text(), "Copy to another configuration");
    QToolTip::hideText();

    actions[0].press();
    EXPECT_EQ(stored(held.id(), "isEnabled"), Value(false)) << "the switch's own press";
    // Counted in the order checked above: 0 the switch, 1 the kill switch, 2 the mark, 3 copy, 4
    // edit, 5 delete. The list was read before the rule was turned off and its edit entry still
    // opens the same rule.
    actions[4].press();
    EXPECT_EQ(sheets.edits, (std::vector<UUID>{held.id()}));

    view->reorderToggle().click();
    EXPECT_TRUE(view->rowActions(0).empty()) << "nothing to press while reordering";
    QTableView& table = view->table();
    // Sends a made-up pointer move and reads the cursor that the table sets in answer, so the real
    // pointer plays no part. Positions are given from the cell's top left corner and moved into
    // viewport coordinates here.
    const auto pointerAt = [&](int column, QPoint inCell) {
        const QRect cell = table.visualRect(view->rows().index(0, column));
        QMouseEvent move(QEvent::MouseMove, QPointF(cell.topLeft() + inCell), table.viewport()->mapToGlobal(QPointF(cell.topLeft() + inCell)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(table.viewport(), &move);
        return table.viewport()->cursor().shape();
    };
    const int enabled = columnOf(*view, RuleColumn::enabled);
    // The cell's rectangle is taken as if it began at 0, 0. The switch's rectangle then comes out
    // in the cell's own coordinates, which is what pointerAt expects; with the real rectangle the
    // cell's offset would be added twice.
    const QRect enabledBox = view->rows().contentBox(QRect(QPoint(0, 0), table.visualRect(view->rows().index(0, enabled)).size()), enabled);
    EXPECT_EQ(pointerAt(columnOf(*view, RuleColumn::application), QPoint(30, 20)), Qt::OpenHandCursor);
    EXPECT_EQ(pointerAt(enabled, ruleEnabledSwitchRect(enabledBox).center()), Qt::ArrowCursor);
    EXPECT_EQ(pointerAt(columnOf(*view, RuleColumn::actions), QPoint(10, 20)), Qt::ArrowCursor);
    view->reorderToggle().click();
    EXPECT_EQ(pointerAt(columnOf(*view, RuleColumn::application), QPoint(30, 20)), Qt::ArrowCursor) << "the hand only while reordering";
}

// The application cell shows the app's own icon, read from its desktop entry, for the kinds that have
// one and a path; tools, scripts, packages and folders, and a rule without a path, show their kind's symbol.
TEST_F(RulePage, TheApplicationCellShowsTheAppsOwnIconWhereItsKindHasOne) {
    twoConfigurations();
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(QString::fromStdString(dir.file("mail.png")), "PNG"));
    // The icon is named by its full path, so no icon theme takes part in finding it.
    dir.write("mail.desktop", "[Desktop Entry]\nName=Mail\nIcon=" + dir.file("mail.png") + "\n");
    struct Case {
        const char* name;
        AppType type;
        bool withPath;
        bool showsIcon;
    };
    const std::vector<Case> cases{
        {"App", AppType::app, true, true},          {"Helper", AppType::helperApp, true, true},
        {"Tool", AppType::cli, true, false},        {"Script", AppType::script, true, false},
        {"Package", AppType::package, true, false}, {"Folder", AppType::directory, true, false},
        {"No path", AppType::app, false, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The index becomes the position, so row i on the page is case i of the table.
        AppRule made = rule(cases[i].name, work, std::int64_t(i));
        made.setAppType(cases[i].type);
        if (cases[i].withPath) made.setAppPath(dir.file("mail.desktop"));
    }
    auto view = page();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QVariant icon = view->rows().data(view->rows().index(int(i), columnOf(*view, RuleColumn::application)), ruleIconRole);
        // A cell can lack an icon in two ways, with no value at all or with an empty icon. Both
        // count as showing the symbol of the kind.
        EXPECT_EQ(icon.isValid() && !icon.value<QIcon>().isNull(), cases[i].showsIcon);
    }
}

// An app's icon follows its desktop entry while the page shows: an entry replaced in its folder (as an
// install or update does) is read again, without a restart. A theme icon changed under the same name
// shows once the page is shown again.
TEST_F(RulePage, TheApplicationIconIsReadAgainWhenItsEntryOrItsThemeIconChanges) {
    twoConfigurations();
    // One solid colour fills the whole image, so a single pixel is enough to tell which file an
    // icon was read from.
    const auto picture = [&](const std::string& file, Qt::GlobalColor color) {
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(color);
        ASSERT_TRUE(image.save(QString::fromStdString(dir.file(file)), "PNG"));
    };
    std::filesystem::create_directories(dir.file("icons/picture/16x16/apps"));
    std::filesystem::create_directories(dir.file("apps"));
    // The least a theme needs for Qt to find an icon by name: the folders it lists and the size
    // kept in each.
    dir.write("icons/picture/index.theme", "[Icon Theme]\nName=picture\nDirectories=16x16/apps\n\n[16x16/apps]\nSize=16\n");
    picture("icons/picture/16x16/apps/muvelo-test-mail.png", Qt::red);
    picture("blue.png", Qt::blue);
    // Theme name and search paths belong to the whole process and not to the page, so they are
    // remembered here and put back at the end for the tests that follow.
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    QIcon::setThemeSearchPaths({QString::fromStdString(dir.file("icons"))});
    QIcon::setThemeName("picture");
    // Replaced as installers do: written beside it, then renamed over it.
    const auto entry = [&](const std::string& icon) {
        dir.write("apps/mail.desktop.new", "[Desktop Entry]\nName=Mail\nIcon=" + icon + "\n");
        std::filesystem::rename(dir.file("apps/mail.desktop.new"), dir.file("apps/mail.desktop"));
    };
    entry("muvelo-test-mail");
    AppRule mail = rule("Mail", work, 0);
    mail.setAppPath(dir.file("apps/mail.desktop"));
    auto view = page();
    const auto shown = [&](RuleListView& page) {
        const QVariant icon = page.rows().data(page.rows().index(0, columnOf(page, RuleColumn::application)), ruleIconRole);
        // The pixel in the middle of a 16 by 16 picture. Without an icon the colour returned is
        // invalid, and that equals none of the colours the test waits for.
        return icon.isValid() ? icon.value<QIcon>().pixmap(16, 16).toImage().pixelColor(8, 8) : QColor();
    };
    const auto settles = [&](RuleListView& page, QColor color) {
        // Both queues have to move: Qt's events, and the main actor's work, which waits on the
        // virtual executor. The loop runs in real time because a change in a folder is noticed
        // only some time after it was made.
        return testsupport::eventually([&] {
            vt.runUntilIdle();
            QCoreApplication::processEvents();
            return shown(page) == color;
        });
    };
    EXPECT_EQ(shown(*view), QColor(Qt::red)) << "through the theme";
    entry(dir.file("blue.png"));
    EXPECT_TRUE(settles(*view, Qt::blue)) << "the entry now names an image";
    entry("muvelo-test-mail");
    EXPECT_TRUE(settles(*view, Qt::red)) << "and the theme again";

    picture("icons/picture/16x16/apps/muvelo-test-mail.png", Qt::green);
    // Images are kept by path, time and size: an update comes later than this test's second.
    const std::string themed = dir.file("icons/picture/16x16/apps/muvelo-test-mail.png");
    std::filesystem::last_write_time(themed, std::filesystem::last_write_time(themed) + std::chrono::seconds(10));
    // The old page goes before the new one is built, so what is read next belongs to a page that
    // was opened after the picture had changed.
    view.reset();
    auto again = page();
    EXPECT_EQ(shown(*again), QColor(Qt::green)) << "the page shown again reads the theme afresh";
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(theme);
}

// The desktop switching its icon theme while the page stays open: Qt tells the page's window alone, and
// the rows show the new theme's icon without the page being built again.
TEST_F(RulePage, AnIconThemeSwitchedWhileThePageStaysOpenShowsInItsRows) {
    twoConfigurations();
    for (const char* theme : {"plain", "coloured"}) {
        // Both themes have the same layout and differ only in the picture written below for the
        // second one. A change on screen can then come only from the switch between them.
        std::filesystem::create_directories(dir.file(std::string("icons/") + theme + "/16x16/apps"));
        dir.write(std::string("icons/") + theme + "/index.theme",
                  std::string("[Icon Theme]\nName=") + theme + "\nDirectories=16x16/apps\n\n[16x16/apps]\nSize=16\n");
    }
    // Only the second theme has the app's icon.
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::green);
    ASSERT_TRUE(image.save(QString::fromStdString(dir.file("icons/coloured/16x16/apps/muvelo-test-chat.png")), "PNG"));
    std::filesystem::create_directories(dir.file("apps"));
    dir.write("apps/chat.desktop", "[Desktop Entry]\nName=Chat\nIcon=muvelo-test-chat\n");
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeBefore = QIcon::themeName();
    QIcon::setThemeSearchPaths({QString::fromStdString(dir.file("icons"))});
    QIcon::setThemeName("plain");
    AppRule chat = rule("Chat", work, 0);
    chat.setAppPath(dir.file("apps/chat.desktop"));

    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Ownership passes to the window when its layout takes the view in, which gives the view a
    // parent. Both are gone before the fixture's model dependencies are.
    RuleListView* view = page().release();
    layout->addWidget(view);
    window.resize(1100, 500);
    window.show();
    // The screen is read further down, and a window that has not been exposed yet has nothing
    // drawn to read.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // What the screen shows in the row's application cell, as the page last drew it.
    const auto iconOnScreen = [&] {
        vt.runUntilIdle();
        QCoreApplication::processEvents();
        QTableView& table = view->table();
        const QRect cell = table.visualRect(table.model()->index(0, columnOf(*view, RuleColumn::application)));
        // The cell is known in the viewport's coordinates while the picture is cut from the
        // window, so its corner is mapped to the window first.
        const QPoint at = table.viewport()->mapTo(&window, cell.topLeft());
        const QImage shot = window.screen()->grabWindow(window.winId(), at.x(), at.y(), cell.width(), cell.height()).toImage();
        // One pixel of exactly the icon's green is enough. The icon is a solid square, so its
        // inside keeps the pure colour even if its edges are blended.
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (shot.pixelColor(x, y) == QColor(Qt::green)) return true;
        return false;
    };
    // Reading the screen can give an empty picture at first. Waiting for a real one matters,
    // because the next check expects no green and an empty picture would satisfy it without
    // showing anything.
    ASSERT_TRUE(testsupport::eventually([&] { return !window.screen()->grabWindow(window.winId()).isNull(); }));
    EXPECT_FALSE(iconOnScreen()) << "the first theme has no icon for it";
    QIcon::setThemeName("coloured");
    QEvent switched(QEvent::ThemeChange);
    // Sent to the window and not to the page, so the page must find out from its window. sendEvent
    // has the event handled before it returns, and iconOnScreen then runs the work that follows
    // from it.
    QCoreApplication::sendEvent(&window, &switched);
    // Drawn as soon as the events the switch brought are handled (a timer of the page's own would draw
    // it at last too).
    EXPECT_TRUE(iconOnScreen()) << "the second theme's icon, the page still open";
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(themeBefore);
}

// The main window at its default size, with its sidebar, leaves the rules page room for the Kill Switch
// column, the switch and the mark of a rule whose content filter is missing: in both languages, whose
// sidebars differ in width.
TEST_F(RulePage, AtTheWindowsDefaultSizeTheKillSwitchColumnShowsWithItsMark) {
    twoConfigurations();
    AppRule held = rule("Held", work, 0, {}, ProxyMode::block);
    held.setKillSwitch(true);
    // The rule is enabled, blocks and holds its kill switch, and the filter is missing: together
    // these make the mark appear, and the mark is what needs the extra room.
    filter.filter = RuleKillSwitchFilter::State::notInstalled;

    struct Pages final : MainWindowServices {
        RulePage& test;
        explicit Pages(RulePage& test) : test(test) {}
        QWidget* makePage(NavigationItem item, AppNavigation&) override {
            if (item != NavigationItem::rules) return new QLabel;
            // The caller becomes the owner of the page. The call goes through the fixture, so the
            // page works on the same store and filter as the test.
            return test.page().release();
        }
        SidebarPages sidebarPages() override { return {true, true}; }
        void recordPage(NavigationItem) override {}
        bool takePendingCrashNotice() override { return false; }
        asio::awaitable<void> presentCrashNotice(AppNavigation&) override { co_return; }
        void reportBug(AppNavigation&) override {}
        SeenFeatureDefaults& whatsNewDefaults() override { return seen; }
        std::vector<FeatureIntroduction> features() override { return {}; }
        struct Seen final : SeenFeatureDefaults {
            std::optional<std::vector<std::string>> stringArray(const std::string&) const override {
                return std::vector<std::string>{};
            }
            bool boolValue(const std::string&) const override { return true; }
            void setStringArray(const std::string&, std::vector<std::string>) override {}
        } seen;
    };
    for (const char* language : {"en", "zh-Hans"}) {
        SCOPED_TRACE(language);
        AppLanguage::setStoredChoice(language);
        // The stored choice alone does not change what is on screen, so it is applied to the
        // application before the window is built. The sidebar then takes its width from the texts
        // of this language.
        AppLanguage::applyToApplication();
        MainNavigationView window(std::make_shared<Pages>(*this), false);
        window.resize(RootView::defaultWidth, RootView::defaultHeight);
        window.show();
        window.navigation().setSelectedItem(NavigationItem::rules);
        RuleListView* page = nullptr;
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
            // The page counts as ready once it is visible and has a width. Earlier its columns
            // would still be those of a page that has not been laid out.
            page = window.findChild<RuleListView*>();
            return page && page->isVisible() && page->width() > 0;
        }));
        QTableView& table = page->table();
        const std::vector<RuleColumn>& columns = page->rows().columns();
        const auto found = std::find(columns.begin(), columns.end(), RuleColumn::killSwitch);
        // Stops before the position is worked out: with the column missing it would be one past
        // the last, and the checks after it would measure nothing real.
        ASSERT_NE(found, columns.end()) << "the page is " << page->width() << " points wide";
        const int column = int(found - columns.begin());
        const int left = table.columnViewportPosition(column);
        const int width = table.columnWidth(column);
        EXPECT_GE(width, 76) << "its own width, and the gap after it";
        EXPECT_GE(left, 0);
        EXPECT_LE(left + width, table.viewport()->width()) << "the column is drawn whole";
        ASSERT_TRUE(page->rows().data(page->rows().index(0, column), ruleShortfallRole).isValid()) << "the rule shows the mark";
        // The mark's place in the cell, as the cell draws it: beside the switch, 14 points wide.
        const QRect box = page->rows().contentBox(QRect(left, 0, width, ruleRowHeight), column);
        // Mark slot, gap, switch, gap and mark slot make 14 + 2 + 26 + 2 + 14 = 58 points, centred
        // in the box, so the group starts 29 left of the centre. The second slot begins 44 further
        // on and is 14 wide, so the mark ends 29 right of the centre.
        const int markRight = box.center().x() - (14 + 2 + 26 + 2 + 14) / 2 + 44 + 14;
        EXPECT_LE(markRight, left + width);
        EXPECT_LE(markRight, table.viewport()->width()) << "the mark is on screen";
        // The window's work after it showed runs out before it goes.
        vt.advance(platform::runtime::Seconds(5));
    }
    // Both steps are needed to go back, since SetUp stores the choice for the next test but does
    // not apply it to the application.
    AppLanguage::setStoredChoice("en");
    AppLanguage::applyToApplication();
}

TEST_F(RulePage, DeletingARuleTakesItsChildRulesAndTheMessageCountsThem) {
    twoConfigurations();
    AppRule parent = rule("Parent", work, 0);
    // Child rules need no position of their own: they belong to their parent and do not appear
    // among the rows.
    rule("Child 1", work, {}, parent.id());
    rule("Child 2", work, {}, parent.id());
    AppRule other = rule("Other", work, 1);
    auto view = page();
    // Child rules are shown wherever they exist, switch or not: the Child Rules column is there and the
    // message counts them.
    EXPECT_TRUE(view->model().showsChildRules());
    EXPECT_EQ(view->model().deleteMessage(other),
              QString("Are you sure you want to delete the rule for \"Other\"? This action cannot be undone."));
    EXPECT_EQ(view->model().deleteMessage(parent),
              QString("Are you sure you want to delete the rule for \"Parent\" and its 2 child rule(s)? This action cannot be undone."));
    // Only opens the question. Nothing is deleted until its button is pressed, which is why the
    // test looks for the button next.
    view->requestDelete(parent);
    ASSERT_TRUE(view->openAlert());
    EXPECT_EQ(view->openAlert()->text(), "Delete Rule");
    QPushButton* remove = nullptr;
    for (auto* button : view->openAlert()->findChildren<QPushButton*>()) {
        if (button->text() == "Delete") remove = button;
    }
    ASSERT_TRUE(remove);
    remove->click();
    // The click may leave work in Qt's own event queue and on the main actor. Running the first
    // and then the second lets the deletion and the page's answer to it finish.
    QCoreApplication::processEvents();
    vt.runUntilIdle();
    // Four rules were inserted, and the parent with its two children makes three deleted. They go
    // in one step, so the check further down finds a single push and not three.
    EXPECT_EQ(AppRule::fetchAll(context).size(), 1u) << "the rule and both child rules are gone";
    EXPECT_EQ(names(view->model().topLevelRules()), (std::vector<std::string>{"Other"}));
    EXPECT_EQ(editing->pushes, (std::vector<ExtensionPush::Kind>{ExtensionPush::Kind::rules}));
}

// A rule's name comes from the user or from an imported rule file: the alert shows it as written, never
// as markup.
TEST_F(RulePage, TheDeleteAlertShowsARulesNameAsPlainText) {
    twoConfigurations();
    AppRule marked = rule("<b>Mail</b> <a href=\"file:///etc\">x</a>", work, 0);
    auto view = page();
    view->requestDelete(marked);
    ASSERT_TRUE(view->openAlert());
    // The object name that QMessageBox itself gives to the label of its informative text; the
    // alert offers no accessor for that label.
    auto* label = view->openAlert()->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_TRUE(label);
    // The format decides how the text is read. The check further down, that the tags are still in
    // the text, would also hold for a label that draws them as markup, so it is not enough by
    // itself.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_FALSE(label->openExternalLinks());
    EXPECT_TRUE(label->text().contains("<b>Mail</b>"));
    view->openAlert()->reject();
}

TEST_F(RulePage, AltArrowsMoveTheCurrentRuleOnlyInReorderModeThroughTheDropsSave) {
    twoConfigurations();
    for (int i = 0; i < 3; ++i) rule(std::string(1, char('A' + i)), work, i);
    auto view = page();
    view->show();
    QTableView& table = view->table();
    const auto press = [&](int row, Qt::Key key) {
        table.setFocus();
        // Set again before every key press, because a move leaves a different row current. The row
        // number always means the row as it is displayed at that moment.
        table.setCurrentIndex(table.model()->index(row, 0));
        QTest::keyClick(&table, key, Qt::AltModifier);
    };
    press(0, Qt::Key_Down);
    EXPECT_EQ(names(view->model().topLevelRules()), (std::vector<std::string>{"A", "B", "C"})) << "outside reorder mode nothing moves";
    view->reorderToggle().click();
    ASSERT_TRUE(view->model().reordering());
    // A move that is not possible must change nothing at all: neither the order nor the list of
    // pushes, which is still empty on the line after next.
    press(0, Qt::Key_Up);
    EXPECT_EQ(names(view->model().topLevelRules()), (std::vector<std::string>{"A", "B", "C"})) << "the first row goes no higher";
    EXPECT_TRUE(editing->pushes.empty());
    press(0, Qt::Key_Down);
    EXPECT_EQ(names(view->model().topLevelRules()), (std::vector<std::string>{"B", "A", "C"}));
    for (std::size_t i = 0; i < 3; ++i) {
        // The positions are numbered from 0 without gaps in the new order: B gets 0, A gets 1 and
        // C keeps 2.
        EXPECT_EQ(stored(view->model().topLevelRules()[i].id(), "sortOrder"), Value(std::int64_t(i)));
    }
    EXPECT_EQ(editing->pushes, (std::vector<ExtensionPush::Kind>{ExtensionPush::Kind::rules})) << "as a drop, the order reaches MuveloCore";
    EXPECT_EQ(table.currentIndex().row(), 1) << "the moved row stays current";
    // The focus may return to the table only once events have been handled, so it is waited for
    // and not read at once. Without it a second Alt and arrow key would go nowhere.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return table.hasFocus(); }));
    // Rows are counted from one for the listener, so row index 1 is read as 2.
    EXPECT_EQ(table.accessibleDescription(), "Moved to 2 of 3");
}

TEST_F(RulePage, ADraggedRuleRewritesEveryPositionAndTheSavedOrderIsPushed) {
    twoConfigurations();
    for (int i = 0; i < 5; ++i) rule(std::string(1, char('A' + i)), work, i);
    AppRule elsewhere = rule("Z", home, 9);
    auto view = page();
    EXPECT_FALSE(view->reorderToggle().isChecked());
    view->reorderToggle().click();
    ASSERT_TRUE(view->model().reordering());
    // The third row dropped before the first, as the table's drag hands it over.
    QModelIndexList dragged{view->table().model()->index(2, 0)};
    // mimeData hands over a new object that the caller must delete, hence the owning pointer. The
    // model takes the dragged row back out of it in dropMimeData.
    std::unique_ptr<QMimeData> data(view->table().model()->mimeData(dragged));
    // Row 0 with an invalid parent means the gap above the first row, not the first row itself.
    // From A B C D E the row at index 2 is taken out and put in front: C A B D E.
    view->table().model()->dropMimeData(data.get(), Qt::MoveAction, 0, 0, {});
    EXPECT_EQ(names(view->model().topLevelRules()), (std::vector<std::string>{"C", "A", "B", "D", "E"}));
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(stored(view->model().topLevelRules()[i].id(), "sortOrder"), Value(std::int64_t(i)));
    }
    EXPECT_EQ(stored(elsewhere.id(), "sortOrder"), Value(std::int64_t{9})) << "other configurations keep theirs";
    EXPECT_EQ(editing->pushes, (std::vector<ExtensionPush::Kind>{ExtensionPush::Kind::rules})) << "the new precedence reaches MuveloCore";
    EXPECT_TRUE(editing->activity.empty());

    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped{sink};
    editing->saveFails = true;
    // Asks for the last row in front of the first, which would give E C A B D. The save throws,
    // and the list must be as it was before the call.
    view->model().moveRules({4}, 0);
    EXPECT_EQ(names(view->model().topLevelRules()), (std::vector<std::string>{"C", "A", "B", "D", "E"})) << "rolled back";
    // Still the one push from the drop above, since an order that was not saved is not sent.
    EXPECT_EQ(editing->pushes.size(), 1u);
    bool logged = false;
    for (const auto& text : sink->texts()) logged = logged || text.find("Failed to save rule order: ") != std::string::npos;
    EXPECT_TRUE(logged);
    ASSERT_TRUE(view->openAlert()) << "the window says the order was not saved";
    EXPECT_EQ(view->openAlert()->informativeText().toStdString(), "The new order of the rules was not saved: disk full");
    view->openAlert()->reject();
}

TEST_F(RulePage, SearchKeepsMatchingNamesAndIdentifiersAndStopsReordering) {
    twoConfigurations();
    rule("Safari Helper", work, 0);
    rule("Terminal", work, 1);
    AppRule tool = rule("Tool", work, 2);
    // The name "Tool" does not contain the searched letters, but this identifier does, so the rule
    // can be found only through its identifier. "Terminal" contains them in neither place.
    tool.setBundleID("cli:/usr/bin/safe-run");
    auto view = page();
    view->reorderToggle().click();
    EXPECT_TRUE(view->model().reordering());
    EXPECT_FALSE(view->searchField().isEnabled()) << "no search while reordering";
    // Set on the model directly, as the field is disabled while reordering and would take no keys.
    // Moving rows in a filtered list would leave open where the hidden rules belong, so a search
    // ends the reordering.
    view->model().setSearchText("x");
    EXPECT_FALSE(view->model().reordering()) << "a filtered list is not reordered";
    view->model().setSearchText("");
    // The space in front and the capitals are there on purpose: the search trims the text and does
    // not heed letter case, so this finds the same as "saf".
    QTest::keyClicks(&view->searchField(), " SAF");
    EXPECT_EQ(names(view->model().shownRules()), (std::vector<std::string>{"Safari Helper", "Tool"}));
    EXPECT_FALSE(view->reorderToggle().isEnabled());
    EXPECT_EQ(cell(*view, 1, RuleColumn::application, Qt::UserRole + 1), "/usr/bin/safe-run") << "a cli: path shows without its prefix";
    // Emptied through the field itself, so the test also covers that the field reports an empty
    // text and all three rules return.
    view->searchField().selectAll();
    QTest::keyClick(&view->searchField(), Qt::Key_Backspace);
    EXPECT_EQ(view->model().shownRules().size(), 3u);
}

TEST_F(RulePage, ColumnsFollowTheWidthTheChoicesAndTheChildRulesThereAre) {
    twoConfigurations();
    const AppRule a = rule("A", work, 0);
    rule("B", work, 1);
    auto view = page();
    const auto shownColumns = [&] { return view->table().model()->columnCount(); };
    EXPECT_EQ(shownColumns(), 8) << "1200 points hold every column but Child Rules";
    view->resize(732, 600);
    EXPECT_EQ(shownColumns(), 6);
    view->resize(1200, 600);
    rule("A Helper", work, {}, a.id());
    context.save();
    // The child rule is written straight into the store, and the page hears of it on the main
    // actor. The column appears only after that work has run.
    vt.runUntilIdle();
    EXPECT_EQ(shownColumns(), 9) << "a child rule brings its column";
    // With the child rule there are nine columns. Taking one of the optional ones away leaves
    // eight, even though the page has room for it.
    view->model().columns().setChosen(false, "lastMatch");
    EXPECT_EQ(shownColumns(), 8);
    // Only the optional columns are kept in the stored choice. Of the six, type, action, proxy,
    // killSwitch, lastMatch and childRules, the one just unticked is missing, which leaves five.
    EXPECT_EQ(defaults->stringArray("listColumns.rules.chosen").value_or(std::vector<std::string>{}).size(), 5u);
}

TEST_F(RulePage, RowsShowTheKindTheActionTheOutboundAndTheStoredFiltersMark) {
    twoConfigurations();
    AppRule direct = rule("Direct App", work, 0);
    AppRule lost = rule("Lost Proxy", work, 1, {}, ProxyMode::proxy);
    // No outbound has this identifier, so the rule points at a proxy that cannot be found, and its
    // cell has to say so rather than stay empty as it does for a direct rule.
    lost.setTargetProxyID(UUID::random());
    AppRule broken = rule("Broken", work, 2, {}, ProxyMode::block);
    // The highest port number is 65535, so this stored text cannot be read as a port and the rule
    // is marked.
    broken.setTargetPorts(std::string("99999"));
    AppRule script = rule("Script", work, 3);
    script.setAppType(AppType::script);
    // The part before the colon names the interpreter, and the type column shows its language
    // instead of a general word for scripts.
    script.setBundleID("python3:/opt/tools/run.py");
    auto view = page();
    EXPECT_EQ(cell(*view, 0, RuleColumn::action), "Direct");
    EXPECT_EQ(cell(*view, 0, RuleColumn::proxy), "");
    EXPECT_EQ(cell(*view, 0, RuleColumn::killSwitch, Qt::CheckStateRole), "") << "no kill switch for a direct rule";
    EXPECT_EQ(cell(*view, 1, RuleColumn::proxy), "Not found");
    EXPECT_EQ(cell(*view, 2, RuleColumn::application, Qt::UserRole + 1), "Configuration Error");
    // The line under the name, which only the painter draws, is read with the name.
    EXPECT_EQ(cell(*view, 2, RuleColumn::application, Qt::AccessibleDescriptionRole), "Configuration Error");
    EXPECT_EQ(cell(*view, 0, RuleColumn::application, Qt::AccessibleDescriptionRole).toStdString(),
              cell(*view, 0, RuleColumn::application, Qt::UserRole + 1).toStdString());
    EXPECT_FALSE(cell(*view, 0, RuleColumn::application, Qt::AccessibleDescriptionRole).isEmpty());
    EXPECT_TRUE(hasInvalidStoredFilters(broken));
    EXPECT_FALSE(hasInvalidStoredFilters(direct));
    EXPECT_EQ(cell(*view, 3, RuleColumn::type), "Python");
    EXPECT_EQ(cell(*view, 0, RuleColumn::type), "App");
    // The edit button of the first row opens the editor for it.
    const int actions = columnOf(*view, RuleColumn::actions);
    const int width = view->table().columnWidth(actions);
    // Measured from the right edge of the cell, where the buttons stand, so the press still lands
    // on the edit button if the column becomes wider.
    view->pressCell(0, actions, width - 16 - 55);
    EXPECT_EQ(sheets.edits, (std::vector<UUID>{direct.id()}));
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

TEST_F(RulePage, TheCopySheetMarksCoveredAndOverlappingConfigurationsAndCopiesWithTheChildren) {
    const UUID office = UUID::random(), travel = UUID::random();
    twoConfigurations();
    configuration(office, "Office", false, 2);
    configuration(travel, "Travel", false, 3);
    AppRule original = rule("Editor", work, 0);
    original.setAppPath(std::string("/opt/editor"));
    rule("Editor helper", work, {}, original.id());
    rule("Editor", home, 0); // the same identifier: already there
    // Its file lies below /opt/editor, the path of the rule to be copied. The identifiers differ,
    // so Office is not covered, but the two paths overlap and that is what its card must warn of.
    AppRule inside = rule("Plugin", office, 0);
    inside.setBundleID("cli:/opt/editor/plugin");
    inside.setAppPath(std::string("/opt/editor/plugin"));
    auto view = page();
    CopyRuleToConfigSheet* sheet = view->presentCopySheet(view->model().topLevelRules().front());
    ASSERT_TRUE(sheet);
    ASSERT_EQ(sheet->offered().size(), 3u) << "every configuration but the rule's own";
    EXPECT_EQ(sheet->state(home), CopyRuleToConfigSheet::RowState::blocked);
    EXPECT_EQ(sheet->state(office), CopyRuleToConfigSheet::RowState::overlapping);
    EXPECT_EQ(sheet->state(travel), CopyRuleToConfigSheet::RowState::free);
    EXPECT_FALSE(sheet->copyButton().isEnabled());
    // A tap on a blocked configuration is ignored, so the copy button stays disabled for want of a
    // selection.
    sheet->tap(home);
    EXPECT_TRUE(sheet->selected().empty()) << "a covered configuration cannot be ticked";
    sheet->tap(travel);
    sheet->tap(travel);
    EXPECT_FALSE(sheet->copyButton().isEnabled()) << "ticked and unticked";
    sheet->tap(travel);
    sheet->tap(office);
    EXPECT_TRUE(sheet->copyButton().isEnabled());
    const std::size_t before = AppRule::fetchAll(context).size();
    editing->saveFails = true;
    // Reports the failure by its result and by an alert, and leaves the sheet with both ticks in
    // place. The same selection can then be tried again, as the second call further down does.
    EXPECT_FALSE(sheet->copy());
    ASSERT_TRUE(sheet->errorAlert());
    EXPECT_EQ(sheet->errorAlert()->informativeText(), "Failed to copy rule: disk full");
    EXPECT_EQ(AppRule::fetchAll(context).size(), before) << "rolled back";
    EXPECT_EQ(sheet->selected().size(), 2u) << "the selection stays";
    sheet->errorAlert()->close();
    editing->saveFails = false;
    EXPECT_TRUE(sheet->copy());
    // Two rules, the parent and its child, go into two configurations: 2 x 2 = 4 more than before
    // the failed attempt, which itself added none.
    EXPECT_EQ(AppRule::fetchAll(context).size(), before + 4) << "the rule and its child into each of two";
    EXPECT_EQ(editing->activity.back(), "Rule \"Editor\" Copied: Copied to 2 configurations");
    EXPECT_EQ(editing->pushes.back(), ExtensionPush::Kind::rules);
    std::size_t childCopies = 0;
    for (const AppRule& copy : AppRule::fetchAll(context)) {
        // Travel had no rules before, so every rule found there with a parent is a copied child.
        // Counting them guards against the check in the loop passing because it never ran.
        if (copy.configurationID() != travel || !copy.parentRuleID()) continue;
        ++childCopies;
        EXPECT_NE(copy.parentRuleID(), original.id()) << "a copied child points at its parent's copy";
    }
    EXPECT_EQ(childCopies, 1u);
}

// A configuration is ticked from the keyboard as with the pointer, and a screen reader hears each
// card's name, its state and its mark.
TEST_F(RulePage, TheCopySheetsConfigurationsAreTickedFromTheKeyboard) {
    const UUID travel = UUID::random();
    twoConfigurations();
    configuration(travel, "Travel", false, 2);
    rule("Editor", work, 0);
    rule("Editor", home, 0); // already there
    auto view = page();
    CopyRuleToConfigSheet* sheet = view->presentCopySheet(view->model().topLevelRules().front());
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return sheet->isVisible(); }));
    // What Tab reaches under a configuration's name, as a screen reader hears it.
    const auto reached = [&](const QString& name) -> QWidget* {
        for (QWidget* widget : sheet->findChildren<QWidget*>()) {
            // Asks for what the keyboard needs: a widget that is visible in the sheet and takes
            // the focus by Tab. A disabled card is still found, so its description can be read.
            if (widget->isVisibleTo(sheet) && (widget->focusPolicy() & Qt::TabFocus) && widget->accessibleName() == name) return widget;
        }
        return nullptr;
    };
    QWidget* free = reached("Travel");
    ASSERT_TRUE(free) << "the keyboard reaches a configuration's card";
    QWidget* covered = reached("Home");
    ASSERT_TRUE(covered);
    EXPECT_FALSE(covered->isEnabled()) << "a covered configuration cannot be ticked";
    EXPECT_EQ(covered->accessibleDescription(), "Already exists");
    const auto ticked = [&](bool on) {
        // The card is looked up anew each time instead of being kept, as a widget held from before
        // the press need not be the one shown after it. The tick on the card and the sheet's
        // selection must agree.
        auto* box = qobject_cast<QCheckBox*>(reached("Travel"));
        return box != nullptr && box->isChecked() == on && sheet->selected().count(travel) == (on ? 1u : 0u);
    };
    // Gives the focus as Tab would, so that Space goes to the card in the way a keyboard user
    // sends it.
    free->setFocus(Qt::TabFocusReason);
    QTest::keyClick(free, Qt::Key_Space);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return ticked(true); }));
    EXPECT_TRUE(sheet->copyButton().isEnabled());
    free = reached("Travel");
    EXPECT_EQ(QApplication::focusWidget(), free) << "the focus stays on the card it ticked";
    QTest::keyClick(free, Qt::Key_Space);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return ticked(false); }));
    EXPECT_FALSE(sheet->copyButton().isEnabled());
    sheet->close();
}

TEST(RulePageTexts, ThePageSpeaksBothLanguages) {
    EXPECT_EQ(AppLanguage::localized("No Rules Configured", AppLanguage::english), "No Rules Configured");
    EXPECT_EQ(AppLanguage::localized("No Rules Configured", AppLanguage::simplifiedChinese), QString::fromUtf8("尚未配置规则"));
    EXPECT_EQ(AppLanguage::localized("Last Match", AppLanguage::simplifiedChinese), QString::fromUtf8("最近匹配"));
    // The English sentence is the key, placeholder included. The name is put in only after the
    // lookup; with the name already inside, the text would match no entry.
    EXPECT_EQ(AppLanguage::localized("Are you sure you want to delete the rule for \"%1\"? This action cannot be undone.",
                                     AppLanguage::simplifiedChinese)
                  .arg("A"),
              QString::fromUtf8("确定要删除\u201CA\u201D的规则吗？此操作无法撤销。"));
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

TEST_F(RulePage, TheChildRulesWindowAndTheRuleFileSheetsOpenFromThePage) {
    {
        // This page has neither configurations nor rules, so both sheets refuse with null. The
        // block closes it before anything is inserted.
        auto bare = page();
        EXPECT_EQ(bare->presentImport(), nullptr) << "no configuration to import into";
        EXPECT_EQ(bare->presentExport(), nullptr) << "no rules to export";
    }
    configuration(work, "Work", true, 0);
    const AppRule parent = rule("Parent", work);
    rule("Helper", work, {}, parent.id());
    auto view = page();
    ChildRulesWindow* window = view->presentChildRules(parent);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->countText(), "1 child rules");
    ASSERT_EQ(window->list().rows().size(), 1u);
    window->close();
    view->exportButton().click();
    auto* exporting = view->findChild<RuleExportSheet*>();
    ASSERT_TRUE(exporting);
    EXPECT_EQ(exporting->list().count(), 1) << "the top-level rules only";
    exporting->close();
    view->importButton().click();
    // The import sheet is looked for after events have been handled, so it is found even if it
    // opens only then.
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->findChild<RuleImportSheet*>());
}

// Child rules made as the editor makes them, from a scan of the rule's target, and the row's button
// that opens them: an app whose entry starts a program in a folder of its own has the folder's other
// programs as children; a program chosen by its own file there, or a lone one in a shared bin folder,
// none (its neighbours need not be its parts); a rule whose children came with a rule file shows them too.
TEST_F(RulePage, AProgramsOtherProgramsBecomeChildRulesItsRowOpens) {
    configuration(work, "Work", true, 0);
    namespace fs = std::filesystem;
    for (const char* program : {"Editor/editor", "Editor/helpers/renderer", "Editor/updater", "bin/tool", "Tools/one", "Tools/two"}) {
        fs::create_directories(fs::path(dir.file(program)).parent_path());
        // Real programs are copied, because a scan has to tell programs from other files. The
        // README written beside them is there to be passed over.
        fs::copy_file("/bin/true", dir.file(program));
    }
    dir.write("Editor/README", "not a program");
    dir.write("editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nExec=" + dir.file("Editor/editor") + "\n");
    const auto create = [&](const std::string& path, AppType type = AppType::cli) {
        std::vector<ComponentScanner::ScannedComponent> found;
        // The kind and the path are asked first, and the folder is walked only if they allow it.
        // Otherwise the list stays empty and the rule is made without children, as for "bin/tool".
        if (ComponentScanner::findsComponents(type, path)) found = scanner.walk(path).allComponents();
        return directRuleAsTheEditorMakesIt(path, type, found);
    };
    const AppRule editor = create(dir.file("editor.desktop"), AppType::app);
    const AppRule byFile = create(dir.file("Tools/one"));
    const AppRule tool = create(dir.file("bin/tool"));
    EXPECT_TRUE(AppRule::fetchChildren(context, tool.id()).empty()) << "a lone program has no parts";
    EXPECT_TRUE(AppRule::fetchChildren(context, byFile.id()).empty()) << "a program chosen by its file outside an installer's folder";
    std::set<std::string> children;
    for (const AppRule& child : AppRule::fetchChildren(context, editor.id())) children.insert(child.appName());
    // The walk goes into subfolders, so "helpers/renderer" is found as well as "updater". The
    // program that the entry itself starts belongs to the rule, not to its children. A set is
    // compared because the order does not matter.
    EXPECT_EQ(children, (std::set<std::string>{"renderer", "updater"}));
    // Children brought by a rule file for a rule no scan reaches.
    const AppRule imported = rule("Imported", work, 2);
    rule("Imported Helper", work, {}, imported.id());

    auto shown = page();
    const auto childButton = [&](const std::string& name) -> std::optional<RowAction> {
        const auto& rules = shown->model().shownRules();
        for (std::size_t row = 0; row < rules.size(); ++row) {
            // An empty result is returned both for a row without the button and for a row that
            // does not exist. The failure added after the loop keeps the second from passing for
            // the first.
            if (rules[row].displayName() != name) continue;
            for (const RowAction& action : shown->rowActions(int(row))) {
                if (action.name == "Manage child components") return action;
            }
            return std::nullopt;
        }
        ADD_FAILURE() << "no row " << name;
        return std::nullopt;
    };
    EXPECT_FALSE(childButton("tool")) << "nothing to open for a lone program";
    EXPECT_TRUE(childButton("Imported"));
    ASSERT_TRUE(childButton("editor"));
    // By the keyboard: on the editor's row, its button is a control a screen reader hears by name, and
    // Space presses it.
    const auto& listed = shown->model().shownRules();
    const auto at = std::find_if(listed.begin(), listed.end(), [](const AppRule& r) { return r.displayName() == "editor"; });
    // The controls of a row exist as widgets for the current row, so the editor's row is made
    // current before its button is searched for.
    shown->table().setCurrentIndex(shown->rows().index(int(at - listed.begin()), 0));
    QAbstractButton* button = nullptr;
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
        for (QAbstractButton* candidate : shown->table().findChildren<QAbstractButton*>()) {
            // The name is asked through the accessibility interface, so the test finds the button
            // by what a screen reader would be told.
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(candidate);
            if (candidate->isVisible() && face != nullptr && face->text(QAccessible::Name) == "Manage child components") button = candidate;
        }
        return button != nullptr;
    }));
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
    ChildRulesWindow* window = nullptr;
    // The assignment inside the condition is intended: it keeps the window for the checks below
    // and ends the waiting as soon as one is found.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return (window = shown->findChild<ChildRulesWindow*>()) != nullptr; }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->countText(), "2 child rules");
    std::set<std::string> rows;
    for (auto* row : window->list().rows()) rows.insert(row->nameText().toStdString());
    EXPECT_EQ(rows, (std::set<std::string>{"renderer", "updater"}));
    EXPECT_TRUE(window->list().canRescan()) << "its folder can be looked in again";
    window->close();
}

// With no child rule left anywhere in the configuration, a row whose target a scan can look into still
// has its child-components button, and the window it opens offers Re-scan: a desktop entry whose scan
// found nothing, and a program in an installer's own folder. A lone program in a shared folder has none.
TEST_F(RulePage, ARowKeepsItsChildComponentsWhenNoChildRuleIsLeft) {
    configuration(work, "Work", true, 0);
    namespace fs = std::filesystem;
    // The folders follow the layout in which Flatpak keeps an installed app. Such a folder belongs
    // to one app, so its contents can be looked through even for a program chosen by its own file.
    const std::string installed = "flatpak/app/org.example.Maker/x86_64/stable/0a1b/files/bin/maker";
    for (const std::string& program : {installed, std::string("bin/tool"), std::string("Viewer/viewer")}) {
        fs::create_directories(fs::path(dir.file(program)).parent_path());
        fs::copy_file("/bin/true", dir.file(program));
    }
    dir.write("viewer.desktop", "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + dir.file("Viewer/viewer") + "\n");
    // Each scan found nothing of its own.
    directRuleAsTheEditorMakesIt(dir.file("viewer.desktop"), AppType::app, {});
    // The empty list plays a scan without results, so these rules are stored with no children.
    // What the rows offer must then come from the target alone.
    directRuleAsTheEditorMakesIt(dir.file(installed), AppType::cli, {});
    directRuleAsTheEditorMakesIt(dir.file("bin/tool"), AppType::cli, {});
    auto shown = page();
    ASSERT_FALSE(shown->model().showsChildRules()) << "no rule of the configuration has a parent";
    struct Row {
        const char* name;
        bool offered;
    };
    const Row rows[] = {{"viewer", true}, {"maker", true}, {"tool", false}};
    const auto& rules = shown->model().shownRules();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto at = std::find_if(rules.begin(), rules.end(), [&](const AppRule& rule) { return rule.displayName() == r.name; });
        ASSERT_NE(at, rules.end());
        std::optional<RowAction> button;
        for (const RowAction& action : shown->rowActions(int(at - rules.begin()))) {
            if (action.name == "Manage child components") button = action;
        }
        // Checked in both directions, and the loop then goes on to the next row if there is no
        // button, since there is no window to open for it.
        EXPECT_EQ(button.has_value(), r.offered);
        if (!button) continue;
        ASSERT_TRUE(button->press);
        button->press();
        ChildRulesWindow* window = nullptr;
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return (window = shown->findChild<ChildRulesWindow*>()) != nullptr; }));
        EXPECT_EQ(window->countText(), "0 child rules");
        EXPECT_TRUE(window->list().canRescan());
        EXPECT_TRUE(window->list().rescanButton().isVisibleTo(window)) << "Re-scan can be reached";
        // Closing alone may leave the window as a child of the page. Deleting it makes sure that
        // the search in the next round finds the window of that row and not this one.
        window->close();
        delete window;
    }
}

// A rule for a desktop entry whose program MuveloCore cannot tell by it routes nothing: its row says
// so where its identifier stands, with why and what to choose instead; an entry that names its own
// program keeps its identifier.
TEST_F(RulePage, ARuleForAnEntryThatNamesNoProgramSaysSoOnItsRow) {
    configuration(work, "Work", true, 0);
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("bin"));
    // The entry written below starts this interpreter and gives it no script. An interpreter may
    // run many different programs, so the entry does not tell which one is meant.
    fs::copy_file("/bin/true", dir.file("bin/python3.11"));
    fs::copy_file("/bin/true", dir.file("bin/editor"));
    dir.write("python.desktop", "[Desktop Entry]\nType=Application\nName=Python\nExec=" + dir.file("bin/python3.11") + "\n");
    // The %U at the end is where a launcher puts the opened addresses. It is not part of the
    // program, so it must not keep the entry from being recognised.
    dir.write("editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nExec=" + dir.file("bin/editor") + " %U\n");
    // Writes the rule straight into the store, without the editor and its scan. One word serves as
    // identifier, name and file name of the entry, so "python" leads to python.desktop.
    const auto entryRule = [&](const std::string& id) {
        AppRule::Values values;
        values.bundleID = id;
        values.appName = id;
        values.appPath = dir.file(id + ".desktop");
        values.appType = AppType::app;
        values.configurationID = work;
        values.proxyMode = ProxyMode::block;
        return AppRule::insert(context, values);
    };
    entryRule("python");
    entryRule("editor");
    auto shown = page();
    struct Row {
        const char* name;
        bool missed;
    };
    const Row rows[] = {{"python", true}, {"editor", false}};
    const auto& rules = shown->model().shownRules();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto at = std::find_if(rules.begin(), rules.end(), [&](const AppRule& rule) { return rule.displayName() == r.name; });
        ASSERT_NE(at, rules.end());
        const int row = int(at - rules.begin());
        const auto& columns = shown->rows().columns();
        const int column = int(std::find(columns.begin(), columns.end(), RuleColumn::application) - columns.begin());
        // The search gives the position after the last column if the application column is not
        // shown. The test stops here then, instead of reading a cell that does not exist.
        ASSERT_LT(column, int(columns.size()));
        const QModelIndex index = shown->rows().index(row, column);
        const QString caption = index.data(ruleCaptionRole).toString();
        const QString tip = index.data(Qt::ToolTipRole).toString();
        if (r.missed) {
            EXPECT_EQ(caption, "Never applies");
            // Only the program's name is looked for, not the whole sentence, so the explanation
            // can be reworded as long as it still says which program the entry starts.
            EXPECT_TRUE(tip.contains("python3.11")) << tip.toStdString();
        } else {
            EXPECT_EQ(caption, "editor");
            EXPECT_TRUE(tip.isEmpty());
        }
    }
}

} // namespace
} // namespace muvelo
