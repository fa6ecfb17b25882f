#include "app/shell/AppLogMessages.h"

#include "app/shell/AppLog.h"

#include <cmath>
#include <limits>

namespace muvelo {

namespace {

std::string event(std::string_view name, std::string_view detail) { return PubLog::formatEvent(name, detail); }
const char* flag(bool value) { return value ? "true" : "false"; }
std::string whole(double seconds) {
    if (!std::isfinite(seconds)) return "0";
    const double clamped = std::clamp(seconds, 0.0, static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2));
    return std::to_string(static_cast<std::int64_t>(clamped));
}

} // namespace

std::string AppLogMessages::quotedSSID(std::string_view name) {
    static constexpr std::string_view close = "\u203A";
    std::string quoted = "\u2039";
    for (std::size_t i = 0; i < name.size();) {
        if (name.compare(i, close.size(), close) == 0) {
            quoted.append(close).append(close);
            i += close.size();
        } else {
            quoted.push_back(name[i++]);
        }
    }
    return quoted.append(close);
}

std::string AppLogMessages::locationStatusName(std::int32_t status) {
    switch (status) {
    case 0: return "notDetermined";
    case 1: return "restricted";
    case 2: return "denied";
    case 3: return "authorizedAlways";
    default: return "unknown(" + std::to_string(status) + ")";
    }
}

std::string AppLogMessages::cadenceText(std::optional<double> seconds) {
    return seconds ? whole(*seconds) + "s" : "off";
}

void AppLogMessages::ruleRescanCompleted(std::string_view summary) {
    AppLog::data().infoDeferred([&] { return "Rule rescan completed: " + std::string(summary); });
}
void AppLogMessages::ruleRescanNoChanges(std::int64_t appsScanned) {
    AppLog::data().infoDeferred([&] { return "Rule rescan: " + std::to_string(appsScanned) + " apps scanned, no changes"; });
}
void AppLogMessages::ruleRescanSkipped() { AppLog::data().info("Rule rescan skipped: last rescan within 7 days"); }
void AppLogMessages::scriptsFound(std::int64_t total, std::int64_t node, std::int64_t python) {
    AppLog::data().infoDeferred([&] {
        return "ScriptPackageScanner: found " + std::to_string(total) + " scripts (" + std::to_string(node) + " Node, " +
               std::to_string(python) + " Python)";
    });
}

void AppLogMessages::dataPlaneHeartbeatStarted() { AppLog::healthcheck().info("[DataPlane] Heartbeat started"); }
void AppLogMessages::dataPlaneSystemWillSleep() { AppLog::healthcheck().info("[DataPlane] System will sleep"); }
void AppLogMessages::dataPlaneSystemWoke() { AppLog::healthcheck().info("[DataPlane] System woke"); }
void AppLogMessages::dataPlaneScreenWoke() { AppLog::healthcheck().info("[DataPlane] Screen woke"); }
void AppLogMessages::dataPlaneBringUpAttempt(std::int64_t attempt, std::int64_t limit, bool networkReady) {
    AppLog::healthcheck().infoDeferred([&] {
        return "[DataPlane] bring-up attempt " + std::to_string(attempt) + "/" + std::to_string(limit) +
               " networkReady=" + flag(networkReady);
    });
}
void AppLogMessages::dataPlaneRecovered() {
    AppLog::healthcheck().info("[DataPlane] Auto-recovery succeeded (probes verified)");
}
void AppLogMessages::heartbeatRecovered(std::int64_t misses) {
    if (misses <= 0) return;
    AppLog::extension().infoDeferred([&] { return "[Heartbeat] Recovered after " + std::to_string(misses) + " misses"; });
}
void AppLogMessages::syncCadence(std::optional<double> statsSeconds, std::optional<double> eventsSeconds) {
    AppLog::ipc().infoDeferred([&] {
        return "Sync cadence: stats=" + cadenceText(statsSeconds) + " events=" + cadenceText(eventsSeconds);
    });
}
void AppLogMessages::eventSyncStarted(double intervalSeconds) {
    AppLog::ipc().infoDeferred([&] { return "ExtensionEventSyncService started with " + whole(intervalSeconds) + "s interval"; });
}
void AppLogMessages::matchCountSyncStarted(double intervalSeconds) {
    AppLog::ipc().infoDeferred([&] { return "MatchCountSyncService started with " + whole(intervalSeconds) + "s interval"; });
}
void AppLogMessages::matchCountSyncStopped() { AppLog::ipc().info("MatchCountSyncService stopped"); }
void AppLogMessages::matchCountsUpdated(std::int64_t rules) {
    AppLog::ipc().debugDeferred([&] { return "Updated match counts for " + std::to_string(rules) + " rules"; });
}
void AppLogMessages::gotStats(std::int64_t activeConnections) {
    AppLog::ipc().debugDeferred([&] { return "Got stats: " + std::to_string(activeConnections) + " active connections"; });
}
void AppLogMessages::trafficStatisticsCleared() { AppLog::data().info("Traffic statistics cleared"); }

