// The kill switch when MuveloCore dies or stops answering, in virtual time: the extension manager over the
// fake host, the coordinator over that host's content filter, the hold watch, its check of the host and
// the shortfall announcement as the app wires them, the dashboard's status card and shortfall card. The
// window never says the filter holds apps that nothing confirms it holds, and a proxy that drops under
// held apps is told once the filter is confirmed to hold them.
#include "app/dashboard/DashboardPageModel.h"
#include "app/dashboard/DashboardStatus.h"
#include "app/extension/ExtensionManager.h"
#include "app/killswitch/HeldAppMatching.h"
#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/killswitch/KillSwitchDashboardReading.h"
#include "app/killswitch/KillSwitchShortfallViews.h"
#include "app/killswitch/KillSwitchWatchServices.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/store/PersistenceStack.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/ActivityLogSupport.h"
#include "tests/support/FakeBundles.h"
#include "tests/support/FakeExtensionHost.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

namespace muvelo {
namespace {

namespace pp = platform::provider;
using platform::runtime::Seconds;
using S = VPNStatus;

const std::string heldPath = "/opt/held/held";

// The content filter MuveloCore's host keeps: its record while the host answers; a host that is gone
// fails every read at once, one that hangs answers none within any budget.
struct HostFilter final : KillSwitchFilterSystem {
    explicit HostFilter(platform::runtime::testing::VirtualTimeExecutor& vt) : vt(vt) {}
    platform::runtime::testing::VirtualTimeExecutor& vt;
    KillSwitchFilterRecord record;
    bool gone = false;
    bool hangs = false;
    // Root's MuveloFilter unit holds this user's apps at boot.
    bool bootHeld = false;
    bool heldByBootFilter() override { return bootHeld; }

    asio::awaitable<KillSwitchFilterRecord> load() override {
        if (gone) throw pp::vpnError(pp::VPNErrorCode::connectionFailed);
        co_await platform::runtime::sleepFor(Seconds(hangs ? 3600 : 0.01), platform::runtime::ClockKind::continuous, vt.clock());
        co_return record;
    }
    asio::awaitable<void> save(KillSwitchFilterSave) override {
        throw std::runtime_error("not saved here");
        co_return;
    }
    asio::awaitable<void> remove() override {
        throw std::runtime_error("not removed here");
        co_return;
    }
};

struct LivenessDependencies final : KillSwitchCoordinator::Dependencies {
    asio::awaitable<bool> extensionIsAvailable() override { co_return true; }
    bool extensionUpgradePending() override { return false; }
    asio::awaitable<std::vector<std::string>> detectProxyServerPaths(std::vector<ProxyProfileDTO>) override {
        co_return std::vector<std::string>{};
    }
    void recordActivity(std::string, std::optional<std::string>) override {}
    std::optional<std::string> readPassword(const ProxyServerProfile&) override { return std::nullopt; }
    std::optional<SubscriptionSecrets> subscriptionSecrets(const UUID&) override { return std::nullopt; }
};

struct LivenessConsent final : KillSwitchConsentMemory {
    bool isRecorded() override { return true; }
    void record() override {}
};

struct KillSwitchLiveness : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::optional<MainActor> previous;
    testsupport::TempDir dir;
    std::unique_ptr<platform::defaults::UserDefaults> defaults;
    ActivityLogger activity;
    LaunchRecoveryHold recoveryHold;
    testsupport::FakeHost host{vt};
    HostFilter filter{vt};
    LivenessDependencies dependencies;
    LivenessConsent consent;
    std::shared_ptr<ModelContainer> store = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    testsupport::FakeBundles bundles;
    std::unique_ptr<platform::system::ProcessTable> processes;
    std::unique_ptr<KillSwitchRunningApps> runningApps;
    std::unique_ptr<testsupport::RecordedNotices> notices;
    std::unique_ptr<ExtensionManager> manager;
    std::unique_ptr<KillSwitchCoordinator> coordinator;
    std::unique_ptr<KillSwitchWatchServices> watch;
    std::unique_ptr<KillSwitchDashboardReading> dashboard;
    std::unique_ptr<KillSwitchShortfallCardHost> card;

