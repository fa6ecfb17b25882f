// The running app fills every hook of the main window, its root view and the menu-bar menu, and the
// live pages are the pages of their items.
#include "app/activity/ActivityView.h"
#include "app/automation/AutomationView.h"
#include "app/automation/AutomationView.h"
#include "app/backup/BackupSettingsSection.h"
#include "app/configuration/ConfigurationListView.h"
#include "app/connections/ConnectionsView.h"
#include "app/dashboard/DashboardView.h"
#include "app/extension/ExtensionManager.h"
#include "app/groups/ProxyGroupListView.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppScenes.h"
#include "app/launch/AppWiring.h"
#include "app/launch/BackupWiring.h"
#include "app/launch/ConnectionPageWiring.h"
#include "shared/model/DiscoveryFallbackKind.h"
#include "app/launch/MuveloApp.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/ProxyListModel.h"
#include "app/proxies/ProxyListView.h"
#include "app/rules/RuleListView.h"
#include "app/settings/GeneralSettingsTab.h"
#include "app/settings/SettingsPage.h"
#include "app/settings/StartupSettingRowsModel.h"
#include "app/shell/AppLanguage.h"
#include "app/snapshot/ConfigSnapshot.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/store/PersistenceStack.h"
#include "app/testing/ProxyLatencyTester.h"
#include "app/subscriptions/SubscriptionListView.h"
#include "app/traffic/TrafficPageView.h"
#include "app/uikit/TitledEmptyPage.h"
#include "app/window/AppNavigation.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPalette>

#include <algorithm>

namespace muvelo {
namespace {

// What the backups are wired to of the latency tester: its test URL, never a measurement.
struct WiringUnmeasuredProbe final : ProxyLatencyTester::Probe {
    // Finishes without suspending and opens no connection, so a call could not hold up a run of
    // the virtual executor.
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override {
        co_return ProxyLatencyTester::LatencyResult{};
    }
};

// Takes the live factories in turn: the window's services, the root view's, the menu's, and last a
// page for each navigation item. They share one configuration and one virtual clock, so timed
// steps move only when the test advances vt.
TEST(Wiring, EveryHookOfTheWindowRootViewAndMenuIsFilled) {
    // Comes before anything touches the standard user defaults, which this test writes to further
    // down.
    testsupport::isolateUserFolders();
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    testsupport::TestConfiguration configuration(actor);
    const std::shared_ptr<MainWindowServices> pages = liveMainWindowServices(actor, *configuration);
    EXPECT_EQ(pages->features().size(), 4u);
    // Subscriptions and Policy Groups are listed before any exists: the first subscription is made on its
    // page, and the Policy Groups page says where groups come from.
    EXPECT_TRUE(pages->sidebarPages().showsSubscriptions);
    EXPECT_TRUE(pages->sidebarPages().showsPolicyGroups);

    const std::shared_ptr<RootViewServices> root = liveRootViewServices(actor, *configuration);
    EXPECT_NE(root->pages(), nullptr);
    // The root view's answer to the store recovery releases the launch's hold with that answer.
    {
        // The capture has to be in place before the release, because the release is what writes
        // the line looked for.
        platform::log::testing::LogCapture capture("info");
        // Held here first, so that isHeld() being false afterwards is the work of the release. No
        // step is put off in between, which is why the log line counts 0.
        configuration.recoveryHold().hold([] {});
        root->releaseRecoveryHold("continued without a restore");
        EXPECT_FALSE(configuration.recoveryHold().isHeld());
        const auto texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Configuration recovery answered (continued without a restore): 0 "
                                                        "automatic step(s) go on"),
                  texts.end());
    }

    // A snapshot is offered only while the store it would be restored into is open: otherwise the
    // offer's restore could only fail. Offered, it restores.
    {
        testsupport::TempDir dir;
        // Its lists are empty, so a restore has no rules to bring back and the count checked below
        // is 0.
        dir.write("snapshot.json", R"({"schemaVersion":"1.0","exportedAt":"2025-01-02T03:04:05Z","appVersion":"1.0",)"
                                   R"("proxies":[],"configurations":[],"rules":[]})");
        // Read directly first: if the root view then offers nothing, the file cannot be the
        // reason.
        ASSERT_TRUE(ConfigSnapshot::read(dir.file("snapshot.json"))) << "a snapshot the file holds";
        // The expectation is taken from the configuration instead of being fixed, so the check
        // holds whether or not the store is open: the offer must agree with it either way.
        const bool storeOpen = configuration->switches().modelContainer() != nullptr;
        const auto offered = root->readSnapshot(dir.file("snapshot.json"));
        EXPECT_EQ(offered.has_value(), storeOpen);
        if (offered) {
            const RootViewServices::Restored restored = root->restore(*offered);
            EXPECT_EQ(restored.rules, 0);
        }
    }

