// End to end: Discovery on and off under a configuration whose default is a policy group, the app's own
// switch to a configuration whose default is direct (MuveloCore following it), Discovery on again through
// the fallback sheet ("Route via proxy", the alert "Before You Start Discovery" answered Continue), then
// a program without a rule fetching through MuveloCore: its row comes in over the next polls, routed
// through the chosen proxy, with the page's rows built on the background executor and labelled through
// the app's resolver, as the running page has them.
#include "app/connections/ConnectionsView.h"
#include "app/connections/ConnectionsViewModel.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/configuration/ConfigurationListView.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppScenes.h"
#include "app/launch/DiscoveryFallbackWiring.h"
#include "app/launch/MuveloApp.h"
#include "app/rules/AppResolver.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/uikit/Alert.h"
#include "app/window/SidebarView.h"
#include "app/window/WhatsNew.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "tests/support/Commands.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::runtime::Task;

// Forwards the page model's calls to the running MuveloCore. The manager is held by reference, so
// it must outlive this object and any model using it, and manager.ipc() is asked for anew at each
// call, so no client is kept between calls.
struct DiscoveryLiveCore final : ConnectionsViewModel::Core {
    ExtensionManager& manager;
    explicit DiscoveryLiveCore(ExtensionManager& manager) : manager(manager) {}
    bool isRunning() const override { return manager.state() == ExtensionState::running; }
    asio::awaitable<std::vector<ConnectionLogDTO>> fetchLogs() override { return manager.ipc().getLogs(); }
    asio::awaitable<void> setLogging(bool enabled) override { return manager.ipc().setLogging(enabled); }
    bool acceptsPushes() const override { return manager.acceptsPushes(); }
    // This is a plain function that hands on the awaitable it gets, not a coroutine of its own, so
    // it adds no step between the model's co_await and the IPC call. The fallback is moved on and
    // is spent afterwards.
    asio::awaitable<void> setDiscoveryMode(bool enabled, std::optional<OutboundReference> fallback,
                                           std::optional<Date> expiresAt) override {
        return manager.ipc().setDiscoveryMode(enabled, std::move(fallback), expiresAt);
    }
};
// Keeps the Discovery choice in memory, so the test neither reads nor changes a stored one. Both
// optionals start empty, which means the sheet opens with no remembered fallback, and
// setDiscoveryFallback replaces kind and proxy ID together, so an old ID can't stay beside a new
// kind.
struct DiscoveryLiveSettings final : ConnectionsViewModel::Settings {
    std::optional<std::string> kind, proxyID;
    // Logging is reported as on whatever is set, since the test waits for rows that come from
    // fetched logs.
    std::optional<bool> loggingEnabled() const override { return true; }
    void setLoggingEnabled(bool) override {}
    std::optional<std::string> discoveryFallbackKind() const override { return kind; }
    std::optional<std::string> discoveryFallbackProxyID() const override { return proxyID; }
    void setDiscoveryFallback(const std::string& k, const std::optional<std::string>& id) override {
        kind = k;
        proxyID = id;
    }
};
// This desktop's bundles name no executable, as the app's page has it.
struct DiscoveryLiveBundles final : ConnectionAppLabel::BundleExecutables {
    std::optional<std::string> mainExecutable(const std::string&) override { return std::nullopt; }
};
// An empty catalog: on the page no program has a rule, which is the case the test is about.
struct DiscoveryLiveRules final : ConnectionRuleCatalog {
    std::vector<Rule> rules() override { return {}; }
};
struct DiscoveryLiveAdding final : ConnectionRuleAdding {
    void addRule(QWidget*, const std::string&, const std::optional<std::string>&) override {}
};

// Presses Continue on the alert "Before You Start Discovery" once it is up.
void continueAtTheAlert(QObject& owner, bool& answered) {
    // The timer is a child of `owner` and ends with it at the latest. It writes through a
    // reference, so `answered` has to stay alive for as long as the timer runs.
    auto* watch = new QTimer(&owner);
    QObject::connect(watch, &QTimer::timeout, watch, [watch, &answered] {
        // The cast gives null both when no modal is up and when the modal is of another type, so
        // the timer simply tries again 5 ms later in either case.
        auto* alert = dynamic_cast<AppAlert*>(QApplication::activeModalWidget());
        if (alert == nullptr) return;
        // The flag is set and the timer stopped before the click, because the click closes the
        // alert and may run further handlers; a tick after that must not press a button again.
        answered = true;
        watch->stop();
        alert->button(1)->click();
    });
    watch->start(5);
}

