#include "app/uikit/CellPainting.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPen>

namespace muvelo::cellpaint {

void tintedCapsule(QPainter& painter, const QRectF& capsule, const QColor& color, double fillAlpha, const QString& text,
                   const QFont& font) {
    QColor fill = color;
    fill.setAlphaF(float(fillAlpha));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(capsule, Qt::AlignCenter, text);
}

int dotLabel(QPainter& painter, const QRect& box, const DotLabel& label) {
    const int textWidth = QFontMetrics(label.font).horizontalAdvance(label.text);
    const int total = label.dot + 4 + textWidth + (label.mark > 0 ? 4 + label.mark : 0);
    const int left = box.center().x() - total / 2;
    if (label.dotRing.isValid()) {
        painter.setPen(QPen(label.dotRing, 1.5));
    } else {
        painter.setPen(Qt::NoPen);
    }
    painter.setBrush(label.dotColor);
    painter.drawEllipse(QRectF(left, box.center().y() - label.dot / 2, label.dot, label.dot));
    const int textLeft = left + label.dot + 4;
    painter.setFont(label.font);
    painter.setPen(label.textColor);
    painter.drawText(QRect(textLeft, box.top(), textWidth + label.slack, box.height()), Qt::AlignLeft | Qt::AlignVCenter, label.text);
    return textLeft + textWidth + 4;
}

void centredLine(QPainter& painter, const QRect& box, const QString& text, const QColor& color, const QFont& font) {
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(box, Qt::AlignCenter, QFontMetrics(font).elidedText(text, Qt::ElideRight, box.width() - 4));
}

} // namespace muvelo::cellpaint