    // Built in the order of need: the app over the services and configuration, the scenes over the
    // app, the menu over the scenes. Locals go in reverse order, so each one outlives what was
    // built on it.
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *configuration);
    AppScenes scenes(app, true);
    const std::unique_ptr<MenuBarServices> menu = liveMenuBarServices(scenes, actor);
    // The menu's start reads the configuration's extension manager and looks 100 ms apart on the actor's clock.
    const std::shared_ptr<UnwatchedStartServices> start = menu->startServices();
    ASSERT_NE(start, nullptr);
    const ExtensionManager& manager = configuration.extensionManager();
    // Compared with the manager's own answers, not with fixed values, so the check holds in
    // whatever state the manager begins.
    EXPECT_EQ(start->state(), manager.state());
    EXPECT_EQ(start->stateKnown(), manager.stateKnown());
    EXPECT_EQ(start->needsUpgrade(), manager.needsUpgrade());
    EXPECT_EQ(start->lastStartFailure().has_value(), manager.lastStartFailure().has_value());
    {
        bool looked = false;
        platform::runtime::Task<void>::spawn(vt.executor(), [start, &looked]() -> asio::awaitable<void> {
            co_await start->look();
            looked = true;
        });
        // Running until idle does what is ready but does not move the clock, so the look is still
        // waiting. Advancing by 0.1 seconds, the 100 ms between looks, lets it finish.
        vt.runUntilIdle();
        EXPECT_FALSE(looked);
        vt.advance(platform::runtime::Seconds(0.1));
        EXPECT_TRUE(looked);
    }
    // 250 looks at 100 ms apart come to about 25 seconds of watching.
    EXPECT_EQ(UnwatchedStart{start}.maxLooks, 250);
    // The notice before the menu's start keeps its suppression in the standard user defaults: once the
    // user ticked its box there, it returns at once, showing nothing.
    {
        const std::shared_ptr<ProxyStartNoticePresenter> notice = menu->startNotice();
        ASSERT_NE(notice, nullptr);
        // Writing the key stands in for the user's tick. Without it present() would have a notice
        // to show and nobody here to answer it.
        platform::defaults::UserDefaults::standard().set(proxyStartNoticeSuppressedKey, true);
        bool returned = false;
        platform::runtime::Task<void>::spawn(vt.executor(), [notice, &returned]() -> asio::awaitable<void> {
            co_await notice->present();
            returned = true;
        });
        vt.runUntilIdle();
        EXPECT_TRUE(returned);
        // Removed again, so that a later test in the same process does not start with the notice
        // suppressed.
        platform::defaults::UserDefaults::standard().removeObject(proxyStartNoticeSuppressedKey);
    }

    // Each page is its item's, and the traffic page finds the same model every time it is built.
    AppNavigation navigation;
    TrafficPageModel* model = nullptr;
    // Goes over the full list of cases, so a new navigation item is tested without being added
    // here. Until it gets a branch of its own it must be a traffic page or a titled empty page.
    for (NavigationItem item : navigationItemAllCases()) {
        // Owned by this round of the loop, so each page is destroyed before the next is built;
        // navigation is declared outside and outlives them.
        std::unique_ptr<QWidget> page(pages->makePage(item, navigation));
        ASSERT_NE(page, nullptr);
        // The built pages are their own views; the others are titled empty pages until their issues.
        if (item == NavigationItem::configurations) {
            EXPECT_NE(dynamic_cast<ConfigurationListView*>(page.get()), nullptr);
            continue;
        }
        if (item == NavigationItem::activity) {
            EXPECT_NE(dynamic_cast<ActivityView*>(page.get()), nullptr);
            continue;
        }
        if (item == NavigationItem::dashboard) {
            EXPECT_NE(dynamic_cast<DashboardView*>(page.get()), nullptr);
            continue;
        }
        if (item == NavigationItem::policyGroups) {
            EXPECT_NE(dynamic_cast<ProxyGroupListView*>(page.get()), nullptr);
            continue;
        }
        if (item == NavigationItem::proxies) {
            EXPECT_NE(dynamic_cast<ProxyListView*>(page.get()), nullptr);
            continue;
        }
        if (item == NavigationItem::rules) {
            EXPECT_NE(dynamic_cast<RuleListView*>(page.get()), nullptr);
            continue;
        }
        if (item == NavigationItem::subscriptions) {
            EXPECT_NE(dynamic_cast<SubscriptionListView*>(page.get()), nullptr);
            continue;
        }
        if (item == NavigationItem::connections) {
            EXPECT_NE(dynamic_cast<ConnectionsView*>(page.get()), nullptr);
            continue;
        }
        if (item == NavigationItem::automation) {
            EXPECT_NE(dynamic_cast<AutomationView*>(page.get()), nullptr);
            continue;
        }
        if (item == NavigationItem::settings) {
            EXPECT_NE(dynamic_cast<SettingsPage*>(page.get()), nullptr);
            continue;
        }
        if (auto* traffic = dynamic_cast<TrafficPageView*>(page.get())) {
            model = &traffic->model();
            // Built while the first traffic page is still alive. The models are compared by
            // address, so a second model with equal contents would fail.
            std::unique_ptr<QWidget> again(pages->makePage(item, navigation));
            EXPECT_EQ(&dynamic_cast<TrafficPageView*>(again.get())->model(), model);
            continue;
        }
        auto* titled = dynamic_cast<TitledEmptyPage*>(page.get());
        ASSERT_NE(titled, nullptr);
        // Ties the page to its item: a titled empty page made for another item would pass the cast
        // but carry the wrong key.
        EXPECT_EQ(titled->titleKey(), title(item));
    }
    // Set in the traffic branch alone, so null here means that no item gave a TrafficPageView and
    // the shared model was never checked.
    EXPECT_NE(model, nullptr);
}

