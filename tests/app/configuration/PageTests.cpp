// The configurations page, its rows and its sheet, offscreen over an in-memory store on virtual time:
// what the sheet allows and saves, what a row shows in each state, and the page's list, counts,
// duplication, deletion and switching.
#include "app/configuration/ConfigurationFormModel.h"
#include "app/configuration/ConfigurationFormView.h"
#include "app/configuration/ConfigurationListModel.h"
#include "app/configuration/ConfigurationListView.h"
#include "app/configuration/ConfigurationRowView.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/LiveEditingEnvironment.h"
#include "tests/support/ConfigurationTestSupport.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"
#include "app/store/ConfigurationSchema.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace muvelo {
namespace {

using namespace configtest;
using platform::runtime::Seconds;

// What the page's delete confirmation showed, read while it is open.
struct ShownConfirmation {
    // Stays false when no message box was open as the timer fired, so a test can tell a missing
    // confirmation from one with empty texts.
    bool asked = false;
    QString title;
    QString message;
    QString defaultButton;
};
using Confirmation = std::shared_ptr<ShownConfirmation>;

// Answers the next confirmation the page opens with `answer`, once it is up.
Confirmation answerConfirmation(std::function<void(QMessageBox&)> answer) {
    auto seen = std::make_shared<ShownConfirmation>();
    // The zero timer fires on a later pass of the event loop, once the box is up. A test therefore
    // calls this before the request that opens the box, and reads the result only once that is
    // over; the shared pointer keeps it alive for both sides.
    QTimer::singleShot(0, [seen, answer] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        seen->asked = true;
        seen->title = box->text();
        seen->message = box->informativeText();
        seen->defaultButton = box->defaultButton() != nullptr ? box->defaultButton()->text() : QString();
        // Comes last, since the answer may close the box, and the texts have to be read before
        // that.
        answer(*box);
    });
    return seen;
}

struct Pages : StoreFixture {
    std::shared_ptr<FakePushClient> client = std::make_shared<FakePushClient>();
    OutboundDirectorySource outbounds;

    void SetUp() override {
        // Widgets need a QApplication, so it is there before a test body builds one.
        testsupport::qtApplication();
        StoreFixture::SetUp();
    }

    FakeRoutingSources sources{vt};
    struct QuietFollowUp : ConfigurationSwitchService::FollowUp {
        void scheduleCoexistenceRecheck() override {}
    } followUp;

    // A switch service whose push waits `detectionSeconds` of virtual time in the detection.
    std::unique_ptr<ConfigurationSwitchService> switchService(double detectionSeconds = 0) {
        // The sources are shared by every service made here, so the latest call sets the delay for
        // all of them. A call without an argument sets it back to 0, and editing() makes one the
        // first time it needs its own service.
        sources.detectionSeconds = detectionSeconds;
        return std::make_unique<ConfigurationSwitchService>(ActiveConfigurationPush(*client, sources), followUp,
                                                            logger, recoveryHold, MainActor(vt.executor(), vt.clock()));
    }

    // The app's editing environment over the fake client and `service` (one of its own when none is given).
    EditingEnvironment& editing(ConfigurationSwitchService* service = nullptr) {
        if (!service) {
            if (!ownSwitches) ownSwitches = switchService();
            service = ownSwitches.get();
        }
        // The caller gets a reference for a model to work with, so each environment is stored on
        // the heap and held until the fixture ends: the vector may grow without moving it.
        editings.push_back(std::make_unique<LiveEditingEnvironment>(*client, *service, sources, logger,
                                                                    MainActor(vt.executor(), vt.clock())));
        return *editings.back();
    }
    std::unique_ptr<ConfigurationSwitchService> ownSwitches;
    // Declared after ownSwitches and therefore destroyed first, so these go before the fixture's
    // own service that they may refer to.
    std::vector<std::unique_ptr<LiveEditingEnvironment>> editings;

