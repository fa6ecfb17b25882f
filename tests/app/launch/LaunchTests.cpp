// The launch end to end: every service it reaches notes its call, so the order of a whole launch and
// what each store outcome leads to can be read back.
#include "app/activity/ActivityLogger.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/launch/AppGraph.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/SnapshotWiring.h"
#include "app/shell/LaunchStepLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/LegacyConfigSchema.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/store/StoreBreakWatch.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/MainQueue.h"
#include "platform/store/ModelContext.h"
#include "platform/system/FileRead.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/ActivityLogSupport.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using Outcome = PersistenceStack::Outcome;
using LogOutcome = PersistenceStack::LogStoreOutcome;

// Each call gives a new, empty container with the configuration's schema, so two launches that
// take their store from here share no rows.
std::shared_ptr<ModelContainer> memoryStore() {
    return PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
}

// Stands in for the launch's surroundings: the public fields set what a call answers, and most
// calls leave a note in LaunchStepLog, where the tests read the order back. A test sets the fields
// before it constructs MuveloApp, since the constructor runs the launch. With realStores set, the
// stores are opened as files under root instead of in memory.
class RecordingServices : public LaunchServices {
public:
    testsupport::TempDir dir;
    bool testHost = false;
    bool installed = true;
    // Initialised from dir, so it has to be declared after it. Resetting it stands for a system
    // without an app group, and appGroupContainer() then answers nothing as well.
    std::optional<std::string> root = dir.file("container/Library/Application Support");
    // The default is a store in memory together with the outcome of an ordinary open, so the
    // launch is told it runs on disk without a file being made.
    ConfigurationStoreLaunch::Result storeResult = ConfigurationStoreLaunch::Opened{{memoryStore(), Outcome{}}, std::nullopt};
    LogOutcome activityOutcome;
    LogOutcome trafficOutcome;
    bool hasSnapshotFile = true;
    std::optional<std::string> restorable;
    std::optional<std::string> version = "0.1.0";
    platform::defaults::UserDefaults defaults{dir.file("config/muvelo/defaults.json")};
    // The lambda keeps this object's address and reaches defaults when the record store asks for
    // it. The object must therefore stay where it was built, and defaults has to be declared
    // before the watch so that it outlives it.
    StoreBreakWatch watch{StoreContinuityRecordStore([this]() -> platform::defaults::UserDefaults& { return defaults; })};
    // Filled when the launch opens the store named ActivityLog, so a test can compare its context
    // with the logger's or look at its autosave.
    std::shared_ptr<ModelContainer> activityStore;
    // The real store launch and secondary stores in `root`, and this keychain.
    bool realStores = false;
    // The keychain: the passwords it holds, the deletions it was asked for.
    struct Keychain final : StoreSecretsMove::KeychainAccess {
        std::map<UUID, std::string> passwords;
        std::vector<UUID> deleted;
        // An id without a password gives nullopt, the answer for a secret the keychain doesn't
        // hold.
        std::optional<std::string> readProxyPassword(const UUID& id) override {
            auto it = passwords.find(id);
            if (it == passwords.end()) return std::nullopt;
            return it->second;
        }
        // The deletion is only written down and the password stays in the map, so a test judges by
        // the list of deleted ids and not by what can still be read.
        void deleteProxyPassword(const UUID& id) override { deleted.push_back(id); }
        std::optional<Bytes> readSubscriptionSecrets(const UUID&) override { return std::nullopt; }
        void deleteSubscriptionSecrets(const UUID&) override {}
    } keychain;

    RecordingServices() {
        // The app-group container is private, as the platform makes it.
        std::filesystem::create_directories(*root);
        // The container gets owner-only access (0700) here, because the end-to-end test later
        // checks the permissions of this very folder.
        std::filesystem::permissions(dir.file("container"), std::filesystem::perms::owner_all);
    }

