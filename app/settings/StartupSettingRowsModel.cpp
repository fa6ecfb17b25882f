/*
 * Derives the status line from the login service's status and last failure at each call, storing
 * neither, and keeps the start-proxy preference in the defaults with an activity entry for a real
 * change.
 */
#include "app/settings/StartupSettingRowsModel.h"

#include "app/settings/LaunchAtLoginService.h"
#include "app/settings/SettingsActivity.h"
#include "platform/defaults/UserDefaults.h"

namespace muvelo {

StartupSettingRowsModel::StatusLine StartupSettingRowsModel::statusLine() const {
    // The order decides when several lines apply: a status of requiresApproval with a last failure
    // of turningOn gives awaitingApproval.
    if (launchAtLogin_.status() == LoginItemStatus::requiresApproval) return StatusLine::awaitingApproval;
    if (launchAtLogin_.lastFailure() == LaunchAtLoginFailure::turningOff) return StatusLine::turningOffFailed;
    if (launchAtLogin_.lastFailure() == LaunchAtLoginFailure::turningOn) return StatusLine::turningOnFailed;
    return StatusLine::none;
}

std::optional<std::string> StartupSettingRowsModel::statusText(StatusLine line) {
    switch (line) {
    case StatusLine::none: return std::nullopt;
    case StatusLine::awaitingApproval:
        return "The system needs your approval in autostart before Muvelo can open at login.";
    case StatusLine::turningOffFailed:
        return "The system could not turn off Launch at Login. Try again, or remove Muvelo from autostart in the "
               "desktop's settings yourself.";
    case StatusLine::turningOnFailed:
        return "The system could not turn on Launch at Login. Try again, or add Muvelo to autostart in the desktop's "
               "settings yourself.";
    }
    // Reached only by a value outside the enum; with no default label above, compilers can warn
    // when a new status line has no text.
    return std::nullopt;
}

bool StartupSettingRowsModel::startsProxyOnLaunch() const { return defaults_.boolForKey(startsProxyKey); }

void StartupSettingRowsModel::setStartsProxyOnLaunch(bool enabled) {
    // With true stored and true asked for, this returns before the write and no entry appears;
    // going from false to true stores the value, then records "Start Proxy on Launch Enabled".
    if (defaults_.boolForKey(startsProxyKey) == enabled) return;
    defaults_.set(startsProxyKey, enabled);
    activity_.record(ActivityLogLevel::info, ActivityLogCategory::settings,
                     std::string("Start Proxy on Launch ") + (enabled ? "Enabled" : "Disabled"), std::nullopt);
}

} // namespace muvelo
