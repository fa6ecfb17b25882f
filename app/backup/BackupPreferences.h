#pragma once

// The preferences a backup carries, read from and applied to where they live: three user defaults
// ("appearance", "appLanguage", "autoStartExtension"), the stored proxy settings (each carried field
// its own load and save, so each announces its change) and the services that own the others (the login
// item, switching by Wi-Fi network, the latency test URL), which persist and log the change themselves.
// Main actor only; nothing here fails.

#include "app/backup/ConfigBackupService.h"

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

// The services that own five of the carried preferences, and the app's look and language.
class BackupPreferenceOwners {
public:
    virtual ~BackupPreferenceOwners() = default;
    // The login item's state once refreshed.
    virtual asio::awaitable<bool> launchAtLogin() = 0;
    // Does nothing when the login item is already in that state.
    virtual asio::awaitable<void> setLaunchAtLogin(bool enabled) = 0;
    virtual bool switchConfigurationsAutomatically() = 0;
    virtual void setSwitchConfigurationsAutomatically(bool enabled) = 0;
    virtual std::string latencyTestURL() = 0;
    virtual void setLatencyTestURL(const std::string& url) = 0;
    // Shows the app in "system", "light" or "dark" at once.
    virtual void applyAppearance(const std::string& name) = 0;
    // Shows the app in "system", "en" or "zh-Hans", the one now stored under "appLanguage", at once.
    virtual void applyLanguage(const std::string& name) = 0;
};

class LiveBackupPreferencesStore final : public BackupPreferencesStore {
public:
    // Both outlive the store.
    LiveBackupPreferencesStore(platform::defaults::UserDefaults& defaults, BackupPreferenceOwners& owners)
        : defaults_(defaults), owners_(owners) {}

    asio::awaitable<ConfigBackup::Preferences> currentPreferences() override;
    // In a fixed order, each present field on its own; the login item last.
    asio::awaitable<void> apply(ConfigBackup::Preferences preferences) override;

private:
    platform::defaults::UserDefaults& defaults_;
    BackupPreferenceOwners& owners_;
};

} // namespace muvelo
