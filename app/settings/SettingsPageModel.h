#pragma once

// The settings page's model: the app-wide preferences its general tab shows (look, language, startup,
// updates) read from the services that keep them, and each change handed to the service it belongs
// to. It keeps no copy of a setting: what it reports is what the services report after the change, so
// a refused change shows the old value and the service's status line. `changed` follows every change
// made here and every change the launch-at-login service reports. Main actor only.

#ifndef Q_MOC_RUN
#include "app/settings/AppearanceMode.h"
#include "app/settings/StartupSettingRowsModel.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#endif

#include <QObject>

#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

class LaunchAtLoginService;
class SettingsActivity;
class SettingsEnvironment;
class UpdaterService;

// What the settings page reaches outside its services.
class GeneralTabServices {
public:
    virtual ~GeneralTabServices() = default;
    // The stored interface language and its change (applied by whoever follows the stored choice).
    virtual AppLanguage::Case language() = 0;
    virtual void setLanguage(AppLanguage::Case language) = 0;
    virtual void visitWebsite() = 0;
    // Where the login item's status line sends the user; false where the desktop has no such pane.
    virtual bool offersLoginItemSettings() = 0;
    virtual void openLoginItemSettings() = 0;
};

class SettingsPageModel : public QObject {
    Q_OBJECT
public:
    // All outlive the model.
    SettingsPageModel(SettingsEnvironment& environment, platform::defaults::UserDefaults& defaults, UpdaterService& updater,
                      LaunchAtLoginService& launchAtLogin, SettingsActivity& activity, GeneralTabServices& services,
                      MainActor actor = MainActor::current(), QObject* parent = nullptr);
    ~SettingsPageModel() override;

    AppearanceMode appearance() const;
    AppLanguage::Case language() const;
    bool launchesAtLogin() const;
    StartupSettingRowsModel::StatusLine startupStatus() const;
    // The status line's English text; none when no line applies.
    std::optional<std::string> startupStatusText() const;
    // A refused change of the login item, shown as an error.
    bool startupStatusIsFailure() const;
    // The system's reason for a refused change of Launch at Login; none for any other status line.
    std::optional<std::string> startupFailureReason() const;
    bool offersLoginItemSettings() const;
    bool startsProxyOnLaunch() const;
    bool checksForUpdates() const;
    bool downloadsUpdates() const;
    bool canCheckForUpdates() const;
    bool updatesByPackageManager() const;

    // A picker's stored value; an unknown one counts as "system".
    void chooseAppearance(std::string_view raw);
    void chooseLanguage(std::string_view raw);
    // Asks the service for the opposite of its state; its answer comes with a later `changed`.
    void toggleLaunchAtLogin();
    void setStartsProxyOnLaunch(bool enabled);
    void setChecksForUpdates(bool enabled);
    void setDownloadsUpdates(bool enabled);
    void checkForUpdates();
    void visitWebsite();
    void openLoginItemSettings();

signals:
    void changed();

private:
    SettingsEnvironment& environment_;
    platform::defaults::UserDefaults& defaults_;
    UpdaterService& updater_;
    LaunchAtLoginService& launchAtLogin_;
    GeneralTabServices& services_;
    MainActor actor_;
    StartupSettingRowsModel startup_;
};

} // namespace muvelo
