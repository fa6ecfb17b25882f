/*
 * Checks the General and About tabs, the models under them, the page that holds the tabs, the
 * uninstall sheet and the licence texts. TabFixture and AboutFixture put the real services over
 * fakes, so a click runs from the widget through its model and service to a fake that remembers
 * it. Queued work runs on vt and needs runUntilIdle(), or advance() where time has to pass; Qt's
 * posted events need processEvents(). Look and language belong to the whole application, so a test
 * that switches them sets them back.
 */
#include "app/entities/OutboundDirectory.h"
#include "app/settings/AboutTab.h"
#include "app/settings/AboutTabModel.h"
#include "app/settings/AppearanceMode.h"
#include "app/settings/GeneralSettingsTab.h"
#include "app/settings/LaunchAtLoginService.h"
#include "app/settings/SettingsPage.h"
#include "app/settings/SettingsPageModel.h"
#include "app/settings/StartupSettingRowsModel.h"
#include "app/settings/ThirdPartyNotices.h"
#include "app/settings/UninstallService.h"
#include "app/settings/UpdaterService.h"
#include "app/uikit/SettingsToggleRow.h"
#include "app/window/AppNavigation.h"
#include "platform/system/FileManager.h"
#include "tests/app/settings/SettingsPagesTestSupport.h"
#include "tests/support/Commands.h"
#include "tests/support/LookAudit.h"

#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QTest>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>

namespace muvelo::settingspagestest {
namespace {

class QuietNotices : public UpdateNoticeSink {
public:
    void postUpdateAvailable(const std::string&) override {}
    void withdrawUpdateAvailable() override {}
    void allowTermination() override {}
};

class FixedLoginItem : public LoginItem {
public:
    LoginItemStatus current = LoginItemStatus::notRegistered;
    // Makes registering throw before the status changes, so the item stays as it was.
    bool refuses = false;
    LoginItemStatus status() override { return current; }
    void registerItem() override {
        if (refuses) throw LoginItemError::posix(EACCES);
        current = LoginItemStatus::enabled;
    }
    void unregisterItem() override { current = LoginItemStatus::notRegistered; }
};

class FakeGeneralServices : public GeneralTabServices {
public:
    AppLanguage::Case stored = AppLanguage::system;
    // Counts writes of an unchanged language too, so a test can tell whether the caller held such
    // a write back.
    int writes = 0;
    AppLanguage::Case language() override { return stored; }
    void setLanguage(AppLanguage::Case language) override {
        stored = language;
        ++writes;
    }
    void visitWebsite() override {}
    bool offersLoginItemSettings() override { return false; }
    void openLoginItemSettings() override {}
};

struct TabFixture : PageFixture {
    std::unique_ptr<FakeSettingsEnvironment> environment;
    QuietNotices notices;
    std::unique_ptr<UpdaterService> updater;
    FixedLoginItem loginItem;
    ListPageActivity activity;
    std::unique_ptr<LaunchAtLoginService> launchAtLogin;
    OutboundDirectorySource outbounds;
    FakeGeneralServices services;
    AppNavigation navigation;

