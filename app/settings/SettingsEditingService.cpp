/*
 * Applies changes to the app's settings through the environment. Each change is first compared
 * with the current value, and an equal one ends there without a write or an activity entry.
 * Otherwise the value is stored, then recorded, and the proxy settings are finally pushed as well.
 * The two proxy changes are coroutines that do nothing until awaited, and they report trouble by
 * throwing `SettingsEditingFailure`.
 */
#include "app/settings/SettingsEditingService.h"

#include <exception>

namespace muvelo {

namespace {

// Trims the ends only and turns blank text into nullopt. In " a.example \n" the first kept index
// is 1 and the last is 9, so nine characters, "a.example", are copied. Once a start is found an
// end exists too, so only the start is tested.
std::optional<std::string> settingsNormalisedDomains(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    static constexpr const char* blanks = " \t\n\r\v\f";
    std::size_t start = text->find_first_not_of(blanks);
    if (start == std::string::npos) return std::nullopt;
    std::size_t end = text->find_last_not_of(blanks);
    return text->substr(start, end - start + 1);
}

} // namespace

bool SettingsEditingService::setChecksForUpdates(bool enabled, ChangeOrigin origin) {
    // False tells the caller that nothing changed.
    if (environment_.checksForUpdates() == enabled) return false;
    environment_.setChecksForUpdates(enabled);
    environment_.recordActivity(ActivityLogCategory::settings,
                                std::string("Auto-check Updates ") + (enabled ? "Enabled" : "Disabled"),
                                activityDetailsWithOrigin(std::nullopt, origin));
    return true;
}

bool SettingsEditingService::setDownloadsUpdates(bool enabled, ChangeOrigin origin) {
    if (environment_.downloadsUpdates() == enabled) return false;
    environment_.setDownloadsUpdates(enabled);
    environment_.recordActivity(ActivityLogCategory::settings,
                                std::string("Auto-download Updates ") + (enabled ? "Enabled" : "Disabled"),
                                activityDetailsWithOrigin(std::nullopt, origin));
    return true;
}

bool SettingsEditingService::setAppearance(AppearanceMode mode, ChangeOrigin origin) {
    // Read before the write, because the activity entry names both the old and the new mode.
    const AppearanceMode old = environment_.appearance();
    if (old == mode) return false;
    environment_.setAppearance(mode);
    environment_.recordActivity(ActivityLogCategory::settings, "Appearance Changed",
                                activityDetailsWithOrigin(displayName(old) + " \u2192 " + displayName(mode), origin));
    return true;
}

// The text is taken by value so that it lives in the coroutine and not with the caller.
asio::awaitable<bool> SettingsEditingService::setAlwaysRealIPDomains(std::optional<std::string> text,
                                                                     ChangeOrigin origin) {
    const std::optional<std::string> normalised = settingsNormalisedDomains(text);
    try {
        // A cleared list is checked as empty text, not as nullopt. The check comes before the
        // settings are loaded, so a rejected list leaves the stored one and the activity log
        // untouched.
        environment_.validateAlwaysRealIP(normalised ? std::optional<std::string_view>(*normalised)
                                                     : std::optional<std::string_view>(std::string_view()));
    } catch (const std::exception& error) {
        throw SettingsEditingFailure(SettingsEditingFailure::Kind::invalidAlwaysRealIP, error.what());
    }
    ProxySettings settings = environment_.loadProxySettings();
    // Both sides may be nullopt, so clearing a list that is already absent counts as no change.
    if (settings.alwaysRealIPDomains == normalised) co_return false;
    settings.alwaysRealIPDomains = normalised;
    settings = settings.sanitized();
    // Stored and recorded before the push: if the push throws, the new list is already saved.
    environment_.saveProxySettings(settings);
    environment_.recordActivity(ActivityLogCategory::settings, "Always Real IP Domains Changed",
                                activityDetailsWithOrigin(normalised.value_or("(none)"), origin));
    co_await push(std::move(settings));
    co_return true;
}

asio::awaitable<void> SettingsEditingService::setInterruptsConnectionsOnGroupSwitch(bool enabled) {
    ProxySettings settings = environment_.loadProxySettings();
    // Unlike the domain change, the caller isn't told whether anything was changed.
    if (settings.interruptsConnectionsOnGroupSwitch == enabled) co_return;
    settings.interruptsConnectionsOnGroupSwitch = enabled;
    settings = settings.sanitized();
    environment_.saveProxySettings(settings);
    environment_.recordActivity(ActivityLogCategory::settings, "Close Connections When Switching a Group",
                                std::string(enabled ? "On" : "Off"));
    co_await push(std::move(settings));
}

asio::awaitable<void> SettingsEditingService::push(ProxySettings settings) {
    // Carries the message out of the handler, so callers meet a failed push as `pushFailed`,
    // distinct from a rejected list.
    std::optional<std::string> failure;
    try {
        co_await environment_.pushProxySettings(std::move(settings));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) throw SettingsEditingFailure(SettingsEditingFailure::Kind::pushFailed, *failure);
}

} // namespace muvelo
