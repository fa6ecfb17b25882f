/*
 * Builds the frame of a list page, a toolbar, a divider and a stack of bodies in one flush column,
 * and makes the toolbar's usual controls. An instance only keeps the stack, to which tablePage
 * adds pages; the static helpers need no instance.
 */
#include "app/uikit/ListPageToolbar.h"

#include "app/uikit/ListColumnViews.h"
#include "app/uikit/ListTablePage.h"
#include "app/uikit/PageSearchField.h"
#include "app/uikit/Symbols.h"

#include <QBoxLayout>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QToolButton>

namespace muvelo {

ListPageToolbar::ListPageToolbar(QWidget& page, std::initializer_list<ui::Item> items, int verticalMargin, Divider divider) {
    QVBoxLayout* column = ui::columnOn(&page, {}, {ui::flush, 0});
    QHBoxLayout* bar = ui::row(items, {QMargins(16, verticalMargin, 16, verticalMargin), 12});
    // bodies_ is assigned within this call and grows, so the stack takes the height the bar and
    // divider leave.
    ui::append(*column, {bar, (divider ? divider : listtable::divider)(&page), ui::grow(bodies_ = new QStackedWidget(&page))});
}

QWidget* ListPageToolbar::tablePage() const {
    auto* tablePage = new QWidget(bodies_);
    ui::columnOn(tablePage, {}, {ui::flush, 0});
    bodies_->addWidget(tablePage);
    return tablePage;
}

QToolButton* ListPageToolbar::button(const char* symbol, QWidget* page, QSize iconSize) {
    auto* button = new QToolButton(page);
    button->setIcon(symbolIcon(symbol));
    // The default QSize is invalid, which leaves the button's own icon size in place.
    if (iconSize.isValid()) button->setIconSize(iconSize);
    return button;
}

PageSearchField* ListPageToolbar::search(std::string name, QWidget* page) { return new PageSearchField(std::move(name), 140, 220, page); }

void ListPageToolbar::showReordering(PageSearchField& search, ListReorderToggle& reorder, const QString& searchText, bool reordering,
                                     bool canReorder) {
    search.setSearchText(searchText);
    search.setEnabled(!reordering);
    // While reordering, the toggle stays enabled even if canReorder has turned false; otherwise
    // the user could not leave the mode.
    reorder.setEnabled(canReorder || reordering);
    const QSignalBlocker quiet(reorder);
    reorder.setChecked(reordering);
}

} // namespace muvelo