void AppLogMessages::requestingLocationAuthorization() { AppLog::data().info("Requesting Location authorization..."); }
void AppLogMessages::locationStatusExisting(std::int32_t status) {
    AppLog::data().debugDeferred([&] { return event("wifi-location-status-existing", locationStatusName(status)); });
}
void AppLogMessages::wifiMonitorStarted(std::int32_t status) {
    AppLog::data().infoDeferred([&] { return "WiFiMonitorService started (location: " + locationStatusName(status) + ")"; });
}
void AppLogMessages::wifiDetectionUnavailable() {
    AppLog::data().info("Wi-Fi SSID detection unavailable — Location Services not authorized");
}
void AppLogMessages::locationAuthorized() { AppLog::data().info("Location Services authorized — refreshing Wi-Fi SSID"); }
void AppLogMessages::locationDenied() { AppLog::data().info("Location Services denied — Wi-Fi auto-switch disabled"); }
void AppLogMessages::wifiReadSkipped() {
    AppLog::data().debugDeferred([] { return event("wifi-ssid-read-skipped", "reason=location-not-authorized"); });
}
void AppLogMessages::wifiRead(const std::optional<std::string>& ssid) {
    AppLog::data().debugDeferred([&] { return event("wifi-ssid-read", "ssid=" + (ssid ? quotedSSID(*ssid) : "nil")); });
}
void AppLogMessages::wifiChanged(const std::optional<std::string>& previous, std::string_view current) {
    AppLog::data().infoDeferred([&] {
        return "Wi-Fi SSID changed: " + (previous ? quotedSSID(*previous) : "none") + " \u2192 " + quotedSSID(current);
    });
}
void AppLogMessages::wifiDisconnected(const std::optional<std::string>& previous) {
    AppLog::data().infoDeferred([&] { return "Wi-Fi disconnected (was: " + (previous ? quotedSSID(*previous) : "unknown") + ")"; });
}
void AppLogMessages::wifiAutoActivateToggled(bool enabled) {
    AppLog::data().debugDeferred([&] { return event("wifi-auto-activate-toggle", std::string("enabled=") + flag(enabled)); });
}
void AppLogMessages::wifiAutoSwitching(std::string_view configuration, std::string_view ssid, bool otherNetworks) {
    AppLog::data().infoDeferred([&] {
        return "Auto-switching to configuration \"" + std::string(configuration) + "\" for SSID " + quotedSSID(ssid) +
               (otherNetworks ? " (other Wi-Fi networks)" : "");
    });
}
void AppLogMessages::wifiSwitchSkippedAlreadyActive(std::string_view ssid, std::string_view configuration) {
    AppLog::data().infoDeferred([&] {
        return event("wifi-switch-skipped-already-active", "ssid=" + quotedSSID(ssid) + ", config=" + std::string(configuration));
    });
}
void AppLogMessages::wifiSwitchSucceeded(std::string_view ssid, std::string_view configuration) {
    AppLog::data().infoDeferred([&] {
        return event("wifi-switch-succeeded", "ssid=" + quotedSSID(ssid) + ", config=" + std::string(configuration));
    });
}
void AppLogMessages::wifiSwitchNoMatchingConfiguration(std::string_view ssid) {
    AppLog::data().infoDeferred([&] { return event("wifi-switch-no-matching-config", "ssid=" + quotedSSID(ssid)); });
}
void AppLogMessages::wifiSwitchSkippedAutoDisabled(std::string_view ssid) {
    AppLog::data().infoDeferred([&] { return event("wifi-switch-skipped-auto-disabled", "ssid=" + quotedSSID(ssid)); });
}
void AppLogMessages::connectionsLoggingSet(bool enabled) {
    AppLog::ipc().debugDeferred([&] { return event("connections-set-logging", std::string("enabled=") + flag(enabled)); });
}
void AppLogMessages::discoveryTurnedOffAtTimeLimit() { AppLog::ui().info("Discovery turned off at its time limit"); }

