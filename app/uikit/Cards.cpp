/*
 * Draws the parts of a card: a coloured symbol tile, a rounded surface around some content, and a
 * header that folds and unfolds. The tile and the surface only lay out and paint. The header holds
 * state: a click and setExpanded both go through apply, which turns the chevron, renews the texts
 * and then emits the signal. Whoever shows or hides the folded content does so on that signal.
 */
#include "app/uikit/Cards.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <cmath>

namespace muvelo {

ContentCardTile::ContentCardTile(std::string systemImage, QColor color, double size, QWidget* parent)
    : QWidget(parent), systemImage_(std::move(systemImage)), color_(color), size_(size) {
    // A widget has whole pixels, so a fractional size is rounded up: 20.5 gives a widget of 21, in
    // which the painting still uses 20.5 and is not clipped.
    setFixedSize(int(std::ceil(size_)), int(std::ceil(size_)));
    // Decoration only: it has no name of its own to read out and takes no focus.
    setAccessibleName(QString());
    setFocusPolicy(Qt::NoFocus);
}

void ContentCardTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, size_, size_);
    // The colour's standard gradient: a little lighter at the top than at the bottom.
    QLinearGradient gradient(box.topLeft(), box.bottomLeft());
    gradient.setColorAt(0, color_.lighter(115));
    gradient.setColorAt(1, color_);
    QPainterPath shape;
    shape.addRoundedRect(box, cornerRadius(), cornerRadius());
    painter.fillPath(shape, gradient);
    const double symbol = symbolSize();
    paintSymbol(painter, QRectF((size_ - symbol) / 2, (size_ - symbol) / 2, symbol, symbol), systemImage_, Qt::white);
}

CardSurface::CardSurface(QWidget* content, QWidget* parent) : QFrame(parent) {
    setObjectName("cardSurface");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The layout makes the content a child of the surface. The content keeps to the left at its
    // own width, and the stretch after it takes the rest.
    layout->addWidget(content, 0, Qt::AlignLeft);
    layout->addStretch(1);
}

void CardSurface::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(shape, style::controlBackground(palette()));
    // Drawn after the fill, with the same radius of 12, so the line lies on the edge of the
    // background.
    style::strokeInside(painter, QRectF(rect()), 12, style::separator(palette()), 1);
}

// The surface has no parent yet; the caller must put it into a layout or give it one, or else
// delete it.
CardSurface* cardSurface(QWidget* content) {
    return new CardSurface(content);
}

namespace {
constexpr int chevronSide = 10;
constexpr int spacing = 6;
} // namespace

DisclosureHeader::DisclosureHeader(std::string title, QWidget* accessory, QWidget* parent)
    : QAbstractButton(parent), title_(std::move(title)), accessory_(accessory), turn_(new QVariantAnimation(this)) {
    setObjectName("disclosureHeader");
    setCursor(Qt::ArrowCursor);
    // The header takes over the accessory and places it by hand, as there is no layout here.
    if (accessory_ != nullptr) accessory_->setParent(this);
    turn_->setDuration(200);
    turn_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        angle_ = value.toDouble();
        update();
    });
    // Only a click animates; setExpanded jumps straight to the final angle.
    connect(this, &QAbstractButton::clicked, this, [this] { apply(!expanded_, true); });
    retranslate();
}

void DisclosureHeader::setExpanded(bool expanded) {
    apply(expanded, false);
}

void DisclosureHeader::apply(bool expanded, bool animated) {
    // Setting the state it already has does nothing and emits nothing, so a slot that calls
    // setExpanded back with the same value does not loop.
    if (expanded == expanded_) return;
    expanded_ = expanded;
    // Stopped first, or a turn still running would go on overwriting angle_ after a jump.
    turn_->stop();
    if (animated) {
        // Starts from the angle now drawn: a click while the chevron stands at 40 degrees on its
        // way to 90 turns it back from 40 without a jump.
        turn_->setStartValue(angle_);
        turn_->setEndValue(expanded_ ? 90.0 : 0.0);
        turn_->start();
    } else {
        angle_ = expanded_ ? 90.0 : 0.0;
        update();
    }
    retranslate();
    // Comes last, so listeners find the state and the texts already updated.
    emit expandedChanged(expanded_);
}

QSize DisclosureHeader::sizeHint() const {
    const QFontMetrics metrics(font());
    int width = chevronSide + spacing + metrics.horizontalAdvance(text());
    int height = std::max(chevronSide, metrics.height());
    if (accessory_ != nullptr) {
        // With a text 80 wide and an accessory 20 wide this gives 10 + 6 + 80 + 6 + 20 = 122.
        width += spacing + accessory_->sizeHint().width();
        height = std::max(height, accessory_->sizeHint().height());
    }
    return QSize(width, height);
}

void DisclosureHeader::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    if (accessory_ != nullptr) {
        const QSize hint = accessory_->sizeHint();
        // Must add up the same parts as sizeHint, or the accessory would overlap the text or be
        // cut off; in the example there it starts at 102.
        const int x = chevronSide + spacing + fontMetrics().horizontalAdvance(text()) + spacing;
        accessory_->setGeometry(x, (height() - hint.height()) / 2, hint.width(), hint.height());
    }
}

void DisclosureHeader::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF chevron(0, (height() - chevronSide) / 2.0, chevronSide, chevronSide);
    painter.save();
    // Moves the origin to the chevron's centre and back, so that it turns in place: right at 0
    // degrees, down at 90. The restore below keeps the title unturned.
    painter.translate(chevron.center());
    painter.rotate(angle_);
    painter.translate(-chevron.center());
    paintSymbol(painter, chevron, "chevron.right", style::secondaryText(palette()));
    painter.restore();
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(chevronSide + spacing, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

void DisclosureHeader::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QAbstractButton::changeEvent(event);
}

void DisclosureHeader::retranslate() {
    setText(AppLanguage::localizedForCurrentChoice(title_));
    setAccessibleName(text());
    setAccessibleDescription(AppLanguage::localizedForCurrentChoice(expanded_ ? "Expanded" : "Collapsed"));
    // The new text may be wider or narrower, so the layout has to ask for sizeHint again.
    updateGeometry();
}

} // namespace muvelo
