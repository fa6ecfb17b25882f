#pragma once

// The kit's text styles and colours, derived from the application's font and palette so that they
// follow the desktop's style: the body font is the application's; the others keep the design's
// proportions to it (body 13, callout 12, caption and footnote 10 points).

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QRectF>

class QPainter;
class QWidget;

namespace muvelo::style {

QFont body();
QFont headline();   // the body size, bold
QFont callout();
QFont caption();    // medium weight where the design asks (the list header)
QFont footnote();
QFont monospacedBody();
QFont title3();     // 15 points beside a body of 13

// `font` with digits of one width, for numbers that change in place: the font itself when its digits
// already share one width, as most desktop fonts' do, else the system's fixed-width font at its size
// and weight (the Qt here has no call that asks a font for its tabular figures).
QFont equalWidthDigits(QFont font);
bool digitsShareOneWidth(const QFont& font);

// Text of lesser weight: secondary (labels beside values), tertiary (placeholders, empty cells).
QColor secondaryText(const QPalette& palette);
QColor tertiaryText(const QPalette& palette);
QColor separator(const QPalette& palette);
QColor controlBackground(const QPalette& palette);
QColor accent(const QPalette& palette);

// Gives `widget` a text colour (its WindowText and Text roles); a colour it followed before is dropped.
void setTextColor(QWidget& widget, const QColor& color);
// Gives `widget` the text colour `colorOf` makes of the palette around it (its parent's, else the
// application's) now, and again each time the look changes: a colour taken from the palette once
// would keep the look it was taken in.
void followTextColor(QWidget& widget, QColor (*colorOf)(const QPalette&));

// The kit's outline: a rounded rectangle of `radius` stroked inside `box` at `lineWidth`.
void strokeInside(QPainter& painter, const QRectF& box, double radius, const QColor& color, double lineWidth);

} // namespace muvelo::style
