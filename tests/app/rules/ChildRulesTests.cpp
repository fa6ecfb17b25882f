// The child-rules window offscreen over an in-memory store on a virtual-time main actor: the count,
// the rows and their lock, the empty state and its re-scan, the inheritance switch with its question
// and a failed save, the child switch, the delete question, and the child-rule form with a failed save.
#include "app/configuration/EditingEnvironment.h"
#include "app/rules/ChildRuleEditingService.h"
#include "app/rules/ChildRuleForm.h"
#include "app/rules/ChildRuleRow.h"
#include "app/rules/ChildRulesWindow.h"
#include "app/rules/RuleRescanService.h"
#include "app/rules/SignatureExtractor.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <QCheckBox>
#include <QComboBox>
#include <QToolButton>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::store::ModelContext;

// Stands in for what surrounds an edit: it saves, and it notes activity entries and pushes in
// order so that tests can compare them. The virtual executor is held by reference and has to
// outlive it.
struct ChildEditing final : EditingEnvironment {
    platform::runtime::testing::VirtualTimeExecutor& vt;
    std::vector<std::string> activity;
    std::vector<ExtensionPush::Kind> pushes;
    bool saveFails = false;
    explicit ChildEditing(platform::runtime::testing::VirtualTimeExecutor& v) : vt(v) {}
    void save(ModelContext& context) override {
        // Thrown before the context is touched, so the edited values are still pending in it.
        // Putting them back is left to the service under test, and that is what the tests with a
        // failed save examine.
        if (saveFails) throw std::runtime_error("disk full");
        context.save();
    }
    void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
        // Title and details are joined with " | ", the form in which the expectations below are
        // written; an entry without details is the title alone.
        activity.push_back(title + (details ? " | " + *details : ""));
    }
    PushTask startPush(ExtensionPush push, ModelContext&) override {
        pushes.push_back(push.kind);
        // The push itself does nothing. Its kind was noted before the task was spawned, so tests
        // can check pushes without running the executor.
        return PushTask::spawn(vt.executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return Date{1000}; }
    void activeConfigurationEdited() override {}
};

// Answers a re-scan with a fixed bundle, as the scanner would have found it.
struct FixedRescan final : RuleRescanService {
    // Open to the tests, which fill it after the fixture has built the service; the next re-scan
    // reads whatever it holds then.
    ComponentScanner::ScanResult scan;
    int calls = 0;
    FixedRescan(const ComponentScanner& scanner, ComponentScanner::ScanResult result) : RuleRescanService(scanner), scan(std::move(result)) {}
    asio::awaitable<RuleRescanCounts> rescanRule(AppRule parent, ModelContext& context, Date now) override {
        ++calls;
        // Only the search on disk is replaced. The found components go through the real reconcile,
        // which adds and removes child rules in the store and gives the counts.
        co_return reconcile(parent, scan, context, now);
    }
};

