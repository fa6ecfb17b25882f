#include "app/uikit/Symbols.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

#include <cmath>
#include <functional>
#include <map>
#include <string>

namespace muvelo {

namespace {

// Every drawing works on a 24 by 24 grid; the painter is scaled to the box.
using Drawing = std::function<void(QPainter&)>;

void line(QPainter& p, double x1, double y1, double x2, double y2) {
    p.drawLine(QPointF(x1, y1), QPointF(x2, y2));
}

void arrowHead(QPainter& p, QPointF tip, double angleDegrees, double length = 4) {
    const double a = angleDegrees * M_PI / 180.0;
    for (double side : {150.0, -150.0}) {
        const double b = a + side * M_PI / 180.0;
        p.drawLine(tip, tip + QPointF(std::cos(b) * length, std::sin(b) * length));
    }
}

void filled(QPainter& p, const QPainterPath& path) {
    p.save();
    p.setBrush(p.pen().color());
    p.drawPath(path);
    p.restore();
}

const std::map<std::string, Drawing, std::less<>>& drawings() {
    static const std::map<std::string, Drawing, std::less<>> table{
        {"gauge.with.dots.needle.33percent",
         [](QPainter& p) {
             p.drawArc(QRectF(3, 5, 18, 18), 0 * 16, 180 * 16);
             line(p, 3, 14, 21, 14);
             line(p, 12, 14, 8, 9);
             for (QPointF dot : {QPointF(6.5, 11), QPointF(12, 8), QPointF(17.5, 11)}) p.drawPoint(dot);
         }},
        {"arrow.left.arrow.right",
         [](QPainter& p) {
             line(p, 4, 8, 20, 8);
             arrowHead(p, QPointF(20, 8), 0);
             line(p, 4, 16, 20, 16);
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
             line(p, 12, 3, 12, 12);
             arrowHead(p, QPointF(12, 12), 90);
         }},
        {"square.stack.3d.up",
         [](QPainter& p) {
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
             for (int i = 0; i < 8; ++i) {
                 const double a = i * M_PI / 4;
                 line(p, 12 + std::cos(a) * 7, 12 + std::sin(a) * 7, 12 + std::cos(a) * 9.5, 12 + std::sin(a) * 9.5);
             }
         }},
        {"chevron.right", [](QPainter& p) { p.drawPolyline(QPolygonF({QPointF(9, 5), QPointF(16, 12), QPointF(9, 19)})); }},
        {"line.3.horizontal",
         [](QPainter& p) {
             for (double y : {7.0, 12.0, 17.0}) line(p, 4, y, 20, y);
         }},
        {"questionmark.circle",
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             QPainterPath mark;
             mark.moveTo(9.2, 9.5);
             mark.cubicTo(9.2, 6.5, 14.8, 6.5, 14.8, 9.5);
             mark.cubicTo(14.8, 11.5, 12, 11.5, 12, 14);
             p.drawPath(mark);
             p.drawPoint(QPointF(12, 17));
         }},
        {"eye",
         [](QPainter& p) {
             QPainterPath lid;
             lid.moveTo(2.5, 12);
             lid.quadTo(12, 2.5, 21.5, 12);
             lid.quadTo(12, 21.5, 2.5, 12);
             p.drawPath(lid);
             p.drawEllipse(QPointF(12, 12), 3, 3);
         }},
        {"eye.slash",
         [](QPainter& p) {
             QPainterPath lid;
             lid.moveTo(2.5, 12);
             lid.quadTo(12, 2.5, 21.5, 12);
             lid.quadTo(12, 21.5, 2.5, 12);
             p.drawPath(lid);
             p.drawEllipse(QPointF(12, 12), 3, 3);
             line(p, 4, 4, 20, 20);
         }},
        {"rectangle.split.3x1",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(2.5, 5.5, 19, 13), 2, 2);
             line(p, 8.8, 5.5, 8.8, 18.5);
             line(p, 15.2, 5.5, 15.2, 18.5);
         }},
        {"arrow.up.arrow.down",
         [](QPainter& p) {
             line(p, 8, 20, 8, 4);
             arrowHead(p, QPointF(8, 4), -90);
             line(p, 16, 4, 16, 20);
             arrowHead(p, QPointF(16, 20), 90);
         }},
        {"magnifyingglass",
         [](QPainter& p) {
             p.drawEllipse(QPointF(10, 10), 6, 6);
             line(p, 14.5, 14.5, 20.5, 20.5);
         }},
        {"checkmark", [](QPainter& p) { p.drawPolyline(QPolygonF({QPointF(4.5, 12.5), QPointF(9.5, 17.5), QPointF(19.5, 6.5)})); }},
        {"exclamationmark.triangle.fill",
         [](QPainter& p) {
             QPainterPath triangle;
             triangle.moveTo(12, 3);
             triangle.lineTo(21.5, 20);
             triangle.lineTo(2.5, 20);
             triangle.closeSubpath();
             filled(p, triangle);
             p.save();
             QPen cut = p.pen();
             cut.setColor(Qt::white);
             p.setPen(cut);
             line(p, 12, 9, 12, 14);
             p.drawPoint(QPointF(12, 17));
             p.restore();
         }},
        {"arrow.down.circle",
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             line(p, 12, 7, 12, 16.5);
             arrowHead(p, QPointF(12, 16.5), 90);
         }},
        {"arrow.turn.down.right",
         [](QPainter& p) {
             p.drawPolyline(QPolygonF({QPointF(6, 4), QPointF(6, 15), QPointF(19, 15)}));
             arrowHead(p, QPointF(19, 15), 0);
         }},
        {"sidebar.left",
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(2.5, 4.5, 19, 15), 2, 2);
             line(p, 9, 4.5, 9, 19.5);
         }},
        {"github",
         [](QPainter& p) {
             // A speech bubble: the feedback mark.
             QPainterPath bubble;
             bubble.addRoundedRect(QRectF(3, 4, 18, 13), 3, 3);
             p.drawPath(bubble);
             p.drawPolyline(QPolygonF({QPointF(8, 17), QPointF(7, 21), QPointF(12, 17)}));
         }},
        {"binoculars",
         [](QPainter& p) {
             p.drawEllipse(QPointF(7, 15), 4, 4);
             p.drawEllipse(QPointF(17, 15), 4, 4);
             line(p, 5, 11, 7, 5);
             line(p, 19, 11, 17, 5);
             line(p, 11, 14, 13, 14);
         }},
        {"shield.lefthalf.filled",
         [](QPainter& p) {
             QPainterPath shield;
             shield.moveTo(12, 3);
             shield.lineTo(20, 6);
             shield.cubicTo(20, 14, 17, 18.5, 12, 21);
             shield.cubicTo(7, 18.5, 4, 14, 4, 6);
             shield.closeSubpath();
             p.drawPath(shield);
             QPainterPath half;
             half.moveTo(12, 3);
             half.lineTo(4, 6);
             half.cubicTo(4, 14, 7, 18.5, 12, 21);
             half.closeSubpath();
             filled(p, half);
         }},
        {"point.3.connected.trianglepath.dotted",
         [](QPainter& p) {
             const QPointF a(12, 4), b(4.5, 19), c(19.5, 19);
             for (QPointF point : {a, b, c}) p.drawEllipse(point, 2, 2);
             QPen dotted = p.pen();
             dotted.setStyle(Qt::DotLine);
             p.save();
             p.setPen(dotted);
             line(p, a.x(), a.y(), b.x(), b.y());
             line(p, b.x(), b.y(), c.x(), c.y());
             line(p, c.x(), c.y(), a.x(), a.y());
             p.restore();
         }},
    };
    return table;
}