    void SetUp() override {
        // Creates the defaults that the environment and the updater take below.
        PageFixture::SetUp();
        environment = std::make_unique<FakeSettingsEnvironment>(*defaults);
        updater = std::make_unique<UpdaterService>(*defaults, notices);
        launchAtLogin = std::make_unique<LaunchAtLoginService>(loginItem, activity);
    }
    // Dereferences the pointers at the time of the call. A test that replaces launchAtLogin has to
    // call this again, or the tab would be given the destroyed service.
    GeneralTabParts parts() {
        return GeneralTabParts{*environment, *defaults, *updater, navigation, *launchAtLogin, activity, outbounds, services};
    }
};

TEST_F(TabFixture, ThePickersShowTheStoredChoiceAndHandOnOnlyKnownValues) {
    GeneralSettingsTab tab(parts(), nullptr, nullptr, actor());
    EXPECT_EQ(tab.appearancePicker()->currentText(), "System");
    EXPECT_EQ(tab.languagePicker()->currentText(), "System");
    EXPECT_FALSE(tab.checkNowButton()->isEnabled());
    // The package manager updates the app: the tab says so instead of offering switches that do nothing.
    EXPECT_TRUE(tab.updatesNote()->isVisibleTo(&tab));
    EXPECT_EQ(tab.updatesNote()->text(), "Updates are managed by the system: Muvelo is updated through its package manager.");
    // The tab is never shown in this test, so isVisible() would be false for every widget;
    // isVisibleTo() tells what would show if the tab did.
    EXPECT_FALSE(tab.checksRow()->isVisibleTo(&tab));
    EXPECT_FALSE(tab.downloadsRow()->isVisibleTo(&tab));
    EXPECT_FALSE(tab.checkNowButton()->isVisibleTo(&tab));

    tab.chooseAppearance("dark");
    EXPECT_EQ(environment->mode, AppearanceMode::dark);
    EXPECT_EQ(tab.appearancePicker()->currentText(), "Dark");
    // Values are matched by exact spelling: "Dark" is the text on the picker, not the stored value
    // "dark", and an unknown value means the system's look.
    tab.chooseAppearance("Dark");
    EXPECT_EQ(environment->mode, AppearanceMode::system);

    // The system's language is already stored, so nothing is written.
    tab.chooseLanguage("system");
    EXPECT_EQ(services.writes, 0);
    tab.chooseLanguage("zh-Hans");
    EXPECT_EQ(services.stored, AppLanguage::simplifiedChinese);
    // An unknown language falls back to the system's. That differs from the Chinese chosen before,
    // so it is written, the second write after the one for "zh-Hans".
    tab.chooseLanguage("klingon");
    EXPECT_EQ(services.stored, AppLanguage::system);
    EXPECT_EQ(services.writes, 2);

    tab.startsProxyRow()->toggle().click();
    EXPECT_TRUE(defaults->boolForKey("autoStartExtension"));
    EXPECT_EQ(activity.lines, (std::vector<std::string>{"Start Proxy on Launch Enabled"}));
    // The row is hidden here, but a click from code still works and shows that it stays connected
    // to its setting.
    tab.checksRow()->toggle().click();
    EXPECT_TRUE(environment->checks);
}

// The look and the language switched while the tab is open, as the pickers and a restored backup do:
// every text stands out from what the new look paints, and none is left in English.
TEST_F(TabFixture, ALookOrLanguageSwitchedUnderTheOpenTabLeavesEveryTextReadableAndTranslated) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_TRUE(application);
    ProxySettings stored = ProxySettingsDefaults::load(*defaults);
    stored.alwaysRealIPDomains = "*.corp.example.com, intranet.example";
    ProxySettingsDefaults::save(stored, *defaults);
    ApplicationAppearance look(*application);
    // Runs on every way out, including the return of a failed ASSERT, so later tests do not
    // inherit this look and language. It is declared before the tab, so the tab is already gone
    // when it runs.
    struct Restore {
        ApplicationAppearance& look;
        ~Restore() {
            look.apply(AppearanceMode::system);
            AppLanguage::setStoredChoice("system");
            AppLanguage::applyToApplication();
        }
    } restore{look};
    // Fixes the language and the look first, since the machine's own could make the first switch
    // no switch at all.
    AppLanguage::setStoredChoice("en");
    AppLanguage::applyToApplication();
    look.apply(AppearanceMode::light);
    GeneralSettingsTab tab(parts(), nullptr, nullptr, actor());
    tab.resize(760, 1100);
    tab.show();
    QCoreApplication::processEvents();
    // Stops here if the tab is unreadable as built; the rounds below would otherwise blame a
    // switch for it.
    ASSERT_EQ(testsupport::lookFindingsText(testsupport::unreadableTexts(tab)), "") << "as built";
    // The steps form a chain from the light look set above: dark, system, dark, light. Each name
    // tells where its step comes from, so the order cannot change without the names.
    for (const auto& [mode, name] : {std::pair{AppearanceMode::dark, "light to dark"}, std::pair{AppearanceMode::system, "dark to system"},
                                     std::pair{AppearanceMode::dark, "system to dark"}, std::pair{AppearanceMode::light, "dark to light"}}) {
        SCOPED_TRACE(name);
        look.apply(mode);
        QCoreApplication::processEvents();
        EXPECT_EQ(testsupport::lookFindingsText(testsupport::unreadableTexts(tab)), "");
    }
    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    QCoreApplication::processEvents();
    EXPECT_EQ(testsupport::lookFindingsText(testsupport::untranslatedTexts(tab, AppLanguage::simplifiedChinese)), "");
}

TEST_F(TabFixture, TheLaunchAtLoginSwitchShowsWhatTheServiceReports) {
    {
        GeneralSettingsTab tab(parts(), nullptr, nullptr, actor());
        // The line and its surroundings are hidden together while there is nothing to report.
        EXPECT_TRUE(tab.startupStatus()->parentWidget()->isHidden());
        tab.launchAtLoginRow()->toggle().click();
        // The switch moves only when the service says so.
        EXPECT_FALSE(tab.launchAtLoginRow()->isOn());
        vt.runUntilIdle();
        EXPECT_TRUE(tab.launchAtLoginRow()->isOn());
    }

    // The first half left the item enabled, so it is put back before a refused attempt is made.
    loginItem.current = LoginItemStatus::notRegistered;
    loginItem.refuses = true;
    // Finishes what the first service may still have queued, because the next line destroys that
    // service.
    vt.runUntilIdle();
    launchAtLogin = std::make_unique<LaunchAtLoginService>(loginItem, activity);
    GeneralSettingsTab refused(parts(), nullptr, nullptr, actor());
    refused.launchAtLoginRow()->toggle().click();
    vt.runUntilIdle();
    EXPECT_FALSE(refused.launchAtLoginRow()->isOn());
    EXPECT_FALSE(refused.startupStatus()->parentWidget()->isHidden());
    // What to do, then the system's own reason.
    EXPECT_EQ(refused.startupStatus()->text().toStdString(),
              *StartupSettingRowsModel::statusText(StartupSettingRowsModel::StatusLine::turningOnFailed) +
                  "\nThe system said: " + platform::system::errorText(EACCES));
}

TEST_F(TabFixture, OnlyANewDiagnosticsRequestScrollsToTheSection) {
    // Made before the tab exists. The tab must take this request as already seen, or each later
    // opening of the settings would jump to the section.
    navigation.openDiagnostics();
    auto* diagnostics = new QWidget();
    // An empty widget has no height of its own. With 300 in a tab 400 high the page ends before
    // the section's top reaches the upper edge, so the target meets the scroll bar's maximum in
    // the last check.
    diagnostics->setMinimumHeight(300);
    GeneralSettingsTab tab(parts(), nullptr, diagnostics, actor());
    tab.resize(600, 400);
    tab.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(tab.diagnosticsJumps(), 0);
    EXPECT_EQ(tab.scrollArea()->verticalScrollBar()->value(), 0);
    navigation.openDiagnostics();
    navigation.openDiagnostics();
    // Counted in requests, not in changes of state: the second request asks for what is already
    // asked and still causes a jump.
    EXPECT_EQ(tab.diagnosticsJumps(), 2);
    // The section's top, as far as the page scrolls.
    EXPECT_GT(tab.scrollTarget(), 0);
    EXPECT_EQ(tab.scrollTarget(), tab.scrollArea()->verticalScrollBar()->maximum());
}

// The page's model without its widgets: each change reaches the service that keeps the setting, the
// model reports what the service then holds, and it tells of the change.
struct ModelCase {
    const char* what;
    // May be empty. It runs before the model is built, so the model starts from the state set
    // here.
    std::function<void(TabFixture&)> before;
    std::function<void(SettingsPageModel&)> change;
    // Runs after the queued work is done and sees both the services in the fixture and the model.
    std::function<void(TabFixture&, const SettingsPageModel&)> check;
};

// GoogleTest finds this through the argument's namespace and prints the row's name in place of the
// raw bytes of the struct.
void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.what; }

