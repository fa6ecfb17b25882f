/*
 * Gives the launch its facts about the process, opens its stores, and turns step names into calls
 * on the services that AppGraph holds. The launch passes no objects with a step, so what a step
 * needs is either kept here from an earlier call or read from the switch service. Opening the
 * TrafficStats store therefore has to come before the "TrafficCollector.configure" step, and
 * several steps skip their work while the switch service has no store. The keychain access, the
 * break watch and the snapshot wiring are made on first use and then kept, because others hold
 * references to them.
 */
#include "app/launch/LiveLaunchServices.h"

#include "app/configuration/ConfigurationMenuBarStore.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/SubscriptionSecrets.h"
#include "app/groups/ProxyGroupEditingService.h"
#include "app/health/ObjCExceptionRecorder.h"
#include "app/launch/AppGraph.h"
#include "app/launch/DiagnosticsWiring.h"
#include "app/launch/HealthWiring.h"
#include "app/launch/KillSwitchWiring.h"
#include "app/launch/LaunchAlerts.h"
#include "app/launch/LiveTrafficCollector.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/SecretStoreActivity.h"
#include "app/launch/SnapshotWiring.h"
#include "app/rules/RuleRescanSchedule.h"
#include "app/shell/LaunchStepLog.h"
#include "app/shell/MainActor.h"
#include "app/shell/SingleInstance.h"
#include "app/store/ConfigurationStoreKey.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoreBreakWatch.h"
#include "app/store/StoreKeyWatch.h"
#include "app/traffic/TrafficStoreOpening.h"
#include "app/window/MenuBarManager.h"
#include "app/activity/ActivityLogger.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"
#include "platform/system/AppInstance.h"
#include "platform/system/UserFolders.h"

#include <QCoreApplication>
#include <cstdlib>

