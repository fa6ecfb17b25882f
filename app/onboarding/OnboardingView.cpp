#include "app/onboarding/OnboardingView.h"

#include "app/shell/AppLanguage.h"
#include "platform/defaults/UserDefaults.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace muvelo {

bool shouldShowOnboarding(platform::defaults::UserDefaults& defaults, bool hasOutbounds, bool hasRules) {
    if (defaults.boolForKey(onboardingCompletedKey)) return false;
    if (!hasOutbounds && !hasRules) return true;
    defaults.set(onboardingCompletedKey, true);
    return false;
}

OnboardingView::OnboardingView(std::function<void()> onComplete, platform::defaults::UserDefaults& defaults,
                               QWidget* parent)
    : QWidget(parent), onComplete_(std::move(onComplete)), title_(new QLabel(this)), summary_(new QLabel(this)),
      start_(new QPushButton(this)) {
    setObjectName("onboarding");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(16);
    column->addStretch(1);
    auto* icon = new QLabel(this);
    icon->setPixmap(QApplication::windowIcon().pixmap(96, 96));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    QFont font = title_->font();
    font.setPointSizeF(font.pointSizeF() * 1.8);
    font.setBold(true);
    title_->setFont(font);
    title_->setAlignment(Qt::AlignCenter);
    column->addWidget(title_);
    summary_->setWordWrap(true);
    summary_->setAlignment(Qt::AlignCenter);
    column->addWidget(summary_);
    column->addStretch(1);
    start_->setDefault(true);
    column->addWidget(start_, 0, Qt::AlignCenter);
    connect(start_, &QPushButton::clicked, this, [this, &defaults] {
        defaults.set(onboardingCompletedKey, true);
        if (onComplete_) onComplete_();
    });
    retranslate();
}

void OnboardingView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

void OnboardingView::retranslate() {
    title_->setText(AppLanguage::localizedForCurrentChoice("Welcome to Muvelo"));
    summary_->setText(AppLanguage::localizedForCurrentChoice("Route each app's traffic the way you choose: directly, "
                                                             "through a proxy, or not at all."));
    start_->setText(AppLanguage::localizedForCurrentChoice("Get Started"));
}

} // namespace muvelo
