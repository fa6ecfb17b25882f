#pragma once

// The one path through which the settings page changes an app-wide setting: read the current value,
// do nothing when the new one equals it, else write it where it lives, push it to the running
// MuveloCore when it is an extension-wide setting, and record one activity entry in the settings
// category. It holds nothing but the environment it was handed. Main actor only.

#include "app/activity/ActivityLog.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/settings/AppearanceMode.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Awaitable.h"
#include "shared/model/ProxySettings.h"

#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// Where each setting lives. The app's is LiveSettingsEnvironment; tests give fakes.
class SettingsEnvironment {
public:
    virtual ~SettingsEnvironment() = default;

    virtual ProxySettings loadProxySettings() = 0;
    virtual void saveProxySettings(const ProxySettings& settings) = 0;
    // Sends only while MuveloCore takes pushes; fails with the send's error.
    virtual asio::awaitable<void> pushProxySettings(ProxySettings settings) = 0;
    virtual void recordActivity(ActivityLogCategory category, const std::string& title,
                                const std::optional<std::string>& details) = 0;
    // Throws an Error whose description says what is wrong with the list.
    virtual void validateAlwaysRealIP(std::optional<std::string_view> text) = 0;

    virtual AppearanceMode appearance() = 0;
    // Stores the mode, then applies it.
    virtual void setAppearance(AppearanceMode mode) = 0;
    virtual bool checksForUpdates() = 0;
    virtual void setChecksForUpdates(bool enabled) = 0;
    virtual bool downloadsUpdates() = 0;
    virtual void setDownloadsUpdates(bool enabled) = 0;
};

class SettingsEditingFailure : public Error {
public:
    enum class Kind { invalidAlwaysRealIP, pushFailed };
    SettingsEditingFailure(Kind kind, std::string message) : Error(message), kind(kind), message(std::move(message)) {}
    Kind kind;
    // The whole message; nothing is added to it.
    std::string message;
};

class SettingsEditingService {
public:
    explicit SettingsEditingService(SettingsEnvironment& environment) : environment_(environment) {}

    // Each returns whether it changed anything.
    bool setChecksForUpdates(bool enabled, ChangeOrigin origin);
    bool setDownloadsUpdates(bool enabled, ChangeOrigin origin);
    bool setAppearance(AppearanceMode mode, ChangeOrigin origin);
    // Throws SettingsEditingFailure: invalidAlwaysRealIP before anything is stored; pushFailed after
    // the new list was stored and recorded.
    asio::awaitable<bool> setAlwaysRealIPDomains(std::optional<std::string> text, ChangeOrigin origin);
    asio::awaitable<void> setInterruptsConnectionsOnGroupSwitch(bool enabled);

private:
    asio::awaitable<void> push(ProxySettings settings);

    SettingsEnvironment& environment_;
};

} // namespace muvelo
