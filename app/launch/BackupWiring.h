#pragma once

// The running app's backup service: the secret store, the preferences, the activity log, the push of
// the imported configuration and the subscription refresh of the live configuration, over the store's
// main context; safety copies go to the app group's "Library/Application Support".

#include "app/backup/BackupPreferences.h"
#include "app/backup/ConfigBackupService.h"
#include "app/shell/MainActor.h"

#include <memory>
#include <optional>
#include <string>

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

class AppGraph;
class ProxyLatencyTester;
class WiFiMonitorService;

class BackupWiring {
public:
    // The preferences a backup carries are read from and applied to their owners: the graph's settings
    // (launch at login, the look), `wifi` (the automatic switch) and `latency` (the test URL of the
    // running tester). All outlive the wiring. `safetyCopyFolder`: none when the app group is not available.
    BackupWiring(AppGraph& configuration, WiFiMonitorService& wifi, ProxyLatencyTester& latency,
                 platform::defaults::UserDefaults& defaults, std::optional<std::string> safetyCopyFolder, MainActor actor);
    ~BackupWiring();

    // None until the configuration store is open.
    ConfigBackupService* service();
    // What a backup carries of the preferences, read from their owners and applied to them.
    BackupPreferencesStore& preferences() noexcept { return *preferences_; }

    // The folder of the snapshot file at `snapshotFileURL`.
    static std::optional<std::string> safetyCopyFolderFor(const std::optional<std::string>& snapshotFileURL);

private:
    class Owners;
    class Surroundings;
    std::unique_ptr<Owners> owners_;
    std::unique_ptr<LiveBackupPreferencesStore> preferences_;
    std::unique_ptr<Surroundings> surroundings_;
    std::unique_ptr<ConfigBackupService> service_;
    AppGraph& configuration_;
};

} // namespace muvelo
