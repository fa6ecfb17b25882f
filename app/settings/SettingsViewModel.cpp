#include "app/settings/SettingsViewModel.h"

#include "app/health/ProxySettingsDefaults.h"
#include "app/settings/SettingsEditingService.h"
#include "app/shell/AppLog.h"
#include "platform/runtime/Task.h"

#include <exception>

namespace muvelo {

SettingsViewModel::SettingsViewModel(SettingsEnvironment& environment, platform::defaults::UserDefaults& defaults,
                                     MainActor actor, QObject* parent)
    : QObject(parent), environment_(environment), defaults_(defaults), actor_(std::move(actor)),
      settings_(ProxySettingsDefaults::load(defaults)) {
    observation_ = platform::runtime::NotificationCenter::defaultCenter().addObserver(
        ProxySettingsDefaults::didChangeNotification, actor_.executor(),
        [this](const platform::runtime::Notification&) { emit storedChanged(); });
}

void SettingsViewModel::setSettings(ProxySettings settings) {
    if (settings == settings_) return;
    settings_ = std::move(settings);
    emit settingsChanged();
}

void SettingsViewModel::reload() { setSettings(ProxySettingsDefaults::load(defaults_)); }

void SettingsViewModel::checkAlwaysRealIP(std::string_view typed) {
    try {
        environment_.validateAlwaysRealIP(typed);
        alwaysRealIPError_.reset();
    } catch (const std::exception& error) {
        alwaysRealIPError_ = error.what();
    }
}

bool SettingsViewModel::alwaysRealIPDiffers(const std::optional<std::string>& domains) const {
    return !alwaysRealIPError_ && domains != settings_.alwaysRealIPDomains;
}

bool SettingsViewModel::saveAlwaysRealIP(std::optional<std::string> domains) {
    if (!alwaysRealIPDiffers(domains)) return false;
    ProxySettings shown = settings_;
    shown.alwaysRealIPDomains = domains;
    setSettings(std::move(shown));
    SettingsEnvironment* environment = &environment_;
    platform::runtime::Task<void>::spawn(actor_.executor(), [environment, domains]() -> asio::awaitable<void> {
        SettingsEditingService service(*environment);
        std::string failure;
        try {
            co_await service.setAlwaysRealIPDomains(domains, ChangeOrigin::window);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure.empty()) AppLog::ipc().error("Always Real IP: " + failure);
    });
    return true;
}

void SettingsViewModel::setInterruptsOnGroupSwitch(bool on) {
    ProxySettings shown = settings_;
    shown.interruptsConnectionsOnGroupSwitch = on;
    setSettings(std::move(shown));
    SettingsEnvironment* environment = &environment_;
    platform::runtime::Task<void>::spawn(actor_.executor(), [environment, on]() -> asio::awaitable<void> {
        SettingsEditingService service(*environment);
        std::string failure;
        try {
            co_await service.setInterruptsConnectionsOnGroupSwitch(on);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure.empty()) AppLog::ipc().error("Close Connections When Switching a Group: " + failure);
    });
}

} // namespace muvelo
