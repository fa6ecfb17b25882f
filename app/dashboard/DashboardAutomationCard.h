#pragma once

// The dashboard's Wi-Fi automation card: whether automation is on, the network the computer is on and,
// while automation may switch, the configuration it picks there. Main actor only.

#include <QWidget>

class QLabel;
class QPalette;

namespace muvelo {

class DashboardBadge;
class DashboardPageModel;

class DashboardAutomationCard final : public QWidget {
public:
    // `model` outlives the card.
    explicit DashboardAutomationCard(DashboardPageModel& model, QWidget* parent = nullptr);

    // Draws the model's Wi-Fi automation in `palette`, the page's.
    void render(const QPalette& palette);
    // The divider, drawn in the colours of `palette`'s look.
    void restyle(const QPalette& palette);

private:
    DashboardPageModel& model_;
    QLabel* title_;
    DashboardBadge* badge_;
    QWidget* divider_;
    QLabel* networkHeading_;
    QLabel* network_;
    QWidget* targetRow_;
    QLabel* targetHeading_;
    QLabel* targetSymbol_;
    QLabel* target_;
};

} // namespace muvelo
