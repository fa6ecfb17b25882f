#pragma once

// The automation card's inputs and its one rule: which configuration Wi-Fi automation picks for the
// network this computer is on.

#include "app/dashboard/DashboardSummary.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// What the dashboard needs of the Wi-Fi monitor. Reading the network's name needs no location
// permission here, so the card never asks for one.
class DashboardWiFi {
public:
    virtual ~DashboardWiFi() = default;
    virtual bool autoActivateEnabled() = 0;
    // None or empty off Wi-Fi.
    virtual std::optional<std::string> currentSSID() = 0;
    // Calls `changed` (main actor) whenever either answer may differ, for as long as the token is
    // kept. A Wi-Fi whose answers never change has nothing to tell and keeps the default.
    virtual std::shared_ptr<void> followChanges(std::function<void()> changed) {
        (void)changed;
        return nullptr;
    }
};

// Automation on and on a named network: the first configuration that lists the name (whole names
// compared), else the first that switches on other networks; none otherwise.
std::optional<DashboardSummary::Configuration> dashboardWiFiSwitchTarget(bool autoActivateEnabled,
                                                                         const std::optional<std::string>& ssid,
                                                                         const std::vector<DashboardSummary::Configuration>& configurations);

} // namespace muvelo