class PageModelCases : public TabFixture, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(PageModelCases, AChangeReachesItsServiceAndIsTold) {
    const ModelCase& c = GetParam();
    // Calling an empty std::function throws, and most rows have nothing to prepare.
    if (c.before) c.before(*this);
    SettingsPageModel model(*environment, *defaults, *updater, *launchAtLogin, activity, services, actor());
    int told = 0;
    QObject::connect(&model, &SettingsPageModel::changed, [&told] { ++told; });
    c.change(model);
    vt.runUntilIdle();
    // Asks for at least one signal, not an exact number. This holds for the row with the language
    // already chosen too: nothing is written there, yet the model still tells its listeners.
    EXPECT_GT(told, 0) << c.what;
    c.check(*this, model);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PageModelCases,
    ::testing::Values(
        ModelCase{"appearance", nullptr, [](SettingsPageModel& m) { m.chooseAppearance("dark"); },
                  [](TabFixture& t, const SettingsPageModel& m) {
                      EXPECT_EQ(t.environment->mode, AppearanceMode::dark);
                      EXPECT_EQ(m.appearance(), AppearanceMode::dark);
                  }},
        ModelCase{"an unknown appearance is the system's",
                  [](TabFixture& t) { t.environment->setAppearance(AppearanceMode::light); },
                  [](SettingsPageModel& m) { m.chooseAppearance("Dark"); },
                  [](TabFixture& t, const SettingsPageModel& m) {
                      // The row starts from light because the fake itself starts at system;
                      // without that a model that ignored "Dark" would pass as well.
                      EXPECT_EQ(t.environment->mode, AppearanceMode::system);
                      EXPECT_EQ(m.appearance(), AppearanceMode::system);
                  }},
        ModelCase{"language", nullptr, [](SettingsPageModel& m) { m.chooseLanguage("zh-Hans"); },
                  [](TabFixture& t, const SettingsPageModel& m) {
                      EXPECT_EQ(t.services.writes, 1);
                      EXPECT_EQ(m.language(), AppLanguage::simplifiedChinese);
                  }},
        ModelCase{"the language already chosen is not written again", nullptr,
                  [](SettingsPageModel& m) { m.chooseLanguage("system"); },
                  [](TabFixture& t, const SettingsPageModel& m) {
                      // The counter shows that the write was held back; the stored value alone
                      // would look the same either way.
                      EXPECT_EQ(t.services.writes, 0);
                      EXPECT_EQ(m.language(), AppLanguage::system);
                  }},
        ModelCase{"start proxy on launch", nullptr, [](SettingsPageModel& m) { m.setStartsProxyOnLaunch(true); },
                  [](TabFixture& t, const SettingsPageModel& m) {
                      EXPECT_TRUE(t.defaults->boolForKey(StartupSettingRowsModel::startsProxyKey));
                      EXPECT_EQ(t.activity.lines, (std::vector<std::string>{"Start Proxy on Launch Enabled"}));
                      EXPECT_TRUE(m.startsProxyOnLaunch());
                  }},
        ModelCase{"check for updates", nullptr, [](SettingsPageModel& m) { m.setChecksForUpdates(true); },
                  [](TabFixture& t, const SettingsPageModel&) {
                      // Both flags are read, here and in the next row, so two switches connected
                      // the wrong way round would show.
                      EXPECT_TRUE(t.environment->checks);
                      EXPECT_FALSE(t.environment->downloads);
                  }},
        ModelCase{"download updates", nullptr, [](SettingsPageModel& m) { m.setDownloadsUpdates(true); },
                  [](TabFixture& t, const SettingsPageModel&) {
                      EXPECT_TRUE(t.environment->downloads);
                      EXPECT_FALSE(t.environment->checks);
                  }},
        ModelCase{"launch at login", nullptr, [](SettingsPageModel& m) { m.toggleLaunchAtLogin(); },
                  [](TabFixture& t, const SettingsPageModel& m) {
                      EXPECT_EQ(t.loginItem.current, LoginItemStatus::enabled);
                      EXPECT_TRUE(m.launchesAtLogin());
                      // Success needs no line of text, so a status appears only when there is
                      // something to tell.
                      EXPECT_EQ(m.startupStatusText(), std::nullopt);
                      EXPECT_FALSE(m.startupStatusIsFailure());
                  }},
        ModelCase{"a refused launch at login keeps it off and shows why", [](TabFixture& t) { t.loginItem.refuses = true; },
                  [](SettingsPageModel& m) { m.toggleLaunchAtLogin(); },
                  [](TabFixture& t, const SettingsPageModel& m) {
                      EXPECT_EQ(t.loginItem.current, LoginItemStatus::notRegistered);
                      EXPECT_FALSE(m.launchesAtLogin());
                      EXPECT_EQ(m.startupStatus(), StartupSettingRowsModel::StatusLine::turningOnFailed);
                      EXPECT_TRUE(m.startupStatusIsFailure());
                      // The advice and the system's reason are separate answers of the model, so
                      // the reason is checked on its own below.
                      EXPECT_EQ(m.startupStatusText(),
                                StartupSettingRowsModel::statusText(StartupSettingRowsModel::StatusLine::turningOnFailed));
                      EXPECT_EQ(m.startupFailureReason(), platform::system::errorText(EACCES));
                  }}));

