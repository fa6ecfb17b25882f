#pragma once

// Where the app keeps each setting: the extension-wide settings as JSON in the user defaults (pushed
// through the settings push), the appearance under "appearance" (applied at once), the update switches
// with the updater, the activity entries in the activity log.

#include "app/settings/SettingsEditingService.h"

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

class AppearanceApplier;
class SettingsActivity;
class SettingsPush;
class UpdaterService;

// The check of an always-real-address list; throws an Error that says what is wrong.
class AlwaysRealIPCheck {
public:
    virtual ~AlwaysRealIPCheck() = default;
    virtual void check(std::optional<std::string_view> text) = 0;
};

// The same compile MuveloCore uses.
class CompiledAlwaysRealIPCheck : public AlwaysRealIPCheck {
public:
    void check(std::optional<std::string_view> text) override;
};

class LiveSettingsEnvironment : public SettingsEnvironment {
public:
    struct Parts {
        platform::defaults::UserDefaults& defaults;
        SettingsPush& push;
        SettingsActivity& activity;
        AppearanceApplier& appearance;
        UpdaterService& updater;
        AlwaysRealIPCheck& alwaysRealIP;
    };
    explicit LiveSettingsEnvironment(Parts parts) : parts_(parts) {}

    ProxySettings loadProxySettings() override;
    void saveProxySettings(const ProxySettings& settings) override;
    asio::awaitable<void> pushProxySettings(ProxySettings settings) override;
    void recordActivity(ActivityLogCategory category, const std::string& title,
                        const std::optional<std::string>& details) override;
    void validateAlwaysRealIP(std::optional<std::string_view> text) override;
    AppearanceMode appearance() override;
    void setAppearance(AppearanceMode mode) override;
    bool checksForUpdates() override;
    void setChecksForUpdates(bool enabled) override;
    bool downloadsUpdates() override;
    void setDownloadsUpdates(bool enabled) override;

private:
    Parts parts_;
};

} // namespace muvelo
