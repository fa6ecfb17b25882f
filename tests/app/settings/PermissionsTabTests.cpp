/*
 * Checks the permissions page from the inside out: the table that turns facts into a standing, the
 * count of kill switch rules, the model without widgets, and finally the tab with its buttons and
 * alerts. A fake service supplies the facts and records each request, so a test can follow a click
 * or a refresh through model and tab to the calls it causes. Requests that are coroutines reach
 * the fake once the virtual executor runs, so tests run it until idle before they compare. Facts
 * changed on the fake show in the tab after updateRows() or a refresh.
 */
#include "app/settings/PermissionsSettingsTab.h"
#include "app/settings/PermissionsTabModel.h"
#include "platform/runtime/Task.h"
#include "tests/app/settings/SettingsPagesTestSupport.h"
#include "tests/support/LookAudit.h"

#include <QApplication>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace muvelo::settingspagestest {
namespace {

using Level = PermissionStanding::Level;
using Action = PermissionStanding::Action;
using Readiness = KillSwitchExtensionReadiness;

// One line of the table: the facts that go in and the whole standing expected back. The name
// appears only in a failure message.
struct StandingRow {
    std::string name;
    PermissionKind kind;
    PermissionFacts facts;
    PermissionStanding standing;
};

// An empty filter means its state has not been read, which differs from notInstalled. With three
// rules and no reading the page shows "not in use", while notInstalled with one rule asks for
// attention.
PermissionFacts filterFacts(std::optional<KillSwitchFilterState> filter, Readiness readiness, int rules) {
    PermissionFacts facts;
    facts.filter = filter;
    facts.readiness = readiness;
    facts.killSwitchRuleCount = rules;
    return facts;
}

// The status is a plain number, and whether it matters depends on the switch: status 2 is not in
// use with switching off. Status 3 counts as granted even then.
PermissionFacts locationFacts(int status, bool autoActivate) {
    PermissionFacts facts;
    facts.locationStatus = status;
    facts.autoActivateEnabled = autoActivate;
    return facts;
}

// Each row fills only the facts of its own kind and leaves the rest at their defaults. For the
// content filter the rule count decides whether it is wanted: turned off with one rule needs
// attention and offers to turn it back on, while turned off with none is merely not in use and
// offers removal.
TEST(PermissionStandingTest, EachKindStandsByItsOwnTable) {
    using S = KillSwitchFilterState;
    using E = ExtensionState::Case;
    auto extension = [](E state) {
        PermissionFacts facts;
        facts.extension = state;
        return facts;
    };
    // Covers numbers beyond the known ones too: 9 is shown as "Not Allowed", the same as 1, so an
    // unexpected status never reads as permission.
    auto notifications = [](int status) {
        PermissionFacts facts;
        facts.notificationStatus = status;
        return facts;
    };
    auto login = [](LoginItemStatus status) {
        PermissionFacts facts;
        facts.loginItem = status;
        return facts;
    };
    const PermissionStanding notInUse = PermissionStanding::notInUse();
    const std::vector<StandingRow> rows{
        {"error", PermissionKind::networkExtension, extension(E::error), {Level::needsAttention, "Error", Action::showDashboard}},
        {"user action", PermissionKind::networkExtension, extension(E::needsUserAction),
         {Level::needsAttention, "Pending Approval", Action::openExtensionSettings}},
        {"not installed", PermissionKind::networkExtension, extension(E::notInstalled),
         {Level::needsAttention, "Not Installed", Action::showDashboard}},
        {"pending", PermissionKind::networkExtension, extension(E::pendingApproval),
         {Level::needsAttention, "Pending Approval", Action::openExtensionSettings}},
        {"disabled", PermissionKind::networkExtension, extension(E::disabled),
         {Level::needsAttention, "Turned Off", Action::openExtensionSettings}},
        {"stopping", PermissionKind::networkExtension, extension(E::stopping), {Level::granted, "Enabled", std::nullopt}},
        {"filter unread", PermissionKind::contentFilter, filterFacts(std::nullopt, Readiness::available, 3), notInUse},
        {"missing, wanted", PermissionKind::contentFilter, filterFacts(S::notInstalled, Readiness::available, 1),
         {Level::needsAttention, "Not Installed", Action::installContentFilter}},
        {"missing, unwanted", PermissionKind::contentFilter, filterFacts(S::notInstalled, Readiness::available, 0), notInUse},
        {"enabled, unknown", PermissionKind::contentFilter, filterFacts(S::enabled, Readiness::unknown, 0),
         {Level::granted, "Enabled", Action::removeContentFilter}},
        {"enabled, upgrade, wanted", PermissionKind::contentFilter, filterFacts(S::enabled, Readiness::needsUpgrade, 2),
         {Level::needsAttention, "Kill Switch Not in Effect", Action::enableContentFilter}},
        {"enabled, unavailable, unwanted", PermissionKind::contentFilter, filterFacts(S::enabled, Readiness::unavailable, 0),
         {Level::notInUse, "Enabled", Action::removeContentFilter}},
        {"off, wanted", PermissionKind::contentFilter, filterFacts(S::disabled, Readiness::available, 1),
         {Level::needsAttention, "Turned Off", Action::reenableContentFilter}},
        {"off, unwanted", PermissionKind::contentFilter, filterFacts(S::disabled, Readiness::available, 0),
         {Level::notInUse, "Turned Off", Action::removeContentFilter}},
        {"not asked", PermissionKind::notifications, notifications(0),
         {Level::needsAttention, "Not Asked Yet", Action::requestNotifications}},
        {"denied", PermissionKind::notifications, notifications(1),
         {Level::needsAttention, "Not Allowed", Action::openNotificationSettings}},
        {"provisional", PermissionKind::notifications, notifications(3), {Level::granted, "Allowed", std::nullopt}},
        {"unknown status", PermissionKind::notifications, notifications(9),
         {Level::needsAttention, "Not Allowed", Action::openNotificationSettings}},
        {"always, switching off", PermissionKind::location, locationFacts(3, false), {Level::granted, "Allowed", std::nullopt}},
        {"denied, switching off", PermissionKind::location, locationFacts(2, false), notInUse},
        {"not asked, switching on", PermissionKind::location, locationFacts(0, true),
         {Level::needsAttention, "Not Asked Yet", Action::requestLocation}},
        {"when in use, switching on", PermissionKind::location, locationFacts(4, true),
         {Level::needsAttention, "Not Allowed", Action::openLocationSettings}},
        {"login enabled", PermissionKind::loginItem, login(LoginItemStatus::enabled), {Level::granted, "Enabled", std::nullopt}},
        {"login approval", PermissionKind::loginItem, login(LoginItemStatus::requiresApproval),
         {Level::needsAttention, "Pending Approval", Action::openLoginItems}},
        {"login not found", PermissionKind::loginItem, login(LoginItemStatus::notFound), notInUse},
    };
    // Level, text and action are compared together, so a row with the right words but the wrong
    // button still fails.
    for (const StandingRow& row : rows) EXPECT_EQ(permissionStanding(row.kind, row.facts), row.standing) << row.name;
}

// Gives each rule its own random id, because a child names its parent by id. Rules with equal ids
// would make those links ambiguous.
AppRuleDTO killSwitchRule(OutboundReference target, bool killSwitch = true) {
    AppRuleDTO rule;
    rule.id = UUID::random();
    rule.target = std::move(target);
    rule.killSwitch = killSwitch;
    return rule;
}

// A rule needs more than its kill switch flag to count: a direct target gives 0, and so does a
// blocked target with the flag off. The order of the set-up matters, since each child copies the
// id of a parent made before it.
TEST(PermissionStandingTest, KillSwitchRulesCountTheirEffectiveTarget) {
    AppRuleDTO proxied = killSwitchRule(OutboundReference::entry(UUID::random()));
    AppRuleDTO direct = killSwitchRule(OutboundReference::direct());
    AppRuleDTO brokenDirect = killSwitchRule(OutboundReference::direct());
    brokenDirect.targetPorts = "not a port";
    AppRuleDTO off = killSwitchRule(OutboundReference::block(), false);
    AppRuleDTO disabledParent = killSwitchRule(OutboundReference::block());
    disabledParent.isEnabled = false;
    AppRuleDTO childOfDisabled = killSwitchRule(OutboundReference::block());
    // Only the parent is switched off. The count of 0 for the pair shows that the child goes out
    // with it, although its own flag and target would count.
    childOfDisabled.parentRuleID = disabledParent.id;
    AppRuleDTO child = killSwitchRule(OutboundReference::block());
    child.parentRuleID = proxied.id;
    AppRuleDTO grandchild = killSwitchRule(OutboundReference::block());
    grandchild.parentRuleID = child.id;

    EXPECT_EQ(killSwitchRuleCount({direct}), 0);
    // Target Ports that do not compile make the rule a block rule.
    EXPECT_EQ(killSwitchRuleCount({brokenDirect}), 1);
    EXPECT_EQ(killSwitchRuleCount({off}), 0);
    EXPECT_EQ(killSwitchRuleCount({disabledParent, childOfDisabled}), 0);
    // Three rules in a chain, each with the kill switch on, give 2. The result is thus not a plain
    // count of flags, and a change to how children inherit shows up here.
    EXPECT_EQ(killSwitchRuleCount({proxied, child, grandchild}), 2);
}

// Stands in for the desktop's services. Requests append a word to calls in the order they arrive,
// while facts() and offers() leave no trace, so redrawing a row does not disturb the expected
// list.
class FakePermissionServices : public PermissionServices {
public:
    PermissionFacts current;
    // What notificationStatus() answers, separate from the status in current. A refresh with this
    // default turns the notifications row to "Allowed".
    int status = 2;
    std::vector<std::string> calls;
    // When set, removeFilter() throws with this text. When empty, the removal succeeds.
    std::optional<std::string> removalFailure;
    bool settingsPanes = false;