    // Leaves no note, like now() and the plain getters, so the expected sequences hold only the
    // calls whose order matters.
    bool isTestHost() override { return testHost; }
    void installExceptionRecorder() override { note("ExceptionRecorder.install"); }
    void enforceSingleInstance() override { note("enforceSingleInstance"); }
    bool isRunningFromInstallLocation() override {
        note("isRunningFromInstallLocation");
        return installed;
    }
    Date now() override { return Date::fromTimeIntervalSince1970(1'800'000'000); }
    platform::defaults::UserDefaults& userDefaults() override { return defaults; }
    // Follows root, so a test can't end up with a container but no store root, or the reverse.
    std::optional<std::string> appGroupContainer() override {
        if (!root) return std::nullopt;
        return dir.file("container");
    }
    std::optional<std::string> storeRoot() override { return root; }
    // Answers yes each time. The launch asks more than once, and each question leaves its own note
    // in the sequence.
    bool onboardingCompleted() override {
        note("onboardingCompleted");
        return true;
    }
    // The arguments the launch passes are ignored. A real open uses this object's own root and
    // last continuity record, and the fixed time of now(); otherwise the prepared result is handed
    // back, which may also be a LaunchBlock.
    ConfigurationStoreLaunch::Result openConfigurationStore(const std::optional<std::string>&,
                                                            const std::optional<StoreContinuityRecord>&, bool,
                                                            Date) override {
        note("ConfigurationStoreLaunch.open");
        if (realStores) return ConfigurationStoreLaunch::open(root, lastContinuityRecord(), true, now(), nullptr);
        return storeResult;
    }
    void showLaunchBlockedAlert(const LaunchBlock& block) override { note("showLaunchBlockedAlert " + block.detail()); }
    // Serves both secondary stores and tells them apart by name. In memory, the container is
    // always a working one and only the reported outcome varies, so a case can claim a reset or
    // unavailable store without damaging a file.
    PersistenceStack::OpenedLogStore openLogStore(std::string_view storeName, std::string_view,
                                                  const platform::store::MigrationPlan& plan) override {
        note("openStore " + std::string(storeName));
        if (realStores) {
            // The path is root plus the store's name, for example ActivityLog.store. It is built
            // again inside the lambda, which copies the name's view and needs this object and the
            // name's characters to be alive when it is called.
            auto opened = PersistenceStack::openStore(storeName, plan, {*root + "/" + std::string(storeName) + ".store", [=, this] {
                return PersistenceStack::fileStoreConfiguration(*root + "/" + std::string(storeName) + ".store");
            }});
            if (storeName == "ActivityLog") activityStore = opened.container;
            return opened;
        }
        auto container = PersistenceStack::inMemoryContainer(plan);
        if (storeName == "ActivityLog") activityStore = container;
        return {container, storeName == "ActivityLog" ? activityOutcome : trafficOutcome};
    }
    std::optional<std::string> shortVersion() override { return version; }
    StoreSecretsMove::KeychainAccess& keychainAccess() override {
        note("keychainAccess");
        return keychain;
    }
    // The note is written when the launch fetches the watch, so a test that finds it knows the
    // launch got as far as asking for the watch.
    StoreBreakWatch& storeBreakWatch() override {
        note("StoreBreakWatch.start");
        return watch;
    }
    void presentStoreGoneAlert() override { note("StoreGoneAlert.presentOnMain"); }
    // Dereferences root when a snapshot file is claimed, so a test that resets root has to clear
    // hasSnapshotFile too.
    std::optional<std::string> snapshotFileURL() override {
        if (!hasSnapshotFile) return std::nullopt;
        return *root + "/config-snapshot.json";
    }
    std::optional<std::string> preserveSnapshot(Date) override {
        note("ConfigSnapshotService.preserveSnapshot");
        return std::nullopt;
    }
    // The configured path decides whether a replaced store has a backup on offer, and with it
    // whether the launch leaves a recovery pending.
    std::optional<std::string> newestRestorable(const std::optional<std::string>&) override {
        note("ConfigBackupArchive.newestRestorable");
        return restorable;
    }
    // A step is only noted by its name; nothing is started. SnapshottingServices overrides this to
    // carry out the snapshot steps as well.
    void run(std::string_view step) override { note(step); }

private:
    // The log is static and not held by this object, so it outlives a test's services and has to
    // be cleared between launches.
    static void note(std::string_view call) { LaunchStepLog::record(call); }
};

// Puts the main actor on a virtual clock, so delayed work runs only when a test advances time, and
// clears the state that outlives a single launch. TestConfiguration supplies the graph that
// MuveloApp is constructed with.
struct Launch : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    testsupport::TestConfiguration configured;
    void SetUp() override {
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        forget();
        // The graph's settings take the application's look.
        testsupport::qtApplication();
        configured.make();
    }
    // The order matters: forget() still uses the configuration, which is reset after it, and the
    // main actor is replaced last. Going back to the main queue keeps later tests from using an
    // executor that ends with this fixture.
    void TearDown() override {
        forget();
        configured.reset();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }
    // The step log and the pending recovery are static, so they would carry over into the next
    // case or test. The recovery hold is released as well, since a launch with a pending recovery
    // leaves it held.
    void forget() {
        LaunchStepLog::clear();
        configured.activity().reset();
        PersistenceStack::pendingRecovery().reset();
        configured.recoveryHold().release("dismissed");
    }
    static std::vector<std::string> calls() { return LaunchStepLog::all(); }
    static bool called(const std::string& call) {
        auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
    // The entries come oldest first, so the titles also show the order in which the launch
    // recorded them.
    std::vector<std::string> entryTitles() {
        std::vector<std::string> titles;
        for (const auto& entry : configured.activity().entries()) titles.push_back(entry.title);
        return titles;
    }
};

// The list is compared as a whole: a call that is missing, added or moved fails the test. It
// fixes, among other things, that the install check precedes the opening of the store, that the
// log stores open after the configuration store, and that the services start only after the
// keychain was asked for.
TEST_F(Launch, AnOrdinaryLaunchCallsEveryServiceInTheOrderOfTheSequence) {
    RecordingServices services;
    MuveloApp app(services, *configured);
    ASSERT_TRUE(app.launched());
    const std::vector<std::string> expected{
        "ExceptionRecorder.install",
        "enforceSingleInstance",
        "isRunningFromInstallLocation",
        "onboardingCompleted",
        "ConfigurationStoreLaunch.open",
        "openStore ActivityLog",
        "openStore TrafficStats",
        "onboardingCompleted",
        "keychainAccess",
        "MenuBarManager.refresh",
        "DashboardSummary.configure",
        "MatchCountSyncService.modelContext",
        "TrafficCollector.configure",
        "TrafficCollector.start task",
        "TunnelSyncCoordinator.subscribe",
        "WiFiMonitorService.modelContainer",
        "NetworkChangeMonitor.start",
        "DataPlaneHeartbeat.start",
        "diagnosticsModelContainer",
        "SubscriptionUpdater.start",
        "StoreBreakWatch.start",
        "ConfigSnapshotService.configure with store watch",
        "ConfigSnapshotService.start",
        "KillSwitchCoordinator.container",
        "KillSwitchCoordinator.start current store",
        "KillSwitchHoldWatch.start",
        "RuleRescanService.modelContainer",
        "RuleRescanService.run task",
    };
    EXPECT_EQ(calls(), expected);
    ASSERT_EQ(configured.activity().entries().size(), 1u);
    EXPECT_EQ(configured.activity().entries()[0].title, "App Started");
    EXPECT_EQ(configured.activity().entries()[0].details, "v0.1.0");
    // Compares addresses, so a second context over the same store wouldn't pass.
    EXPECT_EQ(configured.activity().mainContext(), &services.activityStore->mainContext())
        << "the logger keeps its entries in the activity-log store";
    EXPECT_EQ(configured->switches().modelContainer(), app.openedStore().container)
        << "the switch service and, through it, the startup service read the opened store";
    // The container is in memory here, yet the answer is true: storeOnDisk() goes by the outcome
    // the store launch reported.
    EXPECT_TRUE(app.storeOnDisk());
}

// Each case gives the launch one store result and checks all that follows from it. A recovery is
// pending after a fresh, in-memory or restorable store; a store replaced without a backup gets
// only an entry. A block stops the launch, except in a test host, which goes on in memory.
TEST_F(Launch, EachStoreOutcomeLeadsToItsEntriesRecoveryHoldAndKillSwitchStart) {
    struct Case {
        const char* name;
        ConfigurationStoreLaunch::Result store;
        bool testHost = false;
        bool installed = true;
        bool hasRoot = true;
        std::optional<std::string> restorable;
        LogOutcome activity;
        LogOutcome traffic;
        // Expected:
        bool launched = true;
        std::vector<std::string> titles;
        bool pendingRecovery = false;
        // Tells which of the two kill switch starts is expected: the one for the current store, or
        // the one for a recovered store. In these cases it is false exactly where a recovery is
        // pending.
        bool currentStoreFlag = true;
        // False for a run in memory and for a test host launch that was blocked, where no store on
        // disk is left to watch.
        bool breakWatch = true;
        // Means that the open was asked for, not that it gave a store: a newer version is found by
        // opening, so it stays true there, while a failed install check comes before the open and
        // makes it false.
        bool storeOpened = true;
    };
    // Wraps the outcome in the Opened alternative with a new container. The optional summary is
    // what makes the launch record that a legacy store was moved.
    auto opened = [](Outcome outcome, std::optional<LegacyStoreMove::Summary> moved = std::nullopt) {
        return ConfigurationStoreLaunch::Result(ConfigurationStoreLaunch::Opened{{memoryStore(), outcome}, moved});
    };
    const auto missing = StoreContinuity::Reason::missing();
    // After the version come 3 proxies, 1 direct entry, 2 policy groups, 1 subscription, 9 rules
    // and 2 configurations, then 0 unknown entries, 1 password and 40 ms.
    LegacyStoreMove::Summary summary{"14.0.0", 3, 1, 2, 1, 9, 2, 0, 1, 40};
    // Designated initialisers have to follow the order in which Case declares its fields, and a
    // field left out keeps its default there. A row therefore names only what differs from an
    // ordinary launch.
    const Case cases[] = {
        {.name = "opened", .store = opened(Outcome{}), .titles = {"App Started"}},
        {.name = "fresh store after a failed open", .store = opened(Outcome::recovered("/s/Configuration.store.broken-1", "bad")),
         .titles = {"App Started", "Configuration Store Replaced"}, .pendingRecovery = true, .currentStoreFlag = false},
        {.name = "in memory", .store = opened(Outcome::memory("disk full")),
         .titles = {"App Started", "Configuration Store Unavailable"}, .pendingRecovery = true,
         .currentStoreFlag = false, .breakWatch = false},
        {.name = "in memory, a read-only store kept", .store = opened(Outcome::memoryKeepingStore("its folder or file is read-only")),
         .titles = {"App Started", "Configuration Store Unavailable"}, .pendingRecovery = true,
         .currentStoreFlag = false, .breakWatch = false},
        {.name = "in memory on a copy of a read-only store",
         .store = opened(Outcome::memoryCopyingStore("its folder or file is read-only")),
         .titles = {"App Started", "Configuration Store Unavailable"}, .pendingRecovery = true,
         .currentStoreFlag = false, .breakWatch = false},
        {.name = "replaced, nothing to restore", .store = opened(Outcome::replaced(missing)),
         .titles = {"App Started", "Configuration Store Replaced"}},
        {.name = "replaced, a backup on offer", .store = opened(Outcome::replaced(missing)),
         .restorable = "/b/config-2026.json", .titles = {"App Started", "Configuration Store Replaced"},
         .pendingRecovery = true, .currentStoreFlag = false},
        {.name = "legacy store moved", .store = opened(Outcome{}, summary),
         .activity = {LogOutcome::reset, "bad header"}, .traffic = {LogOutcome::inMemory, "read-only"},
         .titles = {"App Started", "Configuration Moved to a New Store", "Activity Log Store Reset",
                    "Traffic Statistics Store Unavailable"}},
        {.name = "newer version", .store = LaunchBlock::newerVersion({12, 0, 0}), .launched = false, .titles = {},
         .storeOpened = true},
        {.name = "move failed", .store = LaunchBlock::failedMove("locked"), .launched = false, .titles = {}},
        {.name = "not installed", .store = opened(Outcome{}), .installed = false, .launched = false, .titles = {},
         .storeOpened = false},
        {.name = "newer version in a test host", .store = LaunchBlock::newerVersion({12, 0, 0}), .testHost = true,
         .titles = {"App Started"}, .breakWatch = false},
        {.name = "not installed in a test host", .store = opened(Outcome{}), .testHost = true, .installed = false,
         .titles = {"App Started"}, .breakWatch = false, .storeOpened = false},
        {.name = "no app group", .store = opened(Outcome::memory("The App Group container is not available.")),
         .hasRoot = false, .titles = {"App Started", "Configuration Store Unavailable"}, .pendingRecovery = true,
         .currentStoreFlag = false, .breakWatch = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp clears only before the first case. Without this, the calls, entries and pending
        // recovery of one case would count for the next.
        forget();
        // New services for each case give it a private folder and defaults file, so no settings or
        // files pass from one case to another.
        RecordingServices services;
        services.storeResult = c.store;
        services.testHost = c.testHost;
        services.installed = c.installed;
        // Without a root there is no place for a snapshot either, so both are cleared together;
        // snapshotFileURL() would otherwise dereference the empty root.
        if (!c.hasRoot) {
            services.root.reset();
            services.hasSnapshotFile = false;
        }
        services.restorable = c.restorable;
        services.activityOutcome = c.activity;
        services.trafficOutcome = c.traffic;
        MuveloApp app(services, *configured);

        EXPECT_EQ(app.launched(), c.launched);
        EXPECT_EQ(entryTitles(), c.titles);
        // The pending recovery and the hold are checked against the same flag: the launch has to
        // set both or neither.
        EXPECT_EQ(PersistenceStack::pendingRecovery().has_value(), c.pendingRecovery);
        EXPECT_EQ(configured.recoveryHold().isHeld(), c.pendingRecovery);
        // A blocked case may leave breakWatch at its default of true, so the flag counts only when
        // the launch went through.
        EXPECT_EQ(called("StoreBreakWatch.start"), c.launched && c.breakWatch);
        EXPECT_EQ(called("ConfigurationStoreLaunch.open"), c.storeOpened) << "the install check comes first";
        // Onboarding is asked about before the store is opened and again later in a launch that
        // goes on. The uninstalled test host shows why both parts are needed: it never opens the
        // store, but launches and still asks.
        EXPECT_EQ(called("onboardingCompleted"), c.storeOpened || c.launched);
        if (c.launched) {
            EXPECT_TRUE(called(c.currentStoreFlag ? "KillSwitchCoordinator.start current store"
                                                  : "KillSwitchCoordinator.start recovered store"));
        } else {
            auto all = calls();
            ASSERT_FALSE(all.empty());
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix and leaves the block's own text open. As it looks at the last call, any step
            // after the alert fails it.
            EXPECT_EQ(all.back().rfind("showLaunchBlockedAlert ", 0), 0u) << "nothing runs after the alert";
            EXPECT_FALSE(called("openStore ActivityLog"));
        }
    }
}

// The recording functions are called directly, without a launch, so the entries hold nothing but
// their texts. Their indexes follow the order of the calls: the two recovered stores are 0 and 1,
// the replaced one 2, the move 3, traffic 4 and the two in-memory runs 5 and 6.
TEST_F(Launch, OutcomeEntriesCarryTheirExactTexts) {
    testsupport::freshActivityLog(configured.activity());
    // Without a path the text says that no files were found to set aside. The next call gives a
    // full path, of which the text keeps only the last part.
    MuveloApp::recordConfigurationStoreOutcome(configured->activity(), Outcome::recovered(std::nullopt, "The file is damaged."));
    MuveloApp::recordConfigurationStoreOutcome(configured->activity(),
        Outcome::recovered("/root/Configuration/Configuration.store.broken-2026-01-02", "The file is damaged."));
    // The seconds since 1970 stand for 2026-03-01 14:05:09 UTC, the time the expected text spells
    // out with its +0000.
    const auto broke =
        StoreContinuity::Reason::brokeWhileRunningAt({"store", "-wal"}, Date::fromTimeIntervalSince1970(1772373909));
    MuveloApp::recordConfigurationStoreOutcome(configured->activity(), Outcome::replaced(broke));
    // The last numbers appear in another order than they are given: 5 is the count of unknown
    // entries and 2 the passwords, while the text names the passwords first. Different values make
    // a mix-up of the two show.
    MuveloApp::recordStoreMove(configured->activity(), LegacyStoreMove::Summary{"14.0.0", 3, 1, 2, 1, 9, 2, 5, 2, 40});
    MuveloApp::recordTrafficStoreOutcome(configured->activity(), {LogOutcome::reset, "bad page"});
    MuveloApp::recordConfigurationStoreOutcome(configured->activity(), Outcome::memoryKeepingStore("its folder or file is read-only"));
    MuveloApp::recordConfigurationStoreOutcome(configured->activity(), Outcome::memoryCopyingStore("its folder or file is read-only"));
    const auto& entries = configured.activity().entries();
    // Stops the test when an entry is missing, since the lines below index up to 6.
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[5].details, "Could not open the configuration store (its folder or file is read-only); it is left as it "
                                  "is. Running in memory; changes this session will not be saved.");
    EXPECT_EQ(entries[6].details, "Could not save to the configuration store (its folder or file is read-only); it is left as "
                                  "it is. Running on a copy of it in memory; changes this session will not be saved.");
    EXPECT_EQ(entries[0].details, "Could not open the saved configuration (The file is damaged.). Files set aside as "
                                  "none found; started with an empty store.");
    EXPECT_EQ(entries[1].details, "Could not open the saved configuration (The file is damaged.). Files set aside as "
                                  "Configuration.store.broken-2026-01-02; started with an empty store.");
    EXPECT_EQ(entries[2].details, "The configuration store is not the one the last run left: the last run saw the "
                                  "store's files change at 2026-03-01 14:05:09 +0000 (store, -wal). Its folder was "
                                  "most likely moved or its files deleted by another program.");
    EXPECT_EQ(entries[3].details, "From default.store (version 14.0.0): 3 proxies, 1 direct entries, 2 policy groups, 1 "
                                  "subscriptions, 9 rules, 2 configurations, 2 passwords; 5 entries of an unknown kind "
                                  "not moved; 40 ms. default.store was left as it was.");
    EXPECT_EQ(entries[4].level, ActivityLogLevel::warning);
    EXPECT_EQ(entries[4].details, "The traffic statistics could not be opened (bad page) and were recreated empty. "
                                  "Configuration was not affected.");
}

TEST_F(Launch, TheStoreLineAndAMissingVersion) {
    // Holds 12 outbounds, 2 configurations and 30 rules, then the time of the record and the time
    // of the break. The two times are 3600 seconds apart, which gives 14:05:09 and 15:05:09 in the
    // line.
    StoreContinuityRecord record{12, 2, 30, Date::fromTimeIntervalSince1970(1772373909),
                                 Date::fromTimeIntervalSince1970(1772377509), std::nullopt};
    EXPECT_EQ(MuveloApp::storeLineAtLaunch(Outcome{}, record, true),
              "Configuration store at launch: opened · last recorded 12 outbounds, 2 configurations, 30 rules at "
              "2026-03-01 14:05:09 +0000, broke at 2026-03-01 15:05:09 +0000 · onboarding completed");
    // Covers the other half of each choice: an outcome with its error in quotes, no record, and
    // onboarding not completed.
    EXPECT_EQ(MuveloApp::storeLineAtLaunch(Outcome::memory("x"), std::nullopt, false),
              "Configuration store at launch: inMemory(error: \"x\") · no record · onboarding not completed");

    RecordingServices services;
    // With no version to read, the start entry still has to be written, with the word unknown
    // after its v.
    services.version.reset();
    MuveloApp app(services, *configured);
    ASSERT_FALSE(configured.activity().entries().empty());
    EXPECT_EQ(configured.activity().entries()[0].details, "vunknown");
}

// The same block stops an ordinary launch with an alert. In a test host it becomes a warning in
// the log, and the launch replaces the missing store with one in memory.
TEST_F(Launch, ABlockedTestHostLaunchWarnsAndRunsInMemory) {
    platform::log::testing::LogCapture capture("");
    RecordingServices services;
    services.testHost = true;
    services.storeResult = LaunchBlock::newerVersion({12, 0, 0});
    MuveloApp app(services, *configured);
    EXPECT_TRUE(app.launched());
    // Unlike in the ordinary launch, the in-memory store is the launch's own choice here, so it
    // must not pass for one on disk.
    EXPECT_FALSE(app.storeOnDisk());
    EXPECT_TRUE(app.openedStore().container->configuration().isStoredInMemoryOnly());
    auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Launch would stop (the configuration store records version 12.0.0, newer than this build's "
                        "11.0.0); the test host runs on an in-memory store"),
              texts.end());
}

// A run on a copy of a read-only store in memory takes a secret the keychain still holds and the old
// global default from the settings, as a run on disk does, and leaves both where they were: the copy
// is gone with the run, and the launch that can write the store takes them then.
TEST_F(Launch, ARunOnACopyInMemoryTakesKeychainSecretsAndOldSettingsWithoutTakingThemAway) {
    RecordingServices services;
    // The pointer is kept apart from the result so that the row can be put in before the launch
    // sees the store.
    auto copy = memoryStore();
    const UUID marked = UUID::random();
    {
        auto& context = copy->mainContext();
        // The row gets a chosen id because the keychain entry and the old default below refer to
        // the proxy by it.
        auto row = context.insert(ConfigurationModel::proxyServerProfile, marked);
        // The row has no password but is marked as having it in the keychain. That pair is what
        // makes the launch look there for the secret.
        for (auto [key, value] : std::initializer_list<std::pair<const char*, platform::store::Value>>{
                 {"name", std::string("K")}, {"type", std::string("socks5")}, {"host", std::string("h")},
                 {"port", std::int64_t{1080}}, {"isEnabled", true}, {"createdAt", Date{1}}, {"updatedAt", Date{1}},
                 {"passwordKeychainMigrated", true}}) {
            row->setValue(key, value);
        }
        context.save();
    }
    services.storeResult = ConfigurationStoreLaunch::Opened{
        {copy, Outcome::memoryCopyingStore("its folder or file is read-only")}, std::nullopt};
    services.keychain.passwords[marked] = "kc-pass";
    services.defaults.set("defaultMode", "proxy");
    services.defaults.set("defaultProxyID", marked.uuidString());

    MuveloApp app(services, *configured);
    ASSERT_TRUE(app.launched());
    EXPECT_FALSE(app.storeOnDisk());
    auto& context = app.openedStore().container->mainContext();
    const auto proxies = context.fetch({ConfigurationModel::proxyServerProfile});
    ASSERT_EQ(proxies.size(), 1u);
    // The secret has reached the copy, so this run can use the proxy. The checks further down show
    // that nothing was removed at its source.
    EXPECT_EQ(proxies[0]->value("password"), platform::store::Value(std::string("kc-pass")));
    const auto configurations = context.fetch({ConfigurationModel::appConfiguration});
    ASSERT_EQ(configurations.size(), 1u);
    EXPECT_EQ(configurations[0]->value("defaultProxyID"), platform::store::Value(marked)) << "the old default, in memory";
    EXPECT_TRUE(services.keychain.deleted.empty()) << "the keychain keeps the secret";
    // In an ordinary migration both keys are gone afterwards. Here they have to stay, since the
    // configuration made from them exists only in memory.
    EXPECT_EQ(services.defaults.string("defaultMode"), std::optional<std::string>("proxy"));
    EXPECT_EQ(services.defaults.string("defaultProxyID"), std::optional<std::string>(marked.uuidString()));
}

// The launch's services with the real snapshot service over the opened store, its file and its archive
// of backups in the app group, set up from the launch's steps as the running app sets it up.
class SnapshottingServices : public RecordingServices {
public:
    // Keeps a reference to the graph, which has to outlive this object; the fixture's
    // configuration does.
    explicit SnapshottingServices(AppGraph& graph) : graph_(graph) {}
    // The base class is built first, so root is already set when the archive's path is made from
    // it.
    SnapshotWiring snapshots{ConfigBackupArchive(*root + "/Backups")};