class SymbolEngine final : public QIconEngine {
public:
    explicit SymbolEngine(std::string name) : name_(std::move(name)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const QPalette palette = QApplication::palette();
        QColor color = palette.color(QPalette::WindowText);
        if (mode == QIcon::Disabled) color = palette.color(QPalette::Disabled, QPalette::WindowText);
        if (mode == QIcon::Selected) color = palette.color(QPalette::HighlightedText);
        paintSymbol(*painter, rect, name_, color);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap image(size);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return image;
    }
    QIconEngine* clone() const override { return new SymbolEngine(name_); }
    QString key() const override { return QStringLiteral("MuveloSymbol"); }

private:
    std::string name_;
};

} // namespace

bool hasSymbol(std::string_view name) {
    return drawings().find(name) != drawings().end();
}

void paintSymbol(QPainter& painter, const QRectF& box, std::string_view name, const QColor& color) {
    const double side = std::min(box.width(), box.height());
    if (side <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    // Thin strokes read too faint when small, heavy ones blot when large: the stroke follows the size.
    QPen pen(color, side <= 16 ? 2.1 : 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    auto found = drawings().find(name);
    if (found != drawings().end()) {
        found->second(painter);
    } else {
        painter.drawRoundedRect(QRectF(5, 5, 14, 14), 3, 3);
    }
    painter.restore();
}

QIcon symbolIcon(std::string_view name) {
    return QIcon(new SymbolEngine(std::string(name)));
}

} // namespace muvelo
