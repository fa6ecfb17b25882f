#pragma once

// Header-only; include as "tests/support/QuietLaunchServices.h". The launch's services all in memory,
// opening the configuration store as expected: for tests that need a launched app to show its window,
// answer its notices or carry the whole app flow.

#include "app/launch/LaunchServices.h"

namespace muvelo::testsupport {

class QuietLaunchServices : public LaunchServices {
public:
    bool isTestHost() override { return true; }
    void installExceptionRecorder() override {}
    void enforceSingleInstance() override {}
    bool isRunningFromInstallLocation() override { return true; }
    Date now() override { return Date{}; }
    std::optional<std::string> storeRoot() override { return std::nullopt; }
    std::optional<StoreContinuityRecord> lastContinuityRecord() override { return std::nullopt; }
    bool onboardingCompleted() override { return false; }
    ConfigurationStoreLaunch::Result openConfigurationStore(std::optional<std::string>,
                                                            const std::optional<StoreContinuityRecord>&, bool,
                                                            Date) override {
        return ConfigurationStoreLaunch::Opened{{PersistenceStack::inMemoryContainer("Configuration"), {}}, std::nullopt};
    }
    void showLaunchBlockedAlert(const LaunchBlock&) override {}
    PersistenceStack::OpenedLogStore openLogStore(std::string_view name, std::string_view) override {
        return {PersistenceStack::inMemoryContainer(std::string(name)), {}};
    }
    std::optional<std::string> shortVersion() override { return "0"; }
    std::optional<std::string> snapshotFileURL() override { return std::nullopt; }
    std::optional<std::string> preserveSnapshot(Date) override { return std::nullopt; }
    std::optional<std::string> newestRestorable(const std::optional<std::string>&) override { return std::nullopt; }
    void run(std::string_view) override {}
};

} // namespace muvelo::testsupport
