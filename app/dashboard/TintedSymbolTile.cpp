/*
 * Stores a symbol and its tone and paints them as a tinted rounded square with the symbol on top.
 */
#include "app/dashboard/TintedSymbolTile.h"

#include "app/uikit/Symbols.h"

#include <QPainter>

namespace muvelo {

TintedSymbolTile::TintedSymbolTile(int side, double radius, double inset, QWidget* parent)
    : QWidget(parent), radius_(radius), inset_(inset) {
    setFixedSize(side, side);
}

void TintedSymbolTile::showSymbol(std::string symbol, QColor tone, bool symbolShown) {
    symbol_ = std::move(symbol);
    tone_ = tone;
    symbolShown_ = symbolShown;
    // Schedules a repaint, so several calls in a row can end in one painting.
    update();
}

void TintedSymbolTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A copy takes the opacity, so that tone_ stays as given for the symbol.
    QColor fill = tone_;
    fill.setAlphaF(0.12);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    const QRectF box(rect());
    painter.drawRoundedRect(box, radius_, radius_);
    // With a side of 40 and an inset of 8, the symbol gets the middle 24 by 24.
    if (symbolShown_) paintSymbol(painter, box.adjusted(inset_, inset_, -inset_, -inset_), symbol_, tone_);
}

} // namespace muvelo