    static std::vector<std::string> pickerTexts(QComboBox& picker) {
        std::vector<std::string> texts;
        for (int i = 0; i < picker.count(); ++i) {
            // A separator is an item with empty text in a QComboBox; leaving it out keeps the
            // expected lists to what can be chosen or read.
            if (!picker.itemText(i).isEmpty()) texts.push_back(picker.itemText(i).toStdString());
        }
        return texts;
    }
    static std::vector<std::string> names(const ConfigurationListView& page) {
        std::vector<std::string> listed;
        for (const ConfigurationRowView* row : page.rows()) listed.push_back(row->configuration().name());
        return listed;
    }
    static std::vector<std::string> names(const ConfigurationListModel& model) {
        std::vector<std::string> listed;
        for (const ConfigurationListModel::Row& row : model.rows()) listed.push_back(row.configuration.name());
        return listed;
    }

    // A mode of nullopt opens the form for a new configuration, a stored configuration opens it
    // for editing that one.
    std::unique_ptr<ConfigurationFormModel> formModel(ConfigurationFormModel::Mode mode,
                                                      std::vector<OutboundDirectory::Entry> proxies) {
        return std::make_unique<ConfigurationFormModel>(std::move(mode), std::move(proxies), context, editing());
    }
    std::unique_ptr<ConfigurationListModel> listModel(ConfigurationSwitchService& service) {
        // The list and its editing environment share one switch service, so an activation from the
        // page and a push started by an edit go through the same one.
        return std::make_unique<ConfigurationListModel>(container, outbounds, service, editing(&service),
                                                        MainActor(vt.executor(), vt.clock()));
    }
    // The ID is made from a small number, so an entry can stand for a stored proxy made with the
    // same uuid().
    OutboundDirectory::Entry entry(std::uint8_t id, const std::string& name, ProxyEntryKind::Case kind) {
        return OutboundDirectory::Entry::named(uuid(id), name, ProxyEntryKind{kind, {}});
    }
};

TEST_F(Pages, ANewSheetNeedsANameAndAProxyWhenProxyIsTheDefault) {
    ConfigurationFormView form(formModel(std::nullopt, {}));
    EXPECT_EQ(form.windowTitle(), "Add Configuration");
    EXPECT_EQ(form.confirmButton().text(), "Create Configuration");
    EXPECT_TRUE(form.nameField().text().isEmpty());
    EXPECT_EQ(form.draft().defaultMode, ProxyMode::direct);
    EXPECT_EQ(form.draft().icon, "network");
    // The starting icon is not among the choices in the grid, so no button may be checked; a
    // checked one would show an icon the draft does not have.
    for (std::size_t i = 0; i < ConfigurationFormView::iconChoices().size(); ++i) {
        EXPECT_FALSE(form.iconButton(i).isChecked()) << "no cell shows the initial icon " << i;
    }
    EXPECT_EQ(form.hintText(), "Apps without rules fully bypass Muvelo \u2014 no logs or statistics.");
    EXPECT_FALSE(form.showsProxyRow());
    EXPECT_FALSE(form.confirmButton().isEnabled());

    form.nameField().setText(" \t ");
    EXPECT_FALSE(form.confirmButton().isEnabled()) << "blanks are no name";
    form.nameField().setText("H");
    EXPECT_TRUE(form.confirmButton().isEnabled());

    // Proxy without any outbound: the row says so and the sheet cannot be confirmed.
    form.setDefaultMode(ProxyMode::proxy);
    EXPECT_TRUE(form.showsProxyRow());
    EXPECT_TRUE(form.showsNoProxies());
    EXPECT_EQ(form.hintText(), "Applies to apps without a specific rule in this configuration");
    EXPECT_FALSE(form.confirmButton().isEnabled());
    // Leaving proxy mode lifts the need for a proxy: the row goes away and the name alone is
    // enough to confirm.
    form.setDefaultMode(ProxyMode::block);
    EXPECT_FALSE(form.showsProxyRow());
    EXPECT_TRUE(form.confirmButton().isEnabled());
}

