#pragma once

// The general tab's proxy settings sections' model: its copy of the stored extension-wide settings,
// the always-real-IP text's check, and the two changes, each shown at once and handed to the settings
// editing service in a task nothing waits for (a failure goes to the public log of "ipc"). A text
// that fails its check is refused: the copy and the store keep the old value and the error stays
// until the text passes. Observers hear only of real changes of the copy, and of every save of the
// stored settings (`storedChanged`, from the "proxy settings did change" notification). Main actor only.

#ifndef Q_MOC_RUN
#include "app/shell/MainActor.h"
#include "platform/runtime/NotificationCenter.h"
#include "shared/model/ProxySettings.h"
#endif

#include <QObject>

#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

class SettingsEnvironment;

class SettingsViewModel : public QObject {
    Q_OBJECT
public:
    // Starts with the stored settings (the defaults when none are readable). Both outlive the model.
    SettingsViewModel(SettingsEnvironment& environment, platform::defaults::UserDefaults& defaults,
                      MainActor actor = MainActor::current(), QObject* parent = nullptr);

    const ProxySettings& settings() const noexcept { return settings_; }
    // An equal value is kept without a signal.
    void setSettings(ProxySettings settings);
    // Reads the stored settings again.
    void reload();

    // Checks the typed always-real-IP text; its error is kept until a text passes.
    void checkAlwaysRealIP(std::string_view typed);
    const std::optional<std::string>& alwaysRealIPError() const noexcept { return alwaysRealIPError_; }
    // Whether saving `domains` (the typed text trimmed, none when empty) would change anything.
    bool alwaysRealIPDiffers(const std::optional<std::string>& domains) const;
    // Saves `domains` unless the last check failed or nothing changes; whether it saved.
    bool saveAlwaysRealIP(std::optional<std::string> domains);
    void setInterruptsOnGroupSwitch(bool on);

signals:
    void settingsChanged();
    void storedChanged();

private:
    SettingsEnvironment& environment_;
    platform::defaults::UserDefaults& defaults_;
    MainActor actor_;
    ProxySettings settings_;
    std::optional<std::string> alwaysRealIPError_;
    platform::runtime::NotificationCenter::Observation observation_;
};

} // namespace muvelo
