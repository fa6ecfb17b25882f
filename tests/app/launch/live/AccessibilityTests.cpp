// Keyboard and screen readers over the whole app: every page of the main window and every sheet, menu
// and alert the app's pictures show, in both languages, looked at as each is painted. Every control Tab
// reaches has an accessible name (an icon-only button a description too), and Tab visits the visible
// controls top to bottom and left to right.
#include "app/launch/AppScenes.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/Screenshots.h"
#include "app/onboarding/OnboardingView.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/AccessibilityAudit.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <iostream>
#include <iterator>
#include <set>
#include <string>

namespace muvelo {
namespace {

// What is still open, each finding as the audit words it: the list only shrinks. A finding not listed is
// a new fault; a listed one that no longer occurs was mended and leaves the list.
const char* const stillOpen[] = {
    "muvelo::ChildRulesWindow#ChildRulesWindow > QCheckBox: no accessible name",
    "muvelo::ChildRulesWindow#ChildRulesWindow > QPushButton: an icon-only button without a description",
    "muvelo::ChildRulesWindow#ChildRulesWindow > QPushButton: no accessible name",
    "muvelo::ChildRulesWindow#ChildRulesWindow > QToolButton: an icon-only button without a description",
    "muvelo::ChildRulesWindow#ChildRulesWindow > QToolButton: no accessible name",
    "muvelo::ChildRulesWindow#ChildRulesWindow > muvelo::ChildRulesWindow#ChildRulesWindow: a sheet without a default button",
    "muvelo::ConnectionsView#ConnectionsView > QToolButton: Tab reaches it after muvelo::ConnectionsView#ConnectionsView > QListView#connections-list, which is below it",
    "muvelo::DashboardView#DashboardView > muvelo::DashboardStatColumn#dashboard-stat-Proxies: Tab reaches it after muvelo::DashboardView#DashboardView > QPushButton#copyLocalProxyAddress \"Copy Address\", which is below it",
    "muvelo::DashboardView#DashboardView > muvelo::DashboardStatColumn#dashboard-stat-Proxies: Tab reaches it after muvelo::DashboardView#DashboardView > QPushButton#copyLocalProxyAddress \"复制地址\", which is below it",
    "muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchInstallExtension \"Install System Extension\": Tab reaches it after muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchNotReadyCancel \"Cancel\", which is below it",
    "muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchInstallExtension \"安装系统扩展\": Tab reaches it after muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchNotReadyCancel \"取消\", which is below it",
    "muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchOpenSettings \"Open Settings\": Tab reaches it after muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchInstallButton \"Enable\", which is below it",
    "muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchOpenSettings \"打开设置\": Tab reaches it after muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchInstallButton \"启用\", which is below it",
    "muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchUpdate \"Update\": Tab reaches it after muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchNotReadyCancel \"Cancel\", which is below it",
    "muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchUpdate \"更新\": Tab reaches it after muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchNotReadyCancel \"取消\", which is below it",
    "muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#openSettings \"Open Settings\": Tab reaches it after muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchNotReadyCancel \"Cancel\", which is below it",
    "muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#openSettings \"打开设置\": Tab reaches it after muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > QPushButton#killSwitchNotReadyCancel \"取消\", which is below it",
    "muvelo::KillSwitchInstallSheet#killSwitchInstallSheet > muvelo::KillSwitchInstallSheet#killSwitchInstallSheet: a sheet without a default button",
    "muvelo::MainWindow#main > QListView: no accessible name",
    "muvelo::MainWindow#main > QPushButton#addWiFiRule: an icon-only button without a description",
    "muvelo::MainWindow#main > QPushButton: an icon-only button without a description",
    "muvelo::MainWindow#main > QPushButton: no accessible name",
    "muvelo::MainWindow#main > QToolButton: no accessible name",
    "muvelo::MainWindow#main > muvelo::HelpGlyph#helpGlyph: Tab reaches it after muvelo::MainWindow#main > QTableView#RuleTable, which is below it",
    "muvelo::MainWindow#main > muvelo::HelpGlyph#helpGlyph: Tab reaches it after muvelo::MainWindow#main > muvelo::ToggleSwitch#toggleSwitch, which is right of it on its line",
    "muvelo::ProxyFormView#ProxyFormView > QLineEdit#entry: Tab reaches it after muvelo::ProxyFormView#ProxyFormView > QToolButton#revealButton, which is right of it on its line",
    "muvelo::ProxyFormView#ProxyFormView > QLineEdit: Tab reaches it after muvelo::ProxyFormView#ProxyFormView > QScrollArea, which is below it",
    "muvelo::ProxyFormView#ProxyFormView > QPushButton \"Cancel\": Tab reaches it after muvelo::ProxyFormView#ProxyFormView > muvelo::HelpGlyph#helpGlyph, which is below it",
    "muvelo::ProxyFormView#ProxyFormView > QPushButton \"Cancel\": Tab reaches it after muvelo::ProxyFormView#ProxyFormView > muvelo::HelpGlyph#helpGlyph, which is right of it on its line",
    "muvelo::ProxyFormView#ProxyFormView > QPushButton \"取消\": Tab reaches it after muvelo::ProxyFormView#ProxyFormView > muvelo::HelpGlyph#helpGlyph, which is below it",
    "muvelo::ProxyFormView#ProxyFormView > QPushButton \"取消\": Tab reaches it after muvelo::ProxyFormView#ProxyFormView > muvelo::HelpGlyph#helpGlyph, which is right of it on its line",
    "muvelo::ProxyFormView#ProxyFormView > muvelo::HelpGlyph#helpGlyph: Tab reaches it after muvelo::ProxyFormView#ProxyFormView > QComboBox, which is right of it on its line",
    "muvelo::ProxyFormView#ProxyFormView > muvelo::HelpGlyph#helpGlyph: Tab reaches it after muvelo::ProxyFormView#ProxyFormView > QLineEdit#entry, which is right of it on its line",
    "muvelo::ProxyFormView#ProxyFormView > muvelo::HelpGlyph#helpGlyph: Tab reaches it after muvelo::ProxyFormView#ProxyFormView > QPlainTextEdit, which is below it",
    "muvelo::ProxyGroupFormView#ProxyGroupFormView > QSpinBox: no accessible name",
    "muvelo::RuleFormView#RuleFormView > QCheckBox \"Work\": Tab reaches it after muvelo::RuleFormView#RuleFormView > QPushButton \"Cancel\", which is below it",
    "muvelo::RuleFormView#RuleFormView > QCheckBox \"Work\": Tab reaches it after muvelo::RuleFormView#RuleFormView > QPushButton \"取消\", which is below it",
    "muvelo::RuleFormView#RuleFormView > QPlainTextEdit: no accessible name",
    "muvelo::RuleFormView#RuleFormView > QPushButton \"Cancel\": Tab reaches it after muvelo::RuleFormView#RuleFormView > QPlainTextEdit, which is below it",
    "muvelo::RuleFormView#RuleFormView > QPushButton \"取消\": Tab reaches it after muvelo::RuleFormView#RuleFormView > QPlainTextEdit, which is below it",
    "muvelo::RuleFormView#RuleFormView > QToolButton: an icon-only button without a description",
    "muvelo::RuleFormView#RuleFormView > QToolButton: no accessible name",
    "muvelo::RuleFormView#RuleFormView > muvelo::HelpGlyph#helpGlyph: Tab reaches it after muvelo::RuleFormView#RuleFormView > QCheckBox, which is right of it on its line",
    "muvelo::RuleImportSheet#RuleImportSheet > muvelo::RuleImportSheet#RuleImportSheet: a sheet without a default button",
    "muvelo::SettingsPage#SettingsView > muvelo::HelpGlyph#helpGlyph: Tab reaches it after muvelo::SettingsPage#SettingsView > muvelo::ToggleSwitch#toggleSwitch, which is right of it on its line",
    "muvelo::SubscriptionFormView#SubscriptionFormView > muvelo::HelpGlyph#helpGlyph: Tab reaches it after muvelo::SubscriptionFormView#SubscriptionFormView > QComboBox#interface, which is right of it on its line",
    "muvelo::SubscriptionFormView#SubscriptionFormView > muvelo::HelpGlyph#helpGlyph: Tab reaches it after muvelo::SubscriptionFormView#SubscriptionFormView > QComboBox, which is right of it on its line",
    "muvelo::SubscriptionFormView#SubscriptionFormView > muvelo::HelpGlyph#helpGlyph: Tab reaches it after muvelo::SubscriptionFormView#SubscriptionFormView > QLineEdit, which is right of it on its line",
    "muvelo::SubscriptionListView#SubscriptionListView > QPushButton \"4 nodes\": Tab reaches it after muvelo::SubscriptionListView#SubscriptionListView > QToolButton#delete, which is below it",
    "muvelo::SubscriptionListView#SubscriptionListView > QPushButton \"4 个节点\": Tab reaches it after muvelo::SubscriptionListView#SubscriptionListView > QToolButton#delete, which is below it",
    "muvelo::ThirdPartyLicensesView#ThirdPartyLicensesView > QPushButton#licenseLink \"https://think-async.com/Asio/\": Tab reaches it after muvelo::ThirdPartyLicensesView#ThirdPartyLicensesView > QPushButton#licensesDone \"Done\", which is below it",
    "muvelo::ThirdPartyLicensesView#ThirdPartyLicensesView > QPushButton#licenseLink \"https://think-async.com/Asio/\": Tab reaches it after muvelo::ThirdPartyLicensesView#ThirdPartyLicensesView > QPushButton#licensesDone \"完成\", which is below it",
    "muvelo::WiFiRuleFormView#WiFiRuleFormView > QPushButton#configurationRow: Tab reaches it after muvelo::WiFiRuleFormView#WiFiRuleFormView > QPushButton#addRule \"Add\", which is below it",
    "muvelo::WiFiRuleFormView#WiFiRuleFormView > QPushButton#configurationRow: Tab reaches it after muvelo::WiFiRuleFormView#WiFiRuleFormView > QPushButton#addRule \"添加\", which is below it",
    "muvelo::WiFiRuleFormView#WiFiRuleFormView > QPushButton#configurationRow: Tab reaches it after muvelo::WiFiRuleFormView#WiFiRuleFormView > QPushButton#cancelRule \"Cancel\", which is below it",
    "muvelo::WiFiRuleFormView#WiFiRuleFormView > QPushButton#configurationRow: Tab reaches it after muvelo::WiFiRuleFormView#WiFiRuleFormView > QPushButton#cancelRule \"取消\", which is below it",
};

// Kept on purpose: the child rule form answers Ctrl+Return and Ctrl+Escape only, plain Return does nothing.
const char* const byDesign[] = {
    "muvelo::ChildRuleForm#ChildRuleForm > muvelo::ChildRuleForm#ChildRuleForm: a sheet without a default button",
};

// The kit's gallery is a picture of the parts, not a page of the app.
bool isGallery(const std::string& finding) {
    // Asking rfind to search from position 0 lets it match at the very start or nowhere, so this
    // is a prefix test. "QWidget#kitGallery > QPushButton: no accessible name" gives 0 and counts
    // as the gallery, while a finding that begins with "muvelo::MainWindow#main" gives npos and
    // does not. A finding begins with its window, so a gallery name further along the text does
    // not exempt it.
    return finding.rfind("QWidget#kitGallery", 0) == 0;
}

// The test compares two sets of strings in both directions: what the audit found against what the
// two lists accept. A finding outside the lists fails the test, and a listed one that was not
// found is printed. The comparison is by whole text, so a renamed control or a changed button
// label shows up as one new finding and one that is gone.
TEST(Accessibility, EveryPageAndSheetIsNamedForScreenReadersAndTabbedInLayoutOrder) {
    // This comes before anything that stores a setting: the onboarding flag just below and the
    // language choice at the end are both written to user defaults or the stored choice, and
    // should land in the test's own folders.
    testsupport::isolateUserFolders();
    QApplication& application = testsupport::qtApplication();
    // The executor is installed on the QApplication, so the application has to exist first, and
    // the app built below finds its main actor ready.
    MainActorExecutor::install(&application);
    // Written before MuveloApp is constructed, so the app finds onboarding completed however early
    // it reads the key.
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    testsupport::QuietLaunchServices services;
    // The order of these locals matters at the end too: they are destroyed in reverse, so the
    // scenes go before the app they were built from, and the app before the launch services it was
    // given.
    MuveloApp app(services, testsupport::appConfiguration());
    AppScenes scenes(app, false);
    testsupport::TempDir folder;

    // These three are declared outside the block because they outlive the audit: the block fills
    // them, and all the checks after it work on these copies.
    bool saved = false;
    std::set<std::string> findings;
    std::set<std::string> windows;
    {
        // The audit has to exist before the first picture is taken, since it looks at windows as
        // they are painted. The block ends its life right after the results are read, so nothing
        // painted later in the test is looked at.
        testsupport::AccessibilityAudit audit;
        // Taking the pictures is what drives the app through its pages and sheets. The image files
        // are a by-product in the temporary folder; here only the success of saving them is
        // checked, and the findings come from the audit that watches meanwhile.
        saved = saveScreenshots(scenes, folder.path() + "/pictures");
        findings = audit.findings();
        windows = audit.windows();
    }
    // An expectation rather than an assertion, so a picture that could not be saved still lets the
    // findings gathered so far be reported.
    EXPECT_TRUE(saved);
    // Guards against an empty pass: had the audit seen no windows, there would be no findings and
    // the comparison below would succeed. These names are a sample, not the full set, and they
    // carry the class alone, without the "#main" style object name that findings have.
    for (const char* window : {"muvelo::MainWindow", "muvelo::ProxyFormView", "muvelo::ConfigurationFormView",
                               "muvelo::ProxyGroupFormView", "muvelo::ScriptBrowserSheet", "muvelo::WhatsNewView"}) {
        EXPECT_TRUE(windows.count(window)) << window << " was looked at";
    }
    // Turning the literals into std::string makes the lookup compare text instead of pointers.
    // Labels are part of that text, so a fault on a translated button needs an entry for each
    // language, as "Copy Address" and "复制地址" have.
    std::set<std::string> open(std::begin(stillOpen), std::end(stillOpen));
    // The deliberate exceptions join the same set, so they are accepted like the open findings,
    // and are also reported as gone when the audit no longer meets them.
    open.insert(std::begin(byDesign), std::end(byDesign));
    std::string added;
    for (const std::string& finding : findings) {
        // For example, "muvelo::MainWindow#main > QToolButton: no accessible name" is listed, so
        // count gives 1 and nothing is added. The same fault in a window without such an entry
        // gives 0 and is appended on a line of its own, ready to be read in the failure message.
        if (!isGallery(finding) && !open.count(finding)) added += finding + "\n";
    }
    std::string mended;
    // The opposite difference: entries of the lists that this run did not produce. With A and B
    // listed and B and C found, the loop above collects C and this one collects A.
    for (const std::string& finding : open) {
        if (!findings.count(finding)) mended += finding + "\n";
    }
    // The findings come from a sorted set, so the message lists them grouped by window and in the
    // same order on each run.
    EXPECT_TRUE(added.empty()) << "new findings:\n" << added;
    // Pictures taken while a page still loads may miss a finding, so a mended one is told, not failed.
    if (!mended.empty()) std::cerr << "no longer found, to leave the list:\n" << mended;
    // Pictures are taken in both languages, so the choice is put back to the system's and then
    // applied. The order counts: applying takes no argument, so the choice has to be stored before
    // it.
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
}

} // namespace
} // namespace muvelo