    // The base is called for its note and its answer is dropped. Before the configure step there
    // is no service yet, and the answer is then nullopt.
    std::optional<std::string> preserveSnapshot(Date date) override {
        RecordingServices::preserveSnapshot(date);
        return snapshots.service() ? snapshots.service()->preserveSnapshot(date) : std::nullopt;
    }
    // Acts on the step's name after noting it. The end of the name tells the two kinds of run
    // apart: the suffix about a store in memory is passed on as a flag, and the one with the store
    // watch leaves it false.
    void run(std::string_view step) override {
        RecordingServices::run(step);
        if (step.starts_with("ConfigSnapshotService.configure")) {
            // Takes the container from the graph's switch service, so the launch has to have given
            // it the opened store before this step runs.
            snapshots.configure(graph_.switches().modelContainer(), *snapshotFileURL(), nullptr, "0.1.0",
                                step.ends_with("on a store in memory"));
        }
        // Without an earlier configure step there is no service to start, and the step is then
        // only noted.
        if (step == "ConfigSnapshotService.start" && snapshots.service()) snapshots.service()->start();
    }

private:
    AppGraph& graph_;
};

// Every file under `root` with its bytes, but the secondary stores', which keep this run's log and counts.
std::map<std::string, std::string> configurationFilesUnder(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        // Matching by the start of the name also leaves out the files SQLite keeps beside those
        // stores, such as ActivityLog.store-wal.
        if (!entry.is_regular_file() || name.starts_with("ActivityLog.store") || name.starts_with("TrafficStats.store")) continue;
        files[entry.path().string()] = *platform::system::readFile(entry.path().string(), 1 << 24).value;
    }
    return files;
}

