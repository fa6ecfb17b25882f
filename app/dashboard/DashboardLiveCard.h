#pragma once

// The dashboard's live card: whether a session runs and for how long, and its connections and apps.
// Main actor only.

#include <QWidget>

class QLabel;
class QPalette;
class QTimer;

namespace muvelo {

namespace platform::runtime {
class Clock;
}

class DashboardBadge;
class DashboardPageModel;

class DashboardLiveCard final : public QWidget {
public:
    // The uptime is told by `clock`; `model` and `clock` outlive the card.
    DashboardLiveCard(DashboardPageModel& model, platform::runtime::Clock& clock, QWidget* parent = nullptr);

    // Draws the model's session in `palette`, the page's; with `ticking` the tick is set for when the
    // uptime's whole minutes next grow.
    void render(const QPalette& palette, bool ticking);
    // Fires when the uptime should be drawn again.
    QTimer& tick() const noexcept { return *tick_; }

    QString uptimeText() const;
    QString connectionsText() const;
    QString appsText() const;

private:
    DashboardPageModel& model_;
    platform::runtime::Clock& clock_;
    QLabel* heading_;
    DashboardBadge* uptime_;
    QLabel* connections_;
    QLabel* apps_;
    QLabel* connectionsLabel_;
    QLabel* appsLabel_;
    QLabel* connectionsSymbol_;
    QLabel* appsSymbol_;
    QTimer* tick_;
};

} // namespace muvelo