    PermissionFacts facts() override { return current; }
    // The four actions that open a settings pane depend on settingsPanes, and the others are
    // offered regardless. By default openLoginItems is refused and showDashboard is allowed.
    bool offers(Action action) override {
        const bool pane = action == Action::openExtensionSettings || action == Action::openNotificationSettings ||
                          action == Action::openLocationSettings || action == Action::openLoginItems;
        return !pane || settingsPanes;
    }
    void showDashboard() override { calls.push_back("dashboard"); }
    void openExtensionSettings() override { calls.push_back("extension settings"); }
    // An asio coroutine does not start its body when it is called but when it is awaited. The word
    // is therefore recorded only once the executor has run the awaiting task.
    asio::awaitable<void> requestNotifications() override {
        calls.push_back("request notifications");
        co_return;
    }
    void openNotificationSettings() override { calls.push_back("notification settings"); }
    void requestLocation() override { calls.push_back("location"); }
    void openLocationSettings() override { calls.push_back("location settings"); }
    void openLoginItems() override { calls.push_back("login items"); }
    asio::awaitable<int> notificationStatus() override {
        calls.push_back("status");
        co_return status;
    }
    asio::awaitable<void> refreshLoginItem() override {
        calls.push_back("login item");
        co_return;
    }
    asio::awaitable<void> reloadFilter() override {
        calls.push_back("filter");
        co_return;
    }
    asio::awaitable<void> removeFilter() override {
        // Recorded before the throw, so a failed removal still counts as an attempt.
        calls.push_back("remove filter");
        if (removalFailure) throw Error(*removalFailure);
        co_return;
    }
    void openFilterInstallSheet(QWidget*) override { calls.push_back("install sheet"); }
};

using PermissionsTabTest = PageFixture;

// The tab's model without its widgets: each step reaches its service, or asks the tab for the
// confirmation or the install sheet; asking for notifications refreshes afterwards.
TEST_F(PermissionsTabTest, TheModelHandsEachStepOn) {
    struct Step {
        Action action;
        std::vector<std::string> calls;
        int confirmations = 0;
        int sheets = 0;
    };
    // Steps that change the filter expect no service call at all: removal asks for a confirmation,
    // and the three install variants ask for the sheet. Asking for notifications expects four
    // calls, its own and the three of a full refresh.
    const std::vector<Step> steps{
        {Action::showDashboard, {"dashboard"}},
        {Action::openExtensionSettings, {"extension settings"}},
        {Action::requestNotifications, {"request notifications", "status", "login item", "filter"}},
        {Action::openNotificationSettings, {"notification settings"}},
        {Action::requestLocation, {"location"}},
        {Action::openLocationSettings, {"location settings"}},
        {Action::openLoginItems, {"login items"}},
        {Action::removeContentFilter, {}, 1, 0},
        {Action::installContentFilter, {}, 0, 1},
        {Action::reenableContentFilter, {}, 0, 1},
        {Action::enableContentFilter, {}, 0, 1},
    };
    // Fresh services and a fresh model for each step, so calls and signal counts start from zero.
    // The services are declared first and so outlive the model that uses them.
    for (const Step& step : steps) {
        FakePermissionServices services;
        PermissionsTabModel model(services, actor());
        int confirmations = 0, sheets = 0;
        QObject::connect(&model, &PermissionsTabModel::filterRemovalConfirmationWanted, [&] { ++confirmations; });
        QObject::connect(&model, &PermissionsTabModel::filterInstallSheetWanted, [&] { ++sheets; });
        model.perform(step.action);
        vt.runUntilIdle();
        // Works out the index from the address, which holds only because step is a reference into
        // the vector. The fourth entry reads "step 3".
        const std::string title = "step " + std::to_string(&step - steps.data());
        EXPECT_EQ(services.calls, step.calls) << title;
        EXPECT_EQ(confirmations, step.confirmations) << title;
        EXPECT_EQ(sheets, step.sheets) << title;
    }
}

// Follows what the model remembers between calls: the authorisation read by a refresh replaces the
// initial "Not Asked Yet", and the text of a failed removal stays until it is dismissed.
TEST_F(PermissionsTabTest, TheModelKeepsTheRefreshedAuthorisationAndARemovalsFailure) {
    FakePermissionServices services;
    services.status = 1;
    PermissionsTabModel model(services, actor());
    int changes = 0, failures = 0;
    QObject::connect(&model, &PermissionsTabModel::changed, [&] { ++changes; });
    QObject::connect(&model, &PermissionsTabModel::filterRemovalFailed, [&] { ++failures; });
    EXPECT_EQ(model.standing(PermissionKind::notifications).status, "Not Asked Yet");
    model.startRefresh();
    vt.runUntilIdle();
    EXPECT_EQ(model.notificationStatus(), 1);
    EXPECT_EQ(model.standing(PermissionKind::notifications).status, "Not Allowed");
    // The list is indexed by the numeric value of the kind, so its order has to follow the order
    // of the enum.
    EXPECT_EQ(model.standings()[static_cast<std::size_t>(PermissionKind::notifications)].status, "Not Allowed");
    EXPECT_EQ(changes, 2) << "once the authorisation is read, again after the login item and the filter";

    // The first removal succeeds and must leave neither a signal nor a text. Only then is a
    // failure set, so the count of 1 belongs to the second attempt.
    model.startFilterRemoval();
    vt.runUntilIdle();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(model.filterRemovalFailure());
    services.removalFailure = "The filter could not be removed.";
    model.startFilterRemoval();
    vt.runUntilIdle();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(model.filterRemovalFailure(), "The filter could not be removed.");
    model.dismissFilterRemovalFailure();
    EXPECT_FALSE(model.filterRemovalFailure());
}

TEST_F(PermissionsTabTest, RowsFollowTheirServicesAndTheRefresh) {
    FakePermissionServices services;
    // Set before the tab is built, as the tab fills its rows on construction and shows "Error"
    // without any refresh.
    services.current.extension = ExtensionState::Case::error;
    PermissionsSettingsTab tab(services, actor());
    // Before the first refresh the notification status is not determined.
    EXPECT_EQ(tab.statusLabel(PermissionKind::notifications)->text(), "Not Asked Yet");
    EXPECT_EQ(tab.actionButton(PermissionKind::notifications)->text(), "Allow Notifications");
    // The tab is never shown here, so isVisible() would be false for every button. isHidden()
    // tells whether the button itself was hidden.
    EXPECT_FALSE(tab.actionButton(PermissionKind::notifications)->isHidden());
    EXPECT_EQ(tab.statusLabel(PermissionKind::networkExtension)->text(), "Error");
    tab.actionButton(PermissionKind::networkExtension)->click();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"dashboard"}));

    tab.startRefresh();
    vt.runUntilIdle();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"dashboard", "status", "login item", "filter"}));
    EXPECT_EQ(tab.statusLabel(PermissionKind::notifications)->text(), "Allowed");
    // An allowed permission has no action left, so its button goes away.
    EXPECT_TRUE(tab.actionButton(PermissionKind::notifications)->isHidden());

    // A settings pane this desktop lacks is not offered; the service's change shows once it tells.
    services.current.extension = ExtensionState::Case::disabled;
    services.current.loginItem = LoginItemStatus::requiresApproval;
    tab.updateRows();
    EXPECT_EQ(tab.statusLabel(PermissionKind::networkExtension)->text(), "Turned Off");
    // The row still names the trouble. Only the button is missing, because the fake does not offer
    // settings panes.
    EXPECT_TRUE(tab.actionButton(PermissionKind::networkExtension)->isHidden());
    EXPECT_EQ(tab.statusLabel(PermissionKind::loginItem)->text(), "Pending Approval");
    EXPECT_TRUE(tab.actionButton(PermissionKind::loginItem)->isHidden());
}

