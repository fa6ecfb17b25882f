#include "app/settings/SettingsViewModel.h"

#include "app/health/ProxySettingsDefaults.h"

namespace muvelo {

SettingsViewModel::SettingsViewModel(platform::defaults::UserDefaults& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults), settings_(ProxySettingsDefaults::load(defaults)) {}

void SettingsViewModel::setSettings(ProxySettings settings) {
    if (settings == settings_) return;
    settings_ = std::move(settings);
    emit settingsChanged();
}

void SettingsViewModel::reload() { setSettings(ProxySettingsDefaults::load(defaults_)); }

} // namespace muvelo
