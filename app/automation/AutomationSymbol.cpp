#include "app/automation/AutomationSymbol.h"

#include "app/uikit/Symbols.h"

#include <QPainter>
#include <QPen>

namespace muvelo {

AutomationSymbol::AutomationSymbol(std::string name, QColor color, int size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), color_(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AutomationSymbol::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (name_ == "circle" && !hasSymbol(name_)) {
        // The empty selection mark: a ring.
        painter.setPen(QPen(color_, 1.2));
        painter.drawEllipse(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5));
        return;
    }
    paintSymbol(painter, QRectF(rect()), name_, color_);
}

} // namespace muvelo
