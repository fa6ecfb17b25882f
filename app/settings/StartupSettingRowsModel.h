#pragma once

// What the two startup rows of the general tab show and do: "Launch at Login" through the launch-at-
// login service, with the one status line that applies, and "Start Proxy on Launch", the stored
// preference the extension manager reads when the app starts. Main actor only.

#include <optional>
#include <string>

namespace muvelo::platform::defaults {
class UserDefaults;
}

namespace muvelo {

class LaunchAtLoginService;
class SettingsActivity;

class StartupSettingRowsModel {
public:
    static constexpr const char* startsProxyKey = "autoStartExtension";
    enum class StatusLine { none, awaitingApproval, turningOffFailed, turningOnFailed };

    StartupSettingRowsModel(LaunchAtLoginService& launchAtLogin, platform::defaults::UserDefaults& defaults,
                            SettingsActivity& activity)
        : launchAtLogin_(launchAtLogin), defaults_(defaults), activity_(activity) {}

    // Approval first, then a refused turning-off, then a refused turning-on.
    StatusLine statusLine() const;
    // The English text of a status line; none for none.
    static std::optional<std::string> statusText(StatusLine line);

    bool startsProxyOnLaunch() const;
    // Stores and records only a value that differs from the stored one.
    void setStartsProxyOnLaunch(bool enabled);

private:
    LaunchAtLoginService& launchAtLogin_;
    platform::defaults::UserDefaults& defaults_;
    SettingsActivity& activity_;
};

} // namespace muvelo