// The look and the language switched while the tab is open: its rows stay readable and follow.
TEST_F(PermissionsTabTest, TheTabFollowsALookOrLanguageSwitch) {
    // The language is fixed before the tab is built, so that the later switch to Chinese is a real
    // change whatever the system language is.
    AppLanguage::setStoredChoice("en");
    AppLanguage::applyToApplication();
    FakePermissionServices services;
    PermissionsSettingsTab tab(services, actor());
    tab.resize(640, 600);
    tab.show();
    tab.startRefresh();
    vt.runUntilIdle();
    // Kept as a copy, because the loop replaces the application's palette. Going dark first and
    // light last also leaves the application with the palette it started with.
    const QPalette light = QApplication::palette();
    const QPalette dark = testsupport::darkLookOf(light);
    for (const QPalette& look : {dark, light}) {
        QApplication::setPalette(look);
        // Lets pending events run, so that the colours are read after the widgets have taken in
        // the new palette.
        QCoreApplication::processEvents();
        EXPECT_EQ(testsupport::lookFindingsText(testsupport::unreadableTexts(tab)), "");
    }
    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    QCoreApplication::processEvents();
    EXPECT_EQ(testsupport::lookFindingsText(testsupport::untranslatedTexts(tab, AppLanguage::simplifiedChinese)), "");
    // The choice belongs to the whole application and would carry over into later tests. The
    // checks above are EXPECT and not ASSERT, so a failed one still gets here.
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
}

