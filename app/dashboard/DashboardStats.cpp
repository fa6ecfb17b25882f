/*
 * Turns the summary's counts into the five statistics in display order, and works out how wide
 * each column of a row is. The two functions keep no state and do not call each other, so the
 * caller passes the natural widths in. The widths come from repeated passes that stop once no
 * further column outgrows its share.
 */
#include "app/dashboard/DashboardStats.h"

#include "app/dashboard/DashboardSummary.h"

#include <numeric>

namespace muvelo {

std::vector<DashboardStat> dashboardStats(const DashboardSummary& summary) {
    std::vector<DashboardStat> stats;
    stats.push_back({NavigationItem::proxies, summary.proxyCount(), QColor(0, 122, 255), "Add Proxy", DashboardStatAdd::proxy});
    // Listed with none too: its plus is where a first subscription is added.
    stats.push_back({NavigationItem::subscriptions, summary.subscriptionCount(), QColor(50, 173, 230), "Add Subscription",
                     DashboardStatAdd::subscription});
    // Listed with none too: the Policy Groups page adds none, so this plus is where a group of one's
    // own proxies starts.
    stats.push_back({NavigationItem::policyGroups, summary.groupCount(), QColor(255, 45, 85), "Add Policy Group",
                     DashboardStatAdd::policyGroup});
    stats.push_back({NavigationItem::rules, summary.activeRules().all, QColor(175, 82, 222), "Add Rule", DashboardStatAdd::rule});
    stats.push_back({NavigationItem::configurations, static_cast<std::int64_t>(summary.configurations().size()), QColor(255, 149, 0),
                     "Add Configuration", DashboardStatAdd::configuration});
    return stats;
}

// With natural widths 200, 50, 50 and a total of 360 the first share is 120, so the 200 is fixed;
// the next share is 160 / 2 = 80, which both others fit, giving 200, 80, 80.
std::vector<double> dashboardStatColumnWidths(const std::vector<double>& natural, double total) {
    std::vector<bool> fixed(natural.size(), false);
    while (true) {
        double fixedWidth = 0;
        std::size_t flexible = 0;
        for (std::size_t i = 0; i < natural.size(); ++i) {
            if (fixed[i]) fixedWidth += natural[i];
            else ++flexible;
        }
        // Also the way out for an empty row, and what keeps the division below from a zero
        // divisor.
        if (flexible == 0) return natural;
        const double share = (total - fixedWidth) / double(flexible);
        bool grew = false;
        for (std::size_t i = 0; i < natural.size(); ++i) {
            if (!fixed[i] && natural[i] > share) {
                fixed[i] = true;
                grew = true;
            }
        }
        if (!grew) {
            std::vector<double> widths(natural.size());
            for (std::size_t i = 0; i < natural.size(); ++i) widths[i] = fixed[i] ? natural[i] : share;
            return widths;
        }
    }
}

} // namespace muvelo
