/*
 * Runs the whole launch in one constructor, in an order the later parts rely on, and reports to
 * the activity log how the stores opened. The configuration store comes first: if it is blocked
 * outside a test host, the constructor shows the alert and returns early. Otherwise the store is
 * repaired and migrated, handed to the switch service, and then used by the named steps.
 * storeOnDisk_ runs through all of this, since settings and secrets taken into a store in memory
 * must also stay where they were. The recovery decision comes before the kill switch steps,
 * because one of their names depends on it.
 */
#include "app/launch/MuveloApp.h"

#include "app/activity/ActivityLogger.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/SubscriptionPoolMembers.h"
#include "app/health/ProxySettingsDefaults.h"
#include "app/launch/AppGraph.h"
#include "app/shell/AppLog.h"
#include "app/shell/LaunchStepLog.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/HostListMigration.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/store/StoreBreakWatch.h"
#include "app/traffic/TrafficSchema.h"
#include "app/window/UserNotifier.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/store/ModelContext.h"
#include "platform/system/FileRead.h"

#include <asio/post.hpp>

#include <variant>

namespace muvelo {

namespace {

std::string lastPathComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    // "/data/old.store" gives "old.store". A path without a slash is returned whole, and one that
    // ends in a slash gives an empty text.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The host list migration's reach: the proxy settings in the launch's user defaults, and the activity log.
class LaunchHostListEnvironment final : public HostListMigration::Environment {
public:
    LaunchHostListEnvironment(LaunchServices& services, ActivityLogger& activity) : services_(services), activity_(activity) {}

    ProxySettings loadSettings() override { return ProxySettingsDefaults::load(services_.userDefaults()); }
    void saveSettings(const ProxySettings& settings) override { ProxySettingsDefaults::save(settings, services_.userDefaults()); }
    void record(const HostListMigration::Notice& notice) override {
        // Lost entries raise the level to warning. The category has two outcomes: a proxy notice
        // is filed under proxy, and whatever else comes is filed under settings.
        activity_.record(notice.entriesLost ? ActivityLogLevel::warning : ActivityLogLevel::info,
                         notice.category == HostListMigration::Category::proxy ? ActivityLogCategory::proxy
                                                                               : ActivityLogCategory::settings,
                         notice.title, notice.details);
    }

private:
    LaunchServices& services_;
    ActivityLogger& activity_;
};

// A store in memory is gone with this run: the secrets it takes from the keychain stay there too, for
// the launch that can keep them.
class KeychainKeepingSecretsAccess final : public StoreSecretsMove::KeychainAccess {
public:
    explicit KeychainKeepingSecretsAccess(StoreSecretsMove::KeychainAccess& access) : access_(access) {}