// The menu and a backup's preferences read the graph's running parts, not stored copies of their own:
// a group's member in use as MuveloCore reports it, the coexistence monitor's conflicts, the login
// item, and the Wi-Fi monitor's switch, which a restored backup turns on at once.
TEST(Wiring, TheMenuAndABackupReadTheGraphsParts) {
    testsupport::isolateUserFolders();
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    testsupport::TestConfiguration configuration(actor);
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *configuration);
    AppScenes scenes(app, true);
    const std::unique_ptr<MenuBarServices> menu = liveMenuBarServices(scenes, actor);

    const UUID group = UUID::random();
    EXPECT_EQ(menu->groupCurrentMember(group), std::nullopt) << "nothing reported yet";
    ProxyGroupStatus status;
    status.current = "direct";
    // The report is keyed by the group's id as text, while the menu asks with the UUID itself, so
    // this also checks that the two forms meet.
    configuration->groupStatuses().receive(ProxyGroupStatusStore::Reported{{group.uuidString(), status}});
    EXPECT_EQ(menu->groupCurrentMember(group), std::optional<std::string>("direct"));
    EXPECT_EQ(menu->groupCurrentMember(UUID::random()), std::nullopt) << "a group MuveloCore did not report";
    EXPECT_FALSE(menu->hasConflicts());

    // Declared before the backup wiring that is handed it, so it is destroyed after it.
    ProxyLatencyTester latency(std::make_shared<WiringUnmeasuredProbe>(), platform::defaults::UserDefaults::standard(), actor.clock());
    BackupWiring backups(*configuration, configuration->automation().wifi(), latency, platform::defaults::UserDefaults::standard(),
                         std::nullopt, actor);
    // References to the graph's own parts. The loop below checks these directly, so a setting that
    // only reached a copy inside the backup wiring would show.
    WiFiMonitorService& wifi = configuration->automation().wifi();
    LaunchAtLoginService& login = configuration->settings().launchAtLogin();
    // Runs the coroutine to its end before returning, which is what makes capturing locals by
    // reference sound. A failed ASSERT leaves only this lambda; the test itself goes on.
    const auto apply = [&](ConfigBackup::Preferences preferences) {
        bool done = false;
        platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            co_await backups.preferences().apply(preferences);
            done = true;
        });
        vt.runUntilIdle();
        ASSERT_TRUE(done);
    };
    // Returns a value, so it cannot use ASSERT, which needs a void function. If the task did not
    // finish, read is empty and value() throws instead.
    const auto current = [&] {
        std::optional<ConfigBackup::Preferences> read;
        platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            read = co_await backups.preferences().currentPreferences();
        });
        vt.runUntilIdle();
        return read.value();
    };
    // On comes before off, so the second round has something to undo and cannot pass merely
    // because a switch starts out off.
    for (const bool on : {true, false}) {
        ConfigBackup::Preferences preferences;
        preferences.launchAtLogin = on;
        preferences.switchConfigurationsAutomatically = on;
        apply(preferences);
        EXPECT_EQ(wifi.autoActivateEnabled(), on) << "the running monitor switches at once";
        EXPECT_EQ(login.isEnabled(), on) << "the login item itself";
        // The parts were checked directly above; this reads the same two settings back the way a
        // new backup would collect them.
        const ConfigBackup::Preferences read = current();
        EXPECT_EQ(read.launchAtLogin, std::optional<bool>(on));
        EXPECT_EQ(read.switchConfigurationsAutomatically, std::optional<bool>(on));
    }
}

