#pragma once

// What the symbols' drawings share: the table each family of them fills, and the strokes and shapes more
// than one drawing is made of. Every drawing works on a 24 by 24 grid; `paintSymbol` scales the painter to
// the box and gives it the pen (the colour, a width after the size, round caps and joins).

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

namespace muvelo::detail {

using SymbolDrawing = std::function<void(QPainter&)>;
using SymbolDrawings = std::map<std::string, SymbolDrawing, std::less<>>;

// The families beside the interface's own symbols (Symbols.cpp), which holds them all.
// The configurations' icons: places, devices and the consoles' marks.
SymbolDrawings configurationSymbolDrawings();
// The marks of the proxy kinds and of the kinds of rule target.
SymbolDrawings kindSymbolDrawings();

inline void line(QPainter& p, double x1, double y1, double x2, double y2) {
    p.drawLine(QPointF(x1, y1), QPointF(x2, y2));
}

inline void polyline(QPainter& p, std::initializer_list<QPointF> points) {
    p.drawPolyline(QPolygonF(points));
}

inline void polygon(QPainter& p, std::initializer_list<QPointF> points) {
    p.drawPolygon(QPolygonF(points));
}

inline void arrowHead(QPainter& p, QPointF tip, double angleDegrees, double length = 4) {
    const double a = angleDegrees * M_PI / 180.0;
    for (double side : {150.0, -150.0}) {
        const double b = a + side * M_PI / 180.0;
        p.drawLine(tip, tip + QPointF(std::cos(b) * length, std::sin(b) * length));
    }
}

// A line from (x1, y1) with a head at (x2, y2) pointing `angleDegrees` round from the right.
inline void arrow(QPainter& p, double x1, double y1, double x2, double y2, double angleDegrees, double length = 4) {
    line(p, x1, y1, x2, y2);
    arrowHead(p, QPointF(x2, y2), angleDegrees, length);
}

inline QPainterPath circlePath(double x, double y, double radius) {
    QPainterPath path;
    path.addEllipse(QPointF(x, y), radius, radius);
    return path;
}

// The path filled in the pen's colour, and stroked.
inline void filled(QPainter& p, const QPainterPath& path) {
    p.save();
    p.setBrush(p.pen().color());
    p.drawPath(path);
    p.restore();
}

// The polygon, as an open path, filled.
inline void filledPolygon(QPainter& p, std::initializer_list<QPointF> points) {
    QPainterPath path;
    path.addPolygon(QPolygonF(points));
    filled(p, path);
}

// The ring of a ".circle" symbol, and of a globe or wheel (8.5).
inline void ring(QPainter& p, double radius = 9) { p.drawEllipse(QPointF(12, 12), radius, radius); }

// The rounded square of an app's tile.
inline void appTile(QPainter& p) { p.drawRoundedRect(QRectF(4, 4, 16, 16), 3.5, 3.5); }

// An app's tile with a smaller square inside: an app.
inline void appSquare(QPainter& p) {
    appTile(p);
    p.drawRoundedRect(QRectF(8.5, 8.5, 7, 7), 1.5, 1.5);
}

// A terminal window with its prompt and cursor.
inline void terminalWindow(QPainter& p) {
    p.drawRoundedRect(QRectF(3, 4.5, 18, 15), 2, 2);
    polyline(p, {{7, 9}, {10, 12}, {7, 15}});
    line(p, 12, 15.5, 17, 15.5);
}

// A folder's outline, its tab at the top left.
inline QPolygonF folderShape() { return QPolygonF({{3, 6}, {9, 6}, {11, 8}, {21, 8}, {21, 19}, {3, 19}}); }

// Spokes on a wheel round (x, y) from `inner` out to `outer`, one every eighth of a turn: a gear's teeth.
inline void teeth(QPainter& p, double x, double y, double inner, double outer) {
    for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        line(p, x + std::cos(a) * inner, y + std::sin(a) * inner, x + std::cos(a) * outer, y + std::sin(a) * outer);
    }
}

// A page with its top right corner folded.
inline void page(QPainter& p) {
    polygon(p, {{6, 3}, {14, 3}, {19, 8}, {19, 21}, {6, 21}});
    polyline(p, {{14, 3}, {14, 8}, {19, 8}});
}

} // namespace muvelo::detail