TEST_F(TabFixture, TheChosenTabIsKeptAcrossVisits) {
    // Each call builds a page with fresh contents over the same navigation, which is the one thing
    // the two pages share.
    auto page = [this] { return std::make_unique<SettingsPage>(navigation, new QWidget(), new QWidget(), new QWidget()); };
    auto first = page();
    EXPECT_EQ(first->tabs().currentIndex(), 0);
    EXPECT_EQ(first->tabs().tabText(0), "General");
    first->tabs().setCurrentIndex(2);
    // The index on the tab bar and the value in the navigation go together: 0 is General, 1
    // permissions, 2 about.
    EXPECT_EQ(navigation.settingsTab(), SettingsTab::about);
    // Destroyed before the second page is made, so the choice can only come from the navigation.
    first.reset();
    auto again = page();
    EXPECT_EQ(again->tabs().currentIndex(), 2);
    // The other direction: a change in the navigation moves the tabs of a page that is already
    // open.
    navigation.setSettingsTab(SettingsTab::permissions);
    EXPECT_EQ(again->tabs().currentIndex(), 1);
}

class FakeAboutServices : public AboutServices {
public:
    std::optional<std::string> version;
    bool installed = false;
    // Keeps the actions in the order they were asked for; questions such as appVersion() are not
    // listed.
    std::vector<std::string> calls;
    std::optional<std::string> appVersion() override { return version; }
    bool replaced = false;
    bool extensionInstalled() override { return installed; }
    bool replacedOnDisk() override { return replaced; }
    void reinstallExtension() override { calls.push_back("reinstall"); }
    void reopenApp() override { calls.push_back("reopen"); }
    void sendFeedback(QWidget*) override { calls.push_back("feedback"); }
    void revealAppAndQuit() override { calls.push_back("reveal and quit"); }
};

// Answers every uninstall step at once unless a test sets one of the three switches: a failing
// removal, a slow removal or a deactivation that is held.
class AnsweringUninstallPlatform : public UninstallPlatform {
public:
    // Counts removals of the tunnel configurations. Each run in these tests reaches that step
    // once, so it serves as the number of runs.
    int runs = 0;
    // Thrown after the run is counted and after any wait, so a failed run still raises runs.
    std::optional<std::string> removalFailure;
    // A host that keeps the deactivation waiting, as one waiting for the user's approval does.
    bool holdsDeactivation = false;
    // Keeps the waiting request alive, and tells a test that the run has got as far as the
    // deactivation.
    std::shared_ptr<platform::provider::SystemExtensionRequest> held;
    // A removal that takes this long on the actor's clock, as a slow host's does.
    std::optional<platform::runtime::Seconds> removalTakes;
    bool tunnelRunning() override { return false; }
    asio::awaitable<void> stopTunnel() override { co_return; }
    asio::awaitable<bool> stillStoppingAfter(platform::runtime::Seconds) override { co_return false; }
    asio::awaitable<void> removeTunnelConfigurations() override {
        ++runs;
        if (removalTakes) {
            // Sleeps on the clock of the installed main actor. PageFixture makes that the virtual
            // clock, so the wait ends when a test advances it and costs no real time.
            co_await platform::runtime::sleepFor(*removalTakes, platform::runtime::ClockKind::uptime,
                                                 MainActor::current().clock());
        }
        if (removalFailure) throw Error(*removalFailure);
    }
    asio::awaitable<void> removeContentFilter() override { co_return; }
    void submit(std::shared_ptr<platform::provider::SystemExtensionRequest> request) override {
        if (holdsDeactivation) {
            held = std::move(request);
            return;
        }
        // The answer comes from inside submit() itself, so the requester needs its delegate in
        // place before it submits.
        auto delegate = request->delegate.lock();
        delegate->requestDidFinish(*request, platform::provider::RequestResult::completed);
    }
};

