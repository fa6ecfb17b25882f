#pragma once

// A page that scrolls as one column: the page's own flush box holds a frameless scroll area that keeps
// its body as wide as the view and shows a scroll bar either way only while the body needs one (or, where
// asked, the vertical one always); the body is laid out as a column.

#include "app/uikit/DeclaredLayout.h"

class QScrollArea;

namespace muvelo::ui {

struct ScrolledPage {
    QScrollArea* area;
    QWidget* body;
    QVBoxLayout* column;
};

// The area takes the body (setWidget) where the page chooses: Qt sizes a body it takes by its size hint
// at that moment.
ScrolledPage scrolledPage(QWidget& page, Box column, Qt::ScrollBarPolicy vertical = Qt::ScrollBarAsNeeded);

} // namespace muvelo::ui