// Dante, saved as a SOCKS5 proxy.
ProxyServerProfile insertDante(platform::store::ModelContext& context, decltype(ProxyServerProfile::Values::port) port) {
    ProxyServerProfile::Values danteValues;
    danteValues.name = "Dante";
    danteValues.type = ProxyType::socks5;
    danteValues.host = "127.0.0.1";
    danteValues.port = port;
    return ProxyServerProfile::insert(context, danteValues);
}

// Dante, a group of it, one configuration going to the group (the active one) and one going direct.
struct GroupedAndDirect {
    // `dante` is the ID of a proxy profile, while the other two are IDs of configurations. The
    // group's own ID is not handed out, since the tests reach the group only through the grouped
    // configuration.
    UUID dante;
    UUID grouped;
    UUID direct;
};
// Inserts in order of reference: the proxy first, then the group that names it, then the
// configuration that names the group. Nothing is saved here; the caller has to save the context
// and refresh the switch service before it loads the routing.
GroupedAndDirect storeGroupedAndDirect(platform::store::ModelContext& context, decltype(ProxyServerProfile::Values::port) port) {
    const ProxyServerProfile dante = insertDante(context, port);
    ProxyGroupProfile::Values groupValues;
    groupValues.name = "Group";
    const ProxyGroupProfile group = ProxyGroupProfile::insert(context, groupValues);
    ProxyGroupSettings settings;
    // The group's one member is also its selection, so traffic sent to the group goes out through
    // Dante.
    settings.members = {OutboundReference::entry(dante.id())};
    settings.selection = OutboundReference::entry(dante.id());
    group.setSettings(settings);
    // Configurations already in the store are made inactive first, so that "Grouped" is the only
    // one marked active when the stored routing is loaded.
    for (const AppConfiguration& existing : AppConfiguration::fetchAll(context)) existing.setActive(false);
    AppConfiguration::Values grouped;
    grouped.name = "Grouped";
    grouped.isActive = true;
    grouped.defaultTarget = OutboundReference::entry(group.id());
    const UUID groupedID = AppConfiguration::insert(context, grouped).id();
    AppConfiguration::Values direct;
    direct.name = "Direct";
    direct.defaultTarget = OutboundReference::direct();
    direct.sortOrder = 1;
    // The three fields share one type, so a changed order would still compile. A braced list is
    // evaluated from left to right, so "Direct" is inserted here, after "Grouped".
    return {dante.id(), groupedID, AppConfiguration::insert(context, direct).id()};
}