TEST_F(Pages, TheProxyPickerOffersGroupsThenProxiesThenDirectEntriesAndTheSheetCreatesWithTheChoice) {
    auto tokyo = proxy("Tokyo", ProxyType::socks5, "tokyo.example", 1080, uuid(2));
    context.save();
    // The entries come in mixed order and the picker arranges them by kind: Auto as a group, Tokyo
    // as a proxy, Office LAN as a direct entry. Feed is a subscription and is not offered.
    const std::vector<OutboundDirectory::Entry> proxies{
        entry(1, "Auto", ProxyEntryKind::group), entry(3, "Office LAN", ProxyEntryKind::direct),
        entry(2, "Tokyo", ProxyEntryKind::proxy), entry(4, "Feed", ProxyEntryKind::subscription)};
    ConfigurationFormView form(formModel(std::nullopt, proxies));
    form.nameField().setText("Travel");
    form.setDefaultMode(ProxyMode::proxy);
    EXPECT_FALSE(form.showsNoProxies());
    EXPECT_EQ(pickerTexts(form.proxyPicker()),
              (std::vector<std::string>{"Select Proxy\u2026", "Auto", "Tokyo", "Office LAN"}));
    EXPECT_EQ(form.proxyPicker().currentIndex(), 0);
    EXPECT_FALSE(form.confirmButton().isEnabled()) << "no proxy is chosen yet";

    const int tokyoIndex = form.proxyPicker().findText("Tokyo");
    ASSERT_GE(tokyoIndex, 0);
    // A QComboBox emits activated only for a choice by the user, not when code sets the index, so
    // the test sends the signal itself.
    emit form.proxyPicker().activated(tokyoIndex);
    EXPECT_TRUE(form.confirmButton().isEnabled());
    ASSERT_TRUE(form.save());
    const auto stored = AppConfiguration::fetchAll(context);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name(), "Travel");
    EXPECT_EQ(stored[0].icon(), "network") << "the grid untouched keeps the draft's icon";
    EXPECT_EQ(stored[0].defaultTarget(), OutboundReference::entry(tokyo.id()));
}

TEST_F(Pages, ATakenNameKeepsTheSheetOpenWithItsMessageAndTheEditSheetLoadsTheStoredTarget) {
    auto home = configuration("Home", true, 0);
    // A stored Proxy without a proxy reads as Block.
    auto office = configuration("Office", false, 1);
    // Both values are written to the object directly, which gives a stored state that the form
    // would not let a user confirm.
    office.object()->setValue("defaultMode", std::string("proxy"));
    office.object()->setValue("defaultProxyID", Value());
    context.save();

    auto add = formModel(std::nullopt, {});
    add->setName("Home");
    // A refused save returns false and leaves its reason in errorMessage. The typed name stays in
    // the draft, so the user can change it and try again.
    EXPECT_FALSE(add->save());
    EXPECT_EQ(add->errorMessage(), "A configuration named \"Home\" already exists. Choose another name.");
    EXPECT_EQ(add->draft().name, "Home");
    EXPECT_EQ(AppConfiguration::fetchAll(context).size(), 2u);

    auto edit = formModel(office, {});
    EXPECT_EQ(edit->draft().name, "Office");
    EXPECT_EQ(edit->draft().defaultMode, ProxyMode::block);
    {
        // The sheet over it: edit mode's title and button, the stored name in the field.
        ConfigurationFormView sheet(formModel(office, {}));
        EXPECT_EQ(sheet.windowTitle(), "Edit Configuration");
        EXPECT_EQ(sheet.confirmButton().text(), "Save");
        EXPECT_EQ(sheet.nameField().text(), "Office");
    }
    edit->setName("Office 2");
    ASSERT_TRUE(edit->save());
    EXPECT_EQ(office.name(), "Office 2");
    EXPECT_EQ(home.name(), "Home");
}