namespace muvelo {

LiveLaunchServices::LiveLaunchServices(AppGraph& configuration) : configuration_(configuration) {}
LiveLaunchServices::~LiveLaunchServices() = default;

bool LiveLaunchServices::isTestHost() {
    // XCTest sets this variable in the process that hosts its tests.
    return platform::system::environmentContains("XCTestConfigurationFilePath");
}

void LiveLaunchServices::installExceptionRecorder() {
    // Noted before the install, so the step is already in the log if the install fails.
    LaunchStepLog::record("ExceptionRecorder.install");
    ObjCExceptionRecorder::install(configuration_.sharedExceptionRecorder());
}

void LiveLaunchServices::enforceSingleInstance() {
    // In a test host, or without a runtime folder, instance_ stays null and the launch goes on
    // without a lock.
    if (isTestHost()) return;
    std::optional<std::string> folder = platform::system::appRuntimeFolder();
    if (!folder) return;
    instance_ = std::make_unique<SingleInstance>(*folder);
    // The qualifier is needed, because the plain name would find this method instead of the free
    // function. instance_ is a member, so the lock object outlives the call. std::exit unwinds no
    // stack, so the launch's local objects are not destroyed on that path.
    muvelo::enforceSingleInstance(*instance_, false, [] { std::exit(0); });
}

bool LiveLaunchServices::isRunningFromInstallLocation() {
    // Without the qualifier this method would call itself endlessly.
    return muvelo::isRunningFromInstallLocation();
}

Date LiveLaunchServices::now() {
    // Read through the actor's clock, so the dates the launch writes follow the clock that the
    // actor was given.
    return configuration_.actor().clock().wallNow();
}

platform::defaults::UserDefaults& LiveLaunchServices::userDefaults() {
    return platform::defaults::UserDefaults::standard();
}

std::optional<std::string> LiveLaunchServices::appGroupContainer() {
    return platform::system::containerForAppGroup(MuveloApp::appGroup);
}

std::optional<std::string> LiveLaunchServices::storeRoot() {
    return PersistenceStack::appGroupBaseURL(MuveloApp::appGroup);
}

ConfigurationStoreLaunch::Result LiveLaunchServices::openConfigurationStore(
    const std::optional<std::string>& root, const std::optional<StoreContinuityRecord>& record, bool onboarding, Date date) {
    // Without a root there is no file to take a sample from, yet the store launch is still called
    // and gets the empty root.
    std::optional<std::string> file = root ? std::optional(ConfigurationStoreLaunch::storeFile(*root)) : std::nullopt;
    // Captured by value because the sample may be asked for after this method has returned. The
    // schema is the last one listed in the migration plan.
    auto sealedSample = [file, schema = ConfigurationMigrationPlan::plan().schemas.back()] {
        return file ? ModelContainer::sealedSampleOf(*file, schema) : std::nullopt;
    };
    // The key comes when the secret store answers, never before the window: the values sealed under it
    // are read again then.
    return ConfigurationStoreLaunch::open(root, record, onboarding, date,
                                          ConfigurationStoreKey::fetchingSealer(configuration_.keychain().keychain(), sealedSample));
}

void LiveLaunchServices::watchStoreKey(const std::shared_ptr<ModelContainer>& container, ActivityLogger& activity) {
    const std::shared_ptr<platform::keychain::Keychain> keychain = configuration_.keychain().keychain();
    // Known once the secret store answered the key's lookup: now, or when the key arrives.
    auto tell = [this, &activity, keychain] {
        // Two paths lead here, the key held at launch and the key that arrives later. The flag
        // lets the first of them write the entry and turns the other into a no-op. The lambda
        // keeps a reference to the activity log, which must outlive the watch.
        if (secretStoreTold_) return;
        secretStoreTold_ = true;
        recordSecretStoreInUse(activity, *keychain, userDefaults());
    };
    // The cast gives null for a store without a sealer as well as for a sealer of another kind,
    // and both count as not holding a key.
    auto* sealer = dynamic_cast<platform::store::KeyedValueSealer*>(container->configuration().sealer.get());
    // Read before the watch is made, so the direct call below covers just a key that was already
    // there.
    const bool heldAtLaunch = sealer && sealer->holdsKey();
    // A key that arrives after the launch opens secrets MuveloCore was sent without: it is sent the
    // routing again, so those proxies work without waiting for the next edit.
    std::weak_ptr<ModelContainer> store = container;
    auto arrived = [this, tell, store] {
        tell();
        // The store is held weakly, so this callback does not keep it alive. If it is gone by the
        // time the key arrives, the secret store entry is still written and the push is left out.
        if (const auto opened = store.lock()) (void)configuration_.editing().startPush(ExtensionPush::routing(), opened->mainContext());
    };
    keyWatch_ = std::make_unique<StoreKeyWatch>(container, keychain, MainActor::current(), arrived);
    if (heldAtLaunch) tell();
}

void LiveLaunchServices::showLaunchBlockedAlert(const LaunchBlock& block) {
    muvelo::showLaunchBlockedAlert(block);
}

PersistenceStack::OpenedLogStore LiveLaunchServices::openLogStore(std::string_view storeName, std::string_view displayName,
                                                                  const platform::store::MigrationPlan& plan) {
    auto location = PersistenceStack::storeLocation(MuveloApp::appGroup, storeName);
    // The traffic store has its own opening, which uses neither the display name nor the plan
    // passed in. Its container is kept because the later step that attaches it receives no more
    // than a name.
    if (storeName == "TrafficStats") {
        auto opened = openTrafficStatisticsStore(location);
        trafficStore_ = opened.container;
        return opened;
    }
    return PersistenceStack::openStore(displayName, plan, location);
}

StoreSecretsMove::KeychainAccess& LiveLaunchServices::keychainAccess() {
    // Made once and not replaced: a secrets move that waits for the store's key goes on using this
    // reference after the launch has ended.
    if (!keychain_) keychain_ = secretsMoveKeychainAccess(configuration_.keychain());
    return *keychain_;
}

StoreBreakWatch& LiveLaunchServices::storeBreakWatch() {
    // Made on the launch's first use, on the standard record store and the actor current then.
    if (!breakWatch_) breakWatch_ = std::make_unique<StoreBreakWatch>();
    return *breakWatch_;
}

void LiveLaunchServices::presentStoreGoneAlert() {
    StoreGoneAlert::presentOnMain();
}

std::optional<std::string> LiveLaunchServices::shortVersion() {
    QString version = QCoreApplication::applicationVersion();
    // An empty version is reported as absent, so the callers can write "unknown" in its place.
    if (version.isEmpty()) return std::nullopt;
    return version.toStdString();
}

std::optional<std::string> LiveLaunchServices::snapshotFileURL() {
    std::optional<std::string> root = storeRoot();
    // An empty result makes the launch leave out its snapshot configure and start steps.
    if (!root) return std::nullopt;
    return *root + "/config-snapshot.json";
}

std::optional<std::string> LiveLaunchServices::preserveSnapshot(Date date) {
    ConfigSnapshotService* service = snapshots().service();
    // The service can be absent, and then nothing is preserved. The launch runs the configure step
    // before it calls this.
    return service ? service->preserveSnapshot(date) : std::nullopt;
}

std::optional<std::string> LiveLaunchServices::newestRestorable(const std::optional<std::string>& preservedSnapshot) {
    // Goes to the archive and not through the service, so a restorable snapshot can also be looked
    // for when the configure step was not run.
    return snapshots().archive().restoreCandidate(preservedSnapshot);
}

SnapshotWiring& LiveLaunchServices::snapshots() {
    if (!snapshots_) snapshots_ = std::make_unique<SnapshotWiring>(ConfigBackupArchive(ConfigBackupArchive::defaultDirectory()));
    return *snapshots_;
}

void LiveLaunchServices::run(std::string_view step) {
    // Noted, then run by the part it names.
    LaunchStepLog::record(step);
    // The kill switch sees each step name, and the tests below are separate ifs, not a chain. A
    // name that matches none of them, such as "DashboardSummary.configure", is still logged and
    // handed over here.
    configuration_.killSwitch().runLaunchStep(step, configuration_.switches().modelContainer());
    if (step.starts_with("ConfigSnapshotService.configure")) {
        if (std::optional<std::string> file = snapshotFileURL()) {
            // The end of the step name carries the options. "with store watch" passes the break
            // watch, while "without store watch" does not end in that text and passes null. "on a
            // store in memory" passes null as well and sets the last argument to true.
            snapshots().configure(configuration_.switches().modelContainer(), *file,
                                  step.ends_with("with store watch") ? &storeBreakWatch() : nullptr,
                                  shortVersion().value_or("unknown"), step.ends_with("on a store in memory"));
        }
    }
    // Kept apart from the block above, because these sections need the store but not the snapshot
    // file.
    if (step.starts_with("ConfigSnapshotService.configure")) {
        // The diagnostics report's sections read the store from now on.
        if (std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer()) {
            configuration_.diagnostics().attachSections(makeDiagnosticsProviders(
                configuration_.extensionManager(), configuration_.keychain(), configuration_.exceptionRecorder(),
                configuration_.vlessSessions(), configuration_.tlsIdentities(), store, *this, MainActor::current(),
                ConfigBackupArchive::defaultDirectory()));
        }
    }
    if (step == "ConfigSnapshotService.start") {
        if (ConfigSnapshotService* service = snapshots().service()) service->start();
    }
    if (step == "MenuBarManager.refresh") {
        if (std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer()) {
            configuration_.menuBar().setStore(std::make_shared<ConfigurationMenuBarStore>(store, configuration_.editing(), &chooseMenuBarMember));
        }
        // Refreshed with or without a store, so the menu bar is brought up to date even if it has
        // none to read.
        configuration_.menuBar().refresh();
    }
    if (step == "RuleRescanService.run task") {
        if (std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer()) {
            ruleRescan_ = std::make_unique<RuleRescanSchedule>(configuration_.ruleRescan(), configuration_.editing(), userDefaults());
            // The task holds this raw pointer, so ruleRescan_ has to stay in place until the task
            // ends. The store is captured as a shared pointer and lives as long as the task's
            // function object.
            RuleRescanSchedule* rescan = ruleRescan_.get();
            (void)platform::runtime::Task<void>::spawn(MainActor::current().executor(), [rescan, store]() -> asio::awaitable<void> {
                co_await rescan->rescanIfDue(store->mainContext());
            });
        }
    }
    // Without a kept traffic store neither call is made. The subjects are set first, so that names
    // can be looked up from the moment the collector has its store.
    if (step == "TrafficCollector.configure" && trafficStore_) {
        configuration_.liveTraffic().setSubjectsStore(configuration_.switches().modelContainer(), configuration_.outbounds());
        configuration_.traffic().attach(trafficStore_);
    }
    if (step == "MatchCountSyncService.modelContext") configuration_.health().configureStore(configuration_.switches().modelContainer());
    if (step == "TunnelSyncCoordinator.subscribe") configuration_.health().startSync();
    if (step == "NetworkChangeMonitor.start") configuration_.health().startNetworkChangeMonitor();
    // For the whole run, whether or not the main window ever opens: the tray shows what it finds.
    if (step == "DataPlaneHeartbeat.start") configuration_.dataPlaneHeartbeat().start();
    if (step == "TrafficCollector.start task") {
        TrafficCollector* traffic = &configuration_.traffic();
        // Spawned and not awaited, so the compaction does not hold up the launch. The launch runs
        // "TrafficCollector.configure" before this step, which gives the collector its store
        // first.
        platform::runtime::Task<void>::spawn(MainActor::current().executor(),
                                             [traffic]() -> asio::awaitable<void> { co_await traffic->compactIfDue(); });
    }
    if (step == "SubscriptionUpdater.start") {
        if (std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer()) {
            configuration_.subscriptionUpdater().start(store->mainContext());
        }
    }
}

} // namespace muvelo