// Finds a button by its exact text, first match first, and gives null when there is none. The text
// is the translated one, so the language has to be fixed beforehand.
QPushButton* buttonNamed(QWidget& widget, const QString& text) {
    for (auto* button : widget.findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

// Wires the real editing service and window to an in-memory store, with saves, pushes and time
// under the test's control. Declaration order matters: the context is a reference into the
// container, the service refers to the editing double, and the scanner is built from the
// signatures, so each comes after what it needs.
struct ChildWindow : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();
    std::unique_ptr<ChildEditing> editing;
    std::unique_ptr<ChildRuleEditingService> service;
    SignatureExtractor signatures{SignatureExtractor::Identities{}};
    ComponentScanner scanner{signatures, platform::runtime::Executor::shared().executor()};
    std::unique_ptr<FixedRescan> rescan;
    UUID configuration = UUID::random();
    UUID proxyID = UUID::random();
    // The one outbound the windows know. Texts that show "Tokyo" get the name by looking up
    // proxyID in this list.
    std::vector<OutboundDirectory::Entry> proxies{OutboundDirectory::Entry::named(proxyID, "Tokyo", ProxyEntryKind{ProxyEntryKind::proxy})};

    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        // The expectations compare English text, so the language is set here and not taken from
        // the machine.
        AppLanguage::setStoredChoice("en");
        editing = std::make_unique<ChildEditing>(vt);
        service = std::make_unique<ChildRuleEditingService>(context, *editing);
        rescan = std::make_unique<FixedRescan>(scanner, ComponentScanner::ScanResult{});
    }
    void TearDown() override {
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }
    // Stores a rule through the context directly, past the editing double. Rules made for a set-up
    // therefore leave no activity and no push, and are saved even while saveFails is set. With a
    // parent given the rule is a helper app, without one an app.
    AppRule rule(const std::string& name, std::optional<UUID> parent = {}, ProxyMode mode = ProxyMode::direct,
                 std::optional<UUID> target = {}, std::optional<std::string> path = {}) {
        AppRule::Values values;
        values.bundleID = "org.example." + name;
        values.appName = name;
        values.configurationID = configuration;
        values.parentRuleID = parent;
        values.appType = parent ? AppType::helperApp : AppType::app;
        values.proxyMode = mode;
        values.targetProxyID = target;
        values.appPath = path;
        auto made = AppRule::insert(context, values);
        context.save();
        return made;
    }
    // Gives a shown window that the test owns. It refers to the fixture's service and re-scan, so
    // it must go before they do.
    std::unique_ptr<ChildRulesWindow> window(const AppRule& parent) {
        auto made = std::make_unique<ChildRulesWindow>(parent, proxies, *service, *rescan);
        made->show();
        return made;
    }
};

TEST_F(ChildWindow, TheCountRowsAndLockFollowTheParentsChildrenOnly) {
    const AppRule parent = rule("Parent", {}, ProxyMode::proxy, proxyID);
    const AppRule other = rule("Other");
    rule("Helper", parent.id(), ProxyMode::proxy);            // proxy without a target: Block
    rule("Renderer", parent.id(), ProxyMode::proxy, proxyID); // Proxy, named
    rule("org.example.Parent", other.id());                   // same identifier, another parent
    auto shown = window(parent);
    EXPECT_EQ(shown->countText(), "2 child rules");
    EXPECT_EQ(shown->size(), QSize(600, 500));
    auto rows = shown->list().rows();
    ASSERT_EQ(rows.size(), 2u);
    // Looked up by name because the order of the rows is not part of what is tested.
    std::map<QString, ChildRuleRow*> byName;
    for (auto* row : rows) byName[row->nameText()] = row;
    EXPECT_EQ(byName["Helper"]->modeText(), "Block");
    EXPECT_EQ(byName["Helper"]->entryText(), "");
    EXPECT_EQ(byName["Renderer"]->modeText(), "Proxy");
    EXPECT_EQ(byName["Renderer"]->entryText(), "Tokyo");
    EXPECT_FALSE(byName["Helper"]->offersReveal()) << "no path";
    testsupport::TempDir files;
    files.write("helper", "x");
    // These two rules hang under the other parent, so they leave this window's count alone: it is
    // still 2 before "Third" brings it to 3.
    EXPECT_TRUE(ChildRuleRow::appPathExists(rule("OnDisk", other.id(), ProxyMode::direct, {}, files.file("helper"))));
    EXPECT_FALSE(ChildRuleRow::appPathExists(rule("Removed", other.id(), ProxyMode::direct, {}, files.file("gone"))));
    EXPECT_EQ(shown->list().modeBadge().text(), "Proxy");

    // While the children inherit, every row shows only its pill.
    shown->list().applyChildrenInherit(false);
    // Set on the rule and saved without the window, which is why the list has to be told to
    // reload.
    parent.setChildrenInherit(true);
    context.save();
    shown->list().reload();
    // A reload can build new row widgets, so the rows are asked for again and the earlier pointers
    // are not used.
    rows = shown->list().rows();
    ASSERT_EQ(rows.size(), 2u);
    for (auto* row : rows) {
        EXPECT_TRUE(row->isLocked());
        // A locked row has no switch and no edit button at all. Code that reaches for them must
        // expect null while the children inherit.
        EXPECT_EQ(row->enableSwitch(), nullptr);
        EXPECT_EQ(row->editButton(), nullptr);
        EXPECT_EQ(row->pillText(), QString("Inherits: Proxy \u2192 Tokyo"));
    }
    // A child made elsewhere counts as soon as the window reads the rules again.
    rule("Third", parent.id());
    shown->list().reload();
    EXPECT_EQ(shown->countText(), "3 child rules");
}

