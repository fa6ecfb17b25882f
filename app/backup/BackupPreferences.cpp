#include "app/backup/BackupPreferences.h"

#include "app/health/ProxySettingsDefaults.h"
#include "shared/filters/AlwaysRealIPList.h"
#include "platform/defaults/UserDefaults.h"

#include <array>

namespace muvelo {

namespace {

constexpr std::array<std::string_view, 3> preferenceAppearances{"system", "light", "dark"};
constexpr std::array<std::string_view, 3> preferenceLanguages{"system", "en", "zh-Hans"};

bool preferenceIsOneOf(const std::optional<std::string>& value, const std::array<std::string_view, 3>& names) {
    if (!value) return false;
    for (std::string_view name : names) {
        if (*value == name) return true;
    }
    return false;
}

std::string preferenceNamed(const std::optional<std::string>& stored, std::string_view first, std::string_view second) {
    if (stored && (*stored == first || *stored == second)) return *stored;
    return "system";
}

} // namespace

ConfigBackup::Preferences ConfigBackup::Preferences::sanitized() const {
    Preferences out = *this;
    if (!preferenceIsOneOf(out.appearance, preferenceAppearances)) out.appearance.reset();
    if (!preferenceIsOneOf(out.language, preferenceLanguages)) out.language.reset();
    if (out.latencyTestURL && out.latencyTestURL->find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
        out.latencyTestURL.reset();
    }
    if (out.alwaysRealIPDomains) {
        try {
            if (!compileAlwaysRealIPList(*out.alwaysRealIPDomains)) out.alwaysRealIPDomains.reset();
        } catch (const std::exception&) {
            out.alwaysRealIPDomains.reset();
        }
    }
    return out;
}

asio::awaitable<ConfigBackup::Preferences> LiveBackupPreferencesStore::currentPreferences() {
    ConfigBackup::Preferences p;
    const bool atLogin = co_await owners_.launchAtLogin();
    p.appearance = preferenceNamed(defaults_.string("appearance"), "light", "dark");
    p.language = preferenceNamed(defaults_.string("appLanguage"), "en", "zh-Hans");
    p.launchAtLogin = atLogin;
    p.startProxyOnLaunch = defaults_.boolForKey("autoStartExtension");
    p.switchConfigurationsAutomatically = owners_.switchConfigurationsAutomatically();
    p.latencyTestURL = owners_.latencyTestURL();
    p.alwaysRealIPDomains = ProxySettingsDefaults::load(defaults_).alwaysRealIPDomains;
    p.interruptsConnectionsOnGroupSwitch = ProxySettingsDefaults::load(defaults_).interruptsConnectionsOnGroupSwitch;
    co_return p;
}

asio::awaitable<void> LiveBackupPreferencesStore::apply(ConfigBackup::Preferences p) {
    if (preferenceIsOneOf(p.appearance, preferenceAppearances)) {
        defaults_.set("appearance", *p.appearance);
        owners_.applyAppearance(*p.appearance);
    }
    if (preferenceIsOneOf(p.language, preferenceLanguages)) {
        defaults_.set("appLanguage", *p.language);
        owners_.applyLanguage(*p.language);
    }
    if (p.startProxyOnLaunch) defaults_.set("autoStartExtension", *p.startProxyOnLaunch);
    if (p.switchConfigurationsAutomatically) owners_.setSwitchConfigurationsAutomatically(*p.switchConfigurationsAutomatically);
    if (p.latencyTestURL) owners_.setLatencyTestURL(*p.latencyTestURL);
    if (p.alwaysRealIPDomains) {
        ProxySettings settings = ProxySettingsDefaults::load(defaults_);
        settings.alwaysRealIPDomains = p.alwaysRealIPDomains;
        ProxySettingsDefaults::save(settings, defaults_);
    }
    if (p.interruptsConnectionsOnGroupSwitch) {
        ProxySettings settings = ProxySettingsDefaults::load(defaults_);
        settings.interruptsConnectionsOnGroupSwitch = *p.interruptsConnectionsOnGroupSwitch;
        ProxySettingsDefaults::save(settings, defaults_);
    }
    if (p.launchAtLogin) co_await owners_.setLaunchAtLogin(*p.launchAtLogin);
}

} // namespace muvelo
