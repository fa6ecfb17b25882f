/*
 * Passes each settings call on to the service that owns the value. Nothing is cached here, so each
 * read asks the defaults or the updater again. Saving and pushing the proxy settings are separate
 * steps: a save alone only writes the defaults. The services are held by reference in parts_ and
 * must outlive this object.
 */
#include "app/settings/LiveSettingsEnvironment.h"

#include "app/health/ProxySettingsDefaults.h"
#include "app/settings/SettingsActivity.h"
#include "app/settings/SettingsPush.h"
#include "app/settings/UpdaterService.h"
#include "shared/filters/AlwaysRealIPList.h"

namespace muvelo {

// The compiled list is dropped; the caller learns only whether compiling threw.
void CompiledAlwaysRealIPCheck::check(std::optional<std::string_view> text) { (void)compileAlwaysRealIPList(text); }

ProxySettings LiveSettingsEnvironment::loadProxySettings() { return ProxySettingsDefaults::load(parts_.defaults); }

void LiveSettingsEnvironment::saveProxySettings(const ProxySettings& settings) {
    ProxySettingsDefaults::save(settings, parts_.defaults);
}

asio::awaitable<void> LiveSettingsEnvironment::pushProxySettings(ProxySettings settings) {
    co_await parts_.push.push(std::move(settings));
}

void LiveSettingsEnvironment::recordActivity(ActivityLogCategory category, const std::string& title,
                                             const std::optional<std::string>& details) {
    // Entries made through the settings are logged at info level, whatever their category.
    parts_.activity.record(ActivityLogLevel::info, category, title, details);
}

void LiveSettingsEnvironment::validateAlwaysRealIP(std::optional<std::string_view> text) {
    parts_.alwaysRealIP.check(text);
}

AppearanceMode LiveSettingsEnvironment::appearance() { return AppearanceDefaults::stored(parts_.defaults); }

void LiveSettingsEnvironment::setAppearance(AppearanceMode mode) {
    AppearanceDefaults::store(mode, parts_.defaults);
    // Applied after the store, so code that reads the stored mode while applying finds the new
    // one.
    parts_.appearance.apply(mode);
}

bool LiveSettingsEnvironment::checksForUpdates() { return parts_.updater.automaticallyChecksForUpdates(); }
void LiveSettingsEnvironment::setChecksForUpdates(bool enabled) { parts_.updater.setAutomaticallyChecksForUpdates(enabled); }
bool LiveSettingsEnvironment::downloadsUpdates() { return parts_.updater.automaticallyDownloadsUpdates(); }
void LiveSettingsEnvironment::setDownloadsUpdates(bool enabled) {
    parts_.updater.setAutomaticallyDownloadsUpdates(enabled);
}

} // namespace muvelo