TEST_F(ChildWindow, TheEmptyStateSaysWhatChildProcessesUseAndOffersARescanOnlyForBundlesAndDesktopEntries) {
    testsupport::TempDir dir;
    const std::string bundle = dir.file("Editor.app");
    // No bundle is created at this path, nor a desktop entry at the one used below. The re-scan
    // button is offered by the form of the path, not by what is on disk.
    const AppRule parent = rule("Editor", {}, ProxyMode::proxy, proxyID, bundle);
    const AppRule tool = rule("Tool", {}, ProxyMode::direct, {}, std::string("/usr/bin/tool"));
    {
        auto shown = window(tool);
        EXPECT_EQ(shown->countText(), "0 child rules");
        EXPECT_TRUE(shown->list().showsEmptyState());
        EXPECT_EQ(shown->list().emptyTitle().text(), "No Child Rules");
        EXPECT_EQ(shown->list().emptyMessage().text(),
                  "All child processes of Tool will use the default mode (Direct).\nChild rules are created when adding the parent rule.");
        // A bare executable such as /usr/bin/tool has no folder of components to search, so the
        // button is hidden.
        EXPECT_TRUE(shown->list().rescanButton().isHidden());
    }
    {
        // A desktop entry's program has its install folder to look in again.
        const AppRule entry = rule("Viewer", {}, ProxyMode::direct, {}, dir.file("viewer.desktop"));
        auto shown = window(entry);
        EXPECT_FALSE(shown->list().rescanButton().isHidden());
    }
    ComponentScanner::ScannedComponent helper;
    helper.bundleID = "org.example.Editor.helper";
    helper.name = "Editor Helper";
    helper.path = bundle + "/Contents/Frameworks/Editor Helper.app";
    helper.type = ComponentScanner::ComponentType::helperApp;
    // The component is put into the result just before the window that will scan is made; its path
    // lies inside the parent's bundle.
    rescan->scan.components = {helper};
    auto shown = window(parent);
    EXPECT_EQ(shown->list().emptyMessage().text(),
              "All child processes of Editor will use the default mode (Proxy via Tokyo).\nChild rules are created when adding the parent rule.");
    ASSERT_FALSE(shown->list().rescanButton().isHidden());
    // The progress indicator and the symbol take turns, one being hidden while the other shows,
    // and the text stays the same in both states.
    const auto showsProgress = [&](bool running) {
        EXPECT_EQ(shown->list().rescanProgress().isHidden(), !running);
        EXPECT_EQ(shown->list().rescanSymbol().isHidden(), running);
        EXPECT_EQ(shown->list().rescanText().text(), "Re-scan Child Components");
    };
    showsProgress(false);
    // The click starts the scan, but its task waits for the virtual executor. That gap lets the
    // test see the running state: scanning, button disabled, progress shown.
    shown->list().rescanButton().click();
    EXPECT_TRUE(shown->list().isScanning());
    EXPECT_FALSE(shown->list().rescanButton().isEnabled());
    showsProgress(true);
    vt.runUntilIdle();
    EXPECT_FALSE(shown->list().isScanning());
    showsProgress(false);
    EXPECT_EQ(rescan->calls, 1);
    // The window counts the new child by itself once the scan ends, with no reload by the test.
    EXPECT_EQ(shown->countText(), "1 child rules");
    EXPECT_FALSE(shown->list().showsEmptyState());
    EXPECT_EQ(editing->activity, (std::vector<std::string>{"Child Components Re-scanned | \"Editor\": 1 added, 0 removed"}));
    EXPECT_EQ(editing->pushes, (std::vector<ExtensionPush::Kind>{ExtensionPush::Kind::rules}));
    // A second scan finds nothing new: nothing recorded, nothing pushed.
    shown->list().rescanComponents();
    vt.runUntilIdle();
    // The counts of the second scan are zero, since reconcile finds the child already stored. Both
    // lists keep the one entry of the first scan.
    EXPECT_EQ(editing->activity.size(), 1u);
    EXPECT_EQ(editing->pushes.size(), 1u);
}