void AppLogMessages::killSwitchFilterState(std::string_view now, std::string_view before) {
    AppLog::extension().infoDeferred([&] {
        return "Kill switch: the filter configuration is " + std::string(now) + " (was " + std::string(before) + ")";
    });
}
void AppLogMessages::killSwitchFilterPutBack(std::string_view moment, std::string_view before) {
    AppLog::extension().infoDeferred([&] {
        return "Kill switch: the filter put back " + std::string(moment) + " (it was " + std::string(before) + ")";
    });
}
void AppLogMessages::killSwitchNothingHeld() {
    AppLog::extension().info("Kill switch: nothing is held any more, taking the notice back");
}
void AppLogMessages::killSwitchNothingToAnnounce(std::string_view trigger, const std::optional<std::string>& extensionState,
                                                 std::int64_t appsHeld) {
    AppLog::extension().infoDeferred([&] {
        return "Kill switch: nothing to announce after " + std::string(trigger) + " (extension " +
               extensionState.value_or("unknown") + ", " + std::to_string(appsHeld) + " apps held)";
    });
}
void AppLogMessages::killSwitchAnnouncing(std::string_view trigger) {
    AppLog::extension().infoDeferred([&] { return "Kill switch: announcing a held app after " + std::string(trigger); });
}
void AppLogMessages::killSwitchShortfallNotAnnounced(std::string_view cause, std::int64_t apps, std::string_view extensionState) {
    AppLog::extension().infoDeferred([&] {
        return "Kill switch not in effect (" + std::string(cause) + ", " + std::to_string(apps) +
               " apps): not announced — over by now, or beside an extension that is " + std::string(extensionState);
    });
}
void AppLogMessages::uninstallVPNConfigurationRemoved() { AppLog::extension().info("VPN configuration removed"); }
void AppLogMessages::uninstallKeychainCleaned() { AppLog::extension().info("Cleaned Keychain items"); }
void AppLogMessages::uninstallAppGroupCleaned() { AppLog::extension().info("Cleaned App Group container"); }
void AppLogMessages::uninstallUserDefaultsCleaned() { AppLog::extension().info("Cleaned UserDefaults"); }
void AppLogMessages::uninstallCompleted() { AppLog::extension().info("Uninstall completed successfully"); }
void AppLogMessages::uninstallDeactivationNeedsApproval() {
    AppLog::extension().info("Extension deactivation needs user approval");
}
void AppLogMessages::uninstallDeactivationCompleted() { AppLog::extension().info("Extension deactivation completed"); }
void AppLogMessages::uninstallAfterReboot() { AppLog::extension().info("Extension will be removed after reboot"); }

} // namespace muvelo
