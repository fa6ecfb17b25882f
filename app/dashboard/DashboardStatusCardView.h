#pragma once

// The dashboard's status card: the tinted symbol, the title, the message in at most two lines and the one
// action (a bar in the button while a start or stop is under way, a bar in its place while an update
// runs). Main actor only.

#include <QWidget>

class QLabel;
class QPalette;
class QProgressBar;
class QPushButton;

namespace muvelo {

class DashboardPageModel;
class TintedSymbolTile;

class DashboardStatusCardView final : public QWidget {
public:
    // The action is carried out by `model`, which outlives the card.
    explicit DashboardStatusCardView(DashboardPageModel& model, QWidget* parent = nullptr);

    // Draws the model's status card in `palette` (the page's: on a change of look it is new before its
    // children's).
    void render(const QPalette& palette);

    QString title() const;
    // False while the first check runs: the card keeps its shape and shows nothing definite.
    bool showsBody() const;
    // The whole message, however much of it the card shows.
    QString message() const;
    QPushButton* actionButton() const noexcept { return action_; }
    bool showsUpdatingIndicator() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DashboardPageModel& model_;
    TintedSymbolTile* tile_;
    QLabel* title_;
    QLabel* message_;
    QPushButton* action_;
    QProgressBar* busy_;
    QProgressBar* updating_;
    QWidget* body_;
};

} // namespace muvelo
