#pragma once

// The copy of the stored extension-wide settings that a settings section shows. It only holds the
// copy; every change goes through the settings editing service. Observers hear only of real changes.
// Main actor only.

#include "shared/model/ProxySettings.h"

#include <QObject>

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

class SettingsViewModel : public QObject {
    Q_OBJECT
public:
    // Starts with the stored settings (the defaults when none are readable).
    explicit SettingsViewModel(platform::defaults::UserDefaults& defaults, QObject* parent = nullptr);

    const ProxySettings& settings() const noexcept { return settings_; }
    // An equal value is kept without a signal.
    void setSettings(ProxySettings settings);
    // Reads the stored settings again.
    void reload();

signals:
    void settingsChanged();

private:
    platform::defaults::UserDefaults& defaults_;
    ProxySettings settings_;
};

} // namespace muvelo