// The page, its model and their collaborators are put together by hand on top of the app's graph.
// What the model refers to is declared before it, and the page sits in an inner block, so the page
// goes first, then the model, then the objects they use.
TEST(DiscoveryLive, OnOffTheAppsSwitchToADirectDefaultThenOnThroughTheSheetAndAProgramWithoutARule) {
    testsupport::LiveOpening opening("muvelo-discovery-live");
    // A machine that can't run the live set-up skips the test, while a set-up that was tried and
    // went wrong fails it. Both are checked before opening.core() is used.
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;
    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    // The choice is stored and so outlasts this test's objects, which is why the test's last lines
    // set it back to "system".
    AppLanguage::setStoredChoice("en");
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    AppGraph& graph = *appConfiguration;
    ConfigurationSwitchService& switches = graph.switches();
    ASSERT_NE(switches.modelContainer(), nullptr);
    platform::store::ModelContext& context = switches.modelContainer()->mainContext();

    const GroupedAndDirect seeded = storeGroupedAndDirect(context, opening.dante().port);
    // The seeded rows are saved and the switch service refreshed before the routing is loaded from
    // the same context, so that MuveloCore starts under the "Grouped" configuration.
    context.save();
    switches.refresh();

    // This callback and the one passed below it answer with nothing for any input, so the loaded
    // routing depends on the seeded store alone and on no older secrets.
    const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
    const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(stored.has_value());
    ExtensionManager& manager = testsupport::managerStartingWith(graph, stored->routingConfiguration({}));
    if (!testsupport::runLiveCore(manager)) return;

    MainActor actor = MainActor::current();
    // The model gets a shared pointer to the core, but settings, sources and detector go in by
    // reference, so these have to stay alive until the model is gone.
    auto core = std::make_shared<DiscoveryLiveCore>(manager);
    DiscoveryLiveSettings pageSettings;
    // Labels through the app's own resolver, as the running page reads them.
    const auto identities = ToolIdentitySource::live();
    const auto locator = InstalledAppLocator::live();
    AppResolver resolver(*identities, *locator, actor.clock());
    DiscoveryLiveBundles bundles;
    StandardConnectionAppSources sources(resolver, bundles);
    EncryptedDNSDetector detector(actor.clock());
    // The model works on the main actor's executor and is given a background one for building
    // rows. A result therefore shows only after the event loop has turned, and the checks below
    // wait with eventuallyProcessingEvents instead of reading the state straight after a click.
    ConnectionsViewModel model(core, pageSettings, sources, detector, actor.executor(),
                               platform::runtime::Executor::background().executor(), actor.clock(), "com.ravik.Muvelo");
    DiscoveryLiveRules rules;
    DiscoveryLiveAdding adding;
    LiveDiscoveryFallbacks fallbacks(graph);
    {
        // The block's end destroys the page while its model still exists and before endLiveCore
        // runs, so no widget is left that could ask a stopped core.
        ConnectionsView page(model, rules, adding, fallbacks);
        page.resize(1000, 600);
        page.show();
        model.activate();

        // The group's default: Discovery follows it, no sheet.
        page.reloadRules();
        // The switch is a toggle: this click turns Discovery on and the next turns it off. It has
        // to be off again before the configuration changes, or the later click meant to open the
        // sheet would turn Discovery off instead.
        page.discoverySwitch().click();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return model.discoveryFollowsDefault(); }));
        EXPECT_EQ(page.fallbackSheet(), nullptr);
        page.discoverySwitch().click();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !model.isDiscoveryMode(); }));

        // The app's switch to the configuration going direct, pushed to MuveloCore.
        std::optional<UUID> directID;
        for (const AppConfiguration& configuration : AppConfiguration::fetchAll(context)) {
            if (configuration.name() == "Direct") directID = configuration.id();
        }
        ASSERT_TRUE(directID);
        // Three states in one value: empty while the switch is still running, then true or false
        // as its result. It is shared with the task, so the task can still write to it if the wait
        // below times out and the test body has already returned.
        auto switched = std::make_shared<std::optional<bool>>();
        Task<void>::spawn(actor.executor(), [switched, &switches, id = *directID]() -> asio::awaitable<void> {
            *switched = co_await switches.switchTo(id);
        });
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return switched->has_value(); }, std::chrono::seconds(60)));
        // The first star goes through the shared pointer, the second through the optional, which
        // the wait above has shown to be filled.
        ASSERT_TRUE(**switched);
        page.reloadRules();
        // Makes sure that the page's fallbacks see the new direct default before the click,
        // because that is what makes Discovery ask for a fallback rather than follow the default.
        ASSERT_TRUE(fallbacks.defaultLeadsToDirect());

        // Discovery on: the sheet, Route via proxy with Dante, Confirm, Continue.
        page.discoverySwitch().click();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return page.fallbackSheet() != nullptr; }));
        DiscoveryFallbackSheet* sheet = page.fallbackSheet();
        sheet->selectKind(DiscoveryFallbackKind::proxy);
        std::optional<int> danteIndex;
        for (std::size_t i = 0; i < sheet->choice().proxies.size(); ++i) {
            // The sheet's picker counts proxies from one: Dante at index 0 of choice().proxies is
            // picked with 1. The optional stays empty if Dante isn't offered, which fails the test
            // before anything is picked.
            if (sheet->choice().proxies[i].id == seeded.dante) danteIndex = static_cast<int>(i) + 1;
        }
        ASSERT_TRUE(danteIndex);
        sheet->pickProxy(*danteIndex);
        bool answered = false;
        // The watch has to run before Confirm is clicked. The alert is answered while that click
        // is still being handled, as the check of `answered` right after it requires; started
        // later, it would come too late.
        continueAtTheAlert(page, answered);
        sheet->confirmButton()->click();
        EXPECT_TRUE(answered);
        // All three must hold at once: Discovery is on, it uses a chosen fallback rather than the
        // default, and the sheet has been let go.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
            return model.isDiscoveryMode() && !model.discoveryFollowsDefault() && page.fallbackSheet() == nullptr;
        }));
        EXPECT_EQ(model.discoveryFallback(), OutboundReference::entry(seeded.dante));

        // A program without a rule: its fetch goes through Dante, and its row comes in.
        const fs::path programs = liveCore.root / "programs";
        fs::create_directories(programs);
        // A copy of curl under its own path counts as another program, since the log entries are
        // told apart by appPath. No rule names this path.
        const std::string unruled = (programs / "unruled").string();
        fs::copy_file(opening.curl, unruled);
        testsupport::LiveWebPeer web(opening.address, "answered");
        // With --socks5-hostname, curl leaves the host name unresolved and passes it to the SOCKS
        // port, so MuveloCore gets the name and not just an address. The output equals the peer's
        // body only if the fetch made the whole way there and back.
        const auto fetch = testsupport::runCommand({unruled, "-sS", "--max-time", "60", "--socks5-hostname",
                                                    "127.0.0.1:" + std::to_string(liveCore.localPort),
                                                    "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/"},
                                                   true);
        EXPECT_EQ(fetch.output, "answered");
        // Looks the row up afresh at each call, because a poll can add or move entries. It gives
        // -1 while the program has no entry, so callers check for zero or more before using it as
        // an index.
        const auto unruledRow = [&]() -> int {
            const auto& entries = model.filteredEntries();
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].log.appPath == unruled) return static_cast<int>(i);
            }
            return -1;
        };
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return unruledRow() >= 0 && page.entries().rowCount() > 0; },
                                                            std::chrono::seconds(60)))
            << "rows: " << model.connections().size();
        // The entry is a reference into the model's list and is read before events are processed
        // again, since a later poll may replace what it refers to.
        const ConnectionDisplayEntry& entry = model.filteredEntries().at(static_cast<std::size_t>(unruledRow()));
        // The configuration's default is direct at this point, so an entry marked as proxied
        // through "Dante" can only have got its route from the Discovery fallback.
        EXPECT_EQ(entry.log.action, ConnectionLogDTO::ConnectionAction::proxy);
        EXPECT_EQ(entry.log.proxyName, std::optional<std::string>("Dante"));
        // More polls over the shown rows: a second fetch's row comes in beside the first.
        const std::size_t before = model.connections().size();
        (void)testsupport::runCommand({unruled, "-sS", "--max-time", "60", "--socks5-hostname",
                                       "127.0.0.1:" + std::to_string(liveCore.localPort),
                                       "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/"},
                                      true);
        // Compares the model's connections and not the page's rows, because entries on the page
        // can stand for several connections, as mergedCount shows, and a repeated fetch need not
        // add a row.
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return model.connections().size() > before; },
                                                            std::chrono::seconds(60)));
        // The row is looked up again here, since the polls waited for above may have moved it.
        EXPECT_NE(page.openDetails(unruledRow()), nullptr);

        // Discovery is turned off while the core still runs and the model is still active, as both
        // are needed to carry the change out and to see it. Only then is the model deactivated.
        page.discoverySwitch().click();
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !model.isDiscoveryMode(); }));
        model.deactivate();
    }
    testsupport::endLiveCore(manager, liveCore.socket);
    AppLanguage::setStoredChoice("system");
    fs::remove_all(liveCore.root);
}