// The first three situations lead to a run in memory by different ways, a copy of the store or an
// empty one; only onDisk opens the store's own file.
enum class StoreSituation { readOnlyCopied, busy, unreadable, onDisk };
struct StoreSituationCase {
    const char* name;
    StoreSituation situation;
    Outcome::Kind kind;
};
// GoogleTest finds this by name and prints the parameter with it in a failure message, instead of
// the bytes of the struct.
void PrintTo(const StoreSituationCase& c, std::ostream* out) { *out << c.name; }

// One launch a case, each on its own virtual clock: the graph's parts keep their own waits going.
struct LaunchOnStore : Launch, ::testing::WithParamInterface<StoreSituationCase> {};

// A launch that runs the configuration in memory keeps none of its changes: the snapshot of the store on
// disk is what a later launch or a restore needs, so it is neither moved aside nor replaced by one of the
// memory, nothing else is written beside the store, and the settings' host list keeps its old spelling
// for the launch that rewrites it. A launch on the store on disk keeps its snapshot current and rewrites
// the list.
TEST_P(LaunchOnStore, TheSnapshotAndTheFilesBesideTheStoreChangeOnlyWhenItRunsOnTheStoreOnDisk) {
    const StoreSituationCase& c = GetParam();
    SnapshottingServices services(*configured);
    const std::string root = *services.root;
    const std::string storeFile = root + "/Configuration/Configuration.store";
    const std::string snapshotFile = root + "/config-snapshot.json";
    std::filesystem::create_directories(root + "/Configuration");
    sqlite3* holder = nullptr;
    // A shared_ptr calls its deleter even for a null pointer, so the connection is closed on every
    // way out, a failed assertion included. It is declared before the app and therefore destroyed
    // after it, which keeps the lock for the whole launch. Closing a null connection does nothing.
    const std::shared_ptr<void> release(nullptr, [&holder](void*) { sqlite3_close(holder); });
    {
        // The store as the last run left it, and its snapshot.
        const std::string written = c.situation == StoreSituation::unreadable ? services.dir.file("earlier.store") : storeFile;
        // Lives only in this block, so the connection is closed before the launch, or the other
        // program of the busy case, opens the file.
        platform::store::ModelContainer earlier(ConfigurationMigrationPlan::plan(), PersistenceStack::fileStoreConfiguration(written));
        ProxyServerProfile::insert(earlier.mainContext(), {}).setName("on disk");
        earlier.mainContext().save();
        // Writes the snapshot at once instead of after the service's delay, so the file names the
        // proxy "on disk" before the launch begins.
        ConfigSnapshotService({&earlier.mainContext(), snapshotFile, nullptr, nullptr, nullptr, "0.1.0", nullptr, false},
                              MainActor(vt.executor(), vt.clock()))
            .writeNow();
    }
    switch (c.situation) {
    case StoreSituation::readOnlyCopied:
        // What the store's launch gives for a store whose folder takes no write (the superuser writes
        // there all the same, so the copy is made here, from the same files).
        services.storeResult = ConfigurationStoreLaunch::Opened{
            {std::make_shared<platform::store::ModelContainer>(
                 ConfigurationMigrationPlan::plan(), platform::store::ModelConfiguration::inMemoryCopyOf(storeFile, nullptr)),
             Outcome::memoryCopyingStore("its folder or file is read-only")},
            std::nullopt};
        break;
    case StoreSituation::busy:
        // Another program holds the store for itself past the launch's wait, and lets it go later.
        ASSERT_EQ(sqlite3_open(storeFile.c_str(), &holder), SQLITE_OK);
        // The exclusive transaction stays open, and with it the lock that keeps other connections
        // out until the connection is closed at the end of the test.
        ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        services.realStores = true;
        break;
    case StoreSituation::unreadable:
        // A folder at the store's path opens as no database, and is left for the next launch.
        std::filesystem::create_directories(storeFile);
        // The file makes the folder non-empty, and its bytes are in the map taken below. The
        // comparison after the launch thus also proves that the folder was left in place.
        services.dir.write("container/Library/Application Support/Configuration/Configuration.store/kept", "x");
        services.realStores = true;
        break;
    case StoreSituation::onDisk: services.realStores = true; break;
    }
    ProxySettings oldSpelling;
    // The old spelling of the host list, which a launch on disk rewrites to "*.shop.test". The
    // result shows whether the settings were touched.
    oldSpelling.alwaysRealIPDomains = "+.shop.test";
    ProxySettingsDefaults::save(oldSpelling, services.defaults);
    // Taken after all the preparation and just before the launch, so any difference later comes
    // from the launch. The defaults file lies outside root, which is why the host list is checked
    // on its own.
    const std::map<std::string, std::string> before = configurationFilesUnder(root);
    // Makes sure the snapshot really holds the earlier state; otherwise an unchanged file would
    // prove little.
    ASSERT_EQ(ConfigSnapshot::read(snapshotFile)->proxies.front().name, "on disk");

    MuveloApp app(services, *configured);
    ASSERT_TRUE(app.launched());
    // The kind is asserted before anything else, because the checks below are chosen by it and
    // would be the wrong ones for another outcome.
    ASSERT_EQ(app.openedStore().outcome.kind, c.kind) << app.openedStore().outcome.description();
    auto& context = app.openedStore().container->mainContext();
    // The edit gives the snapshot service a reason to write. Moving the clock one second past its
    // delay lets a waiting write happen, so an unchanged file in memory means that none was due,
    // not that the test was too early.
    ProxyServerProfile::insert(context, {}).setName("edited at launch");
    context.save();
    vt.advance(platform::runtime::Seconds(ConfigSnapshotService::delaySeconds + 1));

    const std::optional<std::string> realIPDomains = ProxySettingsDefaults::load(services.defaults).alwaysRealIPDomains;
    // All three in-memory situations share these checks and stop here; what follows holds for the
    // store on disk alone.
    if (c.kind == Outcome::inMemory) {
        EXPECT_TRUE(called("ConfigSnapshotService.configure on a store in memory"));
        EXPECT_EQ(configurationFilesUnder(root), before) << "no file replaced, added or moved";
        EXPECT_EQ(realIPDomains, std::optional<std::string>("+.shop.test")) << "the settings' list as stored";
        return;
    }
    EXPECT_EQ(realIPDomains, std::optional<std::string>("*.shop.test"));
    EXPECT_TRUE(called("ConfigSnapshotService.configure with store watch"));
    const std::optional<ConfigSnapshot> snapshot = ConfigSnapshot::read(snapshotFile);
    ASSERT_TRUE(snapshot);
    std::vector<std::string> names;
    for (const auto& proxy : snapshot->proxies) names.push_back(proxy.name);
    // Sorted because the test is about which proxies the snapshot holds, not about their order in
    // it.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"edited at launch", "on disk"})) << "the snapshot follows the store";
}

