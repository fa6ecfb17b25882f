/*
 * Paints a log row with two cursors that move towards each other: x grows from the left past time,
 * protocol, icon and name, while right shrinks from the edge past the button, info symbol and
 * badges. The destination gets what is left between them. The text and badge helpers return the
 * width they drew, and that moves the cursors, so the order of the calls is the layout. The button
 * and info rectangles depend on nothing but their arguments, so the same places can be worked out
 * without painting.
 */
#include "app/connections/ConnectionRowDelegate.h"

#include "app/connections/ConnectionEntriesModel.h"
#include "app/connections/ConnectionTexts.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace muvelo {

namespace {

QFont monoFont(const QFont& base) {
    QFont font = base;
    font.setFamily(style::monospacedBody().family());
    font.setStyleHint(QFont::Monospace);
    return font;
}

// A small badge: text on its tint at `alpha`; returns its width.
int paintBadge(QPainter& painter, int x, const QRect& row, const QString& text, const QColor& tint, const QFont& font, double alpha,
               int padY, double radius, bool alignRight) {
    const QFontMetrics metrics(font);
    // The 8 is 4 pixels of padding on each side, so text 20 wide gives a box 28 wide.
    const int w = metrics.horizontalAdvance(text) + 8;
    const int h = metrics.height() + 2 * padY;
    // With alignRight, x is the right edge: x = 500 and w = 28 put the box at 472, and the caller
    // then moves its cursor left by the returned 28.
    const QRect box(alignRight ? x - w : x, row.center().y() - h / 2, w, h);
    QColor fill = tint;
    // Only the fill becomes translucent; the text is drawn in the unchanged tint.
    fill.setAlphaF(alpha);
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    painter.fillPath(path, fill);
    painter.setPen(tint);
    painter.setFont(font);
    painter.drawText(box, Qt::AlignCenter, text);
    return w;
}

// Shortens text in the middle, so both the start and the end of a long name or address stay
// readable. The returned width is that of the shortened text, which keeps the next item close
// behind it.
int paintPlain(QPainter& painter, int x, const QRect& row, const QString& text, const QColor& color, const QFont& font,
               bool alignRight, int maxWidth = 100000) {
    const QFontMetrics metrics(font);
    const QString shown = metrics.elidedText(text, Qt::ElideMiddle, maxWidth);
    const int w = metrics.horizontalAdvance(shown);
    painter.setPen(color);
    painter.setFont(font);
    painter.drawText(QRect(alignRight ? x - w : x, row.top(), w, row.height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    return w;
}

} // namespace

QSize ConnectionRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // The row takes the list's width; it never scrolls sideways.
    return {1, rowHeight};
}

// Expects the whole row rectangle, not the inset one the texts use. In a row 600 wide starting at
// 0, right() is 599, so the button starts at 515.
QRect ConnectionRowDelegate::addRuleRect(const QRect& row) { return QRect(row.right() - 8 - 76, row.center().y() - 9, 76, 18); }

// In the same 600 wide row the symbol starts at 493 beside the button and at 577 without it.
// withAddRule has to match the row's showsAddRule, or the result differs from where paint draws
// the symbol.
QRect ConnectionRowDelegate::infoRect(const QRect& row, bool withAddRule) {
    const int end = withAddRule ? addRuleRect(row).left() - 8 : row.right() - 8;
    return QRect(end - 14, row.center().y() - 7, 14, 14);
}

void ConnectionRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const ConnectionRowPresentation& row = entries_.presentation(index.row());
    // The view's painter is shared between rows, so each path through this method has to reach the
    // restore at the end.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // The base class paint is not called, so the selection is filled here, over the full row and
    // before anything else would be covered by it.
    if (option.state & QStyle::State_Selected) painter->fillRect(option.rect, option.palette.color(QPalette::Highlight).lighter(170));
    const QRect r = option.rect.adjusted(8, 2, -8, -2);
    const QColor secondary = style::secondaryText(option.palette);
    const QColor tertiary = style::tertiaryText(option.palette);
    const QFont caption = style::caption();
    const QFont monoCaption = monoFont(caption);
    QFont monoCaption2 = monoFont(style::footnote());
    monoCaption2.setBold(true);
    const QFont monoBody = monoFont(style::body());
    QFont medium = style::body();
    medium.setWeight(QFont::Medium);

