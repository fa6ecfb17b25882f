#pragma once

// The main window's eleven pages, in the order of the list of all pages.

#include <array>
#include <optional>
#include <string_view>

namespace muvelo {

enum class NavigationItem {
    dashboard,
    connections,
    traffic,
    proxies,
    subscriptions,
    policyGroups,
    configurations,
    automation,
    rules,
    activity,
    settings,
};

const std::array<NavigationItem, 11>& navigationItemAllCases();
// "Dashboard", ..., "PolicyGroups" (no space), ...: what identifies the page in logs and crash reports.
std::string_view rawValue(NavigationItem item);
// An exact, case-sensitive raw value only.
std::optional<NavigationItem> navigationItemFromRawValue(std::string_view raw);
// The page's title, a localisation key ("Policy Groups").
std::string_view title(NavigationItem item);
// The name of the page's symbol image.
std::string_view symbolName(NavigationItem item);

} // namespace muvelo