    // Reads pass through, so the store in memory works with the real secrets during this run.
    std::optional<std::string> readProxyPassword(const UUID& proxy) override { return access_.readProxyPassword(proxy); }
    // Dropped on purpose. The move may ask for a deletion once it has copied a secret, but that
    // copy ends with the process and the keychain entry must remain.
    void deleteProxyPassword(const UUID&) override {}
    std::optional<Bytes> readSubscriptionSecrets(const UUID& subscription) override {
        return access_.readSubscriptionSecrets(subscription);
    }
    void deleteSubscriptionSecrets(const UUID&) override {}

private:
    StoreSecretsMove::KeychainAccess& access_;
};

} // namespace

// The outbound directory belongs to the AppGraph, which lives on, so it has to let go of this
// object's container. A blocked launch also ends here, because returning early from a constructor
// still completes the object; detach then runs without an earlier attach.
MuveloApp::~MuveloApp() { configuration_.outbounds().detach(); }

MuveloApp::MuveloApp(LaunchServices& services, AppGraph& live) : configuration_(live) {
    // 1-3: the exception recorder, then one instance per session.
    services.installExceptionRecorder();
    // Comes before the stores are opened, so that a second copy of the app can end here without
    // touching their files.
    services.enforceSingleInstance();
    const bool testHost = services.isTestHost();
    std::optional<std::string> storeRoot = services.storeRoot();
    // Read before the store is opened and before the continuity upkeep starts, so it still
    // describes the previous run.
    std::optional<StoreContinuityRecord> lastRecord = services.lastContinuityRecord();

    // 7-8: the install location, then the configuration store, or the block that ends the launch.
    ConfigurationStoreLaunch::Result result = LaunchBlock::notInstalled();
    // Outside the install location the result keeps its first value, the "not installed" block,
    // and no store is opened.
    if (services.isRunningFromInstallLocation()) {
        bool onboarding = services.onboardingCompleted();
        result = services.openConfigurationStore(storeRoot, lastRecord, onboarding, services.now());
    }
    // Stays empty unless the opening carried over an older store. The summary is held back until
    // the activity log can take entries.
    std::optional<LegacyStoreMove::Summary> moved;
    if (auto* opened = std::get_if<ConfigurationStoreLaunch::Opened>(&result)) {
        openedStore_ = opened->opened;
        moved = opened->moved;
        // A fresh store that replaced a broken or missing one counts as on disk too. Just the
        // outcome in memory does not.
        storeOnDisk_ = openedStore_.outcome.kind != PersistenceStack::Outcome::inMemory;
    } else {
        const LaunchBlock& block = std::get<LaunchBlock>(result);
        // Outside a test host the launch ends here. No container has been set, so nothing below
        // this block may run.
        if (!testHost) {
            services.showLaunchBlockedAlert(block);
            return;
        }
        AppLog::data().warning("Launch would stop (" + block.detail() + "); the test host runs on an in-memory store");
        openedStore_ = {PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan()), PersistenceStack::Outcome{}};
        // Set directly, because the outcome made for the test host is a default value and does not
        // say where the store lives.
        storeOnDisk_ = false;
    }
    ModelContainer& configuration = *openedStore_.container;

    // 9-11: the secondary stores (their real files, in a test host too) and the outbound directory.
    openedLogStore_ = services.openLogStore("ActivityLog", "Activity log", LogMigrationPlan::plan());
    openedTrafficStore_ = services.openLogStore("TrafficStats", "Traffic statistics", TrafficMigrationPlan::plan());
    // Set before the store is attached, so the directory can already ask for pool members when it
    // gets its records.
    configuration_.outbounds().setSubscriptionMembers(std::make_shared<SubscriptionPoolMembers>());
    configuration_.outbounds().attach(openedStore_.container);

    // 12-16: the store line, the break mark reported once, the repairs, secrets, history.
    AppLog::data().notice(storeLineAtLaunch(openedStore_.outcome, lastRecord, services.onboardingCompleted()));
    // The mark is cleared after the launch line has been written with the record read earlier. The
    // other outcomes leave it alone.
    if (openedStore_.outcome.kind == PersistenceStack::Outcome::replacedUnexpectedly) {
        StoreContinuityRecordStore([&services]() -> platform::defaults::UserDefaults& { return services.userDefaults(); })
            .clearBreak();
    }
    // The repairs and the migration run before the switch service gets the container, so the steps
    // that take the store from there find records already put in order.
    cleanupOrphanedRules(configuration);
    {
        // What the migration takes from the settings into a store in memory stays in the settings as well.
        platform::defaults::UserDefaults& defaults = services.userDefaults();
        // Copied before the migration, which may remove both settings once it has taken them over.
        const std::optional<std::string> mode = defaults.string("defaultMode");
        const std::optional<std::string> proxy = defaults.string("defaultProxyID");
        migrateConfiguration(configuration, defaults, services.now());
        // For a store in memory the old value is written back, because the migrated copy ends with
        // this run. A setting that was absent before stays absent, and with a store on disk the
        // migration's result is kept.
        if (!storeOnDisk_ && mode) defaults.set("defaultMode", *mode);
        if (!storeOnDisk_ && proxy) defaults.set("defaultProxyID", *proxy);
    }
    // Follows the migration, so the records it made are checked as well.
    ensureDataIntegrity(configuration, services.now());
    // May finish after the constructor has returned, if the store's key is not there yet.
    moveSecretsOnceKeyed(services.keychainAccess());
    pruneStoreHistory({{"configuration", &configuration}, {"activity log", openedLogStore_.container.get()}}, services.now());