TEST_F(Pages, ARowShowsItsStateAndReportsEachActionOnce) {
    auto active = configuration("Home", true, 0);
    auto other = configuration("Cafe", false, 1, OutboundReference::entry(uuid(9)));
    // A text of commas names no network, but it is not empty, so it shows whether the label is
    // made from the stored text or from the parsed names.
    other.setTriggerSSIDs(std::string(",,"));
    other.setSwitchesOnOtherWiFi(true);
    context.save();
    // Writes each call down with the configuration's name, so that one list shows which actions
    // were asked for, how often and in what order.
    struct Recorded final : ConfigurationRowView::Actions {
        std::vector<std::string> calls;
        void activate(const AppConfiguration& c) override { calls.push_back("activate " + c.name()); }
        void edit(const AppConfiguration& c) override { calls.push_back("edit " + c.name()); }
        void duplicate(const AppConfiguration& c) override { calls.push_back("duplicate " + c.name()); }
        void remove(const AppConfiguration& c) override { calls.push_back("delete " + c.name()); }
    } actions;
    const std::vector<std::string>& calls = actions.calls;

    ConfigurationRowView activeRow(active, 3, false, actions);
    EXPECT_TRUE(activeRow.activateButton() == nullptr || activeRow.activateButton()->isHidden())
        << "the active configuration offers no Activate";
    EXPECT_FALSE(activeRow.deleteAction().isEnabled()) << "the active configuration cannot be deleted";
    EXPECT_EQ(activeRow.defaultBadgeText(), "Default: Direct");
    EXPECT_TRUE(activeRow.wifiLabels().empty());

    ConfigurationRowView otherRow(other, 1, false, actions);
    ASSERT_NE(otherRow.activateButton(), nullptr);
    EXPECT_FALSE(otherRow.activateButton()->isHidden());
    EXPECT_TRUE(otherRow.activateButton()->isEnabled());
    EXPECT_TRUE(otherRow.deleteAction().isEnabled());
    EXPECT_EQ(otherRow.defaultBadgeText(), "Default: Proxy");
    const std::vector<QString> wifi = otherRow.wifiLabels();
    ASSERT_EQ(wifi.size(), 2u) << "the stored trigger text, then the other networks";
    EXPECT_EQ(wifi[0], ",,") << "the stored text, not the parsed list";
    EXPECT_TRUE(wifi[1].contains("Other Wi-Fi Networks"));
    otherRow.activateButton()->click();
    // The first click came through; the second meets a disabled button, on which click() does
    // nothing. That is why activate stands in the list just once.
    otherRow.setSwitching(true);
    EXPECT_FALSE(otherRow.activateButton()->isEnabled());
    otherRow.activateButton()->click();
    // Triggers the menu from top to bottom, so the expected list also fixes the order of its
    // entries: edit, duplicate, delete.
    for (QAction* action : otherRow.actionsButton().menu()->actions()) {
        if (!action->isSeparator()) action->trigger();
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"activate Cafe", "edit Cafe", "duplicate Cafe", "delete Cafe"}));

    // The row follows its configuration: a stored Proxy without a proxy reads as Block.
    other.object()->setValue("defaultMode", std::string("proxy"));
    other.object()->setValue("defaultProxyID", Value());
    vt.runUntilIdle();
    EXPECT_EQ(otherRow.defaultBadgeText(), "Default: Block");
}

