// The Automation page and the Wi-Fi rule form, offscreen: rules listed, added, removed; the warnings
// and the inline failures; the picker and the toggle.
#include "app/automation/AutomationView.h"
#include "app/automation/LocationExplanationSheet.h"
#include "app/automation/WiFiRuleFormView.h"
#include "app/automation/WiFiRuleText.h"

#include "app/activity/ActivityLogger.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTest>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

class PageWiFiNetwork final : public WiFiNetwork {
public:
    void start(Observer&) override {}
    std::optional<std::string> currentSSID() override { return std::nullopt; }
};

// Reports success without touching the store, so activating a configuration through the monitor
// leaves every isActive flag as the test set it.
class PageSwitch final : public WiFiConfigurationSwitch {
public:
    asio::awaitable<bool> switchTo(UUID) override { co_return true; }
};

class PagePermission final : public LocationPermission {
public:
    // Counts how often the system permission would have been asked for, which lets a test check
    // both that it was asked and that it was not asked too early.
    int requests = 0;
    void requestWhenInUse() override { ++requests; }
};

// Saves through the context unless told to fail; records entries as lines.
class PageEnvironment final : public EditingEnvironment {
public:
    // Read at each save, so a test can turn failures on after the page is built and off again
    // later.
    bool failSaves = false;
    std::vector<std::string> entries;
    void save(platform::store::ModelContext& context) override {
        // Throws before the context is saved, so the change stays uncommitted and the caller has
        // to undo it. The text reappears in the failure messages the tests compare, as in "Failed
        // to save Wi-Fi rule: disk full".
        if (failSaves) throw Error("disk full");
        context.save();
    }
    void recordActivity(ActivityLogCategory category, const std::string& title,
                        const std::optional<std::string>& details) override {
        // One entry becomes "category title: details", for example "app Automation Removed: ...",
        // with "-" where there are no details.
        entries.push_back(std::string(rawValue(category)) + " " + title + ": " + details.value_or("-"));
    }
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        // The push is an empty coroutine on the current main actor, which is the virtual-time one
        // during a test, so it ends without sending anything.
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    // A fixed time lets a test compare updatedAt exactly and tell an edited configuration from an
    // untouched one.
    Date now() override { return Date(7000); }
    void activeConfigurationEdited() override {}
};

// A main actor on virtual time, an in-memory configuration store and activity log.
struct PagesStoreFixture : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    std::shared_ptr<ModelContainer> activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    // Refers into the container above, so it must stay declared after it: members are initialised
    // in the order they are declared.
    platform::store::ModelContext& context = container->mainContext();
    ActivityLogger logger;

    void SetUp() override {
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        logger.configure(activity, ActivityLogger::Limits{});
    }
    void TearDown() override {
        // Work still queued may use the store and the logger, so it is run out while both are
        // alive and the virtual actor is installed.
        vt.runUntilIdle();
        logger.reset();
        // The installed actor outlives this fixture, while vt dies with it. Putting the main queue
        // and the system clock back keeps later code off a destroyed executor.
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }
    // Inserts without saving; a caller that wants the change committed, such as lists, has to save
    // the context itself.
    AppConfiguration configuration(const std::string& name, bool active, std::int64_t sortOrder) {
        AppConfiguration::Values values;
        values.name = name;
        values.isActive = active;
        values.sortOrder = sortOrder;
        return AppConfiguration::insert(context, values);
    }
};

struct AutomationPages : PagesStoreFixture {
    // Declared before defaults, whose file lies in this directory; destruction runs in reverse, so
    // the directory outlives the object using it.
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults{dir.file("defaults.json")};
    PageWiFiNetwork network;
    PageSwitch switcher;
    PagePermission permission;
    PageEnvironment environment;
    std::shared_ptr<platform::log::testing::MemoryLogSink> logs = std::make_shared<platform::log::testing::MemoryLogSink>();
    std::optional<platform::log::testing::ScopedLogSink> sink;
    std::unique_ptr<WiFiMonitorService> monitor;