    // 17: the app-wide services get the configuration container.
    // The startup service reads the active configuration through the switch service's container.
    configuration_.switches().configure(openedStore_.container);
    // The order in this list is the order of running. The traffic collector is configured before
    // its task starts, and the match count gets its store before the tunnel sync subscribes.
    for (const char* step : {"MenuBarManager.refresh", "DashboardSummary.configure", "MatchCountSyncService.modelContext",
                             "TrafficCollector.configure", "TrafficCollector.start task",
                             "TunnelSyncCoordinator.subscribe", "WiFiMonitorService.modelContainer",
                             "NetworkChangeMonitor.start", "DataPlaneHeartbeat.start", "diagnosticsModelContainer"}) {
        services.run(step);
    }
    ActivityLogger& activity = configuration_.activity();
    // The log gets its store before the first entry below is recorded. What the log store's own
    // opening led to can be reported only after this point.
    activity.configure(openedLogStore_.container, ActivityLogger::Limits{30, 5000, 200});
    activity.cleanup();

    // 18-21: "App Started", the migrations and updater, then the stores' outcome entries.
    std::optional<std::string> version = services.shortVersion();
    activity.record(ActivityLogLevel::info, ActivityLogCategory::app, "App Started", "v" + version.value_or("unknown"),
                    services.now());
    LaunchHostListEnvironment hostLists(services, activity);
    // With a store in memory the migration may change the store but not the saved settings. The
    // environment is a local object, so the migration must be finished with it on return.
    HostListMigration::run(configuration.mainContext(), hostLists,
                           storeOnDisk_ ? HostListMigration::Reach::storeAndSettings : HostListMigration::Reach::storeOnly);
    services.run("SubscriptionUpdater.start");
    recordConfigurationStoreOutcome(activity, openedStore_.outcome);
    services.watchStoreKey(openedStore_.container, activity);
    if (moved) recordStoreMove(activity, *moved);
    recordActivityLogStoreOutcome(activity, openedLogStore_.outcome);
    recordTrafficStoreOutcome(activity, openedTrafficStore_.outcome);

    // 22: the break watch, only for a store on disk under an existing root.
    bool watchArmed = false;
    // watchArmed turns true only when the watch was started, and the recovery decision then picks
    // the matching snapshot step.
    armStoreBreakWatch(services, storeRoot, watchArmed);

    // 23-27: the recovery decision and its hold, the kill switch, the rescan.
    decidePendingRecovery(services, watchArmed);
    // What this run leaves in the store, for the next launch to compare (kept only for a store on disk).
    if (storeOnDisk_) {
        // Takes breakWatch_, so it has to be made after the watch was armed. It starts after the
        // recovery decision, which means the decision is made before this run's upkeep begins.
        continuity_ = std::make_unique<StoreContinuityUpkeep>(
            openedStore_.container,
            StoreContinuityRecordStore([&services]() -> platform::defaults::UserDefaults& { return services.userDefaults(); }),
            breakWatch_);
        continuity_->start();
    }
    if (PersistenceStack::pendingRecovery()) {
        // Once the recovery is answered, its notice has nothing more to say.
        UserNotifier* notifier = &configuration_.notifier();
        // Captures the notifier and not this object, since the answer can come long after the
        // launch.
        configuration_.recoveryHold().hold([notifier] { notifier->withdraw(UserNotificationKind::configurationRecovery); });
    }
    services.run("KillSwitchCoordinator.container");
    // A store that opened normally is current. One that was replaced unexpectedly is current only
    // if no snapshot could be restored; if one could, the kill switch starts for a recovered
    // store. A fresh store after a failed opening and a store in memory count as recovered in
    // either case. nothingToRestore_ is set by decidePendingRecovery, so this line must follow it.
    bool currentStore = openedStore_.outcome.kind == PersistenceStack::Outcome::opened ||
                        (openedStore_.outcome.kind == PersistenceStack::Outcome::replacedUnexpectedly && nothingToRestore_);
    services.run(currentStore ? "KillSwitchCoordinator.start current store" : "KillSwitchCoordinator.start recovered store");
    services.run("KillSwitchHoldWatch.start");
    services.run("RuleRescanService.modelContainer");
    services.run("RuleRescanService.run task");
    // Set after the last step. A blocked launch returns before reaching it.
    launched_ = true;
}