// What a restored backup applies is what the next launch finds: the look, the automatic switch and the
// login item, read back by a new graph over the same folders, as a quit and a reopen would.
TEST(Wiring, ARestoredBackupsPreferencesHoldAfterARelaunch) {
    testsupport::isolateUserFolders();
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    testsupport::TestConfiguration configuration(actor);
    // Drives a coroutine lambda to its end on the virtual executor. The body is held by value and
    // lives until run returns, by which time the task is expected to be done.
    const auto run = [&](auto body) {
        bool done = false;
        platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            co_await body();
            done = true;
        });
        vt.runUntilIdle();
        ASSERT_TRUE(done);
    };
    // Lightness runs from 0 to 255, so a window colour in the lower half counts as dark. It reads
    // the application's palette, hence what is shown and not what is stored.
    const auto windowIsDark = [] { return QApplication::palette().color(QPalette::Window).lightness() < 128; };
    // The second round starts from the dark, Chinese state the first one left behind, so each
    // setting has to be turned back and not just found at its default.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "turned on, dark" : "turned off, light");
        {
            // This block ends before the graph is made anew: the tester and the backup wiring
            // refer to parts of the present graph and must be gone by then.
            ProxyLatencyTester latency(std::make_shared<WiringUnmeasuredProbe>(), platform::defaults::UserDefaults::standard(),
                                       actor.clock());
            BackupWiring backups(*configuration, configuration->automation().wifi(), latency,
                                 platform::defaults::UserDefaults::standard(), std::nullopt, actor);
            ConfigBackup::Preferences carried;
            // One flag drives all four settings: on carries dark, both switches on and zh-Hans;
            // off carries light, both switches off and en.
            carried.appearance = on ? "dark" : "light";
            carried.launchAtLogin = on;
            carried.switchConfigurationsAutomatically = on;
            carried.language = on ? "zh-Hans" : "en";
            run([&]() -> asio::awaitable<void> { co_await backups.preferences().apply(carried); });
            EXPECT_EQ(windowIsDark(), on) << "the look applies at once";
            // In English the translation is the source text itself, so "Cancel" coming back
            // unchanged means English, and anything else means that a translation is loaded.
            EXPECT_EQ(QCoreApplication::translate("Muvelo", "Cancel") != QStringLiteral("Cancel"), on)
                << "and so does the language";
        }
        // From here on configuration-> leads to the new graph, so its parts are fetched afresh
        // below and no reference from before this line is used again.
        configuration.make(actor);
        ProxyLatencyTester latency(std::make_shared<WiringUnmeasuredProbe>(), platform::defaults::UserDefaults::standard(),
                                   actor.clock());
        BackupWiring relaunched(*configuration, configuration->automation().wifi(), latency,
                                platform::defaults::UserDefaults::standard(), std::nullopt, actor);
        EXPECT_EQ(configuration->automation().wifi().autoActivateEnabled(), on);
        EXPECT_EQ(windowIsDark(), on) << "the stored look is applied at launch";
        // Starts empty, so the ASSERT after the run catches a read that did not finish before its
        // fields are looked at.
        std::optional<ConfigBackup::Preferences> read;
        run([&]() -> asio::awaitable<void> { read = co_await relaunched.preferences().currentPreferences(); });
        ASSERT_TRUE(read);
        EXPECT_EQ(read->appearance, std::optional<std::string>(on ? "dark" : "light"));
        EXPECT_EQ(read->launchAtLogin, std::optional<bool>(on)) << "the autostart entry itself";
        EXPECT_EQ(read->switchConfigurationsAutomatically, std::optional<bool>(on));
        // The language comes back as the code that was carried in, not as a display name.
        EXPECT_EQ(read->language, std::optional<std::string>(on ? "zh-Hans" : "en"));
    }
    // The language belongs to the whole process, not to this test's graph, so it is put back for
    // the tests that follow. The choice is stored first, because applyToApplication takes no
    // argument and has to find it there.
    AppLanguage::setStoredChoice("system");
    AppLanguage::applyToApplication();
}

