/*
 * Lays out Back, Skip and the main button in one row and passes their clicks to the wizard's
 * model. Back follows the model's current step through its change signal, while the page that owns
 * the row sets the main button's label and whether it is enabled. The texts are looked up again
 * when the label or the interface language changes.
 */
#include "app/onboarding/OnboardingNavigationButtons.h"

#include "app/onboarding/OnboardingViewModel.h"
#include "app/shell/AppLanguage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>

namespace muvelo {

// The buttons are created without text; the closing refresh() and retranslate() give them their
// first visibility and labels.
OnboardingNavigationButtons::OnboardingNavigationButtons(OnboardingViewModel& model, std::string nextLabel, bool showSkip,
                                                         std::function<void()> nextAction, QWidget* parent)
    : QWidget(parent), model_(model), nextLabel_(std::move(nextLabel)), nextAction_(std::move(nextAction)),
      back_(new QPushButton(this)), skip_(new QPushButton(this)), next_(new QPushButton(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(back_);
    row->addStretch(1);
    skip_->setFlat(true);
    skip_->setVisible(showSkip);
    row->addWidget(skip_);
    next_->setDefault(true);
    row->addWidget(next_);
    connect(back_, &QPushButton::clicked, this, [this] { model_.back(); });
    connect(skip_, &QPushButton::clicked, this, [this] { model_.skip(); });
    connect(next_, &QPushButton::clicked, this, [this] {
        // An action given by the step replaces model_.next() altogether, so that action has to see
        // to any move itself.
        if (nextAction_) nextAction_();
        else model_.next();
    });
    connect(&model_, &OnboardingViewModel::changed, this, &OnboardingNavigationButtons::refresh);
    refresh();
    retranslate();
}

void OnboardingNavigationButtons::setCanGoNext(bool canGoNext) { next_->setEnabled(canGoNext); }

void OnboardingNavigationButtons::setNextLabel(std::string nextLabel) {
    // Pages call this on each refresh, mostly with the label already shown, so an equal one ends
    // here.
    if (nextLabel == nextLabel_) return;
    nextLabel_ = std::move(nextLabel);
    retranslate();
}

void OnboardingNavigationButtons::refresh() {
    const OnboardingStep step = model_.currentStep();
    back_->setVisible(step != OnboardingStep::welcome && step != OnboardingStep::done);
}

void OnboardingNavigationButtons::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void OnboardingNavigationButtons::retranslate() {
    back_->setText(AppLanguage::localizedForCurrentChoice("Back"));
    skip_->setText(AppLanguage::localizedForCurrentChoice("Skip"));
    // "&" is shown as itself, not as a mnemonic mark ("Save & Continue").
    next_->setText(AppLanguage::localizedForCurrentChoice(nextLabel_).replace(QLatin1Char('&'), QStringLiteral("&&")));
}

} // namespace muvelo
