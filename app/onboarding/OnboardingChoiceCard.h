#pragma once

// The selectable card a wizard step offers its choices with: an icon tile, the title with an optional
// "Recommended" badge, an optional description and a check mark that keeps its place when the card is
// not the chosen one. The whole card is one button; the step says whether it is selected. It reads as
// its title and description, checked when chosen, and shows a ring while the keyboard's focus is on it.

#include <QAbstractButton>
#include <QColor>

#include <optional>
#include <string>

class QLabel;

namespace muvelo {

class OnboardingChoiceCard : public QAbstractButton {
    Q_OBJECT
public:
    // `title` and `description` are English texts (their translation keys).
    OnboardingChoiceCard(std::string icon, std::string title, std::optional<std::string> description, QColor color,
                         bool isRecommended, QWidget* parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return selected_; }

    QLabel* titleLabel() const { return title_; }
    QLabel* descriptionLabel() const { return description_; }
    QLabel* badgeLabel() const { return badge_; }
    QLabel* checkMark() const { return check_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    // A press asks the step; only setSelected changes what is checked.
    void nextCheckState() override {}

private:
    void refresh();
    void retranslate();

    std::string icon_;
    std::string titleKey_;
    std::optional<std::string> descriptionKey_;
    QColor color_;
    bool selected_ = false;
    QLabel* tile_;
    QLabel* title_;
    QLabel* badge_;
    QLabel* description_;
    QLabel* check_;
};

} // namespace muvelo