// The window's page of a sidebar item once it shows: picked as the user picks it, the page before it let go.
template <class Page>
Page* discoveryLivePage(AppScenes& scenes, NavigationItem item) {
    // Both waits can run out: the function then returns null, either because no visible sidebar
    // row has the item or because no page of the asked type became visible after the click.
    // Callers have to check for that.
    SidebarRow* pick = nullptr;
    (void)testsupport::eventuallyProcessingEvents([&] {
        for (SidebarRow* row : scenes.mainWindow().findChildren<SidebarRow*>()) {
            if (row->item() == item && row->isVisible()) pick = row;
        }
        return pick != nullptr;
    });
    if (pick == nullptr) return nullptr;
    QTest::mouseClick(pick, Qt::LeftButton);
    Page* shown = nullptr;
    (void)testsupport::eventuallyProcessingEvents([&] {
        // Each try starts from null, so a page found in an earlier try, and perhaps deleted since,
        // is never the one returned.
        shown = nullptr;
        for (Page* page : scenes.mainWindow().findChildren<Page*>()) {
            if (page->isVisible()) shown = page;
        }
        return shown != nullptr;
    });
    return shown;
}

// The same steps in the app's own window, three times over: the Connections page the window builds (the
// app's model, fallbacks and alert), let go while the Configurations page shows for each switch and built
// again after it, each program's rows brought in by the polls that follow; then the window closed on the
// page and its root view gone.
TEST(DiscoveryLive, TheStepsThroughTheAppsWindowWithThePageBuiltAgainAfterEachSwitch) {
    testsupport::LiveOpening opening("muvelo-discovery-window");
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;
    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    AppLanguage::setStoredChoice("en");
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    AppGraph& graph = *appConfiguration;
    ConfigurationSwitchService& switches = graph.switches();
    ASSERT_NE(switches.modelContainer(), nullptr);
    platform::store::ModelContext& context = switches.modelContainer()->mainContext();

    const GroupedAndDirect seeded = storeGroupedAndDirect(context, opening.dante().port);
    context.save();
    switches.refresh();

    const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
    const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(stored.has_value());
    ExtensionManager& manager = testsupport::managerStartingWith(graph, stored->routingConfiguration({}));
    if (!testsupport::runLiveCore(manager)) return;

    MainActor actor = MainActor::current();
    const fs::path programs = liveCore.root / "programs";
    fs::create_directories(programs);
    testsupport::LiveWebPeer web(opening.address, "answered");
    // The program's path is the only thing that changes between calls, so the same request can be
    // made as different programs and each is logged under its own path.
    const auto fetchAs = [&](const std::string& program) {
        return testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                        "127.0.0.1:" + std::to_string(liveCore.localPort),
                                        "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/"},
                                       true);
    };
    // The switch is made while the Configurations page shows, so the Connections page is gone meanwhile.
    const auto switchOnTheConfigurationsPage = [&](AppScenes& scenes, const UUID& id) -> bool {
        // Going to the Configurations page first is what takes the Connections page out of the
        // window. False stands for three cases: that page never showed, the switch took over 60
        // seconds, or it ended with false.
        if (discoveryLivePage<ConfigurationListView>(scenes, NavigationItem::configurations) == nullptr) return false;
        auto switched = std::make_shared<std::optional<bool>>();
        Task<void>::spawn(actor.executor(), [switched, &switches, id]() -> asio::awaitable<void> {
            *switched = co_await switches.switchTo(id);
        });
        // The order of the two operands matters: the optional is read only once the wait has found
        // it filled, so a timeout gives false rather than a read of an empty optional.
        return testsupport::eventuallyProcessingEvents([&] { return switched->has_value(); }, std::chrono::seconds(60)) &&
               **switched;
    };
    {
        // What's New has been seen: its sheet would hold every page let go under it.
        StandardSeenFeatureDefaults seen(platform::defaults::UserDefaults::standard());
        std::vector<std::string> features;
        for (const FeatureIntroduction& feature : FeatureIntroduction::all()) features.push_back(feature.id);
        // The IDs of all features are stored before the window is shown, so What's New finds
        // nothing unseen to present when it does.
        seen.setStringArray(WhatsNewPresentation::seenKey, features);
        AppScenes scenes(app, true);
        scenes.showMainWindow();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible(); }));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Round 0 starts under "Grouped", which was seeded as active. Rounds 1 and 2 find the
            // "Direct" configuration that the round before left active and have to switch back
            // first.
            if (round > 0) ASSERT_TRUE(switchOnTheConfigurationsPage(scenes, seeded.grouped));

            // On and off under the group's default: no sheet.
            QPointer<ConnectionsView> page = discoveryLivePage<ConnectionsView>(scenes, NavigationItem::connections);
            ASSERT_NE(page, nullptr);
            QTest::mouseClick(&page->discoverySwitch(), Qt::LeftButton);
            // The state is read from the page's widgets, since the model here belongs to the app.
            // The `page &&` guard turns false if the window lets the page go during the wait, so
            // no deleted widget is touched.
            ASSERT_TRUE(testsupport::eventuallyProcessingEvents(
                [&] { return page && page->discoveryBanner().isVisible() && page->discoverySubtitle().isVisible(); }));
            EXPECT_EQ(page->fallbackSheet(), nullptr);
            QTest::mouseClick(&page->discoverySwitch(), Qt::LeftButton);
            ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return page && !page->discoveryBanner().isVisible(); }));

            ASSERT_TRUE(switchOnTheConfigurationsPage(scenes, seeded.direct));
            EXPECT_TRUE(page.isNull()) << "the window let the page go; a modal up: "
                                       << (QApplication::activeModalWidget() ? QApplication::activeModalWidget()->metaObject()->className() : "none");

            // On through the sheet: Route via proxy with Dante, Confirm, Continue.
            page = discoveryLivePage<ConnectionsView>(scenes, NavigationItem::connections);
            ASSERT_NE(page, nullptr);
            QTest::mouseClick(&page->discoverySwitch(), Qt::LeftButton);
            ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return page && page->fallbackSheet() != nullptr; }));
            DiscoveryFallbackSheet* sheet = page->fallbackSheet();
            sheet->selectKind(DiscoveryFallbackKind::proxy);
            std::optional<int> danteIndex;
            for (std::size_t i = 0; i < sheet->choice().proxies.size(); ++i) {
                if (sheet->choice().proxies[i].id == seeded.dante) danteIndex = static_cast<int>(i) + 1;
            }
            ASSERT_TRUE(danteIndex);
            sheet->pickProxy(*danteIndex);
            bool answered = false;
            // The page owns the watch, so a timer still running goes when the window lets the page
            // go.
            continueAtTheAlert(*page, answered);
            QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
            EXPECT_TRUE(answered);
            ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
                return page && page->fallbackSheet() == nullptr && page->discoveryChip().isVisible();
            }));

            // A program without a rule, twice: its rows come in over the polls that follow.
            const std::string unruled = (programs / ("unruled-" + std::to_string(round))).string();
            // Each round has a program of its own, "unruled-0" to "unruled-2", so rows left from
            // an earlier round can't satisfy this round's waits.
            fs::copy_file(opening.curl, unruled, fs::copy_options::overwrite_existing);
            EXPECT_EQ(fetchAs(unruled).output, "answered");
            const auto rowsOf = [&] {
                int rows = 0;
                if (!page) return rows;
                for (int i = 0; i < page->entries().rowCount(); ++i) {
                    // Adds up connections, not table rows: two fetches shown as one row with a
                    // mergedCount of 2 give 2, as two rows with a count of 1 each would.
                    if (page->entries().entry(i).log.appPath == unruled) rows += static_cast<int>(page->entries().entry(i).mergedCount);
                }
                return rows;
            };
            ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return rowsOf() > 0; }, std::chrono::seconds(60)));
            // Taken before the second fetch, so that the wait below asks for growth over what was
            // already shown and not for a fixed number.
            const int first = rowsOf();
            EXPECT_EQ(fetchAs(unruled).output, "answered");
            EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return rowsOf() > first; }, std::chrono::seconds(60)));
            ASSERT_FALSE(page.isNull());

            QTest::mouseClick(&page->discoverySwitch(), Qt::LeftButton);
            // Discovery ends each round switched off, which the next round relies on: its first
            // click is meant to turn it on.
            ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return page && !page->discoveryBanner().isVisible(); }));
        }
        // The user closes the window on the page: its root view goes at the next turn, the page with it.
        QPointer<ConnectionsView> closedOn = discoveryLivePage<ConnectionsView>(scenes, NavigationItem::connections);
        ASSERT_NE(closedOn, nullptr);
        scenes.mainWindow().close();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !scenes.mainWindow().isVisible(); }));
        // Qt holds back deletions asked for with deleteLater() until control is back in the event
        // loop. The test stays inside its own function, so it delivers them by hand before it
        // checks that the page is gone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(closedOn.isNull());
    }
    testsupport::endLiveCore(manager, liveCore.socket);
    AppLanguage::setStoredChoice("system");
    fs::remove_all(liveCore.root);
}