// Walks a removal through confirmation, failure and dismissal. The click must return with the
// alert merely open, since the test then goes on to press the alert's buttons itself.
TEST_F(PermissionsTabTest, AFailedFilterRemovalEndsInItsAlert) {
    FakePermissionServices services;
    services.current.filter = KillSwitchFilterState::enabled;
    services.removalFailure = "The filter could not be removed.";
    PermissionsSettingsTab tab(services, actor());
    ASSERT_EQ(tab.actionButton(PermissionKind::contentFilter)->text(), "Remove");
    tab.actionButton(PermissionKind::contentFilter)->click();
    ASSERT_TRUE(tab.alert());
    EXPECT_EQ(tab.alert()->windowTitle(), "Remove Content Filter");
    EXPECT_NE(tab.alert()->informativeText().indexOf("stops MuveloFilter"), -1) << "it says what goes with it";
    // Found by its label, so the test does not depend on the order of the buttons.
    QPushButton* remove = nullptr;
    for (QAbstractButton* button : tab.alert()->buttons())
        if (button->text() == "Remove") remove = static_cast<QPushButton*>(button);
    ASSERT_TRUE(remove);
    ASSERT_TRUE(tab.alert()->defaultButton());
    EXPECT_EQ(tab.alert()->defaultButton()->text(), "Cancel") << "Return keeps the filter";
    remove->click();
    // The removal runs as a coroutine and fails only here. The alert is fetched again afterwards,
    // as the one now open is the failure message and not the confirmation.
    vt.runUntilIdle();
    EXPECT_EQ(services.calls.back(), "remove filter");
    ASSERT_TRUE(tab.alert());
    EXPECT_EQ(tab.alert()->windowTitle(), "Removal Failed");
    EXPECT_EQ(tab.alert()->informativeText(), "The filter could not be removed.");
    EXPECT_EQ(tab.filterRemovalFailure(), "The filter could not be removed.");
    // Ends the alert as its OK button would, and closing it also clears the stored failure.
    tab.alert()->done(QMessageBox::Ok);
    EXPECT_FALSE(tab.filterRemovalFailure());

    // With the filter off and one rule wanting it, the same button now turns it back on. The sheet
    // opens within the click, with no alert and no run of the executor in between.
    services.current.filter = KillSwitchFilterState::disabled;
    services.current.killSwitchRuleCount = 1;
    tab.updateRows();
    tab.actionButton(PermissionKind::contentFilter)->click();
    EXPECT_EQ(services.calls.back(), "install sheet");
}

} // namespace
} // namespace muvelo::settingspagestest
