#pragma once

// What every list page builds above and around its rows: the toolbar (the page's controls declared from
// the leading edge, 12 points apart, 16 points in from the sides, a divider under it) at the top of the
// page's column, the stacked bodies under it that take the height left, the table's page among them
// (the column header, a divider, the table), and the toolbar's standard controls with the state they
// show while the page's rows are reordered.

#include "app/uikit/DeclaredLayout.h"

#include <QSize>

#include <string>

class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace muvelo {

class ListReorderToggle;
class PageSearchField;

class ListPageToolbar {
public:
    // The line under the bar; none given: the list pages' own (listtable::divider).
    using Divider = QFrame* (*)(QWidget* parent);

    // `page` gets a flush column: the toolbar of `items`, its divider, then the bodies. The bar keeps
    // `verticalMargin` points above and below its controls.
    ListPageToolbar(QWidget& page, std::initializer_list<ui::Item> items, int verticalMargin = 10, Divider divider = nullptr);

    QStackedWidget& bodies() const noexcept { return *bodies_; }
    // A new page of the bodies, its column flush and without spacing, for the table's header and rows.
    QWidget* tablePage() const;

    // An icon button of the bar; `iconSize` where the page sets its own.
    static QToolButton* button(const char* symbol, QWidget* page, QSize iconSize = {});
    // The page's search field, 140 to 220 points wide.
    static PageSearchField* search(std::string name, QWidget* page);
    // The search shows the page's text and rests while the rows are reordered; the toggle shows whether
    // they are, without telling the page again, and can be pressed while they can be reordered.
    static void showReordering(PageSearchField& search, ListReorderToggle& reorder, const QString& searchText, bool reordering,
                               bool canReorder);

private:
    QStackedWidget* bodies_;
};

} // namespace muvelo
