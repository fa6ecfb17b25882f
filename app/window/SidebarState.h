#pragma once

// The sidebar's width: as narrow as it can be while no page title and not the app's name in its header is
// cut off. It follows from the titles' measured widths in the interface language plus fixed allowances,
// and grows a point at a time while the sidebar still reports a cut-off label. The same state decides
// whether the sidebar toggle is offered and which pages the configuration section lists.

#include "app/shell/AppLanguage.h"
#include "app/window/NavigationItem.h"

#include <QFont>
#include <QObject>
#include <QString>

#include <map>
#include <vector>

namespace muvelo {

struct SidebarPages {
    bool showsSubscriptions = false;
    bool showsPolicyGroups = false;

    // proxies, subscriptions (when shown), policy groups (when shown), rules, configurations.
    std::vector<NavigationItem> configurationItems() const;
    friend bool operator==(const SidebarPages&, const SidebarPages&) = default;
};

// The room a sidebar row and the header need beyond their texts, by the system's major version. The rows
// and header of SidebarView are laid out to take no more than the allowances of the version this platform
// reports.
struct SidebarMetrics {
    double rowTextExtra = 0;
    double headerTextExtra = 0;
    double columnInset = 0;     // the measured sidebar width less the column width given to the window
    double toggleFitWidth = 0;  // the narrowest sidebar that keeps its toggle
    bool rowLabelAtIdealWidth = false;

    static SidebarMetrics forMajorVersion(int majorVersion);
    // The version this platform reports (99), computed once, with the toggle kept at every width.
    static const SidebarMetrics& current();
    static constexpr int reportedMajorVersion = 99;
    friend bool operator==(const SidebarMetrics&, const SidebarMetrics&) = default;
};

struct SidebarLayout {
    SidebarMetrics metrics;
    std::vector<double> rowTextWidths; // every page title's width, in no particular order
    double headerTextWidth = 0;
    double observedWidth = 0;          // the widest the growth step asked for

    // The larger of observedWidth and the rounded-up need of the widest title and of the header.
    double fittedWidth() const;
    friend bool operator==(const SidebarLayout&, const SidebarLayout&) = default;
};

enum class ColumnVisibility { all, detailOnly };

struct SidebarTextWidths {
    std::map<NavigationItem, double> rows;
    double header = 0;
};

class SidebarState : public QObject {
    Q_OBJECT
public:
    struct ColumnWidth {
        double minimum = 0;
        double ideal = 0;
        double maximum = 0;
        friend bool operator==(const ColumnWidth&, const ColumnWidth&) = default;
    };

    SidebarState(SidebarMetrics metrics, std::map<NavigationItem, double> rowTextWidths, double headerTextWidth,
                 QObject* parent = nullptr);

    // The fonts the sidebar draws and measures with: the rows' body font, the header's headline font.
    static QFont rowFont();
    static QFont headerFont();
    static double textWidth(const QString& text, const QFont& font);
    // Every page title translated into `language`, in the row font, and the untranslated "Muvelo" in the
    // header font.
    static SidebarTextWidths measureTextWidths(AppLanguage::Case language);

    const SidebarLayout& layout() const noexcept { return layout_; }
    ColumnVisibility columnVisibility() const noexcept { return visibility_; }
    void setColumnVisibility(ColumnVisibility visibility);
    const std::map<NavigationItem, double>& rowTextWidths() const noexcept { return rowTextWidths_; }

    // Plain widths the main view writes as they change; nobody is told.
    double sidebarWidth = 0;
    double windowWidth = 0;
    double detailWidth = 0;

    // New measurements: a change drops the grown width.
    void updateTextWidths(const std::map<NavigationItem, double>& rows, double headerTextWidth);
    // A label of the sidebar is drawn narrower than its text: while the sidebar shows at its fitted width,
    // widen it by a point.
    void growForTruncatedLabel();

    ColumnWidth columnWidth() const;
    bool showsSidebarToggle() const;

signals:
    void layoutChanged();
    void columnVisibilityChanged();
    void rowTextWidthsChanged();

private:
    void setLayout(SidebarLayout layout);
    SidebarLayout layout_;
    ColumnVisibility visibility_ = ColumnVisibility::all;
    std::map<NavigationItem, double> rowTextWidths_;
};

} // namespace muvelo