    void SetUp() override {
        // Qt needs its application object before the first widget is made, so this comes ahead of
        // everything else.
        testsupport::qtApplication();
        PagesStoreFixture::SetUp();
        sink.emplace(logs);
        monitor = std::make_unique<WiFiMonitorService>(network, switcher, permission, logger, defaults);
        // With status 3 the page shows no location prompt. Tests that want the prompt set 0, which
        // offers the enable button, or 2, which counts as refused.
        monitor->setLocationStatus(3);
    }
    void TearDown() override {
        // The monitor was built on the logger and the main actor's world, so it goes before the
        // base class resets the logger and swaps the actor.
        monitor.reset();
        PagesStoreFixture::TearDown();
    }
    // Makes a configuration whose rules are the names in one comma-separated string, and saves it.
    // Passing nullopt gives a configuration without rules, which differs from an empty string.
    AppConfiguration lists(const std::string& name, std::optional<std::string> ssids, std::int64_t order, bool active = false) {
        AppConfiguration c = configuration(name, active, order);
        c.setTriggerSSIDs(ssids);
        context.save();
        return c;
    }
    // Lets the store's save notices reach the models.
    void settle() { vt.runUntilIdle(); }
    // Reads the rules as the page shows them, from each row's "ssid" property, after the pending
    // store notices have run.
    std::vector<std::string> ruleTexts(AutomationView& page) {
        settle();
        std::vector<std::string> out;
        for (QWidget* row : page.findChildren<QWidget*>("wifiRule")) {
            // isHidden is true just for rows hidden themselves. isVisible would be false for every
            // row here when the page itself has not been shown.
            if (!row->isHidden()) out.push_back(row->property("ssid").toString().toStdString());
        }
        return out;
    }
    // The model refers to the environment and the monitor, so the page must be gone before
    // TearDown. A local in the test body is, since it is destroyed first.
    std::unique_ptr<AutomationView> page() {
        return std::make_unique<AutomationView>(std::make_unique<AutomationPageModel>(container, environment, *monitor));
    }
    // Matches the start of a log line, so a test need not know what may follow the prefix.
    bool logged(const std::string& prefix) const {
        for (const auto& t : logs->texts())
            if (t.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// The configurations are inserted out of order on purpose: Home has sort order 1 and Later has 5,
// so A and B come before C. Empty, at 2, adds no row.
TEST_F(AutomationPages, RulesFollowConfigurationOrderAndTheirStoredNameOrder) {
    lists("Later", "C", 5);
    lists("Home", "A, B", 1);
    lists("Empty", std::nullopt, 2);
    auto view = page();
    EXPECT_EQ(ruleTexts(*view), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(view->findChildren<QWidget*>("noRules").size(), 0u);
}

TEST_F(AutomationPages, RemovingDropsEveryEntryOfTheNameAndUnsetsAnEmptyList) {
    // The stored list is rejoined with ", " after the removal: "Twice,Other, Twice" loses both
    // entries and leaves "Other". Removing the last name has to leave nullopt, not an empty
    // string.
    struct Case {
        std::optional<std::string> stored;
        std::string removed;
        std::optional<std::string> left;
    } cases[] = {
        {"A, B, C", "B", "A, C"},
        {"Solo", "Solo", std::nullopt},
        {"Twice,Other, Twice", "Twice", "Other"},
    };
    for (const auto& c : cases) {
        environment.entries.clear();
        // Each turn adds another configuration called "Work" beside the earlier ones, so the
        // removal must find its target by id and not by name.
        AppConfiguration work = lists("Work", c.stored, 0);
        AutomationPageModel model(container, environment, *monitor);
        EXPECT_TRUE(model.removeRule(c.removed, work.id()));
        EXPECT_EQ(work.triggerSSIDs(), c.left);
        EXPECT_EQ(work.updatedAt(), Date(7000));
        EXPECT_EQ(environment.entries, (std::vector<std::string>{"app Automation Removed: " + wifiRuleDetails(c.removed, "Work")}));
    }
}

// Covers two ways a removal can fail: the save throws, or the name is no longer in the list. Both
// leave the list alone and record no activity.
TEST_F(AutomationPages, AFailedRemovalShowsWhyOnThePageAndChangesNothing) {
    AppConfiguration work = lists("Work", "Home, Office", 0);
    auto view = page();
    environment.failSaves = true;
    // The first button belongs to the first rule shown, "Home".
    QToolButton* remove = view->findChildren<QToolButton*>("removeRule").front();
    QTest::mouseClick(remove, Qt::LeftButton);
    settle();
    // The same object is read without fetching it again, so this also shows that the value in
    // memory is the old one after the failed save.
    EXPECT_EQ(work.triggerSSIDs(), "Home, Office");
    EXPECT_TRUE(environment.entries.empty());
    EXPECT_TRUE(logged("Failed to remove Wi-Fi rule: disk full"));
    auto labels = view->findChildren<QLabel*>("automationFailureText");
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels.front()->text(), "Failed to remove Wi-Fi rule: disk full");

    // A name taken off meanwhile: nothing saved, nothing recorded.
    environment.failSaves = false;
    // A second model on the same store starts with no failure of its own, so the one checked below
    // comes from the missing name.
    AutomationPageModel model(container, environment, *monitor);
    EXPECT_FALSE(model.removeRule("Gone", work.id()));
    EXPECT_TRUE(environment.entries.empty());
    ASSERT_TRUE(model.failure());
    // The next removal that works clears the failure.
    EXPECT_TRUE(model.removeRule("Home", work.id()));
    EXPECT_FALSE(model.failure());
}

// No configuration exists, so the page has no rules throughout and just the location status
// decides what fills the space: 3 gives the empty state, 0 the prompt with its button, 2 the
// prompt without it.
TEST_F(AutomationPages, TheEmptyStateAndTheLocationPromptTakeTurns) {
    auto view = page();
    settle();
    EXPECT_EQ(view->findChildren<QWidget*>("noRules").size(), 1u);
    EXPECT_EQ(view->findChildren<QWidget*>("locationPrompt").size(), 0u);
    monitor->setLocationStatus(0);
    settle();
    EXPECT_EQ(view->findChildren<QWidget*>("noRules").size(), 0u);
    auto enable = view->findChildren<QPushButton*>("enableLocation");
    ASSERT_EQ(enable.size(), 1u);
    monitor->setLocationStatus(2);
    settle();
    EXPECT_EQ(view->model().location(), AutomationPageModel::Location::refused);
    EXPECT_EQ(view->findChildren<QPushButton*>("enableLocation").size(), 0u) << "no settings pane to open here";
    EXPECT_EQ(view->findChildren<QWidget*>("locationPrompt").size(), 1u);
}

// Two parts in one test: choosing the configuration for other networks, and the switch for
// automatic activation with the default it is stored under.
TEST_F(AutomationPages, TheToggleAndTheOtherNetworksPicker) {
    AppConfiguration home = lists("Home", std::nullopt, 0);
    lists("Work", std::nullopt, 1);
    auto view = page();
    settle();
    QComboBox* picker = view->findChild<QComboBox*>("otherNetworksPicker");
    ASSERT_NE(picker, nullptr);
    // Two configurations and a leading entry for none make three, so index 0 means nothing is
    // chosen and Home, first by sort order, sits at index 1.
    EXPECT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->currentIndex(), 0);
    view->model().selectOtherNetworksConfiguration(home.id());
    settle();
    EXPECT_TRUE(home.switchesOnOtherWiFi());
    EXPECT_EQ(view->findChild<QComboBox*>("otherNetworksPicker")->currentIndex(), 1);

    const bool before = monitor->autoActivateEnabled();
    // Kept as an optional because the key may never have been written. A needless write would turn
    // nullopt into a value, which the comparison below would catch.
    const std::optional<bool> stored = defaults.boolValue(WiFiMonitorService::autoActivateKey);
    view->model().setAutoActivateEnabled(before);
    EXPECT_EQ(defaults.boolValue(WiFiMonitorService::autoActivateKey), stored) << "the same value writes nothing";
    view->model().setAutoActivateEnabled(!before);
    EXPECT_EQ(monitor->autoActivateEnabled(), !before);
}

// The rows are made anew after every change: the keyboard stays on the picker it chose with, and after a
// removal moves to the next rule's Remove, then to Add.
TEST_F(AutomationPages, TheKeyboardKeepsItsPlaceAsTheRowsAreMadeAnew) {
    AppConfiguration home = lists("Home", "Cafe, Office", 0);
    lists("Work", std::nullopt, 1);
    auto view = page();
    view->resize(700, 500);
    view->show();
    view->activateWindow();
    // A widget reports keyboard focus just while its window is active, so the focus checks below
    // would mean nothing without this.
    ASSERT_TRUE(testsupport::windowActive(*view));
    settle();
    // settle runs the work on the virtual executor; Qt's own queued events need this separate
    // call. The order lets events posted by the first step be handled in the second.
    QApplication::processEvents();
    QComboBox* picker = view->findChild<QComboBox*>("otherNetworksPicker");
    picker->setFocus(Qt::TabFocusReason);
    // Down moves the picker from index 0, none, to index 1, which is Home, and so triggers the
    // save and the redraw.
    QTest::keyClick(picker, Qt::Key_Down);
    settle();
    QApplication::processEvents();
    EXPECT_TRUE(home.switchesOnOtherWiFi());
    EXPECT_TRUE(picker->hasFocus()) << "after choosing with the picker";

    // Looks the buttons up afresh on every call, because a pointer kept from before a removal may
    // belong to a row that has been replaced. Hidden buttons are left out.
    auto removes = [&] {
        std::vector<QToolButton*> shown;
        for (QToolButton* button : view->findChildren<QToolButton*>("removeRule")) {
            if (!button->isHidden()) shown.push_back(button);
        }
        return shown;
    };
    ASSERT_EQ(removes().size(), 2u);
    removes().front()->setFocus(Qt::TabFocusReason);
    // Space presses the focused button: the first press takes "Cafe" off and leaves "Office", the
    // second empties the list, so no Remove button is left to take the focus.
    QTest::keyClick(removes().front(), Qt::Key_Space);
    settle();
    QApplication::processEvents();
    ASSERT_EQ(home.triggerSSIDs(), "Office");
    ASSERT_EQ(removes().size(), 1u);
    EXPECT_TRUE(removes().front()->hasFocus()) << "on the next rule's Remove";
    QTest::keyClick(removes().front(), Qt::Key_Space);
    settle();
    QApplication::processEvents();
    ASSERT_EQ(home.triggerSSIDs(), std::nullopt);
    QWidget* add = view->findChild<QPushButton*>("addWiFiRule");
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(add->hasFocus()) << "on Add, the last rule gone";
}

// The page's own sheet comes before the system's request. Declining must leave the request unmade
// and the button usable again; continuing must lead to exactly one request.
TEST_F(AutomationPages, EnableExplainsFirstAndAsksOnlyAfterContinue) {
    monitor->setLocationStatus(0);
    auto view = page();
    view->show();
    settle();
    QTest::mouseClick(view->findChild<QPushButton*>("enableLocation"), Qt::LeftButton);
    ASSERT_NE(view->locationExplanation(), nullptr);
    QTest::mouseClick(view->locationExplanation()->findChild<QPushButton*>("locationNotNow"), Qt::LeftButton);
    // The sheet goes away through the event loop, so the test waits for it and does not expect it
    // gone as soon as the click returns.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return view->locationExplanation() == nullptr; }));
    EXPECT_EQ(permission.requests, 0) << "Not Now asks nothing";

    QTest::mouseClick(view->findChild<QPushButton*>("enableLocation"), Qt::LeftButton);
    ASSERT_NE(view->locationExplanation(), nullptr);
    QTest::mouseClick(view->locationExplanation()->findChild<QPushButton*>("locationContinue"), Qt::LeftButton);
    // The click is handled before mouseClick returns, so a count of 0 here shows that the request
    // is not made inside the click itself. The next line then lets events run until it is.
    EXPECT_EQ(permission.requests, 0) << "the request follows the sheet's closing";
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return permission.requests == 1; }));
    EXPECT_EQ(view->locationExplanation(), nullptr);
}

