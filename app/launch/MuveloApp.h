#pragma once

// The app value: its constructor is the launch, run on the main thread before any window exists.

#include "app/launch/LaunchServices.h"
#include "app/store/ConfigurationStoreLaunch.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreContinuityUpkeep.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

class ActivityLogger;

class AppGraph;

class MuveloApp {
public:
    static constexpr const char* appGroup = "group.app.com.ravik.Muvelo";

    // The launch sequence. Never throws; only the single-instance hand-over and a blocked store launch
    // (through `services`) end the process. `configuration` (the app's live services of the
    // configuration) gets the store it opens, and outlives the app.
    MuveloApp(LaunchServices& services, AppGraph& configuration);
    // The app-wide directory lets go of the store this launch opened.
    ~MuveloApp();
    MuveloApp(const MuveloApp&) = delete;
    MuveloApp& operator=(const MuveloApp&) = delete;

    AppGraph& configuration() const noexcept { return configuration_; }
    const PersistenceStack::Opened& openedStore() const noexcept { return openedStore_; }
    const PersistenceStack::OpenedLogStore& openedLogStore() const noexcept { return openedLogStore_; }
    const PersistenceStack::OpenedLogStore& openedTrafficStore() const noexcept { return openedTrafficStore_; }
    bool storeOnDisk() const noexcept { return storeOnDisk_; }
    // False when a blocked launch's alert returned (only a test's alert returns).
    bool launched() const noexcept { return launched_; }

    // The store line: "Configuration store at launch: <outcome> · <record> · onboarding <state>".
    static std::string storeLineAtLaunch(const PersistenceStack::Outcome& outcome,
                                         const std::optional<StoreContinuityRecord>& record, bool onboardingCompleted);

    // The repairs of the configuration store's data at launch, each on the container's main context,
    // each logging its result on "data" and never stopping the launch.
    // Removes child rules whose parent is gone (a child's child with it).
    static void cleanupOrphanedRules(ModelContainer& container);
    // Without any configuration, turns the global default of old builds into the first one ("General")
    // that every rule joins; the old user defaults go once a configuration exists.
    static void migrateConfiguration(ModelContainer& container, platform::defaults::UserDefaults& defaults, Date now);
    // One active configuration, every rule in a configuration, every mode agreeing with its target.
    static void ensureDataIntegrity(ModelContainer& container, Date now);
    // Drops each store's history older than a day.
    static void pruneStoreHistory(const std::vector<std::pair<std::string, ModelContainer*>>& stores, Date now);

    // The stores' outcome entries, on `activity`.
    static void recordConfigurationStoreOutcome(ActivityLogger& activity, const PersistenceStack::Outcome& outcome);
    static void recordStoreMove(ActivityLogger& activity, const LegacyStoreMove::Summary& summary);
    static void recordActivityLogStoreOutcome(ActivityLogger& activity, const PersistenceStack::LogStoreOutcome& outcome);
    static void recordTrafficStoreOutcome(ActivityLogger& activity, const PersistenceStack::LogStoreOutcome& outcome);

private:
    void decidePendingRecovery(LaunchServices& services, bool watchArmed);
    // Moves the secrets the secret store still holds into the store now where the store's key is held,
    // else once it comes.
    void moveSecretsOnceKeyed(StoreSecretsMove::KeychainAccess& keychain);
    void armStoreBreakWatch(LaunchServices& services, const std::optional<std::string>& storeRoot, bool& armed);

    AppGraph& configuration_;
    PersistenceStack::Opened openedStore_;
    PersistenceStack::OpenedLogStore openedLogStore_;
    PersistenceStack::OpenedLogStore openedTrafficStore_;
    bool storeOnDisk_ = false;
    bool launched_ = false;
    bool nothingToRestore_ = false;
    // The break watch armed at launch, if any (the services' own).
    StoreBreakWatch* breakWatch_ = nullptr;
    // The continuity record's counts, for a store on disk.
    std::unique_ptr<StoreContinuityUpkeep> continuity_;
    // Until the store's key first comes, when the launch had to go on without it.
    std::shared_ptr<void> keyArrival_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace muvelo