TEST_F(ChildWindow, InheritanceAsksBeforeOverwritingAndCopiesTheParentsOutboundAndSwitch) {
    const AppRule parent = rule("Parent", {}, ProxyMode::proxy, proxyID);
    // The parent is switched off so that copying the switch can be seen: the helper starts
    // enabled, and an unchanged helper would otherwise look like a copied one.
    parent.setEnabled(false);
    context.save();
    const AppRule helper = rule("Helper", parent.id(), ProxyMode::direct);
    auto shown = window(parent);
    auto& list = shown->list();
    EXPECT_EQ(list.inheritDescription(), "Child components can have independent proxy configurations");

    // The click leads to a question and not to the change. The switch must show the stored value
    // until the answer, so it is still unchecked while the alert is open.
    list.inheritSwitch().click();
    ASSERT_TRUE(list.openAlert());
    EXPECT_EQ(list.openAlert()->text(), "Enable Inheritance?");
    EXPECT_EQ(list.openAlert()->informativeText(),
              "This will sync all child rules to match the parent's settings (Proxy). Existing child rule configurations will be overwritten.");
    EXPECT_FALSE(list.inheritSwitch().isChecked()) << "nothing changes before the answer";
    EXPECT_FALSE(parent.childrenInherit());
    buttonNamed(*list.openAlert(), "Cancel")->click();
    // Work that the answer queued gets its turn before the state is read; otherwise a change
    // arriving late would be missed.
    QCoreApplication::processEvents();
    EXPECT_FALSE(parent.childrenInherit());
    EXPECT_EQ(helper.outboundReference(), OutboundReference::direct());

    // The same question, reached without the switch. This time it is confirmed, and the helper
    // goes from Direct to the parent's entry.
    list.requestChildrenInherit(true);
    buttonNamed(*list.openAlert(), "Enable")->click();
    QCoreApplication::processEvents();
    EXPECT_TRUE(parent.childrenInherit());
    EXPECT_TRUE(list.inheritSwitch().isChecked());
    EXPECT_EQ(helper.outboundReference(), OutboundReference::entry(proxyID));
    EXPECT_FALSE(helper.isEnabled()) << "the parent's switch comes along";
    // The whole list is compared and holds one entry, which also shows that the cancelled question
    // above recorded nothing.
    EXPECT_EQ(editing->activity, (std::vector<std::string>{"Child Inherit Enabled | \"Parent\" \u2192 Proxy, 1 children"}));
    EXPECT_EQ(editing->pushes, (std::vector<ExtensionPush::Kind>{ExtensionPush::Kind::rules}));

    // Off applies at once and leaves the children as they are.
    list.inheritSwitch().click();
    EXPECT_FALSE(parent.childrenInherit());
    EXPECT_EQ(helper.outboundReference(), OutboundReference::entry(proxyID));
    // The record names the parent's mode and the number of children even when inheritance ends,
    // although no child was changed.
    EXPECT_EQ(editing->activity.back(), "Child Inherit Disabled | \"Parent\" \u2192 Proxy, 1 children");
}

