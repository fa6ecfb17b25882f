#pragma once

// The dashboard's statistics: one count per library page (proxies, subscriptions, policy groups, rules,
// configurations), each opening its page and with a plus button that opens the sheet adding one more;
// and the widths its row gives its columns.

#include "app/window/NavigationItem.h"

#include <QColor>

#include <cstdint>
#include <vector>

class QWidget;

namespace muvelo {

class DashboardSummary;

enum class DashboardStatAdd { none, proxy, subscription, policyGroup, rule, configuration };

struct DashboardStat {
    NavigationItem page = NavigationItem::proxies;
    std::int64_t count = 0;
    QColor color;
    // The plus button's tool tip and accessible name, a catalogue key; shown only with an add.
    const char* addLabel = "";
    DashboardStatAdd add = DashboardStatAdd::none;
};

// What the plus buttons open, each a sheet over `page` in add mode.
class DashboardLibrary {
public:
    virtual ~DashboardLibrary() = default;
    virtual void openAddProxy(QWidget* page) = 0;
    virtual void openAddSubscription(QWidget* page) = 0;
    virtual void openAddPolicyGroup(QWidget* page) = 0;
    virtual void openAddRule(QWidget* page) = 0;
    virtual void openAddConfiguration(QWidget* page) = 0;
};

// In display order, from the summary's counts. The rules are counted as the Rules page shows them:
// every rule of the active configuration, child rules included (they show wherever there are any).
std::vector<DashboardStat> dashboardStats(const DashboardSummary& summary);

// The row shares `total` equally among its columns, but a column whose natural width is more than its
// share keeps that width and the others share what is left (repeated until no column is added). When
// even the natural widths do not fit, every column keeps its own.
std::vector<double> dashboardStatColumnWidths(const std::vector<double>& natural, double total);

} // namespace muvelo
