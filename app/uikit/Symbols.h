#pragma once

// The app's symbol images, drawn as simple strokes in the colour of the text around them, so they look
// the same on every desktop (no icon theme needs to be installed). Names are the design's symbol names
// ("gear", "chevron.right", ...); a name without a drawing shows a small rounded square.

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <string_view>

class QLabel;
class QPainter;
class QRectF;
class QWidget;

namespace muvelo {

// An icon that draws `name` at any size: in the palette's text colour, its disabled colour when disabled,
// and the highlighted text colour when selected.
QIcon symbolIcon(std::string_view name);
// Draws `name` into `box` (a square is used, centred) in `color`.
void paintSymbol(QPainter& painter, const QRectF& box, std::string_view name, const QColor& color);
// The same drawing, stroked once into a pixmap kept per name, side, colour, device pixel ratio and
// sub-pixel offset, then copied: for cells drawn again on every repaint of a long list. A painter that
// rotates or scales, or a fractional device pixel ratio, gets `paintSymbol`.
void paintCachedSymbol(QPainter& painter, const QRectF& box, std::string_view name, const QColor& color);
// Whether `name` has a drawing of its own.
bool hasSymbol(std::string_view name);
// `name` drawn in `color` on a transparent `size`-point square, at twice that in pixels.
QPixmap symbolPixmap(std::string_view name, const QColor& color, int size);
// A label of that size showing that drawing.
QLabel* symbolLabel(std::string_view name, const QColor& color, int size, QWidget* parent);

} // namespace muvelo