TEST_F(ChildWindow, AFailedInheritanceSaveRestoresTheParentAndEveryChild) {
    // Each rule starts with values of its own: the parent blocks, the helper uses a proxy and is
    // on, the renderer is direct and off. A restore that used the parent's values, or one child's
    // values for both, would show up.
    const AppRule parent = rule("Parent", {}, ProxyMode::block);
    const AppRule helper = rule("Helper", parent.id(), ProxyMode::proxy, proxyID);
    const AppRule renderer = rule("Renderer", parent.id(), ProxyMode::direct);
    renderer.setEnabled(false);
    context.save();
    auto shown = window(parent);
    editing->saveFails = true;
    // Goes straight to the change, without the question. By the time the save throws, the parent
    // and both children have to be put back together.
    shown->list().applyChildrenInherit(true);
    ASSERT_TRUE(shown->list().openAlert()) << "the switch going back says why";
    EXPECT_EQ(shown->list().openAlert()->text(), "Change Not Saved");
    EXPECT_EQ(shown->list().openAlert()->informativeText(),
              QString::fromUtf8("Children Inherit Parent Settings of \u201cParent\u201d was not saved: disk full"));
    shown->list().openAlert()->close();
    EXPECT_FALSE(parent.childrenInherit());
    EXPECT_FALSE(shown->list().inheritSwitch().isChecked());
    EXPECT_EQ(helper.outboundReference(), OutboundReference::entry(proxyID));
    EXPECT_TRUE(helper.isEnabled());
    EXPECT_EQ(renderer.outboundReference(), OutboundReference::direct());
    EXPECT_FALSE(renderer.isEnabled());
    // Activity and push follow a successful save. Had either come first, the log or the running
    // extension would hold a change that the store does not.
    EXPECT_TRUE(editing->activity.empty());
    EXPECT_TRUE(editing->pushes.empty());
    // A later save of something else stores none of the abandoned values.
    editing->saveFails = false;
    // This save bypasses the service, so values left pending in the context by the failed attempt
    // would now reach the store.
    context.save();
    // A new context reads what was stored and not the objects already changed in memory, which
    // could look right while the store is wrong.
    auto fresh = container->makeContext();
    for (const AppRule& stored : AppRule::fetchAll(*fresh)) {
        if (stored.id() == helper.id()) EXPECT_EQ(stored.outboundReference(), OutboundReference::entry(proxyID));
        if (stored.id() == renderer.id()) EXPECT_FALSE(stored.isEnabled());
        if (stored.id() == parent.id()) EXPECT_FALSE(stored.childrenInherit());
    }
}

TEST_F(ChildWindow, TheChildSwitchAndTheDeleteQuestionSaveRecordAndPushOrPutBack) {
    const AppRule parent = rule("Parent");
    const AppRule helper = rule("Helper", parent.id());
    auto shown = window(parent);
    auto& list = shown->list();
    ASSERT_EQ(list.rows().size(), 1u);
    list.rows().front()->enableSwitch()->click();
    EXPECT_TRUE(helper.isEnabled()) << "the row only asks";
    // The row passes the request on, and the list acts on it when events are processed. The rule
    // still has its old value until then.
    QCoreApplication::processEvents();
    EXPECT_FALSE(helper.isEnabled());
    EXPECT_EQ(editing->activity.back(), "Child Rule \"Helper\" Disabled | Parent: \"Parent\"");

    editing->saveFails = true;
    // Called on the list itself, so the outcome is there at once, without processing events.
    list.toggleChildRule(helper, true);
    EXPECT_FALSE(helper.isEnabled()) << "a failed save puts the switch back";
    // Still the one entry from switching off: the failed attempt was not recorded.
    EXPECT_EQ(editing->activity.size(), 1u);
    ASSERT_TRUE(list.openAlert()) << "and says why";
    EXPECT_EQ(list.openAlert()->text(), "Change Not Saved");
    EXPECT_EQ(list.openAlert()->informativeText(), QString::fromUtf8("\u201cHelper\u201d was not turned on: disk full"));
    list.openAlert()->close();
    editing->saveFails = false;

    // The row's buttons answer the keys every row's actions answer: Right walks from the switch to
    // Delete, Return presses it; each shows its name as its tool tip.
    ChildRuleRow* row = list.rows().front();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return row->editButton()->isVisible(); })) << "a row made again shows";
    // A hidden widget cannot take the keyboard focus, so the wait above has to come first.
    row->enableSwitch()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(row->enableSwitch(), Qt::Key_Right);
    EXPECT_EQ(row->window()->focusWidget(), row->editButton());
    QTest::keyClick(row->editButton(), Qt::Key_Right);
    ASSERT_EQ(row->window()->focusWidget(), row->deleteButton());
    EXPECT_EQ(row->deleteButton()->toolTip(), "Delete");
    // The row a screen reader enters says whose switch and buttons follow.
    EXPECT_EQ(row->accessibleName(), "Helper");
    // Return on Delete opens the question and removes nothing yet.
    QTest::keyClick(row->deleteButton(), Qt::Key_Return);
    ASSERT_TRUE(list.openAlert());
    EXPECT_EQ(list.openAlert()->text(), "Delete Child Rule");
    EXPECT_EQ(list.openAlert()->informativeText(), "Are you sure you want to delete the rule for \"Helper\"?");
    // Set while the question is open, so the failure meets the delete that follows the answer.
    editing->saveFails = true;
    buttonNamed(*list.openAlert(), "Delete")->click();
    QCoreApplication::processEvents();
    // The rule was already removed in memory when the save failed. Both the rule and the count of
    // the window have to come back.
    EXPECT_FALSE(helper.isDeleted()) << "a failed delete brings the child back";
    EXPECT_EQ(shown->countText(), "1 child rules");
    // The question closes and the error follows in an alert of its own, which may take several
    // rounds of events. Checking the text keeps the first alert from being taken for the second.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
        return list.openAlert() && list.openAlert()->text() == "Change Not Saved";
    })) << "and says why";
    EXPECT_EQ(list.openAlert()->informativeText(), QString::fromUtf8("\u201cHelper\u201d was not deleted: disk full"));
    list.openAlert()->close();
    editing->saveFails = false;
    // Deletes without asking, now with saves that work.
    list.deleteChildRule(helper);
    EXPECT_EQ(shown->countText(), "0 child rules");
    EXPECT_TRUE(list.showsEmptyState());
    EXPECT_EQ(editing->activity.back(), "Child Rule \"Helper\" Deleted | Parent: \"Parent\"");
    // One push for switching the helper off and one for this delete; the two failed attempts added
    // none.
    EXPECT_EQ(editing->pushes.size(), 2u);
    // The test still holds its handle to the deleted rule, so the list must cope with a rule that
    // is gone and answer with nothing.
    EXPECT_FALSE(list.deleteConfirmationMessage(helper)) << "a rule no longer stored has no message";
}

