#pragma once

// The row of buttons at the bottom of a wizard step: Back (on every step but the first and the last),
// Skip (where the step offers it; it goes to the end) and the step's main button, which runs the
// step's own action or else moves to the next step. It keeps no state of its own: what it shows comes
// from its inputs and the wizard's model.

#include <QWidget>

#include <functional>
#include <string>

class QPushButton;

namespace muvelo {

class OnboardingViewModel;

class OnboardingNavigationButtons : public QWidget {
    Q_OBJECT
public:
    // `nextLabel` is the English text (its translation key); without `nextAction` the main button moves
    // to the next step.
    OnboardingNavigationButtons(OnboardingViewModel& model, std::string nextLabel, bool showSkip,
                                std::function<void()> nextAction = nullptr, QWidget* parent = nullptr);

    void setCanGoNext(bool canGoNext);
    // The main button's English text, for steps whose label follows their state.
    void setNextLabel(std::string nextLabel);

    QPushButton* backButton() const { return back_; }
    QPushButton* skipButton() const { return skip_; }
    QPushButton* nextButton() const { return next_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void retranslate();

    OnboardingViewModel& model_;
    std::string nextLabel_;
    std::function<void()> nextAction_;
    QPushButton* back_;
    QPushButton* skip_;
    QPushButton* next_;
};

} // namespace muvelo
