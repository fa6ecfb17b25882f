#pragma once

// The settings services of the running app: launch at login over the autostart entry, the updates'
// switches, the look applied at launch, and the settings push over the extension manager, which sends
// a failed push again once MuveloCore next takes pushes. Made once by the app graph.
// Main actor only.

#include "app/settings/AppearanceMode.h"
#include "app/settings/LaunchAtLoginService.h"
#include "app/settings/LiveSettingsEnvironment.h"
#include "app/settings/SettingsActivity.h"
#include "app/settings/SettingsPush.h"
#include "app/settings/UpdaterService.h"

class QApplication;

namespace muvelo {

class AppGraph;

class LiveSettings {
public:
    LiveSettings(AppGraph& configuration, QApplication& application);

    LaunchAtLoginService& launchAtLogin() noexcept { return launchAtLogin_; }
    UpdaterService& updater() noexcept { return updater_; }
    SettingsPush& push() noexcept { return push_; }
    SettingsEnvironment& environment() noexcept { return environment_; }
    ApplicationAppearance& appearance() noexcept { return appearance_; }

private:
    // No updater runs on this platform, so nothing ever asks for these.
    class PackageManagedUpdates final : public UpdateNoticeSink {
    public:
        void postUpdateAvailable(const std::string&) override {}
        void withdrawUpdateAvailable() override {}
        void allowTermination() override {}
    };

    AppGraph& configuration_;
    LoggerSettingsActivity activity_;
    XdgAutostartLoginItem loginItem_;
    LaunchAtLoginService launchAtLogin_;
    PackageManagedUpdates notices_;
    UpdaterService updater_;
    ApplicationAppearance appearance_;
    SettingsPush push_;
    CompiledAlwaysRealIPCheck alwaysRealIP_;
    LiveSettingsEnvironment environment_;
};

} // namespace muvelo