TEST_F(ChildWindow, TheFormSavesRecordsOnlyModeOrSwitchChangesAndAFailedSaveKeepsItOpenWithTheError) {
    const AppRule parent = rule("Parent");
    const AppRule helper = rule("Helper", parent.id(), ProxyMode::proxy); // loads as Block
    auto shown = window(parent);
    ChildRuleForm* form = shown->list().editChildRule(helper);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->size(), QSize(400, 380));
    // Proxy mode without a target has nowhere to send traffic and counts as Block, in the form as
    // in outboundReference.
    EXPECT_EQ(form->mode(), ProxyMode::block);
    form->setMode(ProxyMode::proxy);
    // Choosing Proxy is not enough: Save stays off until a server is chosen, so a rule with this
    // half-set state cannot come from the form.
    EXPECT_FALSE(form->saveButton().isEnabled()) << "Proxy needs a server";
    form->setSelectedProxyID(proxyID);
    EXPECT_TRUE(form->saveButton().isEnabled());

    // Plain Return and Escape do nothing.
    QTest::keyClick(form, Qt::Key_Return);
    QTest::keyClick(form, Qt::Key_Escape);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(helper.outboundReference(), OutboundReference::block());

    editing->saveFails = true;
    // A false result means nothing was stored. The form keeps the edited values and shows the
    // error, while the rule itself is put back, so the next try starts from the same edit.
    EXPECT_FALSE(form->save());
    EXPECT_TRUE(form->isVisible()) << "the edit stays on screen";
    EXPECT_EQ(form->errorText(), "Failed to save child rule: disk full");
    EXPECT_EQ(helper.outboundReference(), OutboundReference::block()) << "the rule is as it was";
    EXPECT_TRUE(editing->activity.empty());
    EXPECT_TRUE(editing->pushes.empty());

    editing->saveFails = false;
    // The same edit is saved by the shortcut, now that saving works again. The form closes by
    // itself.
    QTest::keyClick(form, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(helper.outboundReference(), OutboundReference::entry(proxyID));
    // The old side reads Block although the stored mode was Proxy, because the record uses the
    // effective mode. The failed try left no entry of its own.
    EXPECT_EQ(editing->activity, (std::vector<std::string>{"Child Rule \"Helper\" Modified | Mode: Block \u2192 Proxy"}));
    EXPECT_EQ(editing->pushes.size(), 1u);
    QCoreApplication::processEvents();

    // Only the switch of a direct rule: Direct on both sides; only the server: saved and pushed, unrecorded.
    const AppRule renderer = rule("Renderer", parent.id(), ProxyMode::direct);
    {
        // Ctrl+Escape cancels and writes nothing.
        ChildRuleForm* cancelled = shown->list().editChildRule(renderer);
        cancelled->setMode(ProxyMode::block);
        QTest::keyClick(cancelled, Qt::Key_Escape, Qt::ControlModifier);
        EXPECT_FALSE(cancelled->isVisible());
        EXPECT_EQ(renderer.outboundReference(), OutboundReference::direct());
        QCoreApplication::processEvents();
    }
    // An empty result means success. The call turns the switch off and keeps the mode, which is
    // still recorded, with Direct on both sides.
    EXPECT_EQ(service->saveChild(renderer, false, ProxyMode::direct, std::nullopt), std::nullopt);
    EXPECT_EQ(editing->activity.back(), "Child Rule \"Renderer\" Modified | Mode: Direct \u2192 Direct");
    const UUID other = UUID::random();
    EXPECT_EQ(service->saveChild(helper, true, ProxyMode::proxy, other), std::nullopt);
    // Three saves succeeded and each was pushed, but two were recorded: the last one changed only
    // the server, from one proxy to another.
    EXPECT_EQ(editing->activity.size(), 2u);
    EXPECT_EQ(editing->pushes.size(), 3u);
    EXPECT_EQ(helper.targetProxyID(), other);
}