// Leaves everything alone, so an uninstall in a test does not reach secrets, backups or desktop
// entries of the user who runs it.
class NoCleaning : public UninstallDataCleaner {
public:
    void stopStoreWatch() override {}
    std::vector<std::pair<std::string, int>> deleteSecrets() override { return {}; }
    void removeBackups() override {}
    void removeDesktopEntries() override {}
};

struct AboutFixture : PageFixture {
    FakeAboutServices services;
    AnsweringUninstallPlatform platform;
    NoCleaning cleaner;
    ListPageActivity activity;
    std::unique_ptr<UninstallService> uninstall;
    void SetUp() override {
        PageFixture::SetUp();
        // The three folders lie inside the test's own folder, so what a run removes there belongs
        // to the test. The service is the last member and goes before the platform, cleaner and
        // activity it was given.
        uninstall = std::make_unique<UninstallService>(platform, cleaner, activity,
                                                       UninstallFolders{folder.path + "/data", folder.path + "/config", folder.path + "/state"});
    }
    // With neither folder set there is no place to read a licence text from, which keeps these
    // tests apart from what the machine has installed.
    ThirdPartyLicenseFolders noLicenses() { return {std::nullopt, std::nullopt}; }
};

// The tab follows a language switched while it is open, its reopen offer too.
TEST_F(AboutFixture, TheTabFollowsALanguageSwitch) {
    // Set before the tab is built, so that the later change is a real switch and not the tab's
    // first language.
    AppLanguage::setStoredChoice("en");
    AppLanguage::applyToApplication();
    services.version = "1.4.0";
    services.installed = true;
    AboutTab tab(services, *uninstall, noLicenses(), actor());
    tab.resize(640, 600);
    tab.show();
    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    QCoreApplication::processEvents();
    EXPECT_EQ(testsupport::lookFindingsText(testsupport::untranslatedTexts(tab, AppLanguage::simplifiedChinese)), "");
    // Reached even when the check above fails, because EXPECT goes on where ASSERT would return
    // and leave the language switched for later tests.
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
}

// The tab's model without its widgets: what it reads and hands on, and one run of the uninstall for
// each sheet, started once, whose failure it keeps.
TEST_F(AboutFixture, TheModelHandsOnItsStepsAndEachRunStartsOnce) {
    AboutTabModel model(services, *uninstall, actor());
    EXPECT_EQ(model.appVersion(), std::nullopt);
    EXPECT_FALSE(model.offersReinstall());
    // The same model gives the new answers below, so it asks the services each time and keeps no
    // copy from its construction.
    services.version = "1.4.0";
    services.installed = true;
    EXPECT_EQ(model.appVersion(), "1.4.0");
    EXPECT_TRUE(model.offersReinstall());
    model.reinstall();
    model.sendFeedback(nullptr);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"reinstall", "feedback"}));

    // Makes the removal step throw; the text comes back unchanged as the run's failure.
    platform.removalFailure = "IPC request timed out";
    std::unique_ptr<UninstallRunModel> failing = model.makeUninstallRun();
    int failures = 0;
    QObject::connect(failing.get(), &UninstallRunModel::failed, [&failures] { ++failures; });
    EXPECT_FALSE(failing->started());
    failing->start();
    // The second start is ignored: one removal and one failed signal are counted below.
    failing->start();
    vt.runUntilIdle();
    EXPECT_EQ(platform.runs, 1);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(failing->failure(), "IPC request timed out");
    EXPECT_EQ(failing->phase().phaseCase(), UninstallPhase::Case::failed);
    EXPECT_FALSE(failing->completed());

    platform.removalFailure.reset();
    // The run made before still exists and keeps its failure, while the new one over the same
    // uninstall service starts without it.
    std::unique_ptr<UninstallRunModel> again = model.makeUninstallRun();
    EXPECT_FALSE(again->started()) << "a new sheet's run starts afresh";
    again->start();
    vt.runUntilIdle();
    EXPECT_EQ(platform.runs, 2);
    EXPECT_TRUE(again->completed());
    EXPECT_EQ(again->failure(), std::nullopt);
    // Quitting is left to the caller after a completed run; the run itself only hands the request
    // to the services.
    again->revealAppAndQuit();
    EXPECT_EQ(services.calls.back(), "reveal and quit");
}

// A copy a package update replaced cannot install MuveloCore again: Reinstall asks nothing of the
// running MuveloCore and offers to reopen the new copy instead.
TEST_F(AboutFixture, ReinstallInAReplacedCopyOffersToReopenAndLeavesMuveloCoreAsItIs) {
    services.installed = true;
    services.replaced = true;
    AboutTab tab(services, *uninstall, noLicenses(), actor());
    tab.reinstallButton()->click();
    EXPECT_EQ(services.calls, std::vector<std::string>{}) << "MuveloCore is not touched";
    // Stops the test here if no offer was made, since the lines below dereference it.
    ASSERT_TRUE(tab.reopenOffer());
    EXPECT_EQ(tab.reopenOffer()->escapeButton()->text(), "Cancel");
    tab.reinstallButton()->click();
    // Counts the message boxes among the tab's children, so a second box would show even if
    // reopenOffer() named just one of them.
    EXPECT_EQ(tab.findChildren<QMessageBox*>().size(), 1u) << "one offer at a time";
    // Presses the button by its text, since the box decides the order of its buttons.
    for (QAbstractButton* button : tab.reopenOffer()->buttons())
        if (button->text() == "Reopen") button->click();
    EXPECT_EQ(services.calls, std::vector<std::string>{"reopen"});
    // The same tab now reinstalls directly, so it asks whether the copy was replaced at each
    // click.
    services.replaced = false;
    tab.reinstallButton()->click();
    EXPECT_EQ(services.calls.back(), "reinstall");
}

