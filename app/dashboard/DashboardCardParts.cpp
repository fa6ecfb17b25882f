/*
 * Shared building blocks for the dashboard's cards. The font helpers take or make a copy and
 * return it changed, so the kit's own fonts stay as they are. The painted pieces wash their
 * background with a translucent colour; the panel and the page card take theirs from the palette's
 * text colour at paint time, so they follow a light or dark look without being told.
 */
#include "app/dashboard/DashboardCardParts.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Cards.h"
#include "app/uikit/Motion.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "app/window/AppNavigation.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

QString dashboardText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

QFont dashboardSemibold(QFont font) {
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont dashboardMedium(QFont font) {
    font.setWeight(QFont::Medium);
    return font;
}

QFont dashboardCaption2() {
    QFont font = style::caption();
    // Eleven twelfths of the caption's size: 12 points become 11, and 9 become 8.25, which is why
    // the fractional size is used.
    font.setPointSizeF(font.pointSizeF() * 11 / 12);
    return font;
}

QProgressBar* dashboardSpinner(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // An equal minimum and maximum of 0 is what makes QProgressBar show a busy animation instead
    // of a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(40, 8);
    bar->hide();
    return bar;
}

CardSurface* dashboardFullWidthCard(QWidget* content) {
    CardSurface* card = cardSurface(content);
    // Clearing the alignment lets the content fill its cell instead of sitting at its own width,
    // and the stretches give spare width to the content and none to the item after it. A card with
    // another kind of layout is returned unchanged.
    if (auto* row = qobject_cast<QHBoxLayout*>(card->layout())) {
        row->setAlignment(content, Qt::Alignment());
        row->setStretch(0, 1);
        row->setStretch(1, 0);
    }
    return card;
}

DashboardBadge::DashboardBadge(const char* name, int horizontal, int vertical, int spacing, QWidget* parent) : QWidget(parent) {
    setObjectName(name);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(horizontal, vertical, horizontal, vertical);
    row->setSpacing(spacing);
    symbol_ = new QLabel(this);
    lead_ = new QLabel(this);
    text_ = new QLabel(this);
    text_->setObjectName(QString(name) + "Text");
    for (QLabel* label : {symbol_, lead_, text_}) row->addWidget(label);
    // Keeps the capsule at the size of its content, so a layout with room to spare does not
    // stretch it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void DashboardBadge::present(const char* symbol, const QString& lead, const QString& text, const QFont& font,
                             const QColor& foreground, const QColor& fill, bool digits) {
    // No symbol means a null pointer. Hidden labels take no room in the row, so the text then
    // starts right at the margin.
    symbol_->setVisible(symbol != nullptr);
    if (symbol != nullptr) {
        // Slightly smaller than the font's ascent, with a floor of 8: an ascent of 12 gives 11, an
        // ascent of 7 gives 8.
        const int side = std::max(8, QFontMetrics(font).ascent() - 1);
        symbol_->setPixmap(symbolPixmap(symbol, foreground, side));
    }
    lead_->setVisible(!lead.isEmpty());
    lead_->setText(lead);
    text_->setText(text);
    for (QLabel* label : {lead_, text_}) {
        label->setFont(font);
        style::setTextColor(*label, foreground);
    }
    // Must follow the loop, which sets the ordinary font on both labels and would undo this.
    if (digits) text_->setFont(style::equalWidthDigits(font));
    fill_ = fill;
    update();
}

// isHidden() reports whether the label itself was hidden, so the answer is right even before the
// badge is on screen; isVisible() would then be false for a lead that is set.
QString DashboardBadge::text() const { return lead_->isHidden() ? text_->text() : lead_->text() + " " + text_->text(); }

QColor DashboardBadge::foreground() const { return text_->palette().color(QPalette::WindowText); }

void DashboardBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    const QRectF box = QRectF(rect());
    // A radius of half the height makes the ends full half circles: 12 for a badge 24 high.
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
}

void DashboardWashedPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor wash = palette().color(QPalette::WindowText);
    wash.setAlphaF(opacity_);
    painter.setBrush(wash);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

// The layout makes the content a child of the card. The navigation is kept by reference in the
// click handler, so it must outlive the card.
DashboardPageCard::DashboardPageCard(QWidget* content, NavigationItem page, AppNavigation& navigation)
    : hover_(new HoverFade(*this)) {
    setObjectName("dashboardPageCard");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    setAccessibleTexts(*this, title(page), "Opens its page.");
    // A button's own policy keeps it at least as wide as its content wants: the card may be narrower,
    // its long names cut.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    connect(this, &QAbstractButton::clicked, this, [page, &navigation] {
        // A click for the page already selected does nothing, so the selection is not set again.
        if (navigation.selectedItem() != page) navigation.setSelectedItem(page);
    });
}

void DashboardPageCard::paintEvent(QPaintEvent*) {
    if (hover_->level() <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor wash = palette().color(QPalette::WindowText);
    // The wash grows with the hover level: 0.5 gives an alpha of 0.02. Children paint after their
    // parent, so it lies beneath the content.
    wash.setAlphaF(0.04 * hover_->level());
    painter.setPen(Qt::NoPen);
    painter.setBrush(wash);
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

void DashboardPageCard::enterEvent(QEnterEvent* event) {
    hover_->setHovered(true);
    QAbstractButton::enterEvent(event);
}

void DashboardPageCard::leaveEvent(QEvent* event) {
    hover_->setHovered(false);
    QAbstractButton::leaveEvent(event);
}

QSize DashboardPageCard::sizeHint() const { return layout()->sizeHint(); }

} // namespace muvelo
