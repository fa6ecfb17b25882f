/*
 * Builds the page's outer column, the scroll area in it and a body with its own column, but
 * doesn't join body and area: the caller must call `setWidget` for the body to scroll.
 */
#include "app/uikit/ScrolledPage.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace muvelo::ui {

ScrolledPage scrolledPage(QWidget& page, Box column, Qt::ScrollBarPolicy vertical) {
    QVBoxLayout* outer = columnOn(&page, {}, {flush});
    auto* area = new QScrollArea(&page);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setVerticalScrollBarPolicy(vertical);
    outer->addWidget(area);
    auto* body = new QWidget(area);
    return {area, body, columnOn(body, {}, column)};
}

} // namespace muvelo::ui
