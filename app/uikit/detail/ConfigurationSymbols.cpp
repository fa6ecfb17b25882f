// The configurations' icons: places, devices and the consoles' marks.
#include "app/uikit/detail/SymbolDrawing.h"

namespace muvelo::detail {

// Builds the whole table anew on each call and returns it by value. The drawings capture nothing
// and never change the pen or the transform, so they depend on the painter being set up for the 24
// by 24 grid, where y grows downwards. Keys must be unique: the map keeps just one entry for a
// repeated name.
SymbolDrawings configurationSymbolDrawings() {
    return {
        {"house",
         [](QPainter& p) {
             polyline(p, {{3, 12}, {12, 4}, {21, 12}});
             // The walls start at y 10, just under the roof line, which is at about 9.3 where x is
             // 6. They end at y 20, level with the foot of the door (14 + 6).
             polyline(p, {{6, 10}, {6, 20}, {18, 20}, {18, 10}});
             p.drawRect(QRectF(10, 14, 4, 6));
         }},
        {"building.2",
         [](QPainter& p) {
             p.drawRect(QRectF(4, 3, 9, 18));
             p.drawRect(QRectF(13, 9, 7, 12));
             // Each window is a stroke half a unit long, which the pen's round caps turn into a
             // dot.
             for (double y : {7.0, 11.0, 15.0}) { line(p, 7, y, 7.5, y); line(p, 9.5, y, 10, y); }
             for (double y : {13.0, 17.0}) line(p, 16, y, 17, y);
         }},
        {"cup.and.saucer",
         [](QPainter& p) {
             // A polyline stays open, so the first point is repeated to draw the rim.
             polyline(p, {{5, 7}, {6, 15}, {14, 15}, {15, 7}, {5, 7}});
             // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
             // Starting at -90 and sweeping 180 gives the right half of the box: from (16, 13)
             // through (18.5, 10.5) to (16, 8).
             p.drawArc(QRectF(13.5, 8, 5, 5), -90 * 16, 180 * 16);
             line(p, 3, 19, 17, 19);
         }},
        {"airplane",
         [](QPainter& p) {
             line(p, 12, 3, 12, 21);
             polyline(p, {{3, 14}, {12, 9}, {21, 14}});
             polyline(p, {{8, 21}, {12, 18.5}, {16, 21}});
         }},
        {"briefcase",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 7.5, 18, 12.5), 2, 2);
             polyline(p, {{9, 7.5}, {9, 4.5}, {15, 4.5}, {15, 7.5}});
             line(p, 3, 13, 21, 13);
         }},
        {"book",
         [](QPainter& p) {
             // Both pages contain the edge from (12, 6) to (12, 20), which forms the spine; change
             // it in both or they come apart.
             polygon(p, {{12, 6}, {3, 4.5}, {3, 18.5}, {12, 20}});
             polygon(p, {{12, 6}, {21, 4.5}, {21, 18.5}, {12, 20}});
         }},
        {"desktopcomputer",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 4, 18, 12), 1.5, 1.5);
             line(p, 12, 16, 12, 20);
             line(p, 8, 20.5, 16, 20.5);
         }},
        {"laptopcomputer",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(5, 5, 14, 10), 1.5, 1.5);
             polygon(p, {{2, 18.5}, {22, 18.5}, {20.5, 16}, {3.5, 16}});
         }},
        {"gamecontroller",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 8, 18, 10), 5, 5);
             line(p, 6.5, 13, 10.5, 13);
             line(p, 8.5, 11, 8.5, 15);
             filled(p, circlePath(15.5, 12, 0.9));
             filled(p, circlePath(17.5, 14, 0.9));
         }},
        {"formfitting.gamecontroller",
         [](QPainter& p) {
             QPainterPath pad;
             // The outline ends where it began, at (6, 8), and mirrors about x = 12: control
             // points at 22 and 23 on the right answer 2 and 1 on the left. Move points in pairs
             // to keep it even.
             pad.moveTo(6, 8);
             pad.lineTo(18, 8);
             pad.cubicTo(22, 8, 23, 19, 19, 19);
             pad.cubicTo(16, 19, 15, 15, 12, 15);
             pad.cubicTo(9, 15, 8, 19, 5, 19);
             pad.cubicTo(1, 19, 2, 8, 6, 8);
             p.drawPath(pad);
             line(p, 6, 11.5, 9, 11.5);
             line(p, 7.5, 10, 7.5, 13);
         }},
        {"playstation.logo",
         [](QPainter& p) {
             polyline(p, {{10, 20}, {10, 4}, {15, 5.5}, {15, 11}, {10, 10}});
             p.drawArc(QRectF(3, 13, 9, 5), 90 * 16, 180 * 16);
             p.drawArc(QRectF(12, 12.5, 9, 5), -90 * 16, 180 * 16);
         }},
        {"xbox.logo",
         [](QPainter& p) {
             ring(p, 8.5);
             // The two arcs mirror each other about x = 12. This one runs from about (15.6, 14.9)
             // up to (9, 9), the next from (15, 9) down to about (8.4, 14.9), so they cross near
             // (12, 9.9).
             p.drawArc(QRectF(2, 9, 14, 18), 20 * 16, 70 * 16);
             p.drawArc(QRectF(8, 9, 14, 18), 90 * 16, 70 * 16);
         }},
        {"apple.logo",
         [](QPainter& p) {
             QPainterPath apple;
             apple.moveTo(12, 8.5);
             apple.cubicTo(8, 6, 3.5, 8, 4.5, 13.5);
             apple.cubicTo(5.5, 19, 9, 21.5, 12, 20);
             apple.cubicTo(15, 21.5, 18.5, 19, 19.5, 13.5);
             apple.cubicTo(20.5, 8, 16, 6, 12, 8.5);
             p.drawPath(apple);
             // A quarter arc from (12, 5.5) down to (14.5, 8.5), above the notch where the outline
             // starts and ends.
             p.drawArc(QRectF(12, 2.5, 5, 6), 180 * 16, 90 * 16);
         }},
        {"play.rectangle",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 5, 18, 14), 2.5, 2.5);
             // The repeated first point closes the left edge for the stroke; the fill alone would
             // close itself.
             filledPolygon(p, {{10, 9}, {15.5, 12}, {10, 15}, {10, 9}});
         }},
        {"vision.pro",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(2.5, 8, 19, 9), 4.5, 4.5);
             p.drawArc(QRectF(10, 13, 4, 4), 0, 180 * 16);
         }},
        {"appletv.fill",
         [](QPainter& p) {
             QPainterPath box;
             box.addRoundedRect(QRectF(2.5, 5, 19, 13), 2, 2);
             filled(p, box);
             line(p, 8, 20.5, 16, 20.5);
         }},
        {"steeringwheel.and.hands",
         [](QPainter& p) {
             ring(p, 8.5);
             p.drawEllipse(QPointF(12, 12), 2.2, 2.2);
             // The spokes stop at the hub and the rim: 12 - 2.2 = 9.8 inside and 12 - 8.5 = 3.5
             // outside.
             line(p, 3.5, 12, 9.8, 12);
             line(p, 14.2, 12, 20.5, 12);
             line(p, 12, 14.2, 12, 20.5);
         }},
        {"4k.tv",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(2.5, 4.5, 19, 13), 1.5, 1.5);
             line(p, 8, 20.5, 16, 20.5);
             // The open stroke and the stem after it form the 4; the last two strokes form the K,
             // whose arms meet its stem at (12.5, 11).
             polyline(p, {{8.5, 8}, {6.5, 12}, {9.5, 12}});
             line(p, 8.5, 10, 8.5, 14);
             line(p, 12.5, 8, 12.5, 14);
             polyline(p, {{16, 8}, {12.5, 11}, {16, 14}});
         }},
        {"building.columns",
         [](QPainter& p) {
             polygon(p, {{3, 8}, {12, 3}, {21, 8}});
             for (double x : {6.0, 10.0, 14.0, 18.0}) line(p, x, 10, x, 18);
             line(p, 3, 20.5, 21, 20.5);
         }},
        {"hat.widebrim",
         [](QPainter& p) {
             p.drawEllipse(QRectF(2, 14, 20, 5));
             // The crown's ends at y 15 lie just inside the brim, whose upper edge is at about
             // 14.3 there, so no gap shows.
             polyline(p, {{7, 15}, {7.5, 8}, {16.5, 8}, {17, 15}});
         }},
    };
}

} // namespace muvelo::detail