// Adds the form and ways to read and fill it. The form is shown at once, since tests look at
// visibility and focus.
struct RuleForm : AutomationPages {
    std::unique_ptr<WiFiRuleFormView> form() {
        auto made = std::make_unique<WiFiRuleFormView>(std::make_unique<WiFiRuleFormModel>(container, environment, *monitor));
        made->show();
        return made;
    }
    // Replaces the name, whichever way it is entered: through key events for plain text, or
    // straight into the model for text the key events cannot carry.
    static void type(WiFiRuleFormView& view, const QString& text) {
        QLineEdit* field = view.findChild<QLineEdit*>("wifiNameField");
        // Key clicks add to what is already in the field, so without this a second call would
        // append: "Home" and then "Home2" would give "HomeHome2".
        view.model().setSSIDInput("");
        bool ascii = true;
        for (QChar c : text) ascii = ascii && c.unicode() < 0x80;
        if (ascii) {
            QTest::keyClicks(field, text);
        } else {
            view.model().setSSIDInput(text.toStdString()); // the test's key events cannot type these
        }
    }
    static QString warning(WiFiRuleFormView& view) {
        QWidget* row = view.findChild<QWidget*>("wifiNameWarning");
        // A hidden row reads as no warning, whatever text its label still holds. The null string
        // compares equal to "", which the tests use for "none".
        return row->isHidden() ? QString() : view.findChild<QLabel*>("wifiNameWarningText")->text();
    }
    static QPushButton* add(WiFiRuleFormView& view) { return view.findChild<QPushButton*>("addRule"); }
};

