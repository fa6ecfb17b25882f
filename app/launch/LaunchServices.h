#pragma once

// What the launch reaches outside the shell: the process's facts, the user defaults, the stores'
// launches, the secret store, the watch on the store's files, the alerts that end a blocked launch or
// follow a vanished store, and the app-wide services of the later subsystems. The live set is
// LiveLaunchServices; tests give their own.

#include "app/store/ConfigurationStoreLaunch.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreSecretsMove.h"
#include "platform/foundation/Date.h"
#include "platform/store/Schema.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

class ActivityLogger;
class StoreBreakWatch;

class LaunchServices {
public:
    virtual ~LaunchServices() = default;

    // True when the process hosts automated tests ("XCTestConfigurationFilePath" in its environment).
    virtual bool isTestHost() = 0;
    virtual void installExceptionRecorder() = 0;
    // May end the process with status 0 (another copy runs); does nothing in a test host.
    virtual void enforceSingleInstance() = 0;
    virtual bool isRunningFromInstallLocation() = 0;
    virtual Date now() = 0;

    // The standard user defaults.
    virtual platform::defaults::UserDefaults& userDefaults() = 0;
    // The app-group container; none when it is not available.
    virtual std::optional<std::string> appGroupContainer() = 0;
    // The store root directory of the app group; none when the container is not available.
    virtual std::optional<std::string> storeRoot() = 0;
    // The last continuity record in the user defaults; none when absent or undecodable.
    virtual std::optional<StoreContinuityRecord> lastContinuityRecord();
    // The user default "com.ravik.Muvelo.onboardingCompleted" (false when absent).
    virtual bool onboardingCompleted();
    virtual ConfigurationStoreLaunch::Result openConfigurationStore(const std::optional<std::string>& storeRoot,
                                                                    const std::optional<StoreContinuityRecord>& record,
                                                                    bool onboardingCompleted, Date launchDate) = 0;
    // The live one ends the process with status 0 after the alert.
    virtual void showLaunchBlockedAlert(const LaunchBlock& block) = 0;
    virtual PersistenceStack::OpenedLogStore openLogStore(std::string_view storeName, std::string_view displayName,
                                                          const platform::store::MigrationPlan& plan) = 0;
    // The app's short version; none when the build has none.
    virtual std::optional<std::string> shortVersion() = 0;

    // The secret store the launch moves secrets out of.
    virtual StoreSecretsMove::KeychainAccess& keychainAccess() = 0;
    // The watch on the configuration store's files, and the alert once its file is gone.
    virtual StoreBreakWatch& storeBreakWatch() = 0;
    virtual void presentStoreGoneAlert() = 0;
    // Follows the configuration store's key in the secret store from now on, and says in `activity`
    // which store holds it.
    virtual void watchStoreKey(const std::shared_ptr<ModelContainer>& container, ActivityLogger& activity) {
        (void)container;
        (void)activity;
    }

    // The configuration snapshot's file; none when the app group is not available.
    virtual std::optional<std::string> snapshotFileURL() = 0;
    // Moves the snapshot aside before a recovery; its new place, or none.
    virtual std::optional<std::string> preserveSnapshot(Date date) = 0;
    // The document to offer for restore: the newer of the preserved snapshot and the newest backup.
    virtual std::optional<std::string> newestRestorable(const std::optional<std::string>& preservedSnapshot) = 0;

    // One step of the launch on a service of a later subsystem that returns nothing, by its name.
    virtual void run(std::string_view step) = 0;
};

} // namespace muvelo
