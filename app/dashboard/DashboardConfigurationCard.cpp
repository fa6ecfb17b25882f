/*
 * Builds the card's widgets once and fills them from the page model on each render. The
 * constructor leaves the name, heading and default texts empty and the menu without entries, so
 * nothing useful shows until render has run. Two parts are kept between renders: the header tile,
 * remade when the icon changes, and the menu, remade when the configurations or the unapplied one
 * change. Picking an entry calls the model's switching and alters nothing on the card itself; the
 * result is drawn by a later render.
 */
#include "app/dashboard/DashboardConfigurationCard.h"

#include "app/dashboard/DashboardCardParts.h"
#include "app/dashboard/DashboardPageModel.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Cards.h"
#include "app/uikit/ElidedLabel.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

namespace muvelo {

DashboardConfigurationCard::DashboardConfigurationCard(DashboardPageModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("dashboard-card-Configurations");
    auto* configurationColumn = new QVBoxLayout(this);
    configurationColumn->setContentsMargins(16, 16, 16, 16);
    configurationColumn->setSpacing(12);
    auto* configurationHeader = new QHBoxLayout();
    configurationHeader->setSpacing(12);
    // The tile is deleted and made anew when its icon changes; this fixed slot keeps its place and
    // size in the header meanwhile.
    tileSlot_ = new QWidget(this);
    tileSlot_->setFixedSize(36, 36);
    // A layout made with a widget as its parent installs itself there, which is why layout() is
    // valid on the next line and in render.
    new QHBoxLayout(tileSlot_);
    tileSlot_->layout()->setContentsMargins(0, 0, 0, 0);
    configurationHeader->addWidget(tileSlot_);
    name_ = new QLabel(this);
    name_->setObjectName("dashboardConfigurationName");
    // QLabel guesses the format by default, and a name that looks like HTML would be drawn as rich
    // text.
    name_->setTextFormat(Qt::PlainText);
    name_->setFont(style::headline());
    configurationHeader->addWidget(name_);
    configurationHeader->addStretch(1);
    menu_ = new QToolButton(this);
    menu_->setObjectName("dashboardConfigurationMenu");
    menu_->setPopupMode(QToolButton::InstantPopup);
    menu_->setAutoRaise(true);
    menu_->setFont(style::caption());
    style::followTextColor(*menu_, style::secondaryText);
    // Made once as the button's child; render empties and refills this same menu and never
    // replaces it.
    menu_->setMenu(new QMenu(menu_));
    configurationHeader->addWidget(menu_);
    configurationColumn->addLayout(configurationHeader);
    auto* defaultRow = new DashboardWashedPanel(0.05, this);
    defaultRow->setObjectName("dashboardDefaultRow");
    auto* defaultLine = new QHBoxLayout(defaultRow);
    defaultLine->setContentsMargins(10, 6, 10, 6);
    defaultLine->setSpacing(8);
    defaultHeading_ = new QLabel(defaultRow);
    defaultHeading_->setFont(style::callout());
    style::followTextColor(*defaultHeading_, style::secondaryText);
    defaultLine->addWidget(defaultHeading_);
    defaultLine->addSpacing(8);
    // The target stands at the trailing edge; cut in the middle when the row is short of room.
    auto* target = new QHBoxLayout();
    target->setSpacing(4);
    target->addStretch(1);
    groupMarker_ = symbolLabel("square.stack.3d.up", style::secondaryText(palette()), 12, defaultRow);
    groupMarker_->setObjectName("dashboardGroupMarker");
    setAccessibleTexts(*groupMarker_, "Policy Groups");
    target->addWidget(groupMarker_);
    auto* defaultName = new ElidedLabel(defaultRow);
    defaultName->setElideMode(Qt::ElideMiddle);
    defaultName->setTextFormat(Qt::PlainText);
    defaultName->setFont(style::callout());
    default_ = defaultName;
    default_->setObjectName("dashboardConfigurationDefault");
    target->addWidget(default_);
    // Stretch 1 hands the target all the width the heading leaves; the stretch inside it then
    // pushes marker and name to the trailing edge.
    defaultLine->addLayout(target, 1);
    configurationColumn->addWidget(defaultRow);
    configurationColumn->addStretch(1);
}

// The marker is a pixmap with its colour painted in, so it cannot follow the palette as the labels
// do, and render only shows or hides it. Keep the symbol and the size of 12 the same as in the
// constructor.
void DashboardConfigurationCard::restyle(const QPalette& palette) {
    groupMarker_->setPixmap(symbolPixmap("square.stack.3d.up", style::secondaryText(palette), 12));
}

void DashboardConfigurationCard::render(const QPalette& palette) {
    DashboardSummary& summary = model_.summary();
    defaultHeading_->setText(dashboardText("Default"));
    // While the summary marks none active, the switch service's own name and symbol.
    const auto active = summary.activeConfiguration();
    const std::string icon = active ? active->icon : model_.switching().activeConfigurationIcon();
    // Empty when no configuration is unapplied: an id never equals an empty optional, so the
    // comparisons below then mark nothing.
    const std::optional<UUID> unapplied = model_.switching().unappliedConfiguration();
    const QString shownName = QString::fromStdString(active ? active->name : model_.switching().activeConfigurationName());
    // Active in the store but not in MuveloCore: the card does not claim it runs.
    name_->setText(active && active->id == unapplied ? dashboardText("%1 (Not Applied)").arg(shownName) : shownName);
    // The null test matters on the first render: tileIcon_ starts empty, and an empty icon would
    // otherwise count as already drawn.
    if (!tile_ || icon != tileIcon_) {
        // Deleting a widget also takes it out of its parent's layout, so the slot never holds two
        // tiles; on the first render this deletes null, which does nothing.
        delete tile_;
        tile_ = new ContentCardTile(icon, style::accent(palette), 36, tileSlot_);
        tileSlot_->layout()->addWidget(tile_);
        tileIcon_ = icon;
    }
    // The default outbound: its name (a group's after the group marker), else what its mode does; a name
    // that is gone in red.
    QString target = dashboardText("Direct");
    bool missing = false;
    bool group = false;
    // Only the named branch sets a tooltip, so a former target's name has to be cleared first.
    default_->setToolTip(QString());
    if (const auto& outbound = summary.activeDefault()) {
        // A name wins over the mode. Without one, block gives "Block", proxy gives "Not found" in
        // red, and any other mode keeps the "Direct" set above, as does having no default at all.
        if (outbound->name) {
            target = QString::fromStdString(*outbound->name);
            group = outbound->isGroup;
            default_->setToolTip(target);
        } else if (outbound->mode == ProxyMode::block) {
            target = dashboardText("Block");
        } else if (outbound->mode == ProxyMode::proxy) {
            target = dashboardText("Not found");
            missing = true;
        }
    }
    groupMarker_->setVisible(group);
    default_->setText(target);
    style::setTextColor(*default_, missing ? dashboardRed : palette.windowText().color());
    const auto& configurations = summary.configurations();
    menu_->setVisible(configurations.size() >= 2);
    menu_->setText(dashboardText("Change\u2026"));
    // While a switch is under way the menu cannot be opened to begin a second one.
    menu_->setEnabled(!model_.switching().isSwitching());
    // Made anew only when the configurations change: the page redraws with every live figure, and an open
    // menu keeps the entry the keyboard is on.
    if (menuEntries_ != configurations || menuUnapplied_ != unapplied) {
        // menuEntries_ starts as an empty optional, which differs even from an empty list, so the
        // first render gets here in either case.
        menuEntries_ = configurations;
        menuUnapplied_ = unapplied;
        QMenu* menu = menu_->menu();
        // Deletes the actions the menu owns, and their connections to the switching go with them.
        menu->clear();
        for (const DashboardSummary::Configuration& entry : configurations) {
            // The one MuveloCore did not take can be sent again.
            const bool notApplied = entry.isActive && entry.id == unapplied;
            const QString name = QString::fromStdString(entry.name);
            QAction* item = menu->addAction(symbolIcon(entry.icon), notApplied ? dashboardText("%1 (Not Applied)").arg(name) : name);
            // With A active among A, B and C, A is greyed out; if A is also the unapplied one, all
            // three can be picked.
            item->setEnabled(!entry.isActive || notApplied);
            // Copied because `entry` refers into the summary's list, which may have changed by the
            // time the item is picked.
            const UUID id = entry.id;
            connect(item, &QAction::triggered, this, [this, id] { model_.switching().switchTo(id); });
        }
    }
}

} // namespace muvelo