TEST_F(Pages, ThePageListsBySortOrderCountsTopLevelRulesAndFollowsDuplicatesAndDeletions) {
    auto service = switchService();
    {
        ConfigurationListView empty(listModel(*service));
        EXPECT_TRUE(empty.showsEmptyState());
        empty.addButton().click();
        ASSERT_NE(empty.sheet(), nullptr);
        EXPECT_EQ(empty.sheet()->windowTitle(), "Add Configuration");
        empty.sheet()->close();
        EXPECT_EQ(empty.sheet(), nullptr) << "a closed sheet is no longer the page's";
    }

    // Inserted in a different order from their sort orders 2, 0 and 1, so the listing Home, Cafe,
    // Work cannot come from the order of insertion.
    auto work = configuration("Work", false, 2);
    auto home = configuration("Home", true, 0);
    auto cafe = configuration("Cafe", false, 1);
    // The parent's ID is made first so that the child rules can name it. Work then has five rules,
    // three at the top level and two under com.a.
    const UUID parent = UUID::random();
    rule(work.id(), "com.a", std::nullopt, true, parent);
    rule(work.id(), "com.b");
    rule(work.id(), "com.c");
    rule(work.id(), "com.a.child1", parent);
    rule(work.id(), "com.a.child2", parent);
    context.save();

    auto model = listModel(*service);
    EXPECT_FALSE(model->isEmpty());
    EXPECT_EQ(names(*model), (std::vector<std::string>{"Home", "Cafe", "Work"}));
    EXPECT_EQ(model->ruleCount(work), 3) << "child rules are not counted";
    EXPECT_EQ(model->deleteMessage(work),
              "Are you sure you want to delete \"Work\" and its 3 rule(s)? This action cannot be undone.");

    model->duplicate(cafe);
    vt.runUntilIdle();
    EXPECT_EQ(names(*model).size(), 4u) << "the duplicate is listed without a reload";

    // The page asks with the model's message before the model deletes.
    ConfigurationListView page(listModel(*service));
    EXPECT_FALSE(page.showsEmptyState());
    // Return and Escape on the confirmation both mean Cancel: neither deletes.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        // A timer answers one confirmation only, so each key sets up a new one before asking.
        const Confirmation seen = answerConfirmation([key](QMessageBox& box) { QTest::keyClick(&box, key); });
        page.requestDelete(work);
        vt.runUntilIdle();
        ASSERT_TRUE(seen->asked);
        // Return and Enter press the default button, so they leave the configuration alone only as
        // long as Cancel is that button.
        EXPECT_EQ(seen->defaultButton, "Cancel");
        EXPECT_FALSE(work.isDeleted()) << "key " << key;
    }

    platform::log::testing::LogCapture capture;
    const Confirmation seen = answerConfirmation([](QMessageBox& box) {
        for (QAbstractButton* button : box.buttons()) {
            if (button->text() == "Delete") button->click();
        }
    });
    page.requestDelete(work);
    vt.runUntilIdle();
    EXPECT_EQ(seen->title, "Delete Configuration");
    // The question counts the 3 rules at the top level, while the log and the activity entry count
    // all 5 that go, children included.
    EXPECT_TRUE(seen->message.contains("its 3 rule(s)"));
    EXPECT_TRUE(work.isDeleted());
    // Both lists follow the deletion, though they belong to separate models: four configurations
    // with the duplicate, minus Work.
    EXPECT_EQ(names(*model).size(), 3u);
    EXPECT_EQ(names(page).size(), 3u);
    EXPECT_TRUE(contains(capture.texts(), "Deleted configuration \"Work\" with 5 rules"));
    EXPECT_TRUE(contains(activityLines(), "info Configuration Deleted: \"Work\" with 5 rules"));
}

// The confirmation names the configuration as written, a "%" in its name included.
TEST_F(Pages, TheDeleteConfirmationShowsANameWithPercentMarkersAsWritten) {
    auto service = switchService();
    configuration("Home", true, 0);
    // QString::arg replaces the lowest-numbered marker in the whole text. Filled in one after the
    // other, the name would bring its own %1, and the rule count of 1 would land there and give
    // Promo %2 1, with the real place for the count still open.
    auto odd = configuration("Promo %2 %1", false, 1);
    rule(odd.id(), "com.a");
    context.save();
    auto model = listModel(*service);
    EXPECT_EQ(model->deleteMessage(odd),
              "Are you sure you want to delete \"Promo %2 %1\" and its 1 rule(s)? This action cannot be undone.");
}

TEST_F(Pages, TheLastConfigurationIsLeftAloneSilently) {
    auto service = switchService();
    auto only = configuration("Only", true, 0);
    context.save();
    auto model = listModel(*service);
    platform::log::testing::LogCapture capture;
    // Called on the model, so no confirmation stands in between. Deleting the only configuration
    // leaves it in place, with no activity entry for a deletion.
    model->deleteConfiguration(only);
    vt.runUntilIdle();
    EXPECT_FALSE(only.isDeleted());
    EXPECT_EQ(names(*model), std::vector<std::string>{"Only"});
    for (const std::string& text : capture.texts()) EXPECT_EQ(text.find("delete"), std::string::npos) << text;
    EXPECT_FALSE(contains(activityLines(), "info Configuration Deleted: \"Only\" with 0 rules"));
}