// An import sets preferences under the general tab that shows them, which then shows what was set.
TEST(Wiring, TheGeneralTabFollowsAnImportsPreferences) {
    testsupport::isolateUserFolders();
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    testsupport::TestConfiguration configuration(actor);
    // The backup section is there once the configuration store is open.
    configuration->switches().configure(PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan()));
    auto& defaults = platform::defaults::UserDefaults::standard();
    // Both values are set before the page is built and are the opposite of what the import brings,
    // so a tab that never refreshes cannot pass.
    defaults.set(StartupSettingRowsModel::startsProxyKey, false);
    defaults.set("appearance", "light");
    const std::shared_ptr<MainWindowServices> pages = liveMainWindowServices(actor, *configuration);
    AppNavigation navigation;
    std::unique_ptr<QWidget> page(pages->makePage(NavigationItem::settings, navigation));
    // Found by type anywhere in the page's widget tree, so the test does not depend on how the
    // tabs are nested.
    auto* general = page->findChild<GeneralSettingsTab*>();
    auto* section = page->findChild<BackupSettingsSection*>();
    // findChild gives null when nothing matches, and both pointers are used below.
    ASSERT_TRUE(general && section);
    // Found by its object name, so renaming the picker in the tab needs the same change here.
    auto* appearance = general->findChild<QComboBox*>(QStringLiteral("appearancePicker"));
    // Confirms the starting state, so that the later checks show a change and not a value that was
    // there all along.
    ASSERT_FALSE(general->startsProxyRow()->isOn());
    ASSERT_EQ(appearance->currentData().toString(), QStringLiteral("light"));

    // Writes what an import would set straight into the defaults; no file is read here.
    defaults.set(StartupSettingRowsModel::startsProxyKey, true);
    defaults.set("appearance", "dark");
    // Sent by hand in place of a finished import. The defaults must be written before it, since
    // the tab is expected to show what they hold at this moment.
    emit section->imported();
    EXPECT_TRUE(general->startsProxyRow()->isOn());
    EXPECT_EQ(appearance->currentData().toString(), QStringLiteral("dark"));
    // The keys live in the standard defaults, which outlast the page, so they are taken out again.
    defaults.removeObject(StartupSettingRowsModel::startsProxyKey);
    defaults.removeObject("appearance");
}

