#pragma once

// The app's fixed messages for the system log whose writers take typed values: each writes one public
// line on its channel at its level, and its debug or info text is built only when that level is on.
// The texts carry no secret. Writers that build their own text use the channels of AppLog directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

struct AppLogMessages {
    // ---- Values as the messages write them ----
    // A Wi-Fi network name: "‹", the name with every "›" written twice, "›".
    static std::string quotedSSID(std::string_view name);
    // 0 "notDetermined", 1 "restricted", 2 "denied", 3 "authorizedAlways", else "unknown(n)".
    static std::string locationStatusName(std::int32_t status);
    // A poller's interval: the whole seconds and "s", or "off" for a poller switched off.
    static std::string cadenceText(std::optional<double> seconds);

    // ---- Rules and scripts (data) ----
    static void ruleRescanCompleted(std::string_view summary);
    static void ruleRescanNoChanges(std::int64_t appsScanned);
    static void ruleRescanSkipped();
    // `node` and `python`: the scripts whose runtime label is "Node" and "Python".
    static void scriptsFound(std::int64_t total, std::int64_t node, std::int64_t python);

    // ---- Data-plane heartbeat (healthcheck), app heartbeat (extension), sync services (ipc) ----
    static void dataPlaneHeartbeatStarted();
    static void dataPlaneSystemWillSleep();
    static void dataPlaneSystemWoke();
    static void dataPlaneScreenWoke();
    static void dataPlaneBringUpAttempt(std::int64_t attempt, std::int64_t limit, bool networkReady);
    static void dataPlaneRecovered();
    // Only above zero misses.
    static void heartbeatRecovered(std::int64_t misses);
    static void syncCadence(std::optional<double> statsSeconds, std::optional<double> eventsSeconds);
    static void eventSyncStarted(double intervalSeconds);
    static void matchCountSyncStarted(double intervalSeconds);
    static void matchCountSyncStopped();
    static void matchCountsUpdated(std::int64_t rules);
    static void gotStats(std::int64_t activeConnections);
    static void trafficStatisticsCleared();

    // ---- Wi-Fi automation and the connections page ----
    static void requestingLocationAuthorization();
    static void locationStatusExisting(std::int32_t status);
    static void wifiMonitorStarted(std::int32_t status);
    static void wifiDetectionUnavailable();
    static void locationAuthorized();
    static void locationDenied();
    static void wifiReadSkipped();
    // None: no network.
    static void wifiRead(const std::optional<std::string>& ssid);
    static void wifiChanged(const std::optional<std::string>& previous, std::string_view current);
    static void wifiDisconnected(const std::optional<std::string>& previous);
    static void wifiAutoActivateToggled(bool enabled);
    // `otherNetworks`: chosen because it serves the networks without a configuration of their own.
    static void wifiAutoSwitching(std::string_view configuration, std::string_view ssid, bool otherNetworks);
    static void wifiSwitchSkippedAlreadyActive(std::string_view ssid, std::string_view configuration);
    static void wifiSwitchSucceeded(std::string_view ssid, std::string_view configuration);
    static void wifiSwitchNoMatchingConfiguration(std::string_view ssid);
    static void wifiSwitchSkippedAutoDisabled(std::string_view ssid);
    static void connectionsLoggingSet(bool enabled);
    static void discoveryTurnedOffAtTimeLimit();

    // ---- Kill switch and uninstall (extension) ----
    // The states by case name ("notInstalled", "enabled", "disabled"; "unread" before the first reading).
    static void killSwitchFilterState(std::string_view now, std::string_view before);
    // `moment`: "at launch", "as the extension became available" or "as the proxy started".
    static void killSwitchFilterPutBack(std::string_view moment, std::string_view before);
    static void killSwitchNothingHeld();
    // `trigger`: "the launch of <app>" or "Muvelo's own start"; no state writes "unknown".
    static void killSwitchNothingToAnnounce(std::string_view trigger, const std::optional<std::string>& extensionState,
                                            std::int64_t appsHeld);
    static void killSwitchAnnouncing(std::string_view trigger);
    static void killSwitchShortfallNotAnnounced(std::string_view cause, std::int64_t apps, std::string_view extensionState);
    static void uninstallVPNConfigurationRemoved();
    static void uninstallKeychainCleaned();
    static void uninstallAppGroupCleaned();
    static void uninstallUserDefaultsCleaned();
    static void uninstallCompleted();
    static void uninstallDeactivationNeedsApproval();
    static void uninstallDeactivationCompleted();
    static void uninstallAfterReboot();
};

} // namespace muvelo
