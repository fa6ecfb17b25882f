#pragma once

// Header-only; include as "tests/support/QuietLaunchServices.h". The launch's services all in memory,
// opening the configuration store as expected: for tests that need a launched app to show its window,
// answer its notices or carry the whole app flow.

#include "app/launch/LaunchServices.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoreBreakWatch.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/TempDir.h"

namespace muvelo::testsupport {

class QuietLaunchServices : public LaunchServices {
public:
    bool isTestHost() override { return true; }
    void installExceptionRecorder() override {}
    void enforceSingleInstance() override {}
    bool isRunningFromInstallLocation() override { return true; }
    Date now() override { return Date{}; }
    platform::defaults::UserDefaults& userDefaults() override { return defaults_; }
    std::optional<std::string> appGroupContainer() override { return std::nullopt; }
    std::optional<std::string> storeRoot() override { return std::nullopt; }
    ConfigurationStoreLaunch::Result openConfigurationStore(const std::optional<std::string>&,
                                                            const std::optional<StoreContinuityRecord>&, bool,
                                                            Date) override {
        return ConfigurationStoreLaunch::Opened{
            {PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan()), {}}, std::nullopt};
    }
    void showLaunchBlockedAlert(const LaunchBlock&) override {}
    PersistenceStack::OpenedLogStore openLogStore(std::string_view, std::string_view,
                                                  const platform::store::MigrationPlan& plan) override {
        return {PersistenceStack::inMemoryContainer(plan), {}};
    }
    std::optional<std::string> shortVersion() override { return "0"; }
    StoreSecretsMove::KeychainAccess keychainAccess() override { return {}; }
    StoreBreakWatch& storeBreakWatch() override { return watch_; }
    void presentStoreGoneAlert() override {}
    std::optional<std::string> snapshotFileURL() override { return std::nullopt; }
    std::optional<std::string> preserveSnapshot(Date) override { return std::nullopt; }
    std::optional<std::string> newestRestorable(const std::optional<std::string>&) override { return std::nullopt; }
    void run(std::string_view) override {}

private:
    TempDir dir_;
    platform::defaults::UserDefaults defaults_{dir_.file("defaults.json")};
    StoreBreakWatch watch_{StoreContinuityRecordStore([this]() -> platform::defaults::UserDefaults& { return defaults_; })};
};

} // namespace muvelo::testsupport