// The proxies page's delete asks the connections page for Discovery's fallback: a proxy stored as the
// fallback of a Discovery that is off is deleted; the fallback of a running Discovery is not.
TEST(Wiring, AProxyIsKeptForDiscoveryOnlyWhileDiscoveryRunsWithIt) {
    testsupport::isolateUserFolders();
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    testsupport::TestConfiguration configuration(actor);
    // The store is opened before any page is made, as both the stored proxies and the proxies page
    // depend on it.
    configuration->switches().configure(PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan()));
    std::shared_ptr<ModelContainer> store = configuration->switches().modelContainer();
    ASSERT_NE(store, nullptr);
    // Inserts a proxy and saves at once, so it is in the store when its id is returned. The
    // proxies share a host and a port; only name and id tell them apart, and the test goes by id.
    const auto storeProxy = [&](const char* name) {
        ProxyServerProfile::Values proxy;
        proxy.name = name;
        proxy.type = ProxyType::socks5;
        proxy.host = "proxy.example.net";
        proxy.port = 1080;
        const UUID id = ProxyServerProfile::insert(store->mainContext(), proxy).id();
        store->mainContext().save();
        return id;
    };
    auto& defaults = platform::defaults::UserDefaults::standard();
    // Kind and id are two separate keys and both are written: the kind as its raw value, the id as
    // text.
    const auto storeFallback = [&](const UUID& id) {
        defaults.set("DiscoveryFallbackKind", std::string(rawValue(DiscoveryFallbackKind::proxy)));
        defaults.set("DiscoveryFallbackProxyID", id.uuidString());
    };
    const UUID earlier = storeProxy("Earlier Fallback");
    // Only the setting is written and Discovery is never turned on for this proxy, which gives a
    // fallback that is stored but not in use.
    storeFallback(earlier);
    const UUID running = storeProxy("Running Fallback");
    configuration->outbounds().attach(store);

    const std::shared_ptr<MainWindowServices> pages = liveMainWindowServices(actor, *configuration);
    AppNavigation navigation;
    std::unique_ptr<QWidget> proxiesPage(pages->makePage(NavigationItem::proxies, navigation));
    auto* proxies = dynamic_cast<ProxyListView*>(proxiesPage.get());
    ASSERT_NE(proxies, nullptr);
    // Looks the entry up afresh in the model's present list and returns a copy, because a delete
    // changes that list. An id that is no longer listed gives none.
    const auto entryOf = [&](const UUID& id) -> std::optional<ProxyPageEntry> {
        for (const ProxyPageEntry& entry : proxies->model().entries())
            if (entry.id() == id) return entry;
        return std::nullopt;
    };
    // The list is read only after the executor has run, so that queued loading is done.
    vt.runUntilIdle();
    ASSERT_TRUE(entryOf(earlier));
    EXPECT_EQ(proxies->model().deleteEntry(*entryOf(earlier)).kind, ProxyListModel::DeleteOutcome::Kind::deleted)
        << "Discovery is off: its stored fallback holds nothing";

    // Discovery on again with the other proxy as its fallback, as its sheet confirms it.
    storeFallback(running);
    std::unique_ptr<QWidget> connectionsPage(pages->makePage(NavigationItem::connections, navigation));
    auto* connections = dynamic_cast<ConnectionsView*>(connectionsPage.get());
    ASSERT_NE(connections, nullptr);
    // The applying flag is up only around the change of mode and is lowered again before the
    // fallback is confirmed.
    connections->model().setApplyingControlChange(true);
    connections->model().setDiscoveryMode(true);
    connections->model().setApplyingControlChange(false);
    connections->model().confirmDiscoveryFallback(DiscoveryFallbackKind::proxy, running);
    // Lets the confirmed fallback take effect before the delete is tried.
    vt.runUntilIdle();
    ASSERT_TRUE(entryOf(running));
    // The proxies page was built before Discovery was turned on, so the refusal shows that a
    // delete asks for the state of that moment and not for one remembered from when the page was
    // made.
    EXPECT_EQ(proxies->model().deleteEntry(*entryOf(running)).kind, ProxyListModel::DeleteOutcome::Kind::refused)
        << "the running Discovery sends apps through it";
    // The same proxy that was refused is tried again, with nothing changed but the mode. The
    // executor runs in between, so the change has been carried through by then.
    connections->model().setDiscoveryMode(false);
    vt.runUntilIdle();
    EXPECT_EQ(proxies->model().deleteEntry(*entryOf(running)).kind, ProxyListModel::DeleteOutcome::Kind::deleted)
        << "and once Discovery is off again, it can go";
    // The pages go first, while the services, the navigation and the store they were built on
    // still exist. The last run lets work they left queued end before the graph is torn down.
    connectionsPage.reset();
    proxiesPage.reset();
    vt.runUntilIdle();
    // Both keys are removed, so a later test does not begin with a fallback that names a proxy
    // from this test's store.
    defaults.removeObject("DiscoveryFallbackKind");
    defaults.removeObject("DiscoveryFallbackProxyID");
}

} // namespace
} // namespace muvelo
