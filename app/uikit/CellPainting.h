#pragma once

// What the list tables' delegates draw in a cell besides their own marks: a capsule tinted with its
// text's colour (a kind's badge), a coloured dot before a text (a reading), and a text centred on one
// line. The caller chooses the fonts and colours and has saved the painter.

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>

class QPainter;

namespace muvelo::cellpaint {

// `capsule` filled in `color` at `fillAlpha`, its ends half its height round, and `text` (elided by the
// caller) centred on it in `color`.
void tintedCapsule(QPainter& painter, const QRectF& capsule, const QColor& color, double fillAlpha, const QString& text,
                   const QFont& font);

struct DotLabel {
    int dot;  // the dot's side, an even number of points
    QColor dotColor;
    QString text;
    QColor textColor;
    QFont font;
    // The side of a mark the caller draws 4 points after the text; 0 for none.
    int mark = 0;
    // How much wider than the text the box it is drawn in is: what reaches past the box is cut.
    int slack = 2;
    // A ring round the dot (a row's selection colour under it), none when invalid.
    QColor dotRing = {};
};
// The dot, 4 points, then the text, centred with the mark as one in `box`. Gives where the mark goes.
int dotLabel(QPainter& painter, const QRect& box, const DotLabel& label);

// `text` centred in `box`, elided at its end to 4 points less than the box.
void centredLine(QPainter& painter, const QRect& box, const QString& text, const QColor& color, const QFont& font);

} // namespace muvelo::cellpaint
