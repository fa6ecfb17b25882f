/*
 * Turns measured text widths into one fitted sidebar width and signals when it changes. The
 * constructor and updateTextWidths put the widths into layout_, fittedWidth reduces them to one
 * number, and columnWidth and showsSidebarToggle answer from that number. After construction,
 * layout_ changes through setLayout, which stays silent when the new layout equals the old one.
 * growForTruncatedLabel compares against sidebarWidth, which the caller has to write, so a second
 * growth needs that value updated first.
 */
#include "app/window/SidebarState.h"

#include "app/uikit/Style.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

namespace muvelo {

std::vector<NavigationItem> SidebarPages::configurationItems() const {
    std::vector<NavigationItem> items{NavigationItem::proxies};
    if (showsSubscriptions) items.push_back(NavigationItem::subscriptions);
    if (showsPolicyGroups) items.push_back(NavigationItem::policyGroups);
    items.push_back(NavigationItem::rules);
    items.push_back(NavigationItem::configurations);
    return items;
}

SidebarMetrics SidebarMetrics::forMajorVersion(int majorVersion) {
    if (majorVersion <= 14) return {118, 82, 1, 138, true};
    if (majorVersion <= 25) return {58, 82, 1, 138, false};
    if (majorVersion == 26) return {71, 89, 8, 139, false};
    return {63, 81, 0, 136, false};
}

const SidebarMetrics& SidebarMetrics::current() {
    static const SidebarMetrics metrics = [] {
        SidebarMetrics made = forMajorVersion(reportedMajorVersion);
        // The toggle sits in the window's own toolbar above the page, not in the sidebar: a narrow
        // sidebar (as narrow as the Simplified Chinese titles make it) never crowds it out.
        made.toggleFitWidth = 0;
        return made;
    }();
    return metrics;
}

double SidebarLayout::fittedWidth() const {
    const double widest = rowTextWidths.empty() ? 0 : *std::max_element(rowTextWidths.begin(), rowTextWidths.end());
    // With the version 99 metrics, a widest title of 100.2 needs 163.2 and a header text of 50
    // needs 131, so the result is 164.
    const double need = std::ceil(std::max(metrics.rowTextExtra + widest, metrics.headerTextExtra + headerTextWidth));
    return std::max(observedWidth, need);
}

namespace {

std::vector<double> valuesOf(const std::map<NavigationItem, double>& rows) {
    std::vector<double> values;
    for (const auto& [item, width] : rows) values.push_back(width);
    return values;
}

} // namespace

// valuesOf reads the parameter before it is moved from, because layout_ is declared before
// rowTextWidths_; keep that order in the class.
SidebarState::SidebarState(SidebarMetrics metrics, std::map<NavigationItem, double> rowTextWidths,
                           double headerTextWidth, QObject* parent)
    : QObject(parent), layout_{metrics, valuesOf(rowTextWidths), headerTextWidth, 0},
      rowTextWidths_(std::move(rowTextWidths)) {}

QFont SidebarState::rowFont() {
    return style::body();
}

QFont SidebarState::headerFont() {
    return style::headline();
}

double SidebarState::textWidth(const QString& text, const QFont& font) {
    return QFontMetricsF(font).horizontalAdvance(text);
}

SidebarTextWidths SidebarState::measureTextWidths(AppLanguage::Case language) {
    SidebarTextWidths widths;
    const QFont row = rowFont();
    for (NavigationItem item : navigationItemAllCases()) {
        widths.rows[item] = textWidth(AppLanguage::localized(title(item), language), row);
    }
    widths.header = textWidth(QStringLiteral("Muvelo"), headerFont());
    return widths;
}

void SidebarState::setLayout(SidebarLayout layout) {
    if (layout == layout_) return;
    layout_ = std::move(layout);
    emit layoutChanged();
}

void SidebarState::setColumnVisibility(ColumnVisibility visibility) {
    if (visibility == visibility_) return;
    visibility_ = visibility;
    emit columnVisibilityChanged();
}

void SidebarState::updateTextWidths(const std::map<NavigationItem, double>& rows, double headerTextWidth) {
    if (rows == rowTextWidths_ && headerTextWidth == layout_.headerTextWidth) return;
    // The zero drops any grown width. Handlers of layoutChanged still read the old
    // rowTextWidths(), which is replaced just after.
    setLayout({layout_.metrics, valuesOf(rows), headerTextWidth, 0});
    rowTextWidths_ = rows;
    emit rowTextWidthsChanged();
}

void SidebarState::growForTruncatedLabel() {
    if (visibility_ != ColumnVisibility::all || sidebarWidth <= 0) return;
    // Growth waits until the sidebar really has its fitted width. At 164 the first report asks for
    // 165; a second one while sidebarWidth is still 164 is off by 1 and ignored.
    if (std::abs(sidebarWidth - layout_.fittedWidth()) > 0.5) return;
    SidebarLayout grown = layout_;
    grown.observedWidth = std::max(grown.observedWidth, std::ceil(sidebarWidth) + 1);
    setLayout(std::move(grown));
}

SidebarState::ColumnWidth SidebarState::columnWidth() const {
    if (visibility_ != ColumnVisibility::all) return {220, 230, 250};
    // Equal bounds pin the column to the fitted width.
    const double fixed = layout_.fittedWidth() - layout_.metrics.columnInset;
    return {fixed, fixed, fixed};
}

bool SidebarState::showsSidebarToggle() const {
    if (visibility_ != ColumnVisibility::all) return true;
    // With toggleFitWidth 0, as current() sets it, this holds at every width; with 139, a fitted
    // width of 138 hides the toggle.
    return layout_.fittedWidth() >= layout_.metrics.toggleFitWidth;
}

} // namespace muvelo