    int x = r.left();
    x += paintPlain(*painter, x, r, row.time, secondary, monoCaption, false) + 8;
    x += paintBadge(*painter, x, r, row.protocol.text, badgeColor(row.protocol.tint, secondary), monoCaption, 0.2, 2, 4, false) + 8;
    if (const QIcon icon = entries_.icon(index.row()); !icon.isNull()) {
        icon.paint(painter, QRect(x, r.center().y() - 10, 20, 20));
    } else {
        paintSymbol(*painter, QRectF(x, r.center().y() - 10, 20, 20), row.fallbackSymbol, row.isCLI ? connectioncolors::orange() : secondary);
    }
    // 20 for the icon and 6 for the gap, whether an icon or the fallback symbol was drawn.
    x += 26;
    if (row.parentName) {
        x += paintPlain(*painter, x, r, *row.parentName, option.palette.color(QPalette::Text), medium, false, 180) + 4;
        x += paintPlain(*painter, x, r, connectionsText("· %1").arg(row.name), secondary, style::body(), false, 160) + 8;
    } else {
        x += paintPlain(*painter, x, r, row.name, option.palette.color(QPalette::Text), medium, false, 220) + 8;
    }

    // Right side, from the edge inwards.
    int right = r.right();
    if (row.showsAddRule) {
        const QRect button = addRuleRect(option.rect);
        QPainterPath path;
        path.addRoundedRect(button, 5, 5);
        painter->fillPath(path, connectioncolors::orange());
        QFont small = style::footnote();
        small.setWeight(QFont::DemiBold);
        painter->setFont(small);
        painter->setPen(Qt::white);
        // The filled circle in the label's white with its plus cut out of it in the button's orange.
        const QRectF symbol(button.left() + 4, button.center().y() - 5, 10, 10);
        paintSymbol(*painter, symbol, "plus.circle.fill", Qt::white);
        paintSymbol(*painter, symbol.adjusted(2.5, 2.5, -2.5, -2.5), "plus", connectioncolors::orange());
        // The label starts 16 in, which clears the symbol that ends at 14 (offset 4, width 10).
        painter->drawText(button.adjusted(16, 0, -2, 0), Qt::AlignCenter, connectionsText("Add Rule"));
        right = button.left() - 8;
    }
    if (row.showsInfo) {
        const QRect info = infoRect(option.rect, row.showsAddRule);
        paintSymbol(*painter, QRectF(info), "info.circle", secondary);
        right = info.left() - 8;
    }
    if (row.marker) right -= paintBadge(*painter, right, r, row.marker->text, badgeColor(row.marker->tint, secondary), monoCaption2, 0.15, 1, 3, true) + 8;
    right -= paintPlain(*painter, right, r, row.action.text, badgeColor(row.action.tint, secondary), monoCaption, true, 260) + 8;
    if (row.resolution) {
        right -= paintBadge(*painter, right, r, row.resolution->text, badgeColor(row.resolution->tint, secondary), monoCaption2, 0.15, 1, 3, true) + 8;
    }

    if (row.destinationKnown) {
        // Long texts on both sides can make the cursors cross; the clamp keeps the room from going
        // negative.
        const int room = std::max(right - x, 0);
        paintSymbol(*painter, QRectF(x, r.center().y() - 5, 10, 10), "arrow.right", tertiary);
        x += 16;
        if (row.hostName) {
            // The host name gets at most half the room. With x = 300 and right = 700 the room is
            // 400 and the host at most 200; after both arrows and the gap x is 538, leaving the
            // destination 700 - 538 - 40 = 122.
            const int w = paintPlain(*painter, x, r, *row.hostName, connectioncolors::orange(), monoBody, false, room / 2);
            x += w + 6;
            paintSymbol(*painter, QRectF(x, r.center().y() - 5, 10, 10), "arrow.right", tertiary);
            x += 16;
            // The 40 held back leaves space for the merged badge that follows the destination.
            x += paintPlain(*painter, x, r, row.destination, secondary, monoCaption, false, std::max(right - x - 40, 0)) + 6;
        } else {
            x += paintPlain(*painter, x, r, row.destination, connectioncolors::orange(), monoBody, false, std::max(right - x - 40, 0)) + 6;
        }
        if (row.merged) paintBadge(*painter, x, r, row.merged->text, secondary, monoCaption2, 0.15, 1, 3, false);
    } else if (row.merged) {
        // With no destination to follow, the merged badge joins the group on the right.
        paintBadge(*painter, right, r, row.merged->text, secondary, monoCaption2, 0.15, 1, 3, true);
    }
    painter->restore();
}

} // namespace muvelo