TEST_F(AboutFixture, TheRowsFollowTheVersionAndTheExtension) {
    // Built while no version is known and no extension is installed; the second tab below is built
    // after both have changed.
    AboutTab bare(services, *uninstall, noLicenses(), actor());
    EXPECT_TRUE(bare.versionLabel()->isHidden());
    EXPECT_FALSE(bare.reinstallButton()->isEnabled());
    services.version = "1.4.0";
    services.installed = true;
    AboutTab tab(services, *uninstall, noLicenses(), actor());
    EXPECT_EQ(tab.versionLabel()->text(), "Version 1.4.0");
    EXPECT_TRUE(tab.reinstallButton()->isEnabled());
    tab.reinstallButton()->click();
    tab.feedbackButton()->click();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"reinstall", "feedback"}));

    // Cancel leaves everything as it was; it is the default, so Return does not start the uninstall.
    tab.uninstallButton()->click();
    // The click returns with the box still open, so the test can look at it and press its buttons.
    ASSERT_TRUE(tab.confirmation());
    ASSERT_TRUE(tab.confirmation()->defaultButton());
    EXPECT_EQ(tab.confirmation()->defaultButton()->text(), "Cancel");
    EXPECT_EQ(tab.confirmation()->escapeButton(), tab.confirmation()->defaultButton());
    for (QAbstractButton* button : tab.confirmation()->buttons()) {
        auto* push = qobject_cast<QPushButton*>(button);
        // In a dialog a button with autoDefault becomes the default as soon as it has the focus.
        // Clearing isDefault() alone would let Return start the uninstall once the user tabs to
        // this button.
        if (button->text() == "Uninstall") EXPECT_FALSE(push && (push->isDefault() || push->autoDefault()));
    }
    for (QAbstractButton* button : tab.confirmation()->buttons())
        if (button->text() == "Cancel") button->click();
    // Lets the answer of the box and any deferred clean-up run before the test looks for a
    // progress sheet.
    QCoreApplication::processEvents();
    EXPECT_FALSE(tab.progress());
    EXPECT_EQ(platform.runs, 0);

    // Return pressed in the shown confirmation answers Cancel, also with the focus on Uninstall.
    for (const bool onUninstall : {false, true}) {
        SCOPED_TRACE(onUninstall ? "focus on Uninstall" : "focus where the box puts it");
        tab.uninstallButton()->click();
        // Becomes null if the box is deleted after its answer, so the check below can take either
        // a deleted or a hidden box as closed.
        QPointer<QMessageBox> box = tab.confirmation();
        ASSERT_TRUE(box);
        ASSERT_TRUE(box->isVisible());
        if (onUninstall) {
            for (QAbstractButton* button : box->buttons())
                if (button->text() == "Uninstall") button->setFocus();
        }
        // Keys go to the widget with the focus, as typed ones do, and to the box itself where none
        // has it.
        QTest::keyClick(box->focusWidget() ? box->focusWidget() : box.data(), Qt::Key_Return);
        QCoreApplication::processEvents();
        EXPECT_TRUE(!box || !box->isVisible()) << "the box answered";
        // An uninstall started by mistake would reach its removal only when queued work runs, so
        // the count is read after this.
        vt.runUntilIdle();
        EXPECT_FALSE(tab.progress());
        EXPECT_EQ(platform.runs, 0);
    }
}

TEST_F(AboutFixture, TheProgressSheetRunsOnceAndOffersOnlyQuitAfterSuccess) {
    QWidget window;
    // The window owns the tab, so the tab and its sheet end with it.
    auto* tab = new AboutTab(services, *uninstall, noLicenses(), actor(), &window);
    window.show();
    tab->uninstallButton()->click();
    for (QAbstractButton* button : tab->confirmation()->buttons())
        if (button->text() == "Uninstall") button->click();
    ASSERT_TRUE(tab->progress());
    UninstallProgressView* sheet = tab->progress();
    // The run begins when the sheet appears, before any queued work has been carried out.
    EXPECT_TRUE(sheet->started());
    vt.runUntilIdle();
    EXPECT_EQ(platform.runs, 1);
    EXPECT_TRUE(sheet->showsCompletion());
    // Shown again without being made again: no second run; Escape does not close it.
    sheet->hide();
    // A second show event on the same sheet must not start a second run; the count stays at 1
    // after the executor has been drained.
    sheet->show();
    vt.runUntilIdle();
    EXPECT_EQ(platform.runs, 1);
    // Escape in a QDialog ends in reject(), so this covers the key without sending it.
    sheet->reject();
    EXPECT_TRUE(sheet->isVisible());
    sheet->quitButton()->click();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"reveal and quit"}));
}