// Moves the secrets at once if the store can already seal them, and otherwise leaves the work to
// an observer that runs when the key arrives.
void MuveloApp::moveSecretsOnceKeyed(StoreSecretsMove::KeychainAccess& keychain) {
    ModelContainer& configuration = *openedStore_.container;
    const bool onDisk = storeOnDisk_;
    // The lambda can run after this method has returned. It holds the container and the keychain
    // access by reference, so both must live until the key has arrived or the observation has
    // ended.
    const auto move = [&configuration, &keychain, onDisk] {
        if (onDisk) {
            StoreSecretsMove::run(configuration.mainContext(), keychain);
        } else {
            // Lives just for this run of the move and swallows the deletions, so the keychain
            // entries survive a session whose store is not kept.
            KeychainKeepingSecretsAccess keeping(keychain);
            StoreSecretsMove::run(configuration.mainContext(), keeping);
        }
    };
    auto* keyed = dynamic_cast<platform::store::KeyedValueSealer*>(configuration.configuration().sealer.get());
    // A store without a keyed sealer has no key to wait for, so it takes the direct path too.
    if (!keyed || keyed->holdsKey()) {
        move();
        return;
    }
    // The key is fetched beside the launch, which never waits for the secret store: what needs it (the
    // secrets moved in, those an earlier build kept in the clear) waits for the key instead, and so do
    // the secret store's reads the move makes.
    std::weak_ptr<bool> alive = alive_;
    // The executor is taken now, while the launch runs on the main actor. The observer does
    // nothing but post to it, so the store is touched there whichever thread reports the key.
    keyArrival_ = keyed->observeKeyArrival([this, alive, move, executor = MainActor::current().executor()] {
        asio::post(executor, [this, alive, move] {
            // The alive check comes first, because this object must not be read once it is gone.
            // An empty keyArrival_ means an earlier arrival was already handled, so a repeated
            // report does nothing.
            if (alive.expired() || !keyArrival_) return;
            // Ends the observation before the work starts, which makes the move a one-time step.
            keyArrival_.reset();
            // Secrets already lying in the store are sealed before further ones are moved in. A
            // store in memory skips this, as it leaves no file behind.
            if (storeOnDisk_) ConfigurationStoreLaunch::sealClearSecrets(*openedStore_.container);
            move();
        });
    });
}

void MuveloApp::armStoreBreakWatch(LaunchServices& services, const std::optional<std::string>& storeRoot, bool& armed) {
    // Without a store on disk, a root or an existing folder there is nothing to watch. armed keeps
    // its value and breakWatch_ is not set.
    if (!storeOnDisk_ || !storeRoot || !platform::system::pathExists(*storeRoot)) return;
    const std::string storeFile =
        *storeRoot + "/" + ConfigurationStoreLaunch::directoryName + "/" + ConfigurationStoreLaunch::storeFileName;
    StoreBreakWatch& watch = services.storeBreakWatch();
    // Raw pointers into the containers this object holds, so those containers have to stay in
    // place as long as the watch can report.
    platform::store::ModelContext* configuration = &openedStore_.container->mainContext();
    platform::store::ModelContext* log = &openedLogStore_.container->mainContext();
    // Neither store saves by itself any more once the store is gone; the alert asks to reopen the app.
    watch.onStoreGone = [configuration, log, &services] {
        // Both contexts stop saving before the alert appears, so no automatic save takes place
        // while the user reads it.
        configuration->setAutosave(false);
        log->setAutosave(false);
        services.presentStoreGoneAlert();
    };
    // Started after the handler is set, so a break found right away is handled too.
    watch.start(storeFile, services.appGroupContainer(), true);
    armed = true;
    breakWatch_ = &watch;
}

