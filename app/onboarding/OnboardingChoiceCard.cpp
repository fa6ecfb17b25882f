/*
 * Builds one checkable button out of child labels in a layout and paints the card, the icon's tile
 * and the focus ring behind them. The flag selected_ decides the look: setSelected stores it and
 * refresh carries it to the button's checked state, the labels and the next paint. Texts take a
 * separate path through retranslate, which looks them up again from the stored keys. The
 * constructor runs both once, and changeEvent repeats the one that a palette or language change
 * calls for.
 */
#include "app/onboarding/OnboardingChoiceCard.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/OnboardingSymbols.h"
#include "app/uikit/Symbols.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>

namespace muvelo {

namespace {

QColor choiceWithAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

} // namespace

OnboardingChoiceCard::OnboardingChoiceCard(std::string icon, std::string title, std::optional<std::string> description,
                                           QColor color, bool isRecommended, QWidget* parent)
    : QAbstractButton(parent), icon_(std::move(icon)), titleKey_(std::move(title)), descriptionKey_(std::move(description)),
      color_(color), tile_(new QLabel(this)), title_(new QLabel(this)), badge_(new QLabel(this)),
      description_(new QLabel(this)), check_(new QLabel(this)) {
    setCursor(Qt::PointingHandCursor);
    setCheckable(true);
    // As high as its description's lines need at the card's width (a button is otherwise as high as
    // its hint, whatever the width it is given).
    QSizePolicy grows(QSizePolicy::Preferred, QSizePolicy::Preferred);
    grows.setHeightForWidth(true);
    setSizePolicy(grows);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(14);
    tile_->setFixedSize(40, 40);
    tile_->setAlignment(Qt::AlignCenter);
    row->addWidget(tile_);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    titleRow->addWidget(title_);
    QFont caption = badge_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.8);
    badge_->setFont(caption);
    // The opaque colour is the text and a faint version the fill. HexArgb puts alpha first, as
    // style sheets read it: for #ff0000, 0.15 gives the background #26ff0000. color_ never
    // changes, so refresh leaves the badge alone.
    badge_->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 8px; padding: 2px 6px; }")
                              .arg(color_.name(), choiceWithAlpha(color_, 0.15).name(QColor::HexArgb)));
    badge_->setVisible(isRecommended);
    // The badge keeps its own height beside a title that has no description under it.
    badge_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    titleRow->addWidget(badge_, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    column->addLayout(titleRow);
    description_->setWordWrap(true);
    description_->setVisible(descriptionKey_.has_value());
    column->addWidget(description_);
    row->addLayout(column, 1);
    // The mark keeps its place when hidden, so a card is as wide chosen or not.
    QSizePolicy keep = check_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    check_->setSizePolicy(keep);
    check_->setPixmap(symbolPixmap(onboardingSymbolName("checkmark.circle.fill"), color_, 20));
    row->addWidget(check_);
    // Lets presses on the labels reach the button beneath. This must follow the creation of all
    // the labels, since it reaches just the children that exist by now.
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    refresh();
    retranslate();
}

void OnboardingChoiceCard::setSelected(bool selected) {
    selected_ = selected;
    refresh();
}

// Can be repeated at any time, as it derives everything from selected_ and the current palette.
// The unselected greys come from that palette, so a theme change needs a new pixmap and title
// colour. The closing update() is for the border and tile fill, which paintEvent draws from
// selected_.
void OnboardingChoiceCard::refresh() {
    setChecked(selected_);
    check_->setVisible(selected_);
    const QColor symbol = selected_ ? color_ : palette().color(QPalette::PlaceholderText);
    tile_->setPixmap(symbolPixmap(onboardingSymbolName(icon_), symbol, 18));
    QPalette titlePalette = title_->palette();
    titlePalette.setColor(QPalette::WindowText, selected_ ? palette().color(QPalette::WindowText)
                                                          : palette().color(QPalette::PlaceholderText));
    title_->setPalette(titlePalette);
    update();
}

QSize OnboardingChoiceCard::sizeHint() const { return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint(); }

void OnboardingChoiceCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset leaves room for the 2 pixel border, which is centred on the path: at 200 by 80 the
    // box is 198 by 78, and the stroke ends at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath card;
    card.addRoundedRect(box, 12, 12);
    painter.fillPath(card, palette().color(QPalette::Base));
    painter.setPen(selected_ ? QPen(choiceWithAlpha(color_, 0.5), 2)
                             : QPen(choiceWithAlpha(palette().color(QPalette::PlaceholderText), 0.15), 1));
    painter.drawPath(card);
    // tile_ is a direct child, so its geometry is already in the card's coordinates. Children
    // paint after their parent, which puts the icon on top of this fill.
    const QRectF tile = QRectF(tile_->geometry());
    QPainterPath tilePath;
    tilePath.addRoundedRect(tile, 10, 10);
    painter.fillPath(tilePath, choiceWithAlpha(color_, selected_ ? 0.15 : 0.08));
    // Qt sets this attribute on the window when focus moves by keyboard, so focus gained by a
    // click alone draws no ring.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        QPainterPath ring;
        ring.addRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 10, 10);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.drawPath(ring);
    }
}

void OnboardingChoiceCard::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    if (event->type() == QEvent::PaletteChange) refresh();
    QAbstractButton::changeEvent(event);
}

void OnboardingChoiceCard::retranslate() {
    title_->setText(AppLanguage::localizedForCurrentChoice(titleKey_));
    badge_->setText(AppLanguage::localizedForCurrentChoice("Recommended"));
    if (descriptionKey_) description_->setText(AppLanguage::localizedForCurrentChoice(*descriptionKey_));
    // Reads the labels back, so it has to come after their texts are set.
    setAccessibleName(title_->text());
    setAccessibleDescription(descriptionKey_ ? description_->text() : QString());
}

} // namespace muvelo
