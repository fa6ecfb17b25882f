// The marks of the proxy kinds and of the kinds of rule target.
#include "app/uikit/detail/SymbolDrawing.h"

#include <array>

namespace muvelo::detail {

namespace {

// A globe of one meridian and the equator.
void meridianGlobe(QPainter& p) {
    ring(p, 8.5);
    p.drawEllipse(QRectF(8, 3.5, 8, 17));
    line(p, 3.5, 12, 20.5, 12);
}

// The letter V inside a ring or a rounded square.
void letterV(QPainter& p) { polyline(p, {{8.5, 7.5}, {12, 16.5}, {15.5, 7.5}}); }

// A shield: its point at the top, shoulders `halfWidth` to each side at `shoulder`, its sides curving
// (through `belly` and a point `innerHalf` from the middle at `innerY`) to its point at the bottom.
struct Shield {
    double middle, top, halfWidth, shoulder, belly, innerHalf, innerY, bottom;

    QPainterPath outline() const {
        QPainterPath shield;
        shield.moveTo(middle, top);
        shield.lineTo(middle + halfWidth, shoulder);
        shield.cubicTo(middle + halfWidth, belly, middle + innerHalf, innerY, middle, bottom);
        shield.cubicTo(middle - innerHalf, innerY, middle - halfWidth, belly, middle - halfWidth, shoulder);
        shield.closeSubpath();
        return shield;
    }
    QPainterPath leftHalf() const {
        QPainterPath half;
        half.moveTo(middle, top);
        half.lineTo(middle - halfWidth, shoulder);
        half.cubicTo(middle - halfWidth, belly, middle - innerHalf, innerY, middle, bottom);
        half.closeSubpath();
        return half;
    }
    // Its outline with the left half filled.
    void drawHalfFilled(QPainter& p) const {
        p.drawPath(outline());
        filled(p, leftHalf());
    }
};

// The shield of the symbols that hold a mark inside one.
constexpr Shield markedShield{12, 3, 8, 6, 14, 4, 19, 21};

} // namespace

SymbolDrawings kindSymbolDrawings() {
    return {
        // The proxy kinds' marks: a letter in a ring or a rounded square, a shield with a mark, an
        // animal for the fast QUIC kind, a paper plane.
        {"network", meridianGlobe},
        {"network.badge.shield.half.filled",
         [](QPainter& p) {
             // The globe of "network", cut away at the lower right for the badge.
             p.drawArc(QRectF(3.5, 3.5, 17, 17), -10 * 16, 280 * 16);
             p.drawArc(QRectF(7, 3.5, 8, 17), 90 * 16, 180 * 16);
             p.drawArc(QRectF(7, 3.5, 8, 17), 30 * 16, 60 * 16);
             line(p, 3.5, 12, 13, 12);
             Shield{17.5, 12, 4.5, 13.5, 18, 2.5, 20.5, 22}.drawHalfFilled(p);
         }},
        {"globe",
         [](QPainter& p) {
             meridianGlobe(p);
             line(p, 5, 7.5, 19, 7.5);
             line(p, 5, 16.5, 19, 16.5);
         }},
        {"lock.shield",
         [](QPainter& p) {
             p.drawPath(markedShield.outline());
             p.drawRect(QRectF(9.5, 11, 5, 4.5));
             p.drawArc(QRectF(10.5, 8, 3, 5), 0, 180 * 16);
         }},
        {"shield.lefthalf.filled", [](QPainter& p) { Shield{12, 3, 8, 6, 14, 5, 18.5, 21}.drawHalfFilled(p); }},
        {"paperplane",
         [](QPainter& p) {
             polygon(p, {{3, 11}, {21, 3.5}, {15, 20.5}, {11, 13}});
             line(p, 11, 13, 21, 3.5);
         }},
        {"v.circle", [](QPainter& p) { ring(p); letterV(p); }},
        {"v.square", [](QPainter& p) { p.drawRoundedRect(QRectF(3.5, 3.5, 17, 17), 4, 4); letterV(p); }},
        {"hare",
         [](QPainter& p) {
             // A running hare: body, head, two long ears, a leg behind.
             p.drawEllipse(QRectF(4, 11, 12, 7.5));
             p.drawEllipse(QPointF(17.5, 11), 3, 2.6);
             p.drawEllipse(QRectF(15, 3, 2.6, 7));
             p.drawEllipse(QRectF(18, 3.5, 2.6, 6.5));
             line(p, 6, 18, 3, 20.5);
             line(p, 14, 18, 16.5, 20.5);
             filled(p, circlePath(4, 13.5, 1.2));
         }},
        {"t.circle",
         [](QPainter& p) {
             ring(p);
             line(p, 8, 7.5, 16, 7.5);
             line(p, 12, 7.5, 12, 16.5);
         }},
        {"a.circle",
         [](QPainter& p) {
             ring(p);
             polyline(p, {{8, 16.5}, {12, 7.5}, {16, 16.5}});
             line(p, 9.6, 13, 14.4, 13);
         }},
        {"checkmark.shield",
         [](QPainter& p) {
             p.drawPath(markedShield.outline());
             polyline(p, {{8.5, 12}, {11, 14.5}, {15.5, 9.5}});
         }},
        {"theatermasks",
         [](QPainter& p) {
             p.drawEllipse(QRectF(3, 4, 11, 13));
             p.drawArc(QRectF(10, 8, 11, 13), -150 * 16, 240 * 16);
             p.drawArc(QRectF(6, 11, 5, 3), 180 * 16, 180 * 16);
         }},
        // The kinds of rule target.
        {"app.square", appSquare},
        {"gearshape.2",
         [](QPainter& p) {
             for (auto [x, y, r] : {std::array<double, 3>{9, 9, 4.5}, std::array<double, 3>{16.5, 16.5, 3.5}}) {
                 p.drawEllipse(QPointF(x, y), r, r);
                 teeth(p, x, y, r, r + 1.8);
             }
         }},
        {"puzzlepiece.extension",
         [](QPainter& p) {
             polyline(p, {{5, 8}, {10, 8}, {10, 6}});
             p.drawArc(QRectF(10, 3, 4, 4), 180 * 16, -180 * 16);
             polyline(p, {{14, 6}, {14, 8}, {19, 8}, {19, 12}, {17, 12}});
             p.drawArc(QRectF(15, 12, 4, 4), 90 * 16, -180 * 16);
             polyline(p, {{17, 16}, {19, 16}, {19, 20}, {5, 20}, {5, 8}});
         }},
        {"terminal", terminalWindow},
        {"doc.text",
         [](QPainter& p) {
             page(p);
             for (double y : {12.0, 15.0, 18.0}) line(p, 9, y, 16, y);
         }},
        {"shippingbox",
         [](QPainter& p) {
             polygon(p, {{12, 3}, {20.5, 7.5}, {20.5, 16.5}, {12, 21}, {3.5, 16.5}, {3.5, 7.5}});
             polyline(p, {{3.5, 7.5}, {12, 12}, {20.5, 7.5}});
             line(p, 12, 12, 12, 21);
         }},
        {"folder", [](QPainter& p) { p.drawPolygon(folderShape()); line(p, 3, 10.5, 21, 10.5); }},
        {"square.grid.2x2",
         [](QPainter& p) {
             for (double x : {4.0, 13.0})
                 for (double y : {4.0, 13.0}) p.drawRoundedRect(QRectF(x, y, 7, 7), 1.5, 1.5);
         }},
        {"questionmark.square",
         [](QPainter& p) {
             appTile(p);
             p.drawArc(QRectF(9, 7.5, 6, 5.5), 160 * 16, -250 * 16);
             line(p, 12, 13, 12, 14.5);
             filled(p, circlePath(12, 17, 0.9));
         }},
    };
}

} // namespace muvelo::detail