// Work is active but second in order, so its preselection shows that the active flag counts for
// more than the sort order.
TEST_F(RuleForm, WarningsAndTheAddButtonFollowTheNameAsTyped) {
    lists("Home", "Cafe", 0);
    lists("Work", std::nullopt, 1, true);
    auto view = form();
    EXPECT_EQ(view->model().selectedConfigID(), AppConfiguration::fetchAll(context, true)[1].id()) << "the active one first";
    // Blank names block Add without a warning, since nothing wrong has been typed yet. A comma is
    // refused because the stored list uses it to separate names, and "Cafe" because Home already
    // has it.
    struct Case {
        QString typed;
        QString warning;
        bool canAdd;
    } cases[] = {
        {"", "", false},
        {"   ", "", false},
        {"Office", "", true},
        {"a,b", "Wi-Fi names with a comma are not supported.", false},
        {"Cafe", "Already assigned to \"Home\"", false},
    };
    for (const auto& c : cases) {
        type(*view, c.typed);
        EXPECT_EQ(warning(*view), c.warning) << c.typed.toStdString();
        EXPECT_EQ(add(*view)->isEnabled(), c.canAdd) << c.typed.toStdString();
    }
}

// The outer spaces go, and the old "Home,Office" is rewritten with ", " between names as the new
// one is appended.
TEST_F(RuleForm, AddingStoresTheTrimmedNameNormalisedAndCloses) {
    AppConfiguration work = lists("Work", "Home,Office", 0);
    auto view = form();
    type(*view, "  Ca\u203Afe  ");
    QTest::mouseClick(add(*view), Qt::LeftButton);
    EXPECT_EQ(work.triggerSSIDs(), "Home, Office, Ca\u203Afe");
    EXPECT_EQ(environment.entries,
              (std::vector<std::string>{"app Automation Added: Wi-Fi \u2039Ca\u203A\u203Afe\u203A \u2192 \"Work\""}));
    EXPECT_EQ(view->result(), QDialog::Accepted);
}