    void SetUp() override {
        testsupport::qtApplication();
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        testsupport::freshActivityLog(activity);
        defaults = std::make_unique<platform::defaults::UserDefaults>(dir.file("defaults.json"));
        notices = std::make_unique<testsupport::RecordedNotices>(vt);
        // One held app runs: a process table of one process whose executable the held rule names.
        std::filesystem::create_directories(dir.file("proc/4242"));
        std::filesystem::create_symlink(heldPath, dir.file("proc/4242/exe"));
        processes = std::make_unique<platform::system::ProcessTable>(dir.file("proc"));
        runningApps = std::make_unique<KillSwitchRunningApps>(*processes, bundles);
        storeHeldRule();
        // The filter MuveloCore keeps, enabled, holding the app.
        AppRuleDTO held;
        held.id = UUID::random();
        held.appName = "Held";
        held.bundleID = heldPath;
        held.appPath = heldPath;
        held.killSwitch = true;
        held.target = OutboundReference::entry(UUID::random());
        RoutingConfiguration routing;
        routing.rules = {held};
        filter.record = KillSwitchFilterRecord{KillSwitchFilterState::enabled, KillSwitchVendorConfiguration{routing, 1}};
    }
    void TearDown() override {
        retireApp();
        notices.reset();
        MainActor::install(*previous);
    }

    // The app ends, its work let run out first.
    void retireApp() {
        card.reset();
        watch.reset();
        vt.advance(Seconds(4000));
        dashboard.reset();
        coordinator.reset();
        manager.reset();
    }
    // The app of one case ends, and the next case's host and records are fresh.
    void endRun() {
        retireApp();
        host = testsupport::FakeHost(vt);
        filter.gone = false;
        filter.bootHeld = false;
        testsupport::freshActivityLog(activity);
        notices = std::make_unique<testsupport::RecordedNotices>(vt);
    }

    void storeHeldRule() {
        platform::store::ModelContext& context = store->mainContext();
        AppConfiguration::Values configuration;
        configuration.name = "Home";
        configuration.isActive = true;
        const UUID active = AppConfiguration::insert(context, configuration).id();
        ProxyServerProfile::Values proxy;
        proxy.name = "Office";
        proxy.type = ProxyType::socks5;
        proxy.host = "proxy.example.net";
        proxy.port = 1080;
        const UUID server = ProxyServerProfile::insert(context, proxy).id();
        AppRule::Values rule;
        rule.appName = "Held";
        rule.bundleID = heldPath;
        rule.appPath = heldPath;
        rule.configurationID = active;
        rule.proxyMode = ProxyMode::proxy;
        rule.targetProxyID = server;
        rule.killSwitch = true;
        rule.appType = AppType::cli;
        (void)AppRule::insert(context, rule);
        context.save();
    }

    // The app as it runs: the manager's first check settled, the filter read, the watch started.
    void launch(S tunnel) {
        host.saveTunnel(tunnel);
        manager = std::make_unique<ExtensionManager>(host, *defaults, activity, recoveryHold);
        vt.advance(Seconds(1));
        coordinator = std::make_unique<KillSwitchCoordinator>(KillSwitchConfigurationService(filter, KillSwitchCoordinator::liveBudget),
                                                              dependencies, consent);
        coordinator->setContainer(store);
        (void)coordinator->readStoredRouting();
        (void)coordinator->reloadFilter();
        vt.advance(Seconds(1));
        watch = std::make_unique<KillSwitchWatchServices>(*coordinator, *manager, *notices->notifier, activity, *runningApps,
                                                          KillSwitchWatchServices::Timing{}, MainActor::current());
        watch->start();
        dashboard = std::make_unique<KillSwitchDashboardReading>(*coordinator);
        card = std::make_unique<KillSwitchShortfallCardHost>(*coordinator, [] {});
    }