// The last argument turns each case's name into part of the test's name, so the names have to be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    EachOutcome, LaunchOnStore,
    ::testing::Values(
        StoreSituationCase{"CopyInMemoryOfAStoreThatOnlyReads", StoreSituation::readOnlyCopied, Outcome::inMemory},
        StoreSituationCase{"EmptyInMemoryBesideAStoreAnotherProgramHolds", StoreSituation::busy, Outcome::inMemory},
        StoreSituationCase{"EmptyInMemoryBesideAStoreThatCannotBeRead", StoreSituation::unreadable, Outcome::inMemory},
        StoreSituationCase{"OnDisk", StoreSituation::onDisk, Outcome::opened}),
    [](const ::testing::TestParamInfo<StoreSituationCase>& info) { return std::string(info.param.name); });

// The whole launch over real stores in a temporary app group: a legacy store moved with its password,
// the old global default made the first configuration, a secret moved out of the keychain, a host list
// rewritten, the watch armed, and the store-gone path, in the order of the sequence.
TEST_F(Launch, AStoreThatComesBackEmptyIsJudgedSoAtTheNextLaunch) {
    // The same services serve the run and the open after it, because the continuity record of the
    // first has to be found by the second.
    RecordingServices services;
    services.realStores = true;
    {
        MuveloApp app(services, *configured);
        ASSERT_TRUE(app.launched());
        auto& context = app.openedStore().container->mainContext();
        // One direct entry is enough to count as an outbound, so the record says that the store
        // had content.
        auto direct = context.insert(ConfigurationModel::directEntryProfile, UUID::random());
        for (auto [key, value] : std::initializer_list<std::pair<const char*, platform::store::Value>>{
                 {"name", std::string("Home")}, {"isEnabled", true}, {"createdAt", Date{1}}, {"updatedAt", Date{1}}}) {
            direct->setValue(key, value);
        }
        context.save();
        // Lets the work waiting on the virtual clock run, the writing of the record included,
        // before the record is read.
        vt.runUntilIdle();
        ASSERT_TRUE(services.lastContinuityRecord());
        EXPECT_EQ(services.lastContinuityRecord()->outbounds, 1) << "the run left one outbound";
        EXPECT_TRUE(services.lastContinuityRecord()->showsContent());
    }
    // Stopped before the files are exchanged, so the change happens between two runs and isn't
    // seen by a watch that is still running.
    services.watch.stop();

    // Between two runs another program puts an empty store in its place.
    const std::string storeFile = *services.root + "/" + ConfigurationStoreLaunch::directoryName + "/" +
                                  ConfigurationStoreLaunch::storeFileName;
    // The -wal and -shm files belong to the old database and have to go with it. Removing a file
    // that isn't there is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(storeFile + suffix);
    {
        // Opening the container creates the file with its schema, and the end of the block closes
        // it. The new store is valid but has no rows.
        platform::store::ModelContainer empty(ConfigurationMigrationPlan::plan(), platform::store::ModelConfiguration::file(storeFile));
    }
    // Opens the store directly, without a whole launch. The record tells of 1 outbound and the
    // store has none, so the outcome is an unexpected replacement with the reason empty, although
    // the file opens without an error.
    const ConfigurationStoreLaunch::Result next =
        ConfigurationStoreLaunch::open(services.root, services.lastContinuityRecord(), true, services.now(), nullptr);
    const auto* opened = std::get_if<ConfigurationStoreLaunch::Opened>(&next);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->opened.outcome.kind, Outcome::replacedUnexpectedly);
    EXPECT_EQ(opened->opened.outcome.reason, StoreContinuity::Reason::empty());
}