// The share of a pixmap's drawn pixels, and how many of them are mostly red.
struct ChildPaint {
    int drawn = 0;
    int red = 0;
};
// Counts pixels instead of comparing with a fixed picture, so small differences in drawing do not
// matter. Converting to ARGB32 gives an alpha value to test whatever format the pixmap has.
ChildPaint childPaintOf(const QPixmap& pixmap) {
    ChildPaint paint;
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Nearly transparent pixels, such as the soft edges of a symbol, are left out; their
            // colour says little about what is seen.
            if (pixel.alpha() < 64) continue;
            ++paint.drawn;
            // Strong in red and weak in both others: (220, 60, 50) counts, while a grey of (200,
            // 200, 200) is drawn but not red.
            if (pixel.red() > 180 && pixel.green() < 120 && pixel.blue() < 120) ++paint.red;
        }
    }
    return paint;
}

TEST_F(ChildWindow, TheRowDrawsItsLockAndARedDeleteAndTheFormTheShortType) {
    const AppRule parent = rule("Parent");
    rule("Helper", parent.id());
    auto shown = window(parent);
    ASSERT_EQ(shown->list().rows().size(), 1u);
    QToolButton* remove = shown->list().rows().front()->deleteButton();
    ASSERT_NE(remove, nullptr);
    const ChildPaint trash = childPaintOf(remove->icon().pixmap(QSize(12, 12)));
    EXPECT_GT(trash.drawn, 0);
    // More than half of the drawn pixels, written without a division: 41 red of 80 passes, 40 does
    // not.
    EXPECT_GT(trash.red * 2, trash.drawn) << "the delete icon is red";
    // An unlocked row has no lock label at all, so the pointer is null and not a hidden widget.
    EXPECT_EQ(shown->list().rows().front()->lockSymbol(), nullptr);

    parent.setChildrenInherit(true);
    context.save();
    shown->list().reload();
    ASSERT_EQ(shown->list().rows().size(), 1u);
    QLabel* lock = shown->list().rows().front()->lockSymbol();
    ASSERT_NE(lock, nullptr);
    const ChildPaint drawnLock = childPaintOf(lock->pixmap());
    EXPECT_GT(drawnLock.drawn, 0) << "the lock is drawn";
    // No red at all: the lock must not take the colour of the delete icon.
    EXPECT_EQ(drawnLock.red, 0);
    // Drawn with the label's own palette and at the same size, so the two images can be compared
    // pixel by pixel; another symbol, colour or size makes them differ.
    const QPixmap padlock = symbolPixmap("lock.fill", style::secondaryText(lock->palette()), 12);
    EXPECT_EQ(lock->pixmap().toImage(), padlock.toImage()) << "the closed padlock, not a shield";
    // Inside the pill, ahead of what is inherited.
    QWidget* pill = lock->parentWidget();
    ASSERT_NE(pill, nullptr);
    ASSERT_NE(pill, shown->list().rows().front()) << "in the pill, not beside it on the row";
    QLabel* inherited = nullptr;
    // The pill's text is found by what it says, since the test has no other handle to that label.
    for (auto* label : pill->findChildren<QLabel*>()) {
        if (label->text() == shown->list().rows().front()->pillText()) inherited = label;
    }
    ASSERT_NE(inherited, nullptr) << "the padlock and the text share the pill";
    // The positions are read at once, so the layout is made to place its widgets now instead of
    // waiting for events.
    pill->layout()->activate();
    EXPECT_LT(lock->geometry().right(), inherited->geometry().left());
    // The lock's geometry is relative to its parent, the pill, and so can be held against the
    // pill's own rectangle.
    EXPECT_TRUE(pill->rect().contains(lock->geometry()));

    // The type row shows the short, untranslated word, not the list's longer name.
    const std::pair<AppType, const char*> types[] = {
        {AppType::app, "App"},      {AppType::helperApp, "Helper"}, {AppType::xpcService, "XPC"},
        {AppType::appExtension, "Extension"}, {AppType::cli, "CLI"}, {AppType::script, "Script"},
        {AppType::package, "Pkg"},  {AppType::directory, "Dir"},    {AppType::bundlePrefix, "Prefix"},
        {AppType::unknown, "Unknown"},
    };
    for (const auto& [type, word] : types) {
        AppRule::Values values;
        values.appName = "Part";
        values.bundleID = "org.example.part";
        values.appType = type;
        values.parentRuleID = parent.id();
        const AppRule part = AppRule::insert(context, values);
        ChildRuleForm form(part, proxies, *service);
        EXPECT_EQ(form.typeText().toStdString(), word);
        // The rule was inserted but not saved, and taking it out again keeps the parts from
        // gathering under the parent.
        context.remove(part.object());
    }
    // Set before the form is built, so the form is made in Chinese. "Pkg" must come out unchanged
    // there.
    AppLanguage::setStoredChoice("zh-Hans");
    {
        AppRule::Values values;
        values.appName = "Part";
        values.bundleID = "org.example.part";
        values.appType = AppType::package;
        ChildRuleForm form(AppRule::insert(context, values), proxies, *service);
        EXPECT_EQ(form.typeText(), "Pkg") << "the same in every language";
    }
    // The choice outlives this test, and later ones compare English text.
    AppLanguage::setStoredChoice("en");
}

TEST(ChildFormPicker, WithoutOutboundsOnlyThePromptIsOfferedAndProxyCannotBeSaved) {
    testsupport::qtApplication();
    AppLanguage::setStoredChoice("en");
    platform::runtime::testing::VirtualTimeExecutor vt;
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ChildEditing editing(vt);
    ChildRuleEditingService service(container->mainContext(), editing);
    AppRule::Values values;
    values.appName = "Helper";
    values.bundleID = "org.example.helper";
    const AppRule helper = AppRule::insert(container->mainContext(), values);
    // The form gets an empty list of outbounds, the state of a user who has added no proxy yet.
    ChildRuleForm form(helper, {}, service);
    form.setMode(ProxyMode::proxy);
    // The single entry is the prompt, not a server. A picker that counted it as a choice would let
    // a proxy rule without a target be saved, which canSave below must refuse.
    EXPECT_EQ(form.proxyPicker().count(), 1);
    EXPECT_TRUE(form.showsNoProxies());
    EXPECT_FALSE(form.canSave());
    vt.runUntilIdle();
}

} // namespace
} // namespace muvelo