    std::string statusTitle() {
        const DashboardStatusCard status{
            DashboardStatusPresentation::make(manager->state(), manager->isFirstStateCheckPending(), dashboard->heldAppCount())};
        return status.title();
    }
    std::vector<std::string> entries(const std::string& title) const {
        std::vector<std::string> found;
        for (const auto& entry : activity.entries())
            if (entry.title == title) found.push_back(entry.details.value_or(""));
        return found;
    }
    // The virtual seconds until `done` holds, looked at every tenth of a second; none past `limit`.
    template <class F>
    std::optional<double> secondsUntil(F done, double limit) {
        for (int tenths = 0; tenths <= int(limit * 10); ++tenths) {
            if (done()) return tenths / 10.0;
            vt.advance(Seconds(0.1));
        }
        return std::nullopt;
    }
    // The card says within 5 s that the hold is not confirmed; then the seconds until the hold notice
    // came (none when it did not within two minutes).
    std::optional<double> holdUnconfirmedThenTold() {
        const std::optional<double> unconfirmed = secondsUntil([&] { return card->shown().has_value(); }, 60);
        EXPECT_TRUE(unconfirmed) << "no Kill Switch Not Confirmed";
        if (!unconfirmed) return std::nullopt;
        EXPECT_LE(*unconfirmed, 5.1);
        EXPECT_EQ(card->shown()->cause, KillSwitchShortfall::Cause::unanswered) << "Kill Switch Not Confirmed";
        return secondsUntil([&] { return !entries("Kill Switch Holding").empty(); }, 120);
    }
};

// While the proxy is not running the filter holds the app and the card says so; once MuveloCore hangs or
// is gone, the card stops saying it within one interval of the check and one budget of the read, the
// shortfall card shows why, the entry is written and the hold notice taken back.
TEST_F(KillSwitchLiveness, AHungOrGoneMuveloCoreIsAShortfallWithinTheDeadlineNotAHeldFilter) {
    const std::string heldTitle = dashboardHeldAppsTitle;
    struct Case {
        const char* what;
        bool gone;
        double deadline;
    };
    const Case cases[] = {
        {"hangs", false, 5 + KillSwitchCoordinator::liveBudget},
        {"is gone", true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        launch(S::disconnected);
        ASSERT_EQ(manager->state(), ExtensionState::installed);
        vt.advance(Seconds(5));
        EXPECT_EQ(statusTitle(), heldTitle) << "MuveloCore answers: the filter holds the app";
        EXPECT_FALSE(card->shown());
        EXPECT_EQ(entries("Kill Switch Holding").size(), 1u) << "the app's own start found the held app running";

        filter.gone = c.gone;
        filter.hangs = !c.gone;
        host.answersPreferences = false;
        const std::optional<double> after = secondsUntil([&] { return statusTitle() != heldTitle; }, 60);
        ASSERT_TRUE(after) << "the card still says the filter holds the app";
        EXPECT_LE(*after, c.deadline + 0.1);
        EXPECT_EQ(statusTitle(), "Ready to Start");
        ASSERT_TRUE(card->shown());
        EXPECT_EQ(card->shown()->cause, KillSwitchShortfall::Cause::unanswered);
        vt.runUntilIdle();
        EXPECT_EQ(entries("Kill Switch Not Confirmed").size(), 1u);
        // The poster takes a notice back once its quiet time has passed.
        EXPECT_TRUE(secondsUntil([&] { return !notices->removed.empty(); }, 10)) << "the hold notice is taken back";

        // Back again with its filter: the hold is confirmed once more.
        filter.gone = filter.hangs = false;
        host.answersPreferences = true;
        ASSERT_TRUE(secondsUntil([&] { return statusTitle() == heldTitle; }, 120));
        EXPECT_FALSE(card->shown());

        endRun();
    }
}

// A running proxy that drops leaves its held apps blocked: while MuveloCore still answers for the
// filter, the hold notice names them once the restart has given up; when MuveloCore itself is gone
// nothing confirms the hold, so the window shows the shortfall and no notice claims a block.
TEST_F(KillSwitchLiveness, AProxyThatDropsUnderHeldAppsIsToldAsAHoldOnlyWhileTheFilterIsConfirmed) {
    const std::string heldTitle = dashboardHeldAppsTitle;
    struct Case {
        const char* what;
        bool coreGone;
    };
    const Case cases[] = {
        {"the provider dies, MuveloCore answers", false},
        {"MuveloCore dies", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        launch(S::connected);
        ASSERT_EQ(manager->state(), ExtensionState::running);
        vt.advance(Seconds(5));
        EXPECT_TRUE(entries("Kill Switch Holding").empty()) << "nothing is held while the proxy runs";

        filter.gone = c.coreGone;
        host.run(host.only().id, {{0.1, S::disconnected, pp::pluginFailedError()}});
        vt.advance(Seconds(0.2));
        EXPECT_NE(manager->state(), ExtensionState::running);
        if (c.coreGone) {
            const std::optional<double> after = secondsUntil([&] { return card->shown().has_value(); }, 60);
            ASSERT_TRUE(after);
            EXPECT_LE(*after, 5.1) << "the drop reads the filter at once";
            EXPECT_EQ(card->shown()->cause, KillSwitchShortfall::Cause::unanswered);
        }
        // The silent restart tries and gives up (no start is wired here); the watch looks after it.
        ASSERT_TRUE(secondsUntil([&] { return manager->state() == ExtensionState::installed && !manager->isTransitionUnderWay(); },
                                 120));
        vt.advance(Seconds(10));
        const std::vector<std::string> holding = entries("Kill Switch Holding");
        if (c.coreGone) {
            EXPECT_TRUE(holding.empty());
            EXPECT_NE(statusTitle(), heldTitle);
        } else {
            EXPECT_EQ(holding, std::vector<std::string>{
                                   "The proxy stopped unexpectedly; Held's connections are blocked until the proxy starts"});
            EXPECT_EQ(notices->titles(), std::vector<std::string>{"Muvelo Proxy Not Running"});
            EXPECT_EQ(statusTitle(), heldTitle) << "the filter is confirmed to hold it";
            EXPECT_FALSE(card->shown());
        }

        endRun();
    }
}

// Root's MuveloCore killed under a running proxy: nothing answers for the filter any more, but
// MuveloFilter holds the kill switch's apps while MuveloCore does not serve. The window says the hold is
// not confirmed, the hold notice names the held app (time-sensitive), MuveloCore is shown stopped, not
// removed, and its return is seen within 5 s with no click.
TEST_F(KillSwitchLiveness, RootsMuveloCoreKilledUnderHeldAppsIsToldAsAHoldAndItsReturnIsSeenWithinSeconds) {
    host.rootsHost = true;
    launch(S::connected);
    ASSERT_EQ(manager->state(), ExtensionState::running);
    vt.advance(Seconds(5));
    ASSERT_TRUE(entries("Kill Switch Holding").empty());

    filter.gone = true;
    host.records = std::vector<ExtensionSystemRecord>{};
    host.hangUp();
    host.announce(host.only().id, S::disconnected, pp::pluginFailedError());
    const std::optional<double> told = holdUnconfirmedThenTold();
    ASSERT_TRUE(told) << "no hold notice for the apps MuveloFilter refuses";
    std::cout << "the hold told " << *told << " s after the host went\n";
    EXPECT_EQ(entries("Kill Switch Holding"),
              std::vector<std::string>{"The proxy stopped unexpectedly; Held's connections are blocked until the proxy starts"});
    ASSERT_EQ(notices->titles(), std::vector<std::string>{"Muvelo Proxy Not Running"});
    EXPECT_TRUE(notices->added.back().content.timeSensitive);
    EXPECT_TRUE(manager->coreStoppedOutside()) << "stopped, not removed";
    for (const auto& entry : activity.entries()) EXPECT_NE(entry.title, "Extension Removed");
    vt.advance(Seconds(30));
    for (const std::string& removed : notices->removed) EXPECT_EQ(removed.find("killSwitchHolding"), std::string::npos) << "the notice stays while its app is held: " << removed;

    // Root has it up again: seen within 5 s, the filter confirmed again.
    filter.gone = false;
    host.records = std::vector<ExtensionSystemRecord>{testsupport::enabledRecord("1.0")};
    const std::optional<double> back = secondsUntil([&] { return !manager->coreStoppedOutside(); }, 30);
    ASSERT_TRUE(back);
    std::cout << "its return seen " << *back << " s after it was up\n";
    EXPECT_LE(*back, 5.0);
    EXPECT_TRUE(secondsUntil([&] { return !card->shown().has_value(); }, 30)) << "the hold is confirmed again";
}

// The app launched while root's MuveloCore installed for this user does not answer, the kill switch's
// filter holding the app: the window tells the hold is not confirmed and the hold notice names the
// held app as for a MuveloCore that died while the app ran, MuveloCore is shown stopped, failed or
// silent, never removed, and its return is seen within 5 s with no click.
TEST_F(KillSwitchLiveness, AnAppLaunchedWhileRootsMuveloCoreIsDownToldTheHoldAndSeesItsReturn) {
    using Kind = pp::SystemHostDown::Kind;
    struct Row {
        const char* name;
        Kind kind;
    };
    const Row rows[] = {{"killed", Kind::failed}, {"stopped", Kind::stopped}, {"frozen", Kind::notResponding}};
    // Without root's MuveloFilter unit for this user nothing holds the app: neither card nor notice says so.
    {
        host.rootsHost = true;
        host.records = std::vector<ExtensionSystemRecord>{testsupport::downRecord("1.0", Kind::failed, "what systemd says")};
        filter.gone = true;
        launch(S::disconnected);
        vt.advance(Seconds(30));
        EXPECT_TRUE(manager->coreStoppedOutside());
        EXPECT_FALSE(card->shown());
        EXPECT_TRUE(entries("Kill Switch Holding").empty());
        EXPECT_TRUE(notices->titles().empty());
        endRun();
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        host.rootsHost = true;
        host.records = std::vector<ExtensionSystemRecord>{testsupport::downRecord("1.0", row.kind, "what systemd says")};
        filter.gone = true;
        filter.bootHeld = true;
        launch(S::disconnected);
        EXPECT_EQ(manager->state(), ExtensionState::notInstalled);
        EXPECT_TRUE(manager->coreStoppedOutside()) << "stopped, not a host to set up";
        const std::optional<double> told = holdUnconfirmedThenTold();
        ASSERT_TRUE(told) << "no hold notice for the apps MuveloFilter refuses";
        // The launch's own word: the proxy was not running when the app came up.
        EXPECT_EQ(entries("Kill Switch Holding"),
                  std::vector<std::string>{"Held was opened while the proxy is not running; its connections are blocked until the proxy starts"});
        ASSERT_EQ(notices->titles(), std::vector<std::string>{"Muvelo Proxy Not Running"});
        EXPECT_TRUE(notices->added.back().content.timeSensitive);
        for (const auto& entry : activity.entries()) EXPECT_NE(entry.title, "Extension Removed");

        filter.gone = false;
        host.records = std::vector<ExtensionSystemRecord>{testsupport::enabledRecord("1.0")};
        const std::optional<double> back = secondsUntil([&] { return !manager->coreStoppedOutside(); }, 30);
        ASSERT_TRUE(back);
        EXPECT_LE(*back, 5.0);
        EXPECT_EQ(manager->state(), ExtensionState::installed);
        EXPECT_TRUE(secondsUntil([&] { return !card->shown().has_value(); }, 30)) << "the hold is confirmed again";

        endRun();
    }
}

} // namespace
} // namespace muvelo
