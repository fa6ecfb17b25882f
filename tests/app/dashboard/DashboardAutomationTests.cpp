// The automation card's target: a configuration naming the network beats one that switches on other
// networks, whatever their order; names are compared whole; nothing without automation or a network.
#include "app/dashboard/DashboardAutomation.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// Builds a configuration from just the fields the choice of a target depends on. The id is random,
// so two entries that list the same network are still different configurations; the table tells
// them apart by name.
DashboardSummary::Configuration entry(const char* name, std::vector<std::string> ssids, bool others) {
    DashboardSummary::Configuration c;
    c.id = UUID::random();
    c.name = name;
    c.triggerSSIDs = std::move(ssids);
    c.switchesOnOtherWiFi = others;
    return c;
}

TEST(DashboardAutomation, SwitchTargetByTheNetworksName) {
    const auto office = entry("Office", {"Corp"}, false);
    const auto office2 = entry("Office Two", {"Corp"}, false);
    const auto roaming = entry("Roaming", {}, true);
    // "Cor" is the start of "Corp", so a comparison by prefix would wrongly pick this entry in the
    // last row.
    const auto prefix = entry("Prefix", {"Cor"}, false);
    struct Row {
        const char* name;
        bool on;
        std::optional<std::string> ssid;
        std::vector<DashboardSummary::Configuration> configurations;
        std::optional<std::string> target;
    };
    // Traced on "Cafe" with Office and Roaming: Office lists only "Corp", so nothing names the
    // network and Roaming, which switches on other networks, is the target. With Office alone
    // there is no fallback, and the result is empty.
    const Row rows[] = {
        {"automation off", false, "Corp", {office}, std::nullopt},
        {"no Wi-Fi", true, std::nullopt, {office, roaming}, std::nullopt},
        {"empty name", true, "", {office, roaming}, std::nullopt},
        {"the earlier of two that name it", true, "Corp", {office, office2}, "Office"},
        {"naming beats other networks listed first", true, "Corp", {roaming, office}, "Office"},
        {"other networks", true, "Cafe", {office, roaming}, "Roaming"},
        {"unchanged", true, "Cafe", {office}, std::nullopt},
        {"whole names only", true, "Corp", {prefix}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto target = dashboardWiFiSwitchTarget(row.on, row.ssid, row.configurations);
        // An absent target becomes nullopt, so "no switch" is compared like a name.
        EXPECT_EQ(target ? std::optional(target->name) : std::nullopt, row.target);
    }
}

} // namespace
} // namespace muvelo
