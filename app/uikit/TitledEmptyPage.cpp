/*
 * Keeps a localisation key instead of finished text and looks it up again on every language
 * change, so the heading follows the interface language while the page stays open.
 */
#include "app/uikit/TitledEmptyPage.h"

#include "app/shell/AppLanguage.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace muvelo {

TitledEmptyPage::TitledEmptyPage(std::string title, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), heading_(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    QFont font = heading_->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    heading_->setFont(font);
    heading_->setObjectName("pageHeading");
    layout->addWidget(heading_);
    // The stretch takes up the spare height, which keeps the heading at the top however tall the
    // page is.
    layout->addStretch(1);
    retranslate();
}

void TitledEmptyPage::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void TitledEmptyPage::retranslate() {
    heading_->setText(AppLanguage::localizedForCurrentChoice(title_));
}

} // namespace muvelo
