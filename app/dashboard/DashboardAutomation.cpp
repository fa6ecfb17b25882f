/*
 * Searches the configurations in two passes, so that one naming the network wins over an earlier
 * one that takes other networks.
 */
#include "app/dashboard/DashboardAutomation.h"

#include <algorithm>

namespace muvelo {

std::optional<DashboardSummary::Configuration> dashboardWiFiSwitchTarget(bool autoActivateEnabled,
                                                                         const std::optional<std::string>& ssid,
                                                                         const std::vector<DashboardSummary::Configuration>& configurations) {
    if (!autoActivateEnabled || !ssid || ssid->empty()) return std::nullopt;
    // If A switches on other networks and a later B lists "Home", then "Home" gives B and "Cafe"
    // gives A.
    for (const auto& entry : configurations) {
        if (std::find(entry.triggerSSIDs.begin(), entry.triggerSSIDs.end(), *ssid) != entry.triggerSSIDs.end()) return entry;
    }
    for (const auto& entry : configurations) {
        if (entry.switchesOnOtherWiFi) return entry;
    }
    return std::nullopt;
}

} // namespace muvelo