TEST_F(RuleForm, AFailedSaveKeepsTheFormOpenAndSaysWhyUnderTheName) {
    AppConfiguration work = lists("Work", std::nullopt, 0);
    // Remembered so that the check below can tell whether the environment's fixed time was left
    // behind by the failed save.
    const Date before = work.updatedAt();
    auto view = form();
    environment.failSaves = true;
    type(*view, "Home");
    QTest::mouseClick(add(*view), Qt::LeftButton);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(work.triggerSSIDs(), std::nullopt);
    EXPECT_EQ(work.updatedAt(), before);
    EXPECT_TRUE(environment.entries.empty());
    EXPECT_TRUE(logged("Failed to save Wi-Fi rule: disk full"));
    // The failure uses the same row as the name warnings, so the helper that reads those finds it
    // too.
    EXPECT_EQ(warning(*view), "Failed to save Wi-Fi rule: disk full");
    EXPECT_EQ(view->findChild<QLineEdit*>("wifiNameField")->text(), "Home");
    // Typing again clears the failure.
    type(*view, "Home2");
    EXPECT_EQ(warning(*view), "");
}

// Space on a configuration chooses it and the keyboard stays on it: the list is drawn anew, and the focus
// must not fall to a button the next key would press.
TEST_F(RuleForm, ChoosingAConfigurationWithTheKeyboardKeepsTheFocusOnIt) {
    lists("Home", std::nullopt, 0);
    lists("Work", std::nullopt, 1, true);
    auto view = form();
    view->activateWindow();
    ASSERT_TRUE(testsupport::windowActive(*view));
    // A valid name enables Add, which makes a lost focus matter: the next Space could press that
    // button and store a rule.
    type(*view, "Office");
    QApplication::processEvents();
    const QString home = QString::fromStdString(AppConfiguration::fetchAll(context, true)[0].id().uuidString());
    // Finds a row by its configuration's id, not by pointer, because the buttons are replaced when
    // the list is redrawn. Returns null when no visible row matches, which the callers check
    // first.
    auto row = [&](const QString& id) -> QPushButton* {
        for (QPushButton* button : view->findChildren<QPushButton*>("configurationRow")) {
            if (button->isVisible() && button->property("configurationID").toString() == id) return button;
        }
        return nullptr;
    };
    ASSERT_NE(row(home), nullptr);
    row(home)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(row(home), Qt::Key_Space);
    EXPECT_EQ(view->model().selectedConfigID(), AppConfiguration::fetchAll(context, true)[0].id());
    QApplication::processEvents();
    ASSERT_NE(row(home), nullptr);
    // On failure the message names the widget that took the focus instead, or "none".
    EXPECT_TRUE(row(home)->hasFocus()) << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
    EXPECT_TRUE(row(home)->isChecked());
}

// The name alone would be acceptable, as "Office" is elsewhere; Add stays off because there is no
// configuration to give the rule to.
TEST_F(RuleForm, NoConfigurationsNeverEnablesAdd) {
    auto view = form();
    type(*view, "Home");
    EXPECT_FALSE(add(*view)->isEnabled());
    EXPECT_EQ(view->model().selectedConfigID(), std::nullopt);
}

TEST_F(RuleForm, TheCurrentNetworkRowNeedsThePermissionAndAKnownName) {
    lists("Work", std::nullopt, 0);
    auto view = form();
    EXPECT_TRUE(view->findChild<QWidget*>("currentNetworkRow")->isHidden()) << "no name known";
}

} // namespace
} // namespace muvelo
