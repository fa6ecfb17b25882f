#pragma once

// What the complete uninstall runs over in the running app: MuveloCore's tunnel and saved
// configurations through the extension manager, the kill switch's filter through its coordinator's
// queue, the deactivation through the platform; and at quit the secrets, the backups and the desktop
// entries of the app. Every wait is bounded and a MuveloCore that cannot be reached has nothing left
// to remove, so the run always ends. Main actor only.

#include "app/settings/UninstallService.h"

#include <string>

namespace muvelo {

class ConfigBackupArchive;
class ExtensionManager;
class ExtensionPlatform;
class KeychainService;
class KillSwitchCoordinator;
class StoreBreakWatch;

// The kill switch's coordinator, looked up when the filter is removed.
class UninstallKillSwitch {
public:
    virtual ~UninstallKillSwitch() = default;
    // None while the kill switch is not wired (there is no filter to remove then).
    virtual KillSwitchCoordinator* coordinator() = 0;
};

class LiveUninstallPlatform final : public UninstallPlatform {
public:
    static constexpr platform::runtime::Seconds stepLimit{10};

    // Both outlive it.
    LiveUninstallPlatform(ExtensionManager& manager, UninstallKillSwitch& killSwitch) : manager_(manager), killSwitch_(killSwitch) {}

    bool tunnelRunning() override;
    asio::awaitable<void> stopTunnel() override;
    asio::awaitable<bool> stillStoppingAfter(platform::runtime::Seconds limit) override;
    asio::awaitable<void> removeTunnelConfigurations() override;
    asio::awaitable<void> removeContentFilter() override;
    void submit(std::shared_ptr<platform::provider::SystemExtensionRequest> request) override;

    // The removal over `platform` alone (its load and each removal within `stepLimit`).
    static asio::awaitable<void> removeConfigurations(ExtensionPlatform& platform);

private:
    ExtensionManager& manager_;
    UninstallKillSwitch& killSwitch_;
};

class LiveUninstallDataCleaner final : public UninstallDataCleaner {
public:
    // `watch`: none when no store watch runs. All outlive the cleaner.
    LiveUninstallDataCleaner(KeychainService& keychain, const ConfigBackupArchive& backups, StoreBreakWatch* watch,
                             std::string dataHome)
        : keychain_(keychain), backups_(backups), watch_(watch), dataHome_(std::move(dataHome)) {}

    void stopStoreWatch() override;
    std::vector<std::pair<std::string, int>> deleteSecrets() override;
    void removeBackups() override;
    void removeDesktopEntries() override;

private:
    KeychainService& keychain_;
    const ConfigBackupArchive& backups_;
    StoreBreakWatch* watch_;
    std::string dataHome_;
};

} // namespace muvelo
