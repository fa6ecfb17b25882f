#pragma once

// The dashboard's configuration card: the active configuration's symbol and name (marked when MuveloCore
// did not take it), the "Change…" menu of the others, and where traffic no rule claims goes. Main actor
// only.

#include "app/dashboard/DashboardSummary.h"
#include "platform/foundation/UUID.h"

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPalette;
class QToolButton;

namespace muvelo {

class DashboardPageModel;

class DashboardConfigurationCard final : public QWidget {
public:
    // The menu switches through `model`, which outlives the card.
    explicit DashboardConfigurationCard(DashboardPageModel& model, QWidget* parent = nullptr);

    // Draws the model's active configuration in `palette`, the page's.
    void render(const QPalette& palette);
    // The group marker, drawn in the colours of `palette`'s look.
    void restyle(const QPalette& palette);
    // Hidden with fewer than two configurations.
    QToolButton* menu() const noexcept { return menu_; }

private:
    DashboardPageModel& model_;
    QWidget* tileSlot_;
    QWidget* tile_ = nullptr;
    std::string tileIcon_;
    // The configurations the change menu was last built of.
    std::optional<std::vector<DashboardSummary::Configuration>> menuEntries_;
    // The configuration the menu was last made with as not applied.
    std::optional<UUID> menuUnapplied_;
    QLabel* name_;
    QLabel* defaultHeading_;
    QLabel* groupMarker_;
    QLabel* default_;
    QToolButton* menu_;
};

} // namespace muvelo