// The legacy data is laid out so that each repair has one thing to do: a password held in the
// store, one held in the keychain, an old host spelling, a rule that asks for a proxy without
// naming it, and the old default in the settings.
TEST_F(Launch, EndToEndOnRealStores) {
    RecordingServices services;
    services.realStores = true;
    const UUID proxy = *UUID::fromString("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const UUID marked = *UUID::fromString("7F9619FF-8B86-D011-B42D-00C04FC964FF");
    {
        // Placed at default.store directly under root, where the launch looks for a legacy store.
        // The block closes it before the launch opens it.
        platform::store::ModelContainer legacy(LegacyConfigMigrationPlan::plan(),
                                               platform::store::ModelConfiguration::file(*services.root + "/default.store"));
        auto& context = legacy.mainContext();
        for (const UUID& id : {proxy, marked}) {
            auto row = context.insert(LegacyConfigModel::proxyProfile, id);
            for (auto [key, value] : std::initializer_list<std::pair<const char*, platform::store::Value>>{
                     {"name", std::string(id == proxy ? "P" : "K")}, {"type", std::string("socks5")},
                     {"host", std::string("h")}, {"port", std::int64_t{1080}}, {"isEnabled", true},
                     {"createdAt", Date{1}}, {"updatedAt", Date{1}}}) {
                row->setValue(key, value);
            }
        }
        // The rows are fetched back before the save, so the fetch has to include inserts that are
        // still pending in this context.
        for (auto& row : context.fetch({LegacyConfigModel::proxyProfile})) {
            // The first proxy carries its password in the row itself. The second has none and is
            // marked as kept in the keychain, so the two passwords reach the new store by
            // different ways.
            if (row->id() == proxy) {
                row->setValue("password", std::string("hunter2"));
                row->setValue("privateNetworkRoutes", std::string("+.shop.test"));
            } else {
                row->setValue("password", platform::store::Value());
                row->setValue("passwordKeychainMigrated", true);
            }
        }
        // Has the mode proxy but no target, so the move reads it as block. It has no configuration
        // either and is later given to the new General.
        auto rule = context.insert(LegacyConfigModel::appRule);
        for (auto [key, value] : std::initializer_list<std::pair<const char*, platform::store::Value>>{
                 {"bundleID", std::string("com.apple.mail")}, {"appName", std::string("Mail")}, {"isEnabled", true},
                 {"proxyMode", std::string("proxy")}, {"appType", std::string("app")}, {"childrenInherit", false},
                 {"matchCount", std::int64_t{0}}, {"createdAt", Date{1}}}) {
            rule->setValue(key, value);
        }
        context.save();
    }
    services.defaults.set("defaultMode", "proxy");
    services.defaults.set("defaultProxyID", proxy.uuidString());
    services.keychain.passwords[marked] = "kc-pass";

    // Starts before the launch, so the lines of the move are captured too; the order check and the
    // search for secrets both depend on that.
    platform::log::testing::LogCapture capture;
    MuveloApp app(services, *configured);
    ASSERT_TRUE(app.launched());
    EXPECT_EQ(app.openedStore().outcome.kind, Outcome::opened);
    EXPECT_TRUE(app.storeOnDisk());
    // The host list entry comes before the one about the move, although the move happened first:
    // the move's entry is recorded later in the launch.
    EXPECT_EQ(entryTitles(), (std::vector<std::string>{"App Started", "Host List Migrated", "Configuration Moved to a New Store"}));
    EXPECT_EQ(configured.activity().entries()[1].category, ActivityLogCategory::proxy);

    auto& context = app.openedStore().container->mainContext();
    auto configurations = context.fetch({ConfigurationModel::appConfiguration});
    ASSERT_EQ(configurations.size(), 1u);
    EXPECT_EQ(configurations[0]->value("name"), platform::store::Value(std::string("General")));
    EXPECT_EQ(configurations[0]->value("defaultProxyID"), platform::store::Value(proxy));
    auto rules = context.fetch({ConfigurationModel::appRule});
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]->value("configurationID"), platform::store::Value(configurations[0]->id()));
    EXPECT_EQ(rules[0]->value("proxyMode"), platform::store::Value(std::string("block")));
    // Keyed by id, since the order of the fetched proxies isn't part of the test.
    std::map<UUID, std::shared_ptr<platform::store::ModelObject>> proxies;
    for (auto& p : context.fetch({ConfigurationModel::proxyServerProfile})) proxies[p->id()] = p;
    EXPECT_EQ(proxies[proxy]->value("password"), platform::store::Value(std::string("hunter2")));
    EXPECT_EQ(proxies[proxy]->value("privateNetworkRoutes"), platform::store::Value(std::string("*.shop.test")));
    EXPECT_EQ(proxies[marked]->value("password"), platform::store::Value(std::string("kc-pass")));
    // Only the secret taken from the keychain is deleted there. The other proxy's password came
    // with the legacy store, so its id must not appear.
    EXPECT_EQ(services.keychain.deleted, std::vector<UUID>{marked});
    EXPECT_FALSE(services.defaults.string("defaultMode"));

    // The lines of a launch come in the order of its steps, and no secret is among them.
    const auto texts = capture.texts();
    // Gives the index of the first line that starts with the prefix. A missing line fails the test
    // by itself, so the -1 can't slip through a list that happens to be sorted.
    auto at = [&](const std::string& prefix) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
        }
        ADD_FAILURE() << "no line " << prefix;
        return -1L;
    };
    // The prefixes stand in the order of the launch's steps, so their indexes have to rise. Other
    // lines may lie between them.
    const std::vector<long> order{at("Moved rule Mail (com.apple.mail): proxy without an entry, read as block"),
                                  at("Moved the configuration out of default.store (14.0.0): 2 proxies"),
                                  at("Configuration store at launch: opened · no record · onboarding completed"),
                                  at("Configuration migration: created default configuration, migrated 1 rules"),
                                  at("Data summary: 1 configs, 2 proxies"),
                                  at("Secrets moved from the Keychain into the store: 1; left in the Keychain, which refused them: 0"),
                                  at("Host list migrated — private networks of “P”: +.shop.test → *.shop.test"),
                                  at("Configuration store files: store ")};
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // Looks through every captured line, not just the ones above, for either password.
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
        EXPECT_EQ(text.find("kc-pass"), std::string::npos);
    }

    // Every file that may hold a secret is private, in private folders.
    for (const std::string& path : {services.dir.file("container"), *services.root + "/Configuration"}) {
        // The mask keeps the nine permission bits plus set-id and sticky, so the folder has to be
        // exactly 0700.
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all) << path;
    }
    // These files have to be exactly 0600. The activity log and the defaults are held to the same
    // rule as the configuration store.
    for (const std::string& path : {*services.root + "/Configuration/Configuration.store", *services.root + "/ActivityLog.store",
                                    services.defaults.path()}) {
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << path;
    }

    // The store's file goes: both stores stop saving by themselves and the alert is asked for.
    context.setAutosave(true, vt.executor());
    // Autosave is turned on for both contexts first, so that finding it off afterwards shows the
    // watch at work and not a setting that was never on.
    services.activityStore->mainContext().setAutosave(true, vt.executor());
    std::filesystem::remove(*services.root + "/Configuration/Configuration.store");
    // The check is called directly instead of waiting for the watch's own turn. It answers false
    // for the missing file, and the alert and the two stopped autosaves have to follow from this
    // one call.
    EXPECT_FALSE(services.watch.check(services.now()));
    EXPECT_TRUE(called("StoreGoneAlert.presentOnMain"));
    EXPECT_FALSE(context.autosaveEnabled());
    EXPECT_FALSE(services.activityStore->mainContext().autosaveEnabled());
}

} // namespace
} // namespace muvelo