// A deactivation the host keeps waiting: the sheet's Cancel ends it through the failure path, and is
// not offered once the run has ended.
TEST_F(AboutFixture, TheProgressSheetsCancelEndsAWaitingDeactivation) {
    platform.holdsDeactivation = true;
    QWidget window;
    auto* tab = new AboutTab(services, *uninstall, noLicenses(), actor(), &window);
    window.show();
    // Goes straight to the sheet and leaves out the confirmation, which has a test of its own.
    tab->startUninstall();
    // The sheet may be deleted when it closes, and a QPointer then turns null instead of dangling.
    QPointer<UninstallProgressView> sheet = tab->progress();
    ASSERT_TRUE(sheet);
    // Runs up to the held request and stops there, as nothing more is queued until the host
    // answers or the user cancels.
    vt.runUntilIdle();
    ASSERT_TRUE(platform.held);
    EXPECT_EQ(sheet->shownText(), "Uninstalling system extension…");
    ASSERT_TRUE(sheet->cancelButton());
    EXPECT_TRUE(sheet->cancelButton()->isEnabled());
    sheet->cancelButton()->click();
    vt.runUntilIdle();
    // A cancelled run ends as a failed one, so the sheet needs no separate state for it and shows
    // the same alert.
    EXPECT_EQ(uninstall->phase().phaseCase(), UninstallPhase::Case::failed);
    EXPECT_FALSE(uninstall->isUninstalling());
    EXPECT_FALSE(sheet->cancelButton()->isEnabled());
    ASSERT_TRUE(sheet->failureAlert());
    EXPECT_EQ(sheet->failureAlert()->informativeText(), "The uninstall was cancelled");
}

// Cancel during a removal the host is slow with: offered, pressed once, it stops the run when that
// removal has ended, before the deactivation begins.
TEST_F(AboutFixture, TheProgressSheetsCancelDuringARemovalStopsTheRunOnceTheRemovalHasEnded) {
    // Five seconds of virtual time, long enough for Cancel to be pressed while the removal is
    // still waiting.
    platform.removalTakes = platform::runtime::Seconds(5);
    QWidget window;
    auto* tab = new AboutTab(services, *uninstall, noLicenses(), actor(), &window);
    window.show();
    tab->startUninstall();
    QPointer<UninstallProgressView> sheet = tab->progress();
    ASSERT_TRUE(sheet);
    // Runs what is due without moving the clock, so the run stays inside the removal.
    vt.runUntilIdle();
    EXPECT_EQ(sheet->shownText(), "Removing VPN configuration…");
    ASSERT_TRUE(sheet->cancelButton());
    EXPECT_TRUE(sheet->cancelButton()->isEnabled());
    sheet->cancelButton()->click();
    // The button goes off at the click, before the run has noticed the request, so it cannot be
    // asked twice.
    EXPECT_FALSE(sheet->cancelButton()->isEnabled()) << "asked once";
    vt.runUntilIdle();
    // Cancelling does not break off a removal half way. The request is noted, and the run is still
    // busy although the executor has nothing left that is due.
    EXPECT_TRUE(uninstall->isUninstalling()) << "the removal under way ends first";
    EXPECT_FALSE(sheet->failureAlert());
    // Exactly the length of the removal: its wait ends, and the run meets the request at its next
    // step.
    vt.advance(platform::runtime::Seconds(5));
    EXPECT_FALSE(platform.held);
    EXPECT_EQ(uninstall->phase(), UninstallPhase::failed("The uninstall was cancelled"));
    EXPECT_FALSE(uninstall->isUninstalling());
    EXPECT_FALSE(sheet->cancelButton()->isEnabled());
    ASSERT_TRUE(sheet->failureAlert());
    EXPECT_EQ(sheet->failureAlert()->informativeText(), "The uninstall was cancelled");
}

TEST_F(AboutFixture, AFailedRunShowsItsAlertAndTheAlertClosesTheSheet) {
    platform.removalFailure = "IPC request timed out";
    QWidget window;
    auto* tab = new AboutTab(services, *uninstall, noLicenses(), actor(), &window);
    window.show();
    tab->startUninstall();
    QPointer<UninstallProgressView> sheet = tab->progress();
    ASSERT_TRUE(sheet);
    vt.runUntilIdle();
    // The sheet's own line and the alert give the same reason, the line with a prefix and the
    // alert under its title.
    EXPECT_EQ(sheet->shownText(), "Uninstall failed: IPC request timed out");
    ASSERT_TRUE(sheet->failureAlert());
    EXPECT_EQ(sheet->failureAlert()->windowTitle(), "Uninstall Failed");
    EXPECT_EQ(sheet->failureAlert()->informativeText(), "IPC request timed out");
    // Closes the alert with the result its OK button would give, and the sheet goes with it.
    sheet->failureAlert()->done(QMessageBox::Ok);
    QCoreApplication::processEvents();
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    // Confirming again makes a new sheet and a new run.
    tab->startUninstall();
    vt.runUntilIdle();
    // The second run fails as well, since removalFailure is still set, but it is counted before
    // the error is thrown.
    EXPECT_EQ(platform.runs, 2);
}

