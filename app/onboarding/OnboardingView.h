#pragma once

// The first-run wizard and the decision whether to show it.

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

// False once onboarding was completed; true when there are neither outbounds nor rules; otherwise (an
// existing setup) it marks onboarding completed and gives false.
bool shouldShowOnboarding(platform::defaults::UserDefaults& defaults, bool hasOutbounds, bool hasRules);
inline constexpr const char* onboardingCompletedKey = "com.ravik.Muvelo.onboardingCompleted";

// The wizard.
// Least version: the onboarding issue builds its steps (installation, approval, a first rule) and hands it
// the kill-switch coordinator; until then it greets and finishes with "Get Started".
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    OnboardingView(std::function<void()> onComplete, platform::defaults::UserDefaults& defaults,
                   QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    std::function<void()> onComplete_;
    QLabel* title_;
    QLabel* summary_;
    QPushButton* start_;
};

} // namespace muvelo
