/*
 * Answers what a page is called and how it looks from one constant table, indexed by the
 * enumerator's value. The accessors each read one column, and the reverse lookup walks the list of
 * pages and compares raw values. The enum, the table and the list have to change together.
 */
#include "app/window/NavigationItem.h"

namespace muvelo {

namespace {

struct Page {
    std::string_view raw;
    std::string_view title;
    std::string_view symbol;
};

// The row order has to match the enum's declaration order: policyGroups has the value 5 and so
// picks the sixth row. The index is not checked, so the item must be a declared enumerator.
const Page& page(NavigationItem item) {
    static constexpr Page pages[] = {
        {"Dashboard", "Dashboard", "gauge.with.dots.needle.33percent"},
        {"Connections", "Connections", "arrow.left.arrow.right"},
        {"Traffic", "Traffic", "chart.bar.xaxis"},
        {"Proxies", "Proxies", "server.rack"},
        {"Subscriptions", "Subscriptions", "tray.and.arrow.down"},
        {"PolicyGroups", "Policy Groups", "square.stack.3d.up"},
        {"Configurations", "Configurations", "rectangle.stack"},
        {"Automation", "Automation", "antenna.radiowaves.left.and.right"},
        {"Rules", "Rules", "list.bullet.rectangle"},
        {"Activity", "Activity", "clock.arrow.circlepath"},
        {"Settings", "Settings", "gear"},
    };
    return pages[static_cast<int>(item)];
}

} // namespace

const std::array<NavigationItem, 11>& navigationItemAllCases() {
    static constexpr std::array<NavigationItem, 11> all{
        NavigationItem::dashboard,      NavigationItem::connections,   NavigationItem::traffic,
        NavigationItem::proxies,        NavigationItem::subscriptions, NavigationItem::policyGroups,
        NavigationItem::configurations, NavigationItem::automation,    NavigationItem::rules,
        NavigationItem::activity,       NavigationItem::settings};
    return all;
}

std::string_view rawValue(NavigationItem item) {
    return page(item).raw;
}

// "PolicyGroups" gives policyGroups, while the title "Policy Groups" matches no raw value and
// gives nullopt.
std::optional<NavigationItem> navigationItemFromRawValue(std::string_view raw) {
    for (NavigationItem item : navigationItemAllCases()) {
        if (page(item).raw == raw) return item;
    }
    return std::nullopt;
}

std::string_view title(NavigationItem item) {
    return page(item).title;
}

std::string_view symbolName(NavigationItem item) {
    return page(item).symbol;
}

} // namespace muvelo