// The rows are made anew after every save: a configuration activated from the keyboard keeps the focus in
// its row (on its actions, as it has no Activate any more), not nowhere.
TEST_F(Pages, ActivatingFromTheKeyboardKeepsTheFocusInTheRow) {
    auto service = switchService();
    configuration("Home", true, 0);
    auto cafe = configuration("Cafe", false, 1);
    context.save();
    // The service gets the container before anything is activated; the tests here that switch all
    // do this first.
    service->configure(container);
    ConfigurationListView page(listModel(*service));
    page.resize(700, 400);
    page.show();
    // Qt gives a widget the keyboard focus only in an active window, so the page is shown and
    // activated before the button is focused.
    page.activateWindow();
    ASSERT_TRUE(testsupport::windowActive(page));
    // Rows are looked up by name each time. A pointer kept across a save would refer to a row that
    // has since been replaced.
    auto rowOf = [&](const std::string& name) -> ConfigurationRowView* {
        for (ConfigurationRowView* row : page.rows()) {
            if (row->configuration().name() == name) return row;
        }
        return nullptr;
    };
    ASSERT_NE(rowOf("Cafe"), nullptr);
    QPushButton* activate = rowOf("Cafe")->activateButton();
    activate->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(activate->hasFocus());
    QTest::keyClick(activate, Qt::Key_Space);
    vt.runUntilIdle();
    QApplication::processEvents();
    // processEvents does not carry out deferred deletions by itself. Sending them here destroys
    // rows handed to deleteLater, so the focus is checked after such a row is gone and not while
    // its button could still hold it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(cafe.isActive());
    ConfigurationRowView* row = rowOf("Cafe");
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->actionsButton().hasFocus())
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "no focus");
}

TEST_F(Pages, WhileASwitchRunsEveryRowsActivateIsDisabledAndTheSwitchIsMade) {
    // The detection takes 5 virtual seconds, and running until idle does not move the clock that
    // far, so the switch is still under way when the buttons are checked. Advancing by 10 gets it
    // past the detection.
    auto service = switchService(5);
    auto home = configuration("Home", true, 0);
    auto cafe = configuration("Cafe", false, 1);
    auto work = configuration("Work", false, 2);
    context.save();
    service->configure(container);
    ConfigurationListView page(listModel(*service));
    ASSERT_EQ(page.rows().size(), 3u);

    page.model().activate(cafe);
    vt.runUntilIdle();
    ASSERT_TRUE(service->isSwitching());
    for (const ConfigurationRowView* row : page.rows()) {
        // The active configuration's row has no Activate to check, so only buttons on offer are
        // looked at.
        if (row->activateButton() != nullptr && !row->activateButton()->isHidden()) {
            EXPECT_FALSE(row->activateButton()->isEnabled()) << row->configuration().name();
        }
    }
    vt.advance(Seconds(10));
    vt.runUntilIdle();
    EXPECT_FALSE(service->isSwitching());
    EXPECT_TRUE(cafe.isActive());
    EXPECT_FALSE(home.isActive());
    // No rules were stored, so the configuration that was sent has 0.
    EXPECT_TRUE(contains(client->calls, "syncConfiguration 0 rules"));
}

// A store that refuses every save: a rule left pending without its required values.
void refuseSaves(platform::store::ModelContext& context) { context.insert(ConfigurationModel::appRule, UUID::random()); }

// A duplicate or a delete the store refuses is told with the store's reason, and changes nothing.
TEST_F(Pages, ADuplicateOrDeleteTheStoreRefusesIsToldWithItsReason) {
    struct Case {
        const char* action;
        std::function<void(ConfigurationListModel&, const AppConfiguration&)> run;
        const char* message;
    };
    // The store's words after the colon are the same in both messages, since refuseSaves leaves
    // the same incomplete rule each time.
    const std::vector<Case> cases{
        {"duplicate", [](ConfigurationListModel& m, const AppConfiguration& c) { m.duplicate(c); },
         "\u201cCafe\u201d was not duplicated: AppRule.bundleID needs a value"},
        {"delete", [](ConfigurationListModel& m, const AppConfiguration& c) { m.deleteConfiguration(c); },
         "\u201cCafe\u201d was not deleted: AppRule.bundleID needs a value"},
    };
    auto service = switchService();
    configuration("Home", true, 0);
    auto cafe = configuration("Cafe", false, 1);
    context.save();
    ConfigurationListView page(listModel(*service));
    for (const Case& c : cases) {
        refuseSaves(context);
        c.run(page.model(), cafe);
        vt.runUntilIdle();
        // Takes the incomplete rule out again, together with other pending changes. It has to wait
        // until the action has run, for without that rule the save would go through.
        context.rollback();
        ASSERT_NE(page.failureAlert(), nullptr) << c.action;
        EXPECT_EQ(page.failureAlert()->text(), "Change Not Saved") << c.action;
        EXPECT_EQ(page.failureAlert()->informativeText().toStdString(), c.message) << c.action;
        page.failureAlert()->close();
        // Lets the closed alert go before the next case, so that the alert found there is a new
        // one.
        QApplication::processEvents();
        EXPECT_FALSE(cafe.isDeleted()) << c.action;
        EXPECT_EQ(AppConfiguration::fetchAll(context).size(), 2u) << c.action;
    }
}