// Settles what can be restored when the store is not the one the last run left. A store that
// opened normally gets its snapshot service and no pending recovery. In the other cases the old
// snapshot is set aside, a restorable one is looked for, and the result is left in the shared
// pending recovery.
void MuveloApp::decidePendingRecovery(LaunchServices& services, bool watchArmed) {
    using Outcome = PersistenceStack::Outcome;
    const Outcome& outcome = openedStore_.outcome;
    std::optional<std::string> snapshotFile = services.snapshotFileURL();
    std::optional<std::string> preserved;
    std::optional<std::string> restore;
    if (!snapshotFile) {
        if (outcome.kind == Outcome::opened) return;
        // Without a snapshot file nothing can be preserved, so the search covers just what the
        // archive already holds.
        restore = services.newestRestorable(std::nullopt);
    } else {
        // A run in memory keeps nothing: the snapshot on disk and the files beside the store stay as they are.
        services.run(!storeOnDisk_ ? "ConfigSnapshotService.configure on a store in memory"
                     : watchArmed  ? "ConfigSnapshotService.configure with store watch"
                                   : "ConfigSnapshotService.configure without store watch");
        if (outcome.kind != Outcome::opened) {
            // Needs the configure step above, since preserving goes through the service it sets
            // up. The preserved file is then passed on as a candidate for the restore.
            preserved = services.preserveSnapshot(services.now());
            restore = services.newestRestorable(preserved);
        }
    }
    if (outcome.kind != Outcome::opened) {
        nothingToRestore_ = !restore.has_value();
        // An unexpected replacement with nothing to restore leaves no recovery pending, because
        // there is nothing to offer. After a failed opening or in memory the recovery is recorded
        // even with an empty restore, so that the outcome can still be shown.
        if (!(nothingToRestore_ && outcome.kind == Outcome::replacedUnexpectedly)) {
            PersistenceStack::pendingRecovery() = PersistenceStack::PendingRecovery{outcome, preserved, restore};
        }
    }
    // Started after the old snapshot was set aside, so the service begins its work when that copy
    // has been made. An ordinary launch gets here too.
    if (snapshotFile) services.run("ConfigSnapshotService.start");
}

std::string MuveloApp::storeLineAtLaunch(const PersistenceStack::Outcome& outcome,
                                         const std::optional<StoreContinuityRecord>& record, bool onboardingCompleted) {
    // Without a record and with onboarding open, the line ends in "no record · onboarding not
    // completed".
    return "Configuration store at launch: " + outcome.description() + " · " +
           (record ? record->launchSummary() : std::string("no record")) + " · onboarding " +
           (onboardingCompleted ? "completed" : "not completed");
}

void MuveloApp::recordConfigurationStoreOutcome(ActivityLogger& activity, const PersistenceStack::Outcome& outcome) {
    using Outcome = PersistenceStack::Outcome;
    // A normal opening writes no entry. The switch names each outcome without a default, so a
    // compiler can warn when one is added.
    switch (outcome.kind) {
    case Outcome::recoveredWithFreshStore:
        // The entry gives just the last part of the backup's path, or "none found" if no files
        // were set aside.
        activity.record(ActivityLogLevel::warning, ActivityLogCategory::app, "Configuration Store Replaced",
                        "Could not open the saved configuration (" + outcome.error + "). Files set aside as " +
                            (outcome.backup ? lastPathComponent(*outcome.backup) : std::string("none found")) +
                            "; started with an empty store.");
        break;
    case Outcome::inMemory:
        // There are three wordings, checked in this order: the store could be read but not saved
        // to, so a copy of it runs; it could not be opened and was left in place; or none could be
        // created. A copied store takes the first wording whatever storeKept says.
        activity.record(ActivityLogLevel::error, ActivityLogCategory::app, "Configuration Store Unavailable",
                        outcome.storeCopied
                            ? "Could not save to the configuration store (" + outcome.error +
                                  "); it is left as it is. Running on a copy of it in memory; changes this session will "
                                  "not be saved."
                            : (outcome.storeKept
                                   ? "Could not open the configuration store (" + outcome.error + "); it is left as it is"
                                   : "Could not create a configuration store (" + outcome.error + ")") +
                                  ". Running in memory; changes this session will not be saved.");
        break;
    case Outcome::replacedUnexpectedly:
        activity.record(ActivityLogLevel::warning, ActivityLogCategory::app, "Configuration Store Replaced",
                        "The configuration store is not the one the last run left: " + outcome.reason.description() +
                            ". Its folder was most likely moved or its files deleted by another program.");
        break;
    case Outcome::opened: break;
    }
}

