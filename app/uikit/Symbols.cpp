/*
 * Draws symbols by name as strokes and fills on a 24 by 24 grid. A table built on first use maps a
 * name to a drawing function; paintSymbol scales the painter to the box, sets the pen and calls
 * that function, or draws a plain rounded square for an unknown name. The pixmap, label, icon and
 * cached routes end in paintSymbol too, so a change there reaches them. The drawings rely on the
 * transform, pen and empty brush it sets, and its save and restore undo what they change. Apart
 * from the table, the state shared between calls is Qt's pixmap cache, which paintCachedSymbol
 * fills.
 */
#include "app/uikit/Symbols.h"

#include "app/uikit/detail/SymbolDrawing.h"

#include <QApplication>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPixmapCache>

#include <array>
#include <cmath>
#include <functional>
#include <string>

namespace muvelo {

namespace detail {
namespace {

// Shared by "eye" and "eye.slash". A quadratic curve gets halfway to its control point, so the lid
// peaks at y 7.25, not 2.5, and clears the iris, whose top is at 9.
void eye(QPainter& p) {
    QPainterPath lid;
    lid.moveTo(2.5, 12);
    lid.quadTo(12, 2.5, 21.5, 12);
    lid.quadTo(12, 21.5, 2.5, 12);
    p.drawPath(lid);
    p.drawEllipse(QPointF(12, 12), 3, 3);
}

// A question mark's hook, from (left, top) over to `right` and down to the middle at `top` + 4.5.
void questionHook(QPainter& p, double left, double right, double top) {
    QPainterPath mark;
    mark.moveTo(left, top);
    mark.cubicTo(left, top - 3, right, top - 3, right, top);
    // The tail ends at x 12 whatever `left` and `right` are, so callers pass sides centred on 12,
    // such as 9.2 and 14.8. With `top` at 9.5 the tail ends at y 14, and the caller adds the dot
    // below it.
    mark.cubicTo(right, top + 2, 12, top + 2, 12, top + 4.5);
    p.drawPath(mark);
}

// `mark` drawn in white at the pen's width, with round caps and `join`: cut out of a filled shape.
void inWhite(QPainter& p, Qt::PenJoinStyle join, const std::function<void()>& mark) {
    // The pen is replaced, so it is saved for whatever the caller draws next. The width is read
    // from the old pen before the new one takes over. `mark` runs before this returns, so lambdas
    // that capture the painter by reference stay valid.
    p.save();
    p.setPen(QPen(Qt::white, p.pen().widthF(), Qt::SolidLine, Qt::RoundCap, join));
    mark();
    p.restore();
}

// The disc of a ".circle.fill" symbol with its mark cut out in white.
void discWithWhiteMark(QPainter& p, Qt::PenJoinStyle join, const std::function<void()>& mark) {
    // The disc must come first: the mark is white paint laid over it, not a hole in the path.
    filled(p, circlePath(12, 12, 9.5));
    inWhite(p, join, mark);
}

// The cross inside a ring.
void diagonalCross(QPainter& p) {
    line(p, 8.5, 8.5, 15.5, 15.5);
    line(p, 15.5, 8.5, 8.5, 15.5);
}

// The exclamation mark inside a ring.
void exclamationMark(QPainter& p) {
    line(p, 12, 7, 12, 13);
    // A point drawn with a round cap comes out as a dot as wide as the pen. At width 1.7 it spans
    // y 15.65 to 17.35, clear of the stroke above, whose cap ends at 13.85.
    p.drawPoint(QPointF(12, 16.5));
}

// A key's bow and blade with its first tooth.
void keyOutline(QPainter& p) {
    // The bow's right edge is at 8 + 4 = 12, where the blade starts. "key" adds a second tooth at
    // x 21; "key.slash" leaves it out and adds the slash.
    p.drawEllipse(QPointF(8, 12), 4, 4);
    line(p, 12, 12, 21, 12);
    line(p, 18, 12, 18, 15.5);
}

// The interface's own symbols with the families beside them joined to them.
SymbolDrawings withFamilies(SymbolDrawings own) {
    // A standard map's merge leaves names already present as they are, so a drawing in `own` wins
    // over one of the same name in the families, and the first family wins over the second.
    own.merge(configurationSymbolDrawings());
    own.merge(kindSymbolDrawings());
    return own;
}

const SymbolDrawings& drawings() {
    // Built once, on the first lookup, and never changed afterwards, so references and iterators
    // into it stay valid between calls.
    static const SymbolDrawings table = withFamilies({
        {"gauge.with.dots.needle.33percent",
         [](QPainter& p) {
             // drawArc counts in sixteenths of a degree, from three o'clock and counter-clockwise.
             // The box is centred on (12, 14) with radius 9, so this half circle ends at (21, 14)
             // and (3, 14), the ends of the base line below.
             p.drawArc(QRectF(3, 5, 18, 18), 0 * 16, 180 * 16);
             line(p, 3, 14, 21, 14);
             line(p, 12, 14, 8, 9);
             for (QPointF dot : {QPointF(6.5, 11), QPointF(12, 8), QPointF(17.5, 11)}) p.drawPoint(dot);
         }},
        {"arrow.left.arrow.right",
         [](QPainter& p) {
             arrow(p, 4, 8, 20, 8, 0);
             line(p, 4, 16, 20, 16);
             // Arrow headings are in degrees but turn the other way from drawArc's angles, as y
             // grows downwards: 0 points right, 90 down, 180 left and -90 up.
             arrowHead(p, QPointF(4, 16), 180);
         }},
        {"chart.bar.xaxis",
         [](QPainter& p) {
             line(p, 3, 20, 21, 20);
             p.drawRect(QRectF(5, 12, 3, 8));
             p.drawRect(QRectF(10.5, 6, 3, 14));
             p.drawRect(QRectF(16, 9, 3, 11));
         }},
        {"server.rack",
         [](QPainter& p) {
             for (double y : {3.5, 9.5, 15.5}) {
                 p.drawRoundedRect(QRectF(3.5, y, 17, 5), 1.2, 1.2);
                 p.drawPoint(QPointF(7, y + 2.5));
             }
         }},
        {"tray.and.arrow.down",
         [](QPainter& p) {
             QPainterPath tray;
             tray.moveTo(3, 14);
             tray.lineTo(8, 14);
             tray.lineTo(9.5, 17);
             tray.lineTo(14.5, 17);
             tray.lineTo(16, 14);
             tray.lineTo(21, 14);
             tray.lineTo(21, 20.5);
             tray.lineTo(3, 20.5);
             tray.closeSubpath();
             p.drawPath(tray);
             arrow(p, 12, 3, 12, 12, 90);
         }},
        {"square.stack.3d.up",
         [](QPainter& p) {
             // The diamonds are 7 high but 4.5 apart, so neighbours overlap by 2.5. The brush is
             // empty, so the outlines show through one another.
             for (double y : {13.0, 8.5, 4.0}) {
                 QPolygonF diamond({QPointF(12, y), QPointF(20, y + 3.5), QPointF(12, y + 7), QPointF(4, y + 3.5)});
                 p.drawPolygon(diamond);
             }
         }},
        {"rectangle.stack",
         [](QPainter& p) {
             line(p, 7, 4, 17, 4);
             line(p, 5, 7, 19, 7);
             p.drawRoundedRect(QRectF(3, 10, 18, 10), 2, 2);
         }},
        {"antenna.radiowaves.left.and.right",
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 10), 1.6, 1.6);
             line(p, 12, 12, 12, 21);
             // Both pairs of arcs share the centre (12, 10) with the mast's ring. 120 to 240
             // degrees is the left side and -60 to 60 the right; the outer pair, of radius 9,
             // spans 110 degrees a side instead of 120.
             p.drawArc(QRectF(7, 5, 10, 10), 120 * 16, 120 * 16);
             p.drawArc(QRectF(7, 5, 10, 10), -60 * 16, 120 * 16);
             p.drawArc(QRectF(3, 1, 18, 18), 125 * 16, 110 * 16);
             p.drawArc(QRectF(3, 1, 18, 18), -55 * 16, 110 * 16);
         }},
        {"list.bullet.rectangle",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
             for (double y : {8.5, 12.0, 15.5}) {
                 p.drawPoint(QPointF(7, y));
                 line(p, 10, y, 17, y);
             }
         }},
        {"clock.arrow.circlepath",
         [](QPainter& p) {
             p.drawArc(QRectF(3.5, 3.5, 17, 17), 110 * 16, 300 * 16);
             arrowHead(p, QPointF(5.2, 8.5), 240, 3.5);
             line(p, 12, 12, 12, 7.5);
             line(p, 12, 12, 15, 14);
         }},
        {"gear",
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 12), 3, 3);
             p.drawEllipse(QPointF(12, 12), 7, 7);
             teeth(p, 12, 12, 7, 9.5);
         }},
        {"chevron.right", [](QPainter& p) { polyline(p, {{9, 5}, {16, 12}, {9, 19}}); }},
        // chevron.right turned a quarter clockwise: an open disclosure.
        {"chevron.down", [](QPainter& p) { polyline(p, {{5, 9}, {12, 16}, {19, 9}}); }},
        {"app.dashed",
         [](QPainter& p) {
             // Dash lengths count in pen widths: at width 1.7 a dash is 3.4 long, and its round
             // caps take half a width from the gap at either end. The dashed pen is left on the
             // painter; the restore in paintSymbol drops it.
             QPen pen = p.pen();
             pen.setDashPattern({2, 2});
             p.setPen(pen);
             p.drawRoundedRect(QRectF(4, 4, 16, 16), 4, 4);
         }},
        {"line.3.horizontal", [](QPainter& p) { for (double y : {7.0, 12.0, 17.0}) line(p, 4, y, 20, y); }},
        {"questionmark.circle",
         [](QPainter& p) {
             ring(p);
             questionHook(p, 9.2, 14.8, 9.5);
             p.drawPoint(QPointF(12, 17));
         }},
        {"eye", eye},
        {"eye.slash", [](QPainter& p) { eye(p); line(p, 4, 4, 20, 20); }},
        {"rectangle.split.3x1",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(2.5, 5.5, 19, 13), 2, 2);
             // The dividers stand at thirds of the width: 2.5 + 19 / 3 is about 8.8, and 2.5 + 38
             // / 3 about 15.2.
             line(p, 8.8, 5.5, 8.8, 18.5);
             line(p, 15.2, 5.5, 15.2, 18.5);
         }},
        {"arrow.up.arrow.down", [](QPainter& p) { arrow(p, 8, 20, 8, 4, -90); arrow(p, 16, 4, 16, 20, 90); }},
        {"magnifyingglass", [](QPainter& p) { p.drawEllipse(QPointF(10, 10), 6, 6); line(p, 14.5, 14.5, 20.5, 20.5); }},
        {"checkmark", [](QPainter& p) { polyline(p, {{4.5, 12.5}, {9.5, 17.5}, {19.5, 6.5}}); }},
        {"exclamationmark.triangle.fill",
         [](QPainter& p) {
             QPainterPath triangle;
             triangle.moveTo(12, 3);
             triangle.lineTo(21.5, 20);
             triangle.lineTo(2.5, 20);
             triangle.closeSubpath();
             filled(p, triangle);
             inWhite(p, Qt::RoundJoin, [&] {
                 line(p, 12, 9, 12, 14);
                 p.drawPoint(QPointF(12, 17));
             });
         }},
        // A secret the secret store does not give now: a closed padlock, its body filled.
        {"lock.fill",
         [](QPainter& p) {
             // The upper half of an ellipse centred on (12, 9). It ends at x 7.5 and 16.5, where
             // the two short lines carry the shackle down to the body's top at y 11.
             p.drawArc(QRectF(7.5, 3.5, 9, 11), 0, 180 * 16);
             line(p, 7.5, 9, 7.5, 11);
             line(p, 16.5, 9, 16.5, 11);
             QPainterPath body;
             body.addRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
             filled(p, body);
         }},
        // The dashboard's status and its Start and Stop.
        {"bolt.horizontal.circle.fill",
         [](QPainter& p) {
             discWithWhiteMark(p, Qt::RoundJoin, [&] { polyline(p, {{6, 12}, {10, 9.5}, {14, 14.5}, {18, 12}}); });
         }},
        {"wifi.exclamationmark",
         [](QPainter& p) {
             p.drawArc(QRectF(2, 5, 20, 20), 45 * 16, 90 * 16);
             p.drawArc(QRectF(6, 9, 12, 12), 45 * 16, 90 * 16);
             line(p, 19, 12, 19, 17);
             p.drawPoint(QPointF(19, 20));
         }},
        {"power.circle",
         [](QPainter& p) {
             ring(p);
             line(p, 12, 6.5, 12, 12);
             // The arc starts at 120 degrees and ends at 420, which is 60, so it leaves a gap of
             // 60 degrees centred on the top, where the upright line comes in. "power" does the
             // same with 125 and 415, a gap of 70.
             p.drawArc(QRectF(8, 8.5, 8, 8), 120 * 16, 300 * 16);
         }},
        {"power",
         [](QPainter& p) {
             line(p, 12, 3.5, 12, 11);
             p.drawArc(QRectF(4.5, 5.5, 15, 15), 125 * 16, 290 * 16);
         }},
        // The dashboard's live card: the session's pulse, and the apps that hold connections.
        {"waveform.path.ecg", [](QPainter& p) { polyline(p, {{2.5, 12}, {7, 12}, {9.5, 6}, {13, 19}, {15.5, 9}, {17, 12}, {21.5, 12}}); }},
        {"app.connected.to.app.below.fill",
         [](QPainter& p) {
             QPainterPath top;
             top.addRoundedRect(QRectF(7, 2.5, 10, 8), 2.5, 2.5);
             filled(p, top);
             QPainterPath bottom;
             bottom.addRoundedRect(QRectF(7, 14.5, 10, 7), 2.5, 2.5);
             filled(p, bottom);
             line(p, 12, 10.5, 12, 14.5);
         }},
        // The kill switch's shortfall: a shield struck through.
        {"shield.slash.fill",
         [](QPainter& p) {
             QPainterPath shield;
             shield.moveTo(12, 3);
             shield.lineTo(19.5, 6);
             shield.cubicTo(19.5, 13.5, 16.5, 18.5, 12, 21);
             shield.cubicTo(7.5, 18.5, 4.5, 13.5, 4.5, 6);
             shield.closeSubpath();
             filled(p, shield);
             // The slash stands apart from the shield on both sides.
             p.save();
             // At pen width 1.7 this white band is 5.1 wide. The slash drawn after the restore, in
             // the symbol's own colour, covers the middle 1.7 and leaves about as much white on
             // either side. Both lines are centred on (12, 12), so change them together.
             p.setPen(QPen(Qt::white, p.pen().widthF() * 3, Qt::SolidLine, Qt::RoundCap));
             line(p, 5, 4.5, 19, 19.5);
             p.restore();
             line(p, 3.5, 3, 20.5, 21);
         }},
        {"play.fill", [](QPainter& p) { filledPolygon(p, {{8, 5.5}, {18.5, 12}, {8, 18.5}, {8, 5.5}}); }},
        {"stop.fill",
         [](QPainter& p) {
             QPainterPath stop;
             stop.addRoundedRect(QRectF(6.5, 6.5, 11, 11), 2, 2);
             filled(p, stop);
         }},
        {"hourglass.circle",
         [](QPainter& p) {
             ring(p);
             // One line that crosses itself at (12, 12): the top edge, a diagonal, the bottom edge
             // and the diagonal back.
             polyline(p, {{8.5, 7}, {15.5, 7}, {8.5, 17}, {15.5, 17}, {8.5, 7}});
         }},
        {"person.crop.circle.badge.questionmark",
         [](QPainter& p) {
             p.drawEllipse(QPointF(11, 12), 8.5, 8.5);
             p.drawEllipse(QPointF(11, 9.5), 2.8, 2.8);
             p.drawArc(QRectF(6, 13.5, 10, 7), 20 * 16, 140 * 16);
             // The badge's small question mark: from the bottom of a circle of radius 2.5, round
             // its right side and top, to its left. The open quarter is at the lower left, and the
             // dot sits under the arc's start.
             p.drawArc(QRectF(17, 2.5, 5, 5), -90 * 16, 270 * 16);
             p.drawPoint(QPointF(19.5, 10));
         }},
        {"arrow.down.circle", [](QPainter& p) { ring(p); arrow(p, 12, 7, 12, 16.5, 90); }},
        {"arrow.turn.down.right",
         [](QPainter& p) {
             polyline(p, {{6, 4}, {6, 15}, {19, 15}});
             arrowHead(p, QPointF(19, 15), 0);
         }},
        {"sidebar.left", [](QPainter& p) { p.drawRoundedRect(QRectF(2.5, 4.5, 19, 15), 2, 2); line(p, 9, 4.5, 9, 19.5); }},
        {"github",
         [](QPainter& p) {
             // A speech bubble: the feedback mark.
             QPainterPath bubble;
             bubble.addRoundedRect(QRectF(3, 4, 18, 13), 3, 3);
             p.drawPath(bubble);
             polyline(p, {{8, 17}, {7, 21}, {12, 17}});
         }},
        {"binoculars",
         [](QPainter& p) {
             p.drawEllipse(QPointF(7, 15), 4, 4);
             p.drawEllipse(QPointF(17, 15), 4, 4);
             line(p, 5, 11, 7, 5);
             line(p, 19, 11, 17, 5);
             line(p, 11, 14, 13, 14);
         }},
        {"point.3.connected.trianglepath.dotted",
         [](QPainter& p) {
             const QPointF a(12, 4), b(4.5, 19), c(19.5, 19);
             for (QPointF point : {a, b, c}) p.drawEllipse(point, 2, 2);
             // The rings are drawn before this with the solid pen. The dotted pen is a copy, set
             // between save and restore, so the solid one comes back afterwards.
             QPen dotted = p.pen();
             dotted.setStyle(Qt::DotLine);
             p.save();
             p.setPen(dotted);
             line(p, a.x(), a.y(), b.x(), b.y());
             line(p, b.x(), b.y(), c.x(), c.y());
             line(p, c.x(), c.y(), a.x(), a.y());
             p.restore();
         }},
        // The policy groups page: a group held to one member.
        {"pin.fill",
         [](QPainter& p) {
             QPainterPath head;
             head.addRoundedRect(QRectF(8, 3, 8, 4), 1, 1);
             filled(p, head);
             QPainterPath body;
             body.moveTo(9.5, 7);
             body.lineTo(14.5, 7);
             body.lineTo(17, 13);
             body.lineTo(7, 13);
             body.closeSubpath();
             filled(p, body);
             line(p, 12, 13, 12, 21);
         }},
        // The configurations page, its sheet and the activity page.
        {"plus", [](QPainter& p) { line(p, 12, 5, 12, 19); line(p, 5, 12, 19, 12); }},
        {"plus.circle.fill", [](QPainter& p) { discWithWhiteMark(p, Qt::BevelJoin, [&] { line(p, 12, 7.5, 12, 16.5); line(p, 7.5, 12, 16.5, 12); }); }},
        // Three rails with their knobs: a setting to adjust.
        {"slider.horizontal.3",
         [](QPainter& p) {
             for (auto [y, knob] : {std::array<double, 2>{6, 15}, std::array<double, 2>{12, 8}, std::array<double, 2>{18, 13}}) {
                 // The rail stops at the knob's rim, because the knob is an outline and a rail
                 // running through would show inside it. For a knob at 15 the rail covers 3 to
                 // 12.5 and 17.5 to 21.
                 line(p, 3, y, knob - 2.5, y);
                 line(p, knob + 2.5, y, 21, y);
                 p.drawEllipse(QPointF(knob, y), 2.5, 2.5);
             }
         }},
        {"exclamationmark.triangle",
         [](QPainter& p) {
             polygon(p, {{12, 3.5}, {21, 19.5}, {3, 19.5}});
             line(p, 12, 9, 12, 14);
             p.drawPoint(QPointF(12, 17));
         }},
        // The connection rows' stand-ins for a script, a background service and an extension.
        {"doc.text",
         [](QPainter& p) {
             page(p);
             for (double y : {12.0, 15.0, 18.0}) line(p, 9, y, 16, y);
         }},
        {"gearshape.2.fill",
         [](QPainter& p) {
             for (auto [x, y, r] : {std::array<double, 3>{9, 10, 4.2}, std::array<double, 3>{17, 17, 3}}) {
                 QPainterPath wheel = circlePath(x, y, r);
                 // A path's default fill is odd-even, so an ellipse inside the wheel leaves a
                 // hole. For the large wheel, of radius 4.2, the hole's radius is 1.68.
                 wheel.addEllipse(QPointF(x, y), r * 0.4, r * 0.4);
                 filled(p, wheel);
                 teeth(p, x, y, r, r + 1.8);
             }
         }},
        {"puzzlepiece.extension.fill",
         [](QPainter& p) {
             QPainterPath piece;
             piece.addRoundedRect(QRectF(4, 8, 13, 12), 1.5, 1.5);
             piece.addEllipse(QPointF(10.5, 7), 2.6, 2.6);
             piece.addEllipse(QPointF(18, 14), 2.6, 2.6);
             // The two tabs overlap the body by 1.6. The default odd-even rule would leave those
             // overlaps empty; the winding rule fills them, as Qt adds rectangles and ellipses in
             // the same direction.
             piece.setFillRule(Qt::WindingFill);
             filled(p, piece);
         }},
        {"hand.raised.fill",
         [](QPainter& p) {
             QPainterPath hand;
             hand.setFillRule(Qt::WindingFill);
             for (auto [x, top] : {std::array<double, 2>{8, 6}, std::array<double, 2>{11, 4}, std::array<double, 2>{14, 4.5},
                                   std::array<double, 2>{17, 7}}) {
                 // The height 15 - `top` makes the fingers end at the same y whatever their top:
                 // `top` - 1.4 + 15 - `top` = 13.6. That is below the palm's upper edge at 12, so
                 // they join it with no gap.
                 hand.addRoundedRect(QRectF(x - 1.4, top - 1.4, 2.8, 15 - top), 1.4, 1.4);
             }
             QPainterPath palm;
             palm.moveTo(6.6, 12);
             palm.lineTo(18.4, 12);
             palm.lineTo(18.4, 17);
             palm.lineTo(15.5, 20.5);
             palm.lineTo(8.5, 20.5);
             palm.lineTo(4, 14.5);
             palm.lineTo(5.5, 13);
             palm.lineTo(6.6, 14);
             palm.closeSubpath();
             // The palm's points run clockwise on screen, like the fingers' rectangles. The
             // winding rule set above needs that: points in the opposite order would cancel out
             // where palm and fingers overlap.
             hand.addPath(palm);
             filled(p, hand);
         }},
        {"shippingbox",
         [](QPainter& p) {
             polygon(p, {{12, 3}, {20.5, 7.5}, {20.5, 16.5}, {12, 21}, {3.5, 16.5}, {3.5, 7.5}});
             // These two edges and the upright below meet at (12, 12), the near corner of the box.
             polyline(p, {{3.5, 7.5}, {12, 12}, {20.5, 7.5}});
             line(p, 12, 12, 12, 21);
         }},
        {"folder", [](QPainter& p) { polygon(p, {{3, 6}, {9, 6}, {11, 8}, {21, 8}, {21, 19}, {3, 19}}); }},
        // A funnel of three shortening lines inside a ring: a filter.
        {"line.3.horizontal.decrease.circle",
         [](QPainter& p) {
             ring(p);
             line(p, 7, 9, 17, 9);
             line(p, 8.5, 12.5, 15.5, 12.5);
             line(p, 10.5, 16, 13.5, 16);
         }},
        // The connections page's token field and rows.
        {"pause.fill",
         [](QPainter& p) {
             QPainterPath bars;
             bars.addRect(QRectF(7, 5, 3.5, 14));
             bars.addRect(QRectF(13.5, 5, 3.5, 14));
             filled(p, bars);
         }},
        {"xmark", [](QPainter& p) { line(p, 6, 6, 18, 18); line(p, 18, 6, 6, 18); }},
        {"return", [](QPainter& p) { polyline(p, {{19, 5}, {19, 14}, {5, 14}}); arrowHead(p, QPointF(5, 14), 180, 4); }},
        {"terminal.fill", terminalWindow},
        {"app.fill", appSquare},
        {"questionmark.app",
         [](QPainter& p) {
             appTile(p);
             questionHook(p, 9.5, 14.5, 10);
             // A filled circle instead of a drawn point, so its size of 1.8 on the grid is not
             // taken from the pen's width.
             filled(p, circlePath(12, 17, 0.9));
         }},
        {"ellipsis.circle",
         [](QPainter& p) {
             ring(p);
             for (double x : {8.0, 12.0, 16.0}) filled(p, circlePath(x, 12, 1.2));
         }},
        {"pencil",
         [](QPainter& p) {
             polygon(p, {{16, 4}, {20, 8}, {9, 19}, {4.5, 19.5}, {5, 15}});
             line(p, 14, 6, 18, 10);
         }},
        {"doc.on.doc",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(8, 3, 11, 14), 1.5, 1.5);
             // The sheet behind is drawn just where the front one leaves it visible, as the front
             // sheet is unfilled and would hide nothing. The line starts on the front sheet's left
             // edge at (8, 7) and ends on its lower edge at (15, 17).
             polyline(p, {{8, 7}, {5, 7}, {5, 21}, {15, 21}, {15, 17}});
         }},
        {"trash",
         [](QPainter& p) {
             line(p, 4, 6, 20, 6);
             polyline(p, {{9, 6}, {9.5, 3.5}, {14.5, 3.5}, {15, 6}});
             polygon(p, {{6, 6}, {7, 20.5}, {17, 20.5}, {18, 6}});
             line(p, 10, 10, 10, 17);
             line(p, 14, 10, 14, 17);
         }},
        {"wifi",
         [](QPainter& p) {
             filled(p, circlePath(12, 18.5, 1.5));
             // The three arcs share the centre (12, 14.5), with radii 4, 7.5 and 11, so they stand
             // 3.5 apart. Each spans 45 to 135 degrees.
             p.drawArc(QRectF(8, 10.5, 8, 8), 45 * 16, 90 * 16);
             p.drawArc(QRectF(4.5, 7, 15, 15), 45 * 16, 90 * 16);
             p.drawArc(QRectF(1, 3.5, 22, 22), 45 * 16, 90 * 16);
         }},
        {"arrow.right", [](QPainter& p) { arrow(p, 4, 12, 20, 12, 0, 5); }},
        {"arrow.triangle.branch",
         [](QPainter& p) {
             line(p, 6, 21, 6, 13);
             polyline(p, {{6, 13}, {6, 9}, {18, 5}});
             line(p, 6, 13, 18, 13);
             // The head turns with the line it ends: from (6, 9) to (18, 5) is 12 across and 4 up,
             // about -18 degrees.
             arrowHead(p, QPointF(18, 5), -18, 4);
             arrowHead(p, QPointF(18, 13), 0, 4);
         }},
        {"xmark.circle", [](QPainter& p) { ring(p); diagonalCross(p); }},
        // The policy groups' member rows, their choice marks and their test.
        {"minus.circle", [](QPainter& p) { ring(p); line(p, 7.5, 12, 16.5, 12); }},
        {"circle", [](QPainter& p) { ring(p); }},
        {"nosign", [](QPainter& p) { ring(p); line(p, 5.6, 18.4, 18.4, 5.6); }},
        {"chevron.up", [](QPainter& p) { polyline(p, {{5, 15}, {12, 8}, {19, 15}}); }},
        {"gauge.open.with.lines.needle.33percent",
         [](QPainter& p) {
             p.drawArc(QRectF(3, 5, 18, 18), -20 * 16, 220 * 16);
             line(p, 12, 14, 8, 9);
             for (double angle : {150.0, 90.0, 30.0}) {
                 const double r = angle * 3.14159265358979 / 180;
                 // A tick from radius 6 to radius 8 about the dial's centre (12, 14), inside the
                 // arc of radius 9. The sine is subtracted because y grows downwards: at 90
                 // degrees the tick runs from (12, 8) up to (12, 6).
                 line(p, 12 + 6 * std::cos(r), 14 - 6 * std::sin(r), 12 + 8 * std::cos(r), 14 - 8 * std::sin(r));
             }
         }},
        {"xmark.circle.fill", [](QPainter& p) { discWithWhiteMark(p, Qt::BevelJoin, [&] { diagonalCross(p); }); }},
        // The proxy sheet's notes.
        {"info.circle",
         [](QPainter& p) {
             ring(p);
             line(p, 12, 11, 12, 17);
             p.drawPoint(QPointF(12, 7.5));
         }},
        {"exclamationmark.circle", [](QPainter& p) { ring(p); exclamationMark(p); }},
        {"exclamationmark.circle.fill",
         [](QPainter& p) {
             discWithWhiteMark(p, Qt::BevelJoin, [&] { exclamationMark(p); });
         }},
        {"key", [](QPainter& p) { keyOutline(p); line(p, 21, 12, 21, 15); }},
        {"key.slash", [](QPainter& p) { keyOutline(p); line(p, 4, 4, 20, 20); }},
        {"person.badge.key",
         [](QPainter& p) {
             p.drawEllipse(QPointF(10, 8), 3.5, 3.5);
             QPainterPath body;
             body.moveTo(3.5, 20);
             body.quadTo(4, 13.5, 10, 13.5);
             body.quadTo(13, 13.5, 14.5, 15);
             p.drawPath(body);
             p.drawEllipse(QPointF(17, 17), 2, 2);
             line(p, 19, 17, 22, 17);
         }},
        {"info.circle.fill",
         [](QPainter& p) {
             discWithWhiteMark(p, Qt::BevelJoin, [&] {
                 line(p, 12, 11, 12, 17);
                 // The dot needs a filled ellipse, while the brush paintSymbol sets is empty. The
                 // restore in inWhite takes this brush away again. With the stroke around it, at
                 // pen width 1.7, the dot's radius is 0.8 + 0.85 = 1.65.
                 p.setBrush(Qt::white);
                 p.drawEllipse(QPointF(12, 7.5), 0.8, 0.8);
             });
         }},
        {"square.and.arrow.up",
         [](QPainter& p) {
             polyline(p, {{8.5, 9}, {5, 9}, {5, 21}, {19, 21}, {19, 9}, {15.5, 9}});
             line(p, 12, 3, 12, 15);
             arrowHead(p, QPointF(12, 3), -90, 4);
         }},
        {"arrow.clockwise",
         [](QPainter& p) {
             p.drawArc(QRectF(4, 4, 16, 16), 100 * 16, 290 * 16);
             // The arc covers 100 to 390 degrees, which is 30, and the gap lies between those. The
             // head sits at the arc's start and points right, into the gap, which makes the turn
             // read as clockwise.
             arrowHead(p, QPointF(10.5, 4.2), 0, 3.5);
         }},
        // Two half circles chasing each other: a scan run again.
        {"arrow.triangle.2.circlepath",
         [](QPainter& p) {
             p.drawArc(QRectF(4, 4, 16, 16), 20 * 16, 140 * 16);
             p.drawArc(QRectF(4, 4, 16, 16), 200 * 16, 140 * 16);
             // The arcs end at 160 and 340 degrees, and the heads sit on those ends. Their
             // headings, 110 and -70, follow the circle there counter-clockwise, and differ by
             // 180, as the ends are opposite each other.
             arrowHead(p, QPointF(4.5, 9.3), 110, 3.5);
             arrowHead(p, QPointF(19.5, 14.7), -70, 3.5);
         }},
        {"checkmark.circle", [](QPainter& p) { ring(p); polyline(p, {{8, 12.5}, {11, 15.5}, {16.5, 9}}); }},
        // The settings page's tabs.
        {"gearshape",
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 12), 6, 6);
             p.drawEllipse(QPointF(12, 12), 2.2, 2.2);
             teeth(p, 12, 12, 6, 8.8);
         }},
        {"hand.raised",
         [](QPainter& p) {
             for (auto [x, top] : {std::array<double, 2>{8, 6}, std::array<double, 2>{11, 4}, std::array<double, 2>{14, 4.5},
                                   std::array<double, 2>{17, 7}}) {
                 line(p, x, top, x, 13);
             }
             // The outline starts at the foot of the first finger, (8, 13), and ends at the foot
             // of the last, (17, 13), so the outer fingers run on into the palm.
             polyline(p, {{8, 13}, {8, 16}, {5.5, 13.5}, {4.5, 14.5}, {8.5, 20}, {15.5, 20}, {17, 17}, {17, 13}});
         }},
        // The rule editor's drop zone, path row and banner.
        {"arrow.down.doc", [](QPainter& p) { page(p); arrow(p, 12.5, 10, 12.5, 17.5, 90); }},
        {"checkmark.circle.fill",
         [](QPainter& p) {
             discWithWhiteMark(p, Qt::RoundJoin, [&] { polyline(p, {{7.5, 12.5}, {10.5, 15.5}, {16.5, 8.5}}); });
         }},
        {"folder.badge.gearshape",
         [](QPainter& p) {
             // The lower edge slants from (21, 12) to (3, 19) to make room at the lower right for
             // the small gear around (17, 17).
             polygon(p, {{3, 6}, {9, 6}, {11, 8}, {21, 8}, {21, 12}, {3, 19}});
             p.drawEllipse(QPointF(17, 17), 3, 3);
             line(p, 17, 12.5, 17, 13.5);
             line(p, 17, 20.5, 17, 21.5);
             line(p, 12.5, 17, 13.5, 17);
             line(p, 20.5, 17, 21.5, 17);
         }},
        {"folder.fill",
         [](QPainter& p) {
             QPainterPath folder;
             folder.addPolygon(folderShape());
             folder.closeSubpath();
             filled(p, folder);
         }},
        {"link",
         [](QPainter& p) {
             // A corner radius of half the height gives round ends. The two links overlap between
             // x 11 and 13.
             p.drawRoundedRect(QRectF(3, 9, 10, 6), 3, 3);
             p.drawRoundedRect(QRectF(11, 9, 10, 6), 3, 3);
         }},
    });
    return table;
}

} // namespace
} // namespace detail

