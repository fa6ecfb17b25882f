/*
 * Draws a named symbol in a single colour on a fixed square widget that mouse events pass through,
 * so clicks reach whatever lies beneath it.
 */
#include "app/automationpages/AutomationSymbol.h"

#include "app/uikit/Symbols.h"

#include <QPainter>

namespace muvelo {

AutomationSymbol::AutomationSymbol(std::string name, QColor color, int size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), color_(color) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void AutomationSymbol::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSymbol(painter, QRectF(rect()), name_, color_);
}

} // namespace muvelo