void MuveloApp::recordStoreMove(ActivityLogger& activity, const LegacyStoreMove::Summary& s) {
    // Entries of an unknown kind are counted apart, so the log shows when the old store held more
    // than was moved.
    activity.record(
        ActivityLogLevel::info, ActivityLogCategory::app, "Configuration Moved to a New Store",
        "From default.store (version " + s.legacyVersion + "): " + std::to_string(s.proxies) + " proxies, " +
            std::to_string(s.directEntries) + " direct entries, " + std::to_string(s.groups) + " policy groups, " +
            std::to_string(s.subscriptions) + " subscriptions, " + std::to_string(s.rules) + " rules, " +
            std::to_string(s.configurations) + " configurations, " + std::to_string(s.passwords) + " passwords; " +
            std::to_string(s.unrecognized) +
            " entries of an unknown kind not moved; " + std::to_string(s.milliseconds) +
            " ms. default.store was left as it was.");
}

namespace {

// The two secondary stores' entries differ only in their words.
struct SecondaryStoreTexts {
    // Each entry is built as the text before, the error, and the text after. The text before ends
    // with an opening bracket and the text after begins with the closing one, so a new pair has to
    // keep both.
    const char* resetTitle;
    const char* resetBefore;
    const char* resetAfter;
    const char* memoryTitle;
    const char* memoryBefore;
    const char* memoryAfter;
};

void recordSecondaryOutcome(ActivityLogger& activity, const PersistenceStack::LogStoreOutcome& outcome,
                            const SecondaryStoreTexts& texts) {
    using Outcome = PersistenceStack::LogStoreOutcome;
    // Other kinds than these two write nothing, so a store that opened normally leaves no entry.
    if (outcome.kind == Outcome::reset) {
        activity.record(ActivityLogLevel::warning, ActivityLogCategory::app, texts.resetTitle,
                        texts.resetBefore + outcome.error + texts.resetAfter);
    } else if (outcome.kind == Outcome::inMemory) {
        activity.record(ActivityLogLevel::error, ActivityLogCategory::app, texts.memoryTitle,
                        texts.memoryBefore + outcome.error + texts.memoryAfter);
    }
}

} // namespace

void MuveloApp::recordActivityLogStoreOutcome(ActivityLogger& activity, const PersistenceStack::LogStoreOutcome& outcome) {
    // The texts are matched by position: title, before and after for a reset, then the same three
    // for a store in memory. Since they are all plain strings, a swapped pair would compile and
    // show up only in the log.
    recordSecondaryOutcome(activity, outcome, {"Activity Log Store Reset", "The activity log could not be opened (",
                                     ") and was recreated empty. Configuration was not affected.",
                                     "Activity Log Store Unavailable", "Could not create the activity log store (",
                                     "). Entries from this session will not be kept."});
}

void MuveloApp::recordTrafficStoreOutcome(ActivityLogger& activity, const PersistenceStack::LogStoreOutcome& outcome) {
    recordSecondaryOutcome(activity, outcome, {"Traffic Statistics Store Reset", "The traffic statistics could not be opened (",
                                     ") and were recreated empty. Configuration was not affected.",
                                     "Traffic Statistics Store Unavailable",
                                     "Could not create the traffic statistics store (",
                                     "). Statistics from this session will not be kept."});
}

} // namespace muvelo