namespace {

// An icon that keeps its symbol's name rather than an image. The colour is looked up at each
// paint, so a repaint after a palette change shows the new colours without a new icon.
class SymbolEngine final : public QIconEngine {
public:
    explicit SymbolEngine(std::string name) : name_(std::move(name)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        // The colours are the application's, not those of the widget that shows the icon. Modes
        // other than Disabled and Selected take the normal text colour, and the on or off state
        // changes nothing.
        const QPalette palette = QApplication::palette();
        QColor color = palette.color(QPalette::WindowText);
        if (mode == QIcon::Disabled) color = palette.color(QPalette::Disabled, QPalette::WindowText);
        if (mode == QIcon::Selected) color = palette.color(QPalette::HighlightedText);
        paintSymbol(*painter, rect, name_, color);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap image(size);
        // A new QPixmap has undefined contents, so it is cleared before anything is drawn on it.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return image;
    }
    // The caller owns the copy; QIcon asks for one when it has to detach from a shared icon.
    QIconEngine* clone() const override { return new SymbolEngine(name_); }
    QString key() const override { return QStringLiteral("MuveloSymbol"); }

private:
    std::string name_;
};

} // namespace

bool hasSymbol(std::string_view name) {
    return detail::drawings().find(name) != detail::drawings().end();
}