// The window closed on the Connections page and opened again: the page it builds then still shows a
// program without a rule fetching through the default proxy with Discovery off, as the first window's
// page did.
TEST(DiscoveryLive, AProgramWithoutARuleShowsOnThePageOfAReopenedWindow) {
    testsupport::LiveOpening opening("muvelo-discovery-reopen");
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;
    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    AppLanguage::setStoredChoice("en");
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    AppGraph& graph = *appConfiguration;
    ConfigurationSwitchService& switches = graph.switches();
    ASSERT_NE(switches.modelContainer(), nullptr);
    platform::store::ModelContext& context = switches.modelContainer()->mainContext();
    const ProxyServerProfile dante = insertDante(context, opening.dante().port);
    for (const AppConfiguration& existing : AppConfiguration::fetchAll(context)) existing.setActive(false);
    // A default that takes the flow: one that leaves directly hands an app without a rule on unlogged.
    AppConfiguration::Values proxied;
    proxied.name = "Proxied";
    proxied.isActive = true;
    proxied.defaultTarget = OutboundReference::entry(dante.id());
    AppConfiguration::insert(context, proxied);
    context.save();
    switches.refresh();

    const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
    const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(stored.has_value());
    ExtensionManager& manager = testsupport::managerStartingWith(graph, stored->routingConfiguration({}));
    if (!testsupport::runLiveCore(manager)) return;

    const fs::path programs = liveCore.root / "programs";
    fs::create_directories(programs);
    testsupport::LiveWebPeer web(opening.address, "answered");
    // A program of its own name, fetched with once; its rows on the page shown now (below zero: no page,
    // Discovery on, or the fetch failed).
    const auto fetchedRows = [&](AppScenes& scenes, const std::string& name) -> int {
        // The page is looked up in the window at each call, so the same helper works for the first
        // window's page and for the one built after reopening.
        QPointer<ConnectionsView> page = discoveryLivePage<ConnectionsView>(scenes, NavigationItem::connections);
        if (page == nullptr) return -1;
        // A visible banner means Discovery is on, and then a row would not prove that the program
        // shows without it.
        if (page->discoveryBanner().isVisible()) return -2;
        const std::string program = (programs / name).string();
        fs::copy_file(opening.curl, program, fs::copy_options::overwrite_existing);
        const auto fetched = testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                                      "127.0.0.1:" + std::to_string(liveCore.localPort),
                                                      "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/"},
                                                     true);
        // The negative results tell the failed step apart in the test's output. Zero means
        // something else: the fetch worked, but no row for the program came within 60 seconds.
        if (fetched.output != "answered") return -3;
        int rows = 0;
        (void)testsupport::eventuallyProcessingEvents([&] {
            // Every try counts the whole table again, so the sum has to start from zero or rows
            // seen before would be counted twice.
            rows = 0;
            if (!page) return false;
            for (int i = 0; i < page->entries().rowCount(); ++i) {
                if (page->entries().entry(i).log.appPath == program) rows += static_cast<int>(page->entries().entry(i).mergedCount);
            }
            return rows > 0;
        }, std::chrono::seconds(60));
        return rows;
    };
    {
        StandardSeenFeatureDefaults seen(platform::defaults::UserDefaults::standard());
        std::vector<std::string> features;
        for (const FeatureIntroduction& feature : FeatureIntroduction::all()) features.push_back(feature.id);
        seen.setStringArray(WhatsNewPresentation::seenKey, features);
        AppScenes scenes(app, true);
        scenes.showMainWindow();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible(); }));
        EXPECT_GT(fetchedRows(scenes, "before-closing"), 0);

        QPointer<ConnectionsView> closedOn = discoveryLivePage<ConnectionsView>(scenes, NavigationItem::connections);
        ASSERT_NE(closedOn, nullptr);
        scenes.mainWindow().close();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !scenes.mainWindow().isVisible(); }));
        // Delivers the held-back deletions at each try until the old page is gone. This has to be
        // finished before the window is shown again, so that the page found next is a new one.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return closedOn.isNull();
        }));

        scenes.showMainWindow();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return scenes.mainWindow().isVisible(); }));
        // The program has another name than the one before closing, so the first program's row, if
        // still listed, can't pass for the new one.
        EXPECT_GT(fetchedRows(scenes, "after-reopening"), 0);
        scenes.mainWindow().close();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !scenes.mainWindow().isVisible(); }));
        // The second window's deletions are delivered here too, while the app's objects and
        // MuveloCore are still there, and not left for a later turn.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    testsupport::endLiveCore(manager, liveCore.socket);
    AppLanguage::setStoredChoice("system");
    fs::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
