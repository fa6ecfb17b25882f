#include "app/shell/AppIcon.h"

#include <QColor>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <QRectF>

namespace muvelo {

namespace {

// The geometry of app/desktop/muvelo.svg, on its 64-unit grid.
constexpr qreal iconGrid = 64;

QColor tileColour(AppIconState state) {
    // Not running: the tile greys out, so the state reads without the badge's colour too.
    const bool notRunning = state == AppIconState::stopped || state == AppIconState::stoppedOutside;
    return notRunning ? QColor(0x8a, 0x8f, 0x98) : QColor(0x2f, 0x6f, 0xde);
}

QColor badgeColour(AppIconState state) {
    switch (state) {
    case AppIconState::running: return QColor(0x2e, 0xa0, 0x43);
    case AppIconState::failed: return QColor(0xd9, 0x30, 0x25);
    case AppIconState::stoppedOutside: return QColor(0xe8, 0x83, 0x0c);
    case AppIconState::plain:
    case AppIconState::stopped: break;
    }
    return Qt::transparent;
}

} // namespace

void paintAppIcon(QPainter& painter, qreal side, AppIconState state) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(side / iconGrid, side / iconGrid);
    painter.setBrush(tileColour(state));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(4, 4, 56, 56), 14, 14);
    painter.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPolyline(QPolygonF({QPointF(16, 46), QPointF(16, 18), QPointF(32, 36), QPointF(48, 18), QPointF(48, 46)}));
    if (const QColor badge = badgeColour(state); badge.alpha() != 0) {
        // A badge in the lower right corner: a green dot while running, a red one with an exclamation mark
        // when failed, an orange one with a power sign (what Start gives back) when stopped outside the app.
        const QRectF disc(38, 38, 26, 26);
        painter.setPen(QPen(Qt::white, 3));
        painter.setBrush(badge);
        painter.drawEllipse(disc);
        if (state == AppIconState::failed) {
            painter.setPen(QPen(Qt::white, 4.5, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(51, 44), QPointF(51, 52.5));
            painter.drawPoint(QPointF(51, 58));
        } else if (state == AppIconState::stoppedOutside) {
            painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
            painter.setBrush(Qt::NoBrush);
            // An open ring, its gap at the top, and the bar through the gap; Qt's angles are in 1/16 degree.
            painter.drawArc(QRectF(44, 45, 14, 14), 120 * 16, 300 * 16);
            painter.drawLine(QPointF(51, 43), QPointF(51, 51));
        }
    }
    painter.restore();
}

QImage appIconImage(int side, AppIconState state) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintAppIcon(painter, side, state);
    painter.end();
    return image;
}

QIcon muveloIcon(AppIconState state) {
    QIcon icon;
    for (const int side : appIconSizes) icon.addPixmap(QPixmap::fromImage(appIconImage(side, state)));
    return icon;
}

} // namespace muvelo