void paintSymbol(QPainter& painter, const QRectF& box, std::string_view name, const QColor& color) {
    // The symbol stays square and is centred in the box: 30 by 20 gives a side of 20, moved in by
    // 5 from the left, and a scale of 20 / 24.
    const double side = std::min(box.width(), box.height());
    // Leaves before the save, so an empty box draws nothing and never reaches a scale of zero.
    if (side <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The move has to come before the scale: it is measured in the box's units and would otherwise
    // be scaled as well.
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    // Thin strokes read too faint when small, heavy ones blot when large: the stroke follows the size.
    QPen pen(color, side <= 16 ? 2.1 : 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // The width is in grid units and grows with the scale: 2.1 at side 16 comes to 1.4 on the
    // painter, 1.7 at side 24 stays 1.7. Drawings that read the pen's width get the unscaled
    // number.
    painter.setPen(pen);
    // The caller's painter may carry a brush, which would fill the rectangles and ellipses meant
    // as outlines.
    painter.setBrush(Qt::NoBrush);
    auto found = detail::drawings().find(name);
    if (found != detail::drawings().end()) {
        found->second(painter);
    } else {
        painter.drawRoundedRect(QRectF(5, 5, 14, 14), 3, 3);
    }
    painter.restore();
}

QPixmap symbolPixmap(std::string_view name, const QColor& color, int size) {
    QPixmap pixmap(size * 2, size * 2);
    // Twice the pixels with a ratio of 2 keep the logical size at `size`: 16 gives 32 by 32
    // pixels, still painted and laid out as 16. The ratio must be set before the painter starts,
    // and paintSymbol then chooses the stroke by the logical size.
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSymbol(painter, QRectF(0, 0, size, size), name, color);
    return pixmap;
}

// The parent, if given, owns the label; without one the caller does. The colour is fixed in the
// pixmap, so a later palette change needs a new pixmap.
QLabel* symbolLabel(std::string_view name, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolPixmap(name, color, size));
    label->setFixedSize(size, size);
    return label;
}

void paintCachedSymbol(QPainter& painter, const QRectF& box, std::string_view name, const QColor& color) {
    const double side = std::min(box.width(), box.height());
    if (side <= 0) return;
    // A painter that is not active has no device, and then the ratio counts as 1.
    const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // This refers to the painter's own transform, so it must be read before resetTransform further
    // down.
    const QTransform& world = painter.worldTransform();
    // A stored copy can stand in for a direct stroke just when the painter is moved but not scaled
    // or turned, and when the ratio is a whole number from 1 to 4, as the key keeps it as an int.
    // A ratio of 1.25 is stroked directly. The limit on the side keeps large images out of the
    // cache.
    if (world.type() > QTransform::TxTranslate || ratio != std::floor(ratio) || ratio < 1 || ratio > 4 || side > 256) {
        paintSymbol(painter, box, name, color);
        return;
    }
    // The square's corner in device pixels: its whole pixels place the copy, its fraction is drawn into
    // the pixmap, so the copy covers the same pixels with the same edges as a direct stroke.
    const QPointF corner = world.map(QPointF(box.center().x() - side / 2, box.center().y() - side / 2)) * ratio;
    // Rounding down, not towards zero, keeps the fraction from going negative: -0.25 becomes -1
    // and 0.75.
    const QPointF whole(std::floor(corner.x()), std::floor(corner.y()));
    // Steps of a 64th of a pixel limit how many copies one symbol can have. A corner at 10.3 gives
    // 10 and 19. A fraction near 1 rounds to 64, a whole pixel further, which the drawing below
    // takes as it stands.
    const int fx = int(std::lround((corner.x() - whole.x()) * 64));
    const int fy = int(std::lround((corner.y() - whole.y()) * 64));
    // Round caps and thick strokes reach a little past the grid.
    const int margin = int(std::ceil(side * ratio / 8)) + 2;
    // The margin counts on both sides, and the last pixel takes up the fractional shift. Side 16
    // at ratio 2 gives a margin of 6 and an extent of 32 + 12 + 1 = 45.
    const int extent = int(std::ceil(side * ratio)) + 2 * margin + 1;
    // The key must hold whatever changes the pixels, or one symbol would be shown for another. The
    // side is separate from the ratio because the stroke's width depends on the logical side, and
    // 17 digits tell any two doubles apart.
    const QString key = QStringLiteral("muvelo.symbol/%1/%2/%3/%4/%5/%6")
                            .arg(QString::fromUtf8(name.data(), qsizetype(name.size())))
                            .arg(side, 0, 'g', 17)
                            .arg(quint64(color.rgba64()), 16, 16)
                            .arg(int(ratio))
                            .arg(fx)
                            .arg(fy);
    QPixmap copy;
    if (!QPixmapCache::find(key, &copy)) {
        QImage image(extent, extent, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // The inner block ends this painter before the image is moved from, which must not
            // happen while it is still being painted on.
            QPainter stroke(&image);
            // Moved before scaling, so margin and fraction count in device pixels.
            stroke.translate(margin + fx / 64.0, margin + fy / 64.0);
            stroke.scale(ratio, ratio);
            paintSymbol(stroke, QRectF(0, 0, side, side), name, color);
        }
        copy = QPixmap::fromImage(std::move(image));
        // The insert may fail, for instance when the image exceeds the cache's limit. `copy` is
        // still drawn, and the next call strokes it again.
        QPixmapCache::insert(key, copy);
    }
    // Set after the insert, so the cached pixmap keeps a ratio of 1 and a found one needs this
    // step just as a new one does.
    copy.setDevicePixelRatio(ratio);
    painter.save();
    painter.resetTransform();
    // With the transform reset, the position is in logical units of the device, which its ratio
    // turns back into whole pixels. Corner 10, margin 6 and ratio 2 give 2, which is pixel 4, and
    // the symbol's corner lands on 4 + 6 = 10.
    painter.drawPixmap(QPointF((whole.x() - margin) / ratio, (whole.y() - margin) / ratio), copy);
    painter.restore();
}

QIcon symbolIcon(std::string_view name) {
    // QIcon takes ownership of the engine. The name is copied into it, so the caller's view need
    // not outlive this call.
    return QIcon(new SymbolEngine(std::string(name)));
}

} // namespace muvelo