// A switch the store refuses is told as not made. One whose push the extension refuses leaves the
// configuration active in the store: the page says so, marks the row Not Applied and offers Activate
// again, which sends it once the extension takes it.
TEST_F(Pages, ASwitchThatDoesNotReachTheExtensionIsToldAndTheRowShowsItNotApplied) {
    auto service = switchService();
    configuration("Home", true, 0);
    auto cafe = configuration("Cafe", false, 1);
    context.save();
    service->configure(container);
    ConfigurationListView page(listModel(*service));
    auto rowOf = [&](const std::string& name) -> ConfigurationRowView* {
        for (ConfigurationRowView* row : page.rows()) {
            if (row->configuration().name() == name) return row;
        }
        return nullptr;
    };

    // A switch the store refuses is not made, and says so.
    refuseSaves(context);
    page.model().activate(cafe);
    vt.runUntilIdle();
    context.rollback();
    EXPECT_FALSE(cafe.isActive());
    ASSERT_NE(page.failureAlert(), nullptr);
    EXPECT_EQ(page.failureAlert()->informativeText().toStdString(),
              "Muvelo could not switch to \u201cCafe\u201d: AppRule.bundleID needs a value. The active configuration is unchanged.");
    page.failureAlert()->close();
    QApplication::processEvents();

    // The failure stays set until it is cleared further down. The store takes the save by now,
    // which separates the two outcomes: switched in the store, not in the extension.
    client->failures.emplace("syncConfiguration", IPCError(IPCError::Case::noReply));
    page.model().activate(cafe);
    vt.runUntilIdle();
    QApplication::processEvents();
    EXPECT_TRUE(cafe.isActive()) << "the switch is made in the store";
    ASSERT_NE(page.failureAlert(), nullptr);
    EXPECT_EQ(page.failureAlert()->text(), "Configuration Switch Failed");
    EXPECT_EQ(page.failureAlert()->informativeText().toStdString(),
              "\u201cCafe\u201d is now the active configuration, but MuveloCore still runs the previous one: The extension "
              "did not answer. Make sure MuveloCore is running, then choose Activate to send it again.");
    page.failureAlert()->close();
    ASSERT_NE(rowOf("Cafe"), nullptr);
    EXPECT_TRUE(rowOf("Cafe")->showsNotApplied());
    // The page is never shown in this test, so isVisible would be false in any case. isVisibleTo
    // asks whether the button would be seen if its row were.
    EXPECT_TRUE(rowOf("Cafe")->activateButton()->isVisibleTo(rowOf("Cafe")));
    EXPECT_FALSE(rowOf("Home")->showsNotApplied());

    client->failures.clear();
    // Cafe is already active in the store, so this click makes no new choice; it sends the same
    // configuration again, and the mark goes once the push is through.
    rowOf("Cafe")->activateButton()->click();
    vt.runUntilIdle();
    QApplication::processEvents();
    EXPECT_EQ(page.failureAlert(), nullptr) << "the second try went through";
    EXPECT_EQ(client->calls.back(), "refreshFilterRouting");
    EXPECT_FALSE(rowOf("Cafe")->showsNotApplied());
    EXPECT_FALSE(rowOf("Cafe")->activateButton()->isVisibleTo(rowOf("Cafe")));
}

} // namespace
} // namespace muvelo
