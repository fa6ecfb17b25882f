#pragma once

#include "app/launch/LaunchServices.h"

#include <memory>

namespace muvelo {

class AppGraph;
class RuleRescanSchedule;
class SingleInstance;
class SnapshotWiring;
class StoreKeyWatch;

// The launch's services in the running app: the process's facts through platform/, the standard user
// defaults, the stores, the session's secret store, the modal alerts, and the steps on services of later
// subsystems.
class LiveLaunchServices : public LaunchServices {
public:
    // `configuration` (the app's live services of the configuration) outlives the services.
    explicit LiveLaunchServices(AppGraph& configuration);
    ~LiveLaunchServices() override;

    // The running copy's single-instance lock and activation listener; none before the check, in a
    // test host, or without a runtime folder.
    SingleInstance* singleInstance() const noexcept { return instance_.get(); }

    bool isTestHost() override;
    void installExceptionRecorder() override;
    void enforceSingleInstance() override;
    bool isRunningFromInstallLocation() override;
    Date now() override;
    platform::defaults::UserDefaults& userDefaults() override;
    std::optional<std::string> appGroupContainer() override;
    std::optional<std::string> storeRoot() override;
    ConfigurationStoreLaunch::Result openConfigurationStore(const std::optional<std::string>& storeRoot,
                                                            const std::optional<StoreContinuityRecord>& record,
                                                            bool onboardingCompleted, Date launchDate) override;
    void showLaunchBlockedAlert(const LaunchBlock& block) override;
    PersistenceStack::OpenedLogStore openLogStore(std::string_view storeName, std::string_view displayName,
                                                  const platform::store::MigrationPlan& plan) override;
    std::optional<std::string> shortVersion() override;
    StoreSecretsMove::KeychainAccess& keychainAccess() override;
    StoreBreakWatch& storeBreakWatch() override;
    void presentStoreGoneAlert() override;
    void watchStoreKey(const std::shared_ptr<ModelContainer>& container, ActivityLogger& activity) override;
    std::optional<std::string> snapshotFileURL() override;
    std::optional<std::string> preserveSnapshot(Date date) override;
    std::optional<std::string> newestRestorable(const std::optional<std::string>& preservedSnapshot) override;
    void run(std::string_view step) override;

private:
    SnapshotWiring& snapshots();

    AppGraph& configuration_;
    // The traffic statistics store, kept from its opening for the traffic collector's step.
    std::shared_ptr<ModelContainer> trafficStore_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<StoreSecretsMove::KeychainAccess> keychain_;
    std::unique_ptr<StoreBreakWatch> breakWatch_;
    std::unique_ptr<RuleRescanSchedule> ruleRescan_;
    std::unique_ptr<SnapshotWiring> snapshots_;
    std::unique_ptr<StoreKeyWatch> keyWatch_;
    bool secretStoreTold_ = false;
};

} // namespace muvelo