TEST_F(AboutFixture, NoticesReadTheirListAndEachLicenceOnItsOwn) {
    // Covers the kinds of line in the list: a comment, a blank line, a full entry of five fields,
    // and "broken | line" with two fields, which is dropped. "Odd" stays although its address is
    // no URL, so three entries are left.
    const std::vector<ThirdPartyNotice> parsed = ThirdPartyNotice::parse(
        "# a comment\n\nshoes | master, 2026-10-26 | MIT | https://example.com/shoes | shoes\n"
        "broken | line\nOdd | 1 | MIT | not a url | odd\nLost | 2 | MIT | https://example.com/lost | lost\n");
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[0], (ThirdPartyNotice{"shoes", "master, 2026-10-26", "MIT", "https://example.com/shoes", "shoes"}));

    const std::vector<ThirdPartyNotice>& all = ThirdPartyNotice::all();
    for (const char* name : {"Hysteria", "Public Suffix List", "shoes", "Qt", "SQLite"}) {
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ThirdPartyNotice& n) { return n.name == name; })) << name;
    }
    // Compares each name with the one before it, ignoring case. Less than, not less or equal, so
    // two names that differ only in case would fail too.
    for (std::size_t index = 1; index < all.size(); ++index) {
        EXPECT_LT(QString::fromStdString(all[index - 1].name).compare(QString::fromStdString(all[index].name), Qt::CaseInsensitive), 0);
    }

    std::filesystem::create_directories(folder.path + "/resources");
    std::filesystem::create_directories(folder.path + "/docs/odd");
    std::ofstream(folder.path + "/resources/ThirdPartyLicense-shoes.txt") << "Permission is granted.";
    // These two bytes cannot occur in UTF-8. Such a file counts as having no text, so no broken
    // characters reach the sheet.
    std::ofstream(folder.path + "/docs/odd/copyright") << "\xff\xfe not UTF-8";
    ThirdPartyLicenseFolders folders(folder.path + "/resources", folder.path + "/docs");
    EXPECT_EQ(folders.licenseText(parsed[0]), "Permission is granted.");
    EXPECT_EQ(folders.licenseText(parsed[1]), std::nullopt);
    // Neither folder has a file for this key, and the answer is none instead of an error.
    EXPECT_EQ(folders.licenseText(parsed[2]), std::nullopt);
    EXPECT_EQ(folders.licenseText(ThirdPartyNotice{"Up", "1", "MIT", "", "../resources"}), std::nullopt);

    ThirdPartyLicensesView sheet(parsed, folders);
    EXPECT_EQ(sheet.size(), QSize(520, 460));
    // One block for each notice, in the order of the list, found by its object name.
    const QList<QWidget*> blocks = sheet.findChildren<QWidget*>("licenseBlock");
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks[0]->findChild<QLabel*>("licenseText")->text(), "Permission is granted.");
    EXPECT_TRUE(blocks[0]->findChild<QPushButton*>("licenseLink"));
    // No link for an address that is not a URL; an empty text for a missing licence.
    EXPECT_FALSE(blocks[1]->findChild<QPushButton*>("licenseLink"));
    EXPECT_EQ(blocks[1]->findChild<QLabel*>("licenseText")->text(), "");
    // The link depends on the address alone: this entry has one although its licence text is
    // missing.
    EXPECT_TRUE(blocks[2]->findChild<QPushButton*>("licenseLink"));
    EXPECT_EQ(blocks[2]->findChild<QLabel*>("licenseText")->text(), "");
}

} // namespace
} // namespace muvelo::settingspagestest

namespace muvelo::settingspagestest {
namespace {

// The credited components that no Debian package brings, and the header-only ones compiled into the
// program, have their licence texts in an installed program, in its share/muvelo/licenses folder.
TEST_F(AboutFixture, EveryCreditedComponentHasItsLicenceTextOnceInstalled) {
    // An installation into the test's own folder, so the system's folders stay as they are.
    const std::string prefix = folder.path + "/prefix";
    // Runs CMake's install step for the "licenses" component of the build folder, which shows what
    // the install rules deliver and not just what lies in the source tree.
    const testsupport::CommandResult installed = testsupport::runCommand(
        {MUVELO_CMAKE_COMMAND, "--install", MUVELO_BINARY_DIR, "--prefix", prefix, "--component", "licenses"}, true);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    const ThirdPartyLicenseFolders bare(prefix + "/share/muvelo/licenses", std::nullopt);
    // A phrase that has to occur in the text for each licence name, which catches a file that is
    // there but holds another licence.
    const std::map<std::string, std::string> licenceWords{
        {"MIT", "Permission is hereby granted"}, {"MPL-2.0", "Mozilla Public License"}, {"BSL-1.0", "Boost Software License"}};
    for (const char* key : {"hysteria", "public-suffix-list", "shoes", "libasio-dev", "nlohmann-json3-dev"}) {
        const auto notice = std::find_if(ThirdPartyNotice::all().begin(), ThirdPartyNotice::all().end(),
                                         [&](const ThirdPartyNotice& n) { return n.file == key; });
        // Stops before the end iterator could be dereferenced and names the key that has no
        // notice.
        ASSERT_NE(notice, ThirdPartyNotice::all().end()) << key;
        const std::optional<std::string> text = bare.licenseText(*notice);
        ASSERT_TRUE(text) << key;
        // Asked before at(), which would throw for a licence without a phrase; this way the
        // failure names the licence to add to the map.
        ASSERT_TRUE(licenceWords.count(notice->license)) << notice->license;
        EXPECT_NE(text->find(licenceWords.at(notice->license)), std::string::npos) << key;
    }
}

} // namespace
} // namespace muvelo::settingspagestest
