#pragma once

// Tab order for controls made after their neighbours (rows rebuilt, notes shown later): Qt appends each new
// widget to the end of its window's focus chain, so such controls are put back where the layout shows them.

#include <vector>

class QWidget;

namespace muvelo {

// Tab visits `widgets` in this order, from where the first one that takes focus sits; nulls and widgets
// that take no focus are skipped.
void chainTabOrder(const std::vector<QWidget*>& widgets);

// Tab visits the controls inside `root` in the order its layouts place them: a box's items first to last
// (reversed where it runs right to left or bottom to top), a grid's and a form's row by row, a stacked
// layout's pages in turn, a scroll area's content where the area is. Call again after rows are rebuilt.
void orderTabsAsLaidOut(QWidget& root);

// The widgets inside `container` that Tab stops at (shown or not), in the order Tab now visits them.
std::vector<QWidget*> tabStopsIn(const QWidget& container);

// The first widget Tab stops at in `widget` (itself, its focus proxy or one inside it); null when none.
QWidget* firstTabStop(QWidget& widget);

// Moves `widget` to just before `next` in the focus chain: a help glyph made after the field it explains.
void placeBeforeInTabOrder(QWidget& widget, QWidget& next);

// The closest widget before `widget` in its window's focus chain that can take focus, outside `widget`
// itself; null when there is none.
QWidget* focusableBefore(const QWidget& widget);

} // namespace muvelo
